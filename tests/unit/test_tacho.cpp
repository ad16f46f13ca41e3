// Drive-event reporting in-process: the requests built from power, button and drive records, the
// queue's bounds, and the sender against the stand-in API on loopback, through outages and error
// statuses, with the held-back acknowledgement of message 71 on a real pseudo-terminal.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "link/meter_frame.h"
#include "metersim/drive_records.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/drive_events.h"

namespace appmeter {
namespace {

using namespace std::chrono_literals;
using metersim::Bytes;
using test_support::CapturedLine;
using test_support::TempDir;
using testbed::DriveEventApi;

// Event times below are written out in Korean local time.
class KoreanTime : public ::testing::Environment {
 public:
  void SetUp() override {
    // POSIX writes the offset as hours west of UTC, so "KST-9" means nine hours ahead of it. The
    // third argument replaces a TZ already set in the environment, and tzset makes the C library
    // take up the new value before a test formats a time.
    setenv("TZ", "KST-9", 1);
    tzset();
  }
};
// GoogleTest takes ownership of the environment and runs its SetUp before the first test. The
// constant exists only so that the registration happens during static initialisation, ahead of
// main.
const auto* const kTimeZone = ::testing::AddGlobalTestEnvironment(new KoreanTime);

// 1766372400 is 03:00:00 UTC on that day, which is noon at nine hours ahead. The text below must
// change together with this number, because expected requests are compared with it as strings.
constexpr uint32_t kNoon = 1766372400;  // 2025-12-22 12:00:00 in Korea
constexpr const char* kNoonText = "20251222120000";

// Power and button records, written from their layouts (offsets named as the meter's manual has
// them); drive records come from metersim.
template <typename T>
void put(Bytes& rec, size_t offset, T v) {
  // Copying bytes avoids unaligned stores: button records hold a double at offset 10 and a 32-bit
  // fare at 27. The type of v alone decides how many bytes are written, so a field must keep its
  // exact width, and offset plus size must stay within the record, as nothing here checks it.
  std::memcpy(rec.data() + offset, &v, sizeof v);
}

// The defaults describe a valid record, so a test changes only the field it is about. Positions
// are plain degrees here, unlike those of a button record, which are degrees times a million.
struct Power {
  uint32_t time = kNoon;
  double latitude = 37.5;
  double longitude = 127.0;
  uint8_t state = 1;
  uint16_t daily_seq = 3;
  uint16_t driver_no = 37;
};
// Lays the fields out back to back from offset 4 in a zeroed 64-byte record: time at 4-7, latitude
// at 8-15, longitude at 16-23, state at 24, daily_seq at 25-26 and driver_no at 27-28. Latitude
// comes first here, while a button record puts longitude first.
Bytes power_record(const Power& p) {
  Bytes r(64, 0);
  r[3] = 3;
  put(r, 4, p.time);
  put(r, 8, p.latitude);
  put(r, 16, p.longitude);
  put(r, 24, p.state);
  put(r, 25, p.daily_seq);
  put(r, 27, p.driver_no);
  return r;
}

// Amounts are held unsigned although requests print fare, add_fare, distance and voucher_fare as
// signed numbers, so a test sets a negative one by casting. Positions are doubles in millionths of
// a degree: 37566535.0 goes out as 37.5665350.
struct Button {
  uint16_t area_key = 777;  // offsets 1-2
  uint32_t time = kNoon;
  uint8_t button = 7;
  uint8_t state = 1;
  double longitude_e6 = 126977969.0;
  double latitude_e6 = 37566535.0;
  uint32_t fare = 4800;
  uint32_t distance = 8400;
  uint16_t call_fare = 1000;
  uint32_t add_fare = 200;
  uint8_t pay_type = 2;
  uint8_t drive_subkey = 3;
  uint16_t daily_seq = 12;
  uint16_t hipass_fare = 0;
  uint16_t driver_no = 37;
  uint32_t voucher_fare = 0;
};
// Longitude at 10-17 precedes latitude at 18-25, and the fare starts at 27, so byte 26 stays zero.
// The last field ends at byte 52 and the rest of the 64 bytes are zero too. Offsets 1-2 matter
// only when daily_seq is 65535.
Bytes button_record(const Button& b) {
  Bytes r(64, 0);
  put(r, 1, b.area_key);
  r[3] = 5;
  put(r, 4, b.time);
  put(r, 8, b.button);
  put(r, 9, b.state);
  put(r, 10, b.longitude_e6);
  put(r, 18, b.latitude_e6);
  put(r, 27, b.fare);
  put(r, 31, b.distance);
  put(r, 35, b.call_fare);
  put(r, 37, b.add_fare);
  put(r, 41, b.pay_type);
  put(r, 42, b.drive_subkey);
  put(r, 43, b.daily_seq);
  put(r, 45, b.hipass_fare);
  put(r, 47, b.driver_no);
  put(r, 49, b.voucher_fare);
  return r;
}

// Both positions are whole millionths of a degree, latitude first. The time is the same for each
// sample made here, so tests that tell records apart by time use drive_shift instead.
metersim::DriveSample sample(uint32_t lat = 37566535, uint32_t lon = 126977969,
                             uint16_t driver = 37) {
  metersim::DriveSample s;
  s.time = kNoon;
  s.speed = 45;
  s.distance = 750;
  s.latitude_e6 = lat;
  s.longitude_e6 = lon;
  s.driver_no = driver;
  return s;
}

// Joins records without header or padding, so record i of an area of 64-byte records starts at
// byte 64 * i, which is how a several-record area is handed to the queueing code.
Bytes concat(const std::vector<Bytes>& records) {
  Bytes out;
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The shared part of every request for the fixture's vehicle: the registration number 12GA1234
// (GA in CP949 B0 A1, U+AC00) goes out as percent-encoded UTF-8 with its padding.
std::string shared(const char* driver_id, const char* time = kNoonText) {
  // The twelve-byte registration number is two digits, one two-byte Hangul syllable, four digits
  // and four blanks; the syllable grows to three UTF-8 bytes and each blank becomes %20. Hex
  // digits are lower case, and the comparison is exact, so a change of case in the encoder fails
  // these tests.
  return std::string("info_dtti=") + time +
         "&office_id=1234567890&car_num=12%ea%b0%801234%20%20%20%20&driver_id=" + driver_id;
}

// "Seoul" in CP949 (BC AD BF EF), space padded to 20 bytes.
constexpr char kSeoulCp949[] = "\xBC\xAD\xBF\xEF";

class TachoTest : public ::testing::Test {
 protected:
  TachoTest() : d_(make_config(api_.base_url())) {
    d_.link.reopen_line();
    set_vehicle(d_);
    init_tacho(d_);
  }

  // The base address is a parameter so that a test can build a second daemon whose requests have a
  // chosen length. The serial device and temporary directory still come from the fixture.
  Config make_config(std::string base) {
    Config c;
    c.serial_device = line_.slave_path();
    c.temp_dir = dir_.path().string();
    c.drive_event_api_base = std::move(base);
    return c;
  }

  static void set_vehicle(Daemon& d) {
    MeterInfo& mi = d.meterinfo.value;
    std::memcpy(mi.car_type, "01", 2);
    std::memcpy(mi.car_reg_no,
                "12\xB0\xA1"
                "1234    ",
                12);
    std::memcpy(mi.company_regnum, "1234567890", 10);
    std::memcpy(mi.driver_num, "0001", 4);
    std::memset(d.status.value.city_name, ' ', sizeof d.status.value.city_name);
    std::memcpy(d.status.value.city_name, kSeoulCp949, 4);
  }

  // Takes every queued request, oldest first, as the sender would see them (without sending).
  std::vector<std::string> take_all() {
    // Each request is copied into a string before pop() gives its slot back. The length check
    // shows that the stored length and the terminator agree, so a stray NUL or a stale length is
    // caught in each test that uses this.
    std::vector<std::string> out;
    auto& q = d_.tacho.tacho_msg_q;
    while (!q.empty()) {
      out.emplace_back(q.head().url, q.head().length);
      EXPECT_EQ(std::strlen(q.head().url), q.head().length);
      q.pop();
    }
    return out;
  }

  int queue(int type, const Bytes& area) {
    return gen_tacho_message(d_, type, area.data(), area.size());
  }

  // Acknowledgements of message 71 the daemon has written to the line since the last call.
  std::vector<std::string> acks71(std::chrono::milliseconds wait = 50ms) {
    // Other frames on the line, including acknowledgements of other messages, are skipped, so an
    // empty result says only that message 71 was not acknowledged within the wait. The sequence
    // numbers come back as six digits, 4711 as "004711".
    std::vector<std::string> seqs;
    for (const metersim::Frame& f : parser_.feed(line_.drain(wait))) {
      if (f.code == "80" && f.acked_code() == "71") seqs.push_back(f.acked_seq());
    }
    return seqs;
  }

  // A message 71 frame with sequence number `seq` (only its first 14 bytes are held).
  static Bytes frame71(uint32_t seq) {
    return metersim::build_frame("71", seq, Bytes(64, 0), true);
  }

  std::string url(const char* path_and_query) { return api_.base_url() + path_and_query; }

  // The order of these members matters: the daemon's configuration is built from the directory,
  // the line and the API address, so they must be constructed before it. Destruction runs the
  // other way, so the daemon is gone before the line and the API it uses.
  TempDir dir_;
  CapturedLine line_;
  DriveEventApi api_;
  Daemon d_;
  metersim::FrameParser parser_;
};

TEST_F(TachoTest, RequestsFromRecordsCarryEveryFieldAndFallback) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string drive = "/AppMeterApi/driveInfo-1min?";
  const std::string power = "/AppMeterApi/drive-event?";
  const std::string btn = "/AppMeterApi/btn-event?";
  // Builds the part of a button request after the shared fields. Payment type, city and car type
  // are fixed to the defaults of Button and the fixture, so a case that changes one of those
  // cannot use it.
  auto button_tail = [](const char* key, const char* subkey, const char* button, const char* money,
                        const char* position, const char* dist, const char* hipass,
                        const char* voucher) {
    return std::string("&drive_key=") + key + "&drive_subkey=" + subkey + "&button_val=" + button +
           "&paytype=2" + money + position + "&dist=" + dist + "&hipass_fare=" + hipass +
           "&city_name=%bc%ad%bf%ef&car_type=01&voucher_fare=" + voucher;
  };
  const char* kMoney = "&fare=4800&call_fare=1000&add_fare=200";
  const char* kPosition = "&car_x=37.5665350&car_y=126.9779690";

  Button key_none;
  key_none.daily_seq = 65535;
  key_none.area_key = 999;  // not read: the fallback comes from the area's first record
  Button subkey0, subkey31, subkey32, nones, negatives, lat_bound, lon_nan, unsigned_max;
  // Subkeys are kept from 0 to 31: 31 goes out as "31", while 32 is the first value replaced by 0.
  subkey0.drive_subkey = 0;
  subkey31.drive_subkey = 31;
  subkey32.drive_subkey = 32;
  // The largest value of each field's type means "none": the two fares then go out as 0 and the
  // driver falls back to driver_num, "0001". The unsigned_max case below uses 65534, one less,
  // which must pass through as a real number.
  nones.hipass_fare = 65535;
  nones.voucher_fare = 4294967295u;
  nones.driver_no = 65535;
  nones.button = 91;
  negatives.fare = static_cast<uint32_t>(-1);
  negatives.add_fare = static_cast<uint32_t>(-500);
  negatives.distance = static_cast<uint32_t>(-2);
  // Two below 2^32, so it prints as -2. One more would be 4294967295, the "none" value, which
  // prints as 0; that is why this amount cannot use -1 as the fare does.
  negatives.voucher_fare = 4294967294u;
  negatives.latitude_e6 = -37566535.0;
  negatives.longitude_e6 = -1.0;
  negatives.button = 92;
  // The bounds themselves are excluded: 50000000 is exactly 50 degrees and becomes 0, while
  // 149999999 is 149.999999, under 150, and is kept.
  lat_bound.latitude_e6 = 50000000.0;
  lat_bound.longitude_e6 = 149999999.0;
  lon_nan.longitude_e6 = nan;
  lon_nan.latitude_e6 = inf;
  unsigned_max.call_fare = 65534;
  unsigned_max.hipass_fare = 65534;
  unsigned_max.daily_seq = 65534;

  Power lon_200, lat_nan, lat_negative, lat_negative_zero, power_none;
  lon_200.longitude = 200.0;
  lat_nan.latitude = nan;
  lat_negative.latitude = -0.5;
  // Negative zero compares equal to zero, so a test for "less than 0" lets it through, yet printf
  // would write "-0.0000000". The expected text has no sign. The longitude below is under 150 when
  // it is checked and only reaches 150.0000000 through rounding to seven decimals.
  lat_negative_zero.latitude = -0.0;
  lat_negative_zero.longitude = 149.99999999;
  power_none.driver_no = 65535;
  power_none.state = 0;

  // One row per rule: the area is queued whole, but only the request made from the record at index
  // `record` is compared. Rows with two records use index 1, to show that the second is read from
  // its own offset.
  struct Case {
    const char* legend;
    int type;
    Bytes area;
    size_t record;  // which record of the area
    std::string expected;
  } cases[] = {
      {"drive: Seoul City Hall, driver 37 as 0037", 6, metersim::drive_record(sample()), 0,
       drive + shared("0037") + "&speed=45&dist=750&car_x=37.5665350&car_y=126.9779690"},
      {"drive: driver 65535 sends driver_num", 6,
       metersim::drive_record(sample(37566535, 126977969, 65535)), 0,
       drive + shared("0001") + "&speed=45&dist=750&car_x=37.5665350&car_y=126.9779690"},
      {"drive: driver 0 and 12345", 6,
       concat(
           {metersim::drive_record(sample(1, 1, 0)), metersim::drive_record(sample(1, 1, 12345))}),
       1, drive + shared("12345") + "&speed=45&dist=750&car_x=0.0000010&car_y=0.0000010"},
      {"drive: latitude at its bound 50 and longitude past 150 are 0", 6,
       metersim::drive_record(sample(50000000, 150000001)), 0,
       drive + shared("0037") + "&speed=45&dist=750&car_x=0.0000000&car_y=0.0000000"},
      {"drive: just below the bounds", 6, metersim::drive_record(sample(49999999, 149999999)), 0,
       drive + shared("0037") + "&speed=45&dist=750&car_x=49.9999990&car_y=149.9999990"},
      {"drive: largest unsigned positions", 6,
       metersim::drive_record(sample(4294967295u, 4294967295u)), 0,
       drive + shared("0037") + "&speed=45&dist=750&car_x=0.0000000&car_y=0.0000000"},
      {"power: latitude 37.5, longitude 127", 3, power_record(Power{}), 0,
       power + shared("0037") + "&car_x=37.5000000&car_y=127.0000000&state=1"},
      {"power: longitude 200 is 0", 3, power_record(lon_200), 0,
       power + shared("0037") + "&car_x=37.5000000&car_y=0.0000000&state=1"},
      {"power: latitude NaN is 0", 3, power_record(lat_nan), 0,
       power + shared("0037") + "&car_x=0.0000000&car_y=127.0000000&state=1"},
      {"power: negative latitude is 0", 3, power_record(lat_negative), 0,
       power + shared("0037") + "&car_x=0.0000000&car_y=127.0000000&state=1"},
      {"power: negative zero prints without its sign; 149.99999999 rounds", 3,
       power_record(lat_negative_zero), 0,
       power + shared("0037") + "&car_x=0.0000000&car_y=150.0000000&state=1"},
      {"power: driver 65535 sends driver_num, state 0", 3, power_record(power_none), 0,
       power + shared("0001") + "&car_x=37.5000000&car_y=127.0000000&state=0"},
      {"button: every field", 5, button_record(Button{}), 0,
       btn + shared("0037") + button_tail("12", "3", "7", kMoney, kPosition, "8400", "0", "0")},
      {"button: daily_seq 65535 takes offsets 1-2 of the area's first record", 5,
       concat({button_record(Button{}), button_record(key_none)}), 1,
       btn + shared("0037") + button_tail("777", "3", "7", kMoney, kPosition, "8400", "0", "0")},
      {"button: drive_subkey 0 is 0", 5, button_record(subkey0), 0,
       btn + shared("0037") + button_tail("12", "0", "7", kMoney, kPosition, "8400", "0", "0")},
      {"button: drive_subkey 31 is 31", 5, button_record(subkey31), 0,
       btn + shared("0037") + button_tail("12", "31", "7", kMoney, kPosition, "8400", "0", "0")},
      {"button: drive_subkey 32 is 0", 5, button_record(subkey32), 0,
       btn + shared("0037") + button_tail("12", "0", "7", kMoney, kPosition, "8400", "0", "0")},
      {"button 91: the 'none' values of hipass, voucher and driver", 5, button_record(nones), 0,
       btn + shared("0001") + button_tail("12", "3", "91", kMoney, kPosition, "8400", "0", "0")},
      {"button 92: amounts as signed numbers, negative positions 0", 5, button_record(negatives), 0,
       btn + shared("0037") +
           button_tail("12", "3", "92", "&fare=-1&call_fare=1000&add_fare=-500",
                       "&car_x=0.0000000&car_y=0.0000000", "-2", "0", "-2")},
      {"button: latitude at its bound is 0, longitude just below is kept", 5,
       button_record(lat_bound), 0,
       btn + shared("0037") +
           button_tail("12", "3", "7", kMoney, "&car_x=0.0000000&car_y=149.9999990", "8400", "0",
                       "0")},
      {"button: NaN and infinite positions are 0", 5, button_record(lon_nan), 0,
       btn + shared("0037") +
           button_tail("12", "3", "7", kMoney, "&car_x=0.0000000&car_y=0.0000000", "8400", "0",
                       "0")},
      {"button: 65534 is no 'none' value", 5, button_record(unsigned_max), 0,
       btn + shared("0037") +
           button_tail("65534", "3", "7", "&fare=4800&call_fare=65534&add_fare=200", kPosition,
                       "8400", "65534", "0")},
  };
  for (const Case& c : cases) {
    size_t records = c.area.size() / 64;
    EXPECT_EQ(queue(c.type, c.area), static_cast<int>(records)) << c.legend;
    std::vector<std::string> got = take_all();
    // Stops the test on a wrong count, because the next line indexes the list by the case's record
    // number.
    ASSERT_EQ(got.size(), records) << c.legend;
    EXPECT_EQ(got[c.record], url(c.expected.c_str())) << c.legend;
  }
  EXPECT_EQ(d_.tacho.refused.load(), 0u);
}

TEST_F(TachoTest, KoreanTextAndPercentEncodingOfTheVehicleFields) {
  // A city name of ten Hangul syllables fills all 20 bytes: only 19 are taken, then sent as its
  // own CP949 bytes. The registration number is all Hangul: UTF-8. A driver number with a blank.
  const char kCity20[] =
      "\xBC\xAD\xBF\xEF\xC6\xAF\xBA\xB0\xBD\xC3\xB0\xA1\xB0\xA2\xB0\xA3"
      "\xB0\xA4\xB0\xA5";
  std::memcpy(d_.status.value.city_name, kCity20, 20);
  std::memcpy(d_.meterinfo.value.car_reg_no, "\xB0\xA1\xB0\xA2\xB0\xA3\xB0\xA4\xB0\xA5\xB0\xA6",
              12);
  std::memcpy(d_.meterinfo.value.company_regnum, "12-34 5&=?", 10);
  std::memcpy(d_.meterinfo.value.driver_num, "7 1+", 4);
  Button b;
  b.driver_no = 65535;
  ASSERT_EQ(queue(5, button_record(b)), 1);
  std::vector<std::string> got = take_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            url("/AppMeterApi/btn-event?info_dtti=20251222120000"
                "&office_id=12-34%205%26%3d%3f"
                "&car_num=%ea%b0%80%ea%b0%81%ea%b0%84%ea%b0%87%ea%b0%88%ea%b0%89"
                "&driver_id=7%201%2b"
                "&drive_key=12&drive_subkey=3&button_val=7&paytype=2&fare=4800&call_fare=1000"
                "&add_fare=200&car_x=37.5665350&car_y=126.9779690&dist=8400&hipass_fare=0"
                "&city_name=%bc%ad%bf%ef%c6%af%ba%b0%bd%c3%b0%a1%b0%a2%b0%a3%b0%a4%b0"
                "&car_type=01&voucher_fare=0"));
}

TEST_F(TachoTest, OneRequestPerRecordInOrderAndNothingForOtherKinds) {
  Button b1, b2, b3;
  b1.button = 1;
  b2.button = 91;
  b3.button = 92;
  Bytes area = concat({button_record(b1), button_record(b2), button_record(b3)});
  // Only counts, and queues nothing: the three requests taken out below are those of the queue()
  // call that follows.
  EXPECT_EQ(tacho_requests_for(5, area.data(), area.size()), 3u);
  EXPECT_EQ(queue(5, area), 3);
  std::vector<std::string> got = take_all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("&button_val=1&"), std::string::npos);
  EXPECT_NE(got[1].find("&button_val=91&"), std::string::npos);
  EXPECT_NE(got[2].find("&button_val=92&"), std::string::npos);

  // The area still holds three whole records, so the zero comes from the type alone and not from a
  // lack of data.
  for (int type : {0, 4, 7, 8, 99}) {
    EXPECT_EQ(tacho_requests_for(type, area.data(), area.size()), 0u) << type;
    EXPECT_EQ(queue(type, area), 0) << type;
  }
  EXPECT_EQ(queue(6, Bytes{}), 0);
  EXPECT_EQ(queue(6, Bytes(63, 0)), 0);  // no whole record
  EXPECT_TRUE(d_.tacho.tacho_msg_q.empty());
}

TEST_F(TachoTest, ARequestLongerThanASlotIsRefusedNeverCut) {
  // The part after the base address, measured on the fixture's own request.
  const Bytes rec = metersim::drive_record(sample());
  ASSERT_EQ(queue(6, rec), 1);
  // Measured instead of written out, so that the lengths below stay exact if a field of the
  // request changes.
  const size_t tail = take_all()[0].size() - api_.base_url().size();

  // A slot takes 1024 characters at most: 1024 is the longest request that fits and 1025 the first
  // that is refused. The path is padded with "p" to reach each total exactly, so a total must
  // exceed the tail plus the bare base, or the unsigned subtraction would wrap.
  for (size_t total : {size_t{600}, size_t{1024}, size_t{1025}, size_t{1400}}) {
    std::string base = "http://127.0.0.1:1/";
    base += std::string(total - tail - base.size(), 'p');
    Daemon d(make_config(base));
    set_vehicle(d);
    EXPECT_EQ(gen_tacho_message(d, 6, rec.data(), rec.size()), total <= 1024 ? 1 : 0) << total;
    if (total <= 1024) {
      const TachoRequest& slot = d.tacho.tacho_msg_q.head();
      EXPECT_EQ(slot.length, total);
      EXPECT_EQ(std::string(slot.url), build_tacho_request(d, 6, rec.data(), rec.data()));
      EXPECT_EQ(d.tacho.refused.load(), 0u);
    } else {
      // A refused request must leave no trace in the queue, not even a shortened one, and must be
      // counted exactly once.
      EXPECT_TRUE(d.tacho.tacho_msg_q.empty()) << total;
      EXPECT_EQ(d.tacho.refused.load(), 1u) << total;
    }
  }
}

TEST_F(TachoTest, FortyNineWaitAtMostAndTheIndexWraps) {
  // The samples carry different times, which lets the end of the test tell from info_dtti alone
  // which record each accepted request came from.
  auto shift = metersim::drive_shift(120, kNoon);
  auto& q = d_.tacho.tacho_msg_q;
  // 49 requests fill the queue; the room test sees no free slot.
  Bytes first49 = metersim::drive_records(std::span(shift).first(49));
  EXPECT_EQ(queue(6, first49), 49);
  EXPECT_TRUE(q.full());
  EXPECT_EQ(q.free_slots(), 0u);
  EXPECT_TRUE(tacho_queue_full(d_));
  // One more finds no slot: refused, and the oldest (the slot the sender reads) is untouched.
  const std::string head(q.head().url);
  Bytes extra = metersim::drive_records(std::span(shift).subspan(49, 1));
  EXPECT_EQ(queue(6, extra), 0);
  EXPECT_EQ(d_.tacho.refused.load(), 1u);
  EXPECT_EQ(std::string(q.head().url), head);
  EXPECT_EQ(q.size(), 49u);

  d_.state_sys_proc.store(kNormal);
  while (!q.empty()) ASSERT_EQ(tacho_send(d_), 0ms);
  // The indexes run from 0 to 49. After 49 requests in and out both stand at 49; thirty more bring
  // the rear to (49 + 30) mod 50 = 29.
  EXPECT_EQ(q.front(), 49);
  // The next requests go into slots 0, 1, ... after slot 49.
  Bytes next30 = metersim::drive_records(std::span(shift).subspan(50, 30));
  EXPECT_EQ(queue(6, next30), 30);
  EXPECT_EQ(q.rear(), 29);
  while (!q.empty()) ASSERT_EQ(tacho_send(d_), 0ms);

  std::vector<testbed::Request> got = api_.accepted();
  ASSERT_EQ(got.size(), 79u);
  for (size_t i = 0; i < got.size(); ++i) {
    // Maps the place in the API's log to the sample: the first 49 match directly, and from 49 on
    // there is a shift of one, so request 49 carries the time of sample 50.
    size_t minute = i < 49 ? i : i + 1;  // sample 49 was refused
    char time14[15];
    datetime_str(static_cast<time_t>(shift[minute].time), time14);
    EXPECT_EQ(got[i].path, DriveEventApi::kDrivePath);
    EXPECT_EQ(got[i].param("info_dtti"), time14) << i;
  }
  EXPECT_EQ(d_.tacho.delivered.load(), 79u);
}

TEST_F(TachoTest, TwelveFailuresThenTheApiReturnsNothingLostNothingTwiceAckOnce) {
  auto shift = metersim::drive_shift(3, kNoon);
  ASSERT_EQ(queue(6, metersim::drive_records(shift)), 3);
  d_.held71.hold(frame71(4711).data());

  api_.set_outage(true);
  // Waits drawn between a tenth of a second and a base of 1 s doubling to 60 s.
  const int base_ms[12] = {1000,  2000,  4000,  8000,  16000, 32000,
                           60000, 60000, 60000, 60000, 60000, 60000};
  for (int i = 0; i < 12; ++i) {
    std::chrono::milliseconds wait = tacho_send(d_);
    EXPECT_GE(wait.count(), 100) << i;
    EXPECT_LE(wait.count(), base_ms[i]) << i;
  }
  EXPECT_EQ(d_.tacho.tacho_msg_q.size(), 3u);  // nothing dropped
  EXPECT_EQ(d_.tacho.bConnectFailCount.load(), 12);
  EXPECT_EQ(d_.tacho.state_sys_tacho_proc.load(), kTachoStateFailing);
  EXPECT_TRUE(acks71().empty());  // the meter is not told while its records wait

  api_.set_outage(false);
  EXPECT_EQ(tacho_send(d_), 0ms);
  EXPECT_EQ(tacho_send(d_), 0ms);
  EXPECT_TRUE(acks71().empty());  // one of its requests is still queued
  EXPECT_EQ(tacho_send(d_), 0ms);
  EXPECT_EQ(acks71(), std::vector<std::string>{"004711"});
  EXPECT_EQ(tacho_send(d_), 0ms);  // nothing left: nothing sent, no second acknowledgement
  d_.held71.recheck();
  EXPECT_TRUE(acks71().empty());

  std::vector<testbed::Request> got = api_.accepted();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    char time14[15];
    datetime_str(static_cast<time_t>(shift[i].time), time14);
    EXPECT_EQ(got[i].param("info_dtti"), time14) << i;
  }
  EXPECT_EQ(api_.request_count(), 3u);  // the failures never reached it
}

// The give-up rule itself (ten minutes and five attempts) is the retry policy's, tested there; here
// its span is shortened so that the fifth error gives the request up.
TEST_F(TachoTest, ErrorStatusesAreRetriedAndTheFifthGivesTheRequestUpToTheSetAsideArea) {
  test_support::TempDir spool;
  d_.given_up.configure({.parent = (spool / "spool").string()});
  d_.tacho.retry.give_up_after = 0ms;
  auto shift = metersim::drive_shift(2, kNoon);
  ASSERT_EQ(queue(6, metersim::drive_records(shift)), 2);
  d_.held71.hold(frame71(12).data());

  // Four errors, then the API takes the first request on its fifth attempt.
  api_.fail_next(4, 503);
  for (int i = 0; i < 4; ++i) EXPECT_GT(tacho_send(d_).count(), 0) << i;
  EXPECT_EQ(d_.tacho.tacho_msg_q.size(), 2u);
  EXPECT_EQ(tacho_send(d_), 0ms);
  EXPECT_EQ(d_.tacho.tacho_msg_q.size(), 1u);
  // Five errors in a row on the second: given up, counted, and the acknowledgement goes out.
  api_.set_status(500);
  for (int i = 0; i < 4; ++i) EXPECT_GT(tacho_send(d_).count(), 0) << i;
  EXPECT_TRUE(acks71().empty());
  EXPECT_EQ(tacho_send(d_), 0ms);
  api_.set_status(200);
  EXPECT_TRUE(d_.tacho.tacho_msg_q.empty());
  EXPECT_EQ(d_.tacho.dropped.load(), 1u);
  EXPECT_EQ(d_.tacho.delivered.load(), 1u);
  EXPECT_EQ(d_.tacho.bConnectFailCount.load(), 9);
  EXPECT_EQ(d_.tacho.state_sys_tacho_proc.load(), kTachoStateUp);  // not above 9
  EXPECT_EQ(acks71(), std::vector<std::string>{"000012"});
  EXPECT_EQ(api_.accepted_count(), 1u);
  EXPECT_EQ(api_.request_count(), 10u);
  // The request given up is on the medium, its URL whole.
  EXPECT_EQ(d_.given_up.stats().items, 1u);
  std::string url = test_support::read_file(spool / "spool/given-up/00000001.drive_events.url");
  EXPECT_EQ(url.rfind(d_.config.drive_event_api_base + "/AppMeterApi/driveInfo-1min?", 0), 0u)
      << url;
}

TEST_F(TachoTest, FailureCountStopsAt255) {
  ASSERT_EQ(queue(6, metersim::drive_record(sample())), 1);
  // Starting at 254, the first failure brings the count to 255 and the second must leave it there
  // instead of wrapping to 0.
  d_.tacho.bConnectFailCount.store(254);
  api_.set_outage(true);
  tacho_send(d_);
  tacho_send(d_);
  EXPECT_EQ(d_.tacho.bConnectFailCount.load(), 255);
}

HttpReply no_handle(const HttpRequest&) {
  return HttpReply{};  // Outcome::kNoHandle
}

TEST_F(TachoTest, NoTransferHandleWaitsASecondAndKeepsTheRequest) {
  ASSERT_EQ(queue(6, metersim::drive_record(sample())), 1);
  d_.tacho.exchange = no_handle;
  // Exactly one second, without the random spread of a normal backoff, and the failure count stays
  // 0 because no transfer was attempted.
  EXPECT_EQ(tacho_send(d_), 1000ms);
  EXPECT_EQ(d_.tacho.tacho_msg_q.size(), 1u);
  EXPECT_EQ(d_.tacho.bConnectFailCount.load(), 0);
  d_.tacho.exchange = http_exchange;
  EXPECT_EQ(tacho_send(d_), 0ms);
  EXPECT_EQ(api_.accepted_count(), 1u);
}

TEST_F(TachoTest, TheThreadSendsOnlyInNormalOperation) {
  ASSERT_EQ(queue(6, metersim::drive_record(sample())), 1);
  // Set before the thread starts, so that it cannot see another state first and send early. The
  // jthread asks its task to stop and joins it when the test ends, while the fixture's daemon is
  // still alive.
  d_.state_sys_proc.store(kUpdating);
  std::jthread sender([this](std::stop_token stop) { tachoTASK(d_, stop); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(api_.request_count(), 0u);
  d_.state_sys_proc.store(kNormal);
  EXPECT_TRUE(api_.wait_accepted(1, 5s));
}

// A failing head is retried at its backoff, not back to back, and requests queued behind it
// (which may wake the sender) do not bring its next attempt forward. With waits of at most
// 100 ms doubling, a second holds a handful of attempts whatever the jitter.
TEST_F(TachoTest, AFailingRequestIsRetriedAtItsBackoffNotBackToBack) {
  d_.tacho.retry = HeadRetry(100ms, 10s);
  d_.state_sys_proc.store(kNormal);
  api_.set_outage(true);
  auto shift = metersim::drive_shift(20, kNoon);
  ASSERT_EQ(queue(6, metersim::drive_record(shift[0])), 1);
  auto failed = [&] {
    return d_.health.services()[static_cast<size_t>(Service::kDriveEvents)].failed;
  };
  std::jthread sender([this](std::stop_token stop) { tachoTASK(d_, stop); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the first failure, so that the requests queued below arrive while the head is
  // already in its backoff.
  while (failed() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(failed(), 1u);
  // Nineteen more requests at 50 ms apart take about a second. If each arrival brought an attempt
  // forward there would be some twenty failures, well over the limit of twelve checked below.
  for (int i = 1; i < 20; ++i) {
    queue(6, metersim::drive_record(shift[i]));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(failed(), 12u);
  sender.request_stop();
}

// The dispatcher's side (queues, holds, rechecks), the drive-event sender thread and the
// authority sender's side of the rule, all at once: each message 71 is acknowledged exactly once,
// and only after every request and report made before its acknowledgement was held are done.
TEST_F(TachoTest, AcknowledgementRulesBetweenTheTwoSenders) {
  d_.tacho.retry = HeadRetry(1ms, 4ms);
  d_.state_sys_proc.store(kNormal);
  api_.fail_next(3, 503);
  auto& molit = d_.molit.molit_msg_q;
  std::jthread sender([this](std::stop_token stop) { tachoTASK(d_, stop); });
  std::jthread authority([this, &molit](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (molit.empty()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::this_thread::sleep_for(2ms);  // a transfer
      molit.pop();
      d_.held71.recheck();
    }
  });

  constexpr int kMessages = 5;
  auto shift = metersim::drive_shift(kMessages * 3, kNoon);
  size_t queued = 0;
  for (int m = 0; m < kMessages; ++m) {
    Bytes area = metersim::drive_records(std::span(shift).subspan(3 * m, 3));
    ASSERT_EQ(queue(6, area), 3);
    queued += 3;
    for (int r = 0; r < 2; ++r) {
      molit.next_slot().body = "{}";
      molit.publish();
    }
    d_.held71.hold(frame71(100 + m).data());
    d_.held71.recheck();
    // The meter sends its next message 71 once this one is acknowledged.
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) seen = acks71(20ms);
    char seq[12];
    std::snprintf(seq, sizeof seq, "%06d", 100 + m);
    ASSERT_EQ(seen, std::vector<std::string>{seq}) << m;
    EXPECT_GE(api_.accepted_count(), queued) << m;
    EXPECT_TRUE(molit.empty()) << m;
  }
  sender.request_stop();
  authority.request_stop();
  sender.join();
  authority.join();
  EXPECT_TRUE(acks71(100ms).empty());
  EXPECT_EQ(api_.accepted_count(), queued);
}

}  // namespace
}  // namespace appmeter
