// The authority's documents as text, the trip files, and how message 71 reaches the report
// queue: room before acceptance, the authentication state and the held-back acknowledgement.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "metersim/metersim.h"
#include "test_support.h"

namespace appmeter {
namespace {

using metersim::Bytes;
using test_support::CapturedLine;
using test_support::TempDir;

constexpr uint32_t kNoon = 1797940800;  // 2026-12-22 12:00:00 UTC

class Molit : public ::testing::Test {
 protected:
  Molit() : d_(make_config()) {
    d_.link.reopen_line();
    set_identity("#########123456789");
    std::memcpy(d_.phone.number, "01212345678", 12);
  }
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  Config make_config() {
    Config c;
    c.serial_device = line_.slave_path();
    c.temp_dir = dir_.path().string();
    c.appmeter_id = "1234567890";
    c.authority_host = "127.0.0.1";
    return c;
  }
  void set_identity(const std::string& driver_code) {
    std::lock_guard lock(d_.meterinfo.mutex);
    MeterInfo& m = d_.meterinfo.value;
    std::memcpy(m.car_type, "01", 2);
    std::memcpy(m.car_reg_no,
                "12\xB0\xA1"
                "1234    ",
                12);
    std::memcpy(m.company_regnum, "1234567890", 10);
    std::memcpy(m.driver_code, driver_code.data(), 18);
  }

  std::vector<metersim::Frame> send71(const std::vector<Bytes>& records) {
    Bytes data = metersim::event_data(records);
    Bytes f = metersim::build_frame("71", seq_++, data, true);
    for (uint8_t b : f) ProcAPPMeter(d_, b);
    return answers();
  }
  std::vector<metersim::Frame> answers() {
    metersim::FrameParser parser;
    return parser.feed(line_.drain(std::chrono::milliseconds(30)));
  }
  // Every report waiting, oldest first; the queue is emptied.
  std::vector<MolitReport> drain() {
    std::vector<MolitReport> out;
    auto& q = d_.molit.molit_msg_q;
    while (!q.empty()) {
      out.push_back(q.head());
      q.pop();
    }
    return out;
  }
  // Every drive-event request waiting is taken as sent.
  size_t drain_tacho() {
    size_t n = 0;
    for (auto& q = d_.tacho.tacho_msg_q; !q.empty(); ++n) q.pop();
    return n;
  }
  void fill_queue(size_t n) {
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(gen_molit_message(d_, 0, "{}", 2));
  }

  TempDir dir_;
  CapturedLine line_;
  Daemon d_;
  uint32_t seq_ = 500;
};

// The members every document begins with, as cJSON_Print writes them.
const std::string kCommon =
    "{\n"
    "\t\"appId\":\t\"1234567890\",\n"
    "\t\"license\":\t\"123456789\",\n"
    "\t\"brn\":\t\"1234567890\",\n"
    "\t\"regNo\":\t\"12\xEA\xB0\x80"
    "1234    \",\n"
    "\t\"phone\":\t\"01212345678\",\n"
    "\t\"type\":\t1,\n";

TEST_F(Molit, PowerDocumentAsText) {
  metersim::PowerRecord p;
  p.event_time = kNoon;
  p.power_state = 1;
  p.daily_seq = 7;
  Bytes r = metersim::record(p);
  EXPECT_EQ(power_document(d_, r.data()), kCommon +
                                              "\t\"dailySeq\":\t7,\n"
                                              "\t\"infos\":\t{\n"
                                              "\t\t\"dt\":\t\"20261222120000\",\n"
                                              "\t\t\"state\":\t\"1\"\n"
                                              "\t}\n"
                                              "}");
  p.daily_seq = 65535;  // none: 0
  r = metersim::record(p);
  EXPECT_NE(power_document(d_, r.data()).find("\"dailySeq\":\t0,"), std::string::npos);
}

TEST_F(Molit, ButtonDocumentAsText) {
  metersim::ButtonRecord b;
  b.event_time = kNoon + 61;
  b.button = 7;
  b.button_state = 2;
  b.longitude_e6 = 127123456.0;
  b.latitude_e6 = 37500000.0;
  b.daily_seq = 65535;  // sent as it is
  Bytes r = metersim::record(b);
  EXPECT_EQ(button_document(d_, r.data()), kCommon +
                                               "\t\"dailySeq\":\t65535,\n"
                                               "\t\"infos\":\t{\n"
                                               "\t\t\"dt\":\t\"20261222120101\",\n"
                                               "\t\t\"btn\":\t\"07\",\n"
                                               "\t\t\"state\":\t\"2\",\n"
                                               "\t\t\"longitude\":\t\"127.12345600\",\n"
                                               "\t\t\"latitude\":\t\"37.50000000\"\n"
                                               "\t}\n"
                                               "}");
}

TEST_F(Molit, ButtonFieldsAndTheCoordinateRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* legend;
    uint8_t button;
    double lon_e6, lat_e6;
    const char* btn;
    const char* lon;
    const char* lat;
  } cases[] = {
      {"three digits", 123, 0.0, 0.0, "123", "0.00000000", "0.00000000"},
      {"longitude at its bound", 1, 150000000.0, 49999999.0, "01", "0.00000000", "49.99999900"},
      {"longitude beyond", 1, 151000000.0, 50000000.0, "01", "0.00000000", "0.00000000"},
      {"negative", 1, -1.0, -37000000.0, "01", "0.00000000", "0.00000000"},
      {"not a number", 1, nan, nan, "01", "0.00000000", "0.00000000"},
      {"infinite", 1, inf, -inf, "01", "0.00000000", "0.00000000"},
  };
  for (const Case& c : cases) {
    metersim::ButtonRecord b;
    b.button = c.button;
    b.longitude_e6 = c.lon_e6;
    b.latitude_e6 = c.lat_e6;
    Bytes r = metersim::record(b);
    std::string doc = button_document(d_, r.data());
    EXPECT_NE(doc.find(std::string("\"btn\":\t\"") + c.btn + "\""), std::string::npos) << c.legend;
    EXPECT_NE(doc.find(std::string("\"longitude\":\t\"") + c.lon + "\""), std::string::npos)
        << c.legend << doc;
    EXPECT_NE(doc.find(std::string("\"latitude\":\t\"") + c.lat + "\""), std::string::npos)
        << c.legend << doc;
  }
}

// A negative zero is in range (it compares equal to 0) and must not print its sign.
TEST_F(Molit, NegativeZeroPrintsAsZeroInCoordinatesAndUnitFields) {
  metersim::ButtonRecord b;
  b.longitude_e6 = -0.0;
  b.latitude_e6 = -0.0;
  Bytes button = metersim::record(b);
  metersim::TripUnitRecord u;
  u.longitude = u.latitude = u.speed = u.unit_dist = u.remain_dist = -0.0;
  metersim::TripEndRecord e;
  e.in_longitude = e.in_latitude = e.out_longitude = e.out_latitude = -0.0f;
  Bytes trip = metersim::record(u);
  Bytes end = metersim::record(e);
  trip.insert(trip.end(), end.begin(), end.end());
  std::string docs =
      button_document(d_, button.data()) + trip_document(d_, 1, trip.data(), trip.size());
  EXPECT_EQ(docs.find("-0.0"), std::string::npos) << docs;
  for (const char* key : {"longitude", "latitude", "spd", "dist", "remainDist", "inLongitude",
                          "inLatitude", "outLongitude", "outLatitude"}) {
    EXPECT_NE(docs.find(std::string("\"") + key + "\":\t\"0.00000000\""), std::string::npos) << key;
  }
}

TEST_F(Molit, FieldsThatAreNotAsciiAreReplacedSoTheDocumentStaysUtf8) {
  {
    std::lock_guard lock(d_.meterinfo.mutex);
    std::memcpy(d_.meterinfo.value.company_regnum,
                "12\xFF\xC0"
                "567890",
                10);
    std::memcpy(d_.meterinfo.value.driver_code,
                "#########1234\x80\xFE"
                "789",
                18);
  }
  metersim::PowerRecord p;
  Bytes r = metersim::record(p);
  std::string doc = power_document(d_, r.data());
  EXPECT_NE(doc.find("\"brn\":\t\"12??567890\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"license\":\t\"1234??789\""), std::string::npos) << doc;
}

TEST_F(Molit, TripDocumentAsText) {
  metersim::TripUnitRecord u;
  u.trip_no = 12;
  u.unit_idx = 0;
  u.event_time = kNoon;
  u.longitude = 127.5;
  u.latitude = 37.25;
  u.speed = 251.0;  // beyond 250: 0
  u.unit_dist = 0.5;
  u.pay_flags = 0x45;  // bits 0, 2, 6
  u.remain_dist = 5000.0;
  u.remain_sec = 9;
  u.added_pay = 100;
  u.sum_pay = 4294967295u;
  u.unit_flags = 0x41;  // isAdded, compound type 2
  u.unit_flags2 = 0x02;
  metersim::TripEndRecord e;
  e.trip_no = 12;
  e.event_time = kNoon + 600;
  e.pay = 5800;
  e.call_pay = 1000;
  e.etc_pay = 200;
  e.ext = 1;
  e.in_time = kNoon;
  e.in_longitude = 127.5f;
  e.in_latitude = 60.0f;  // beyond 50: 0
  e.out_time = kNoon + 590;
  e.out_longitude = 126.75f;
  e.out_latitude = 37.5f;
  e.on_dist = 1.5f;
  e.empty_dist = 0.25f;
  e.trip_type = 2;
  e.trepay = 0;
  e.surge_rate = 3;
  e.rate_plan_type = 3;
  e.rate_plan_dtl_type = 4;
  e.pltfom_se_type = 5;
  e.pltfom_fee_type = 6;
  Bytes file = metersim::record(u);
  Bytes end = metersim::record(e);
  file.insert(file.end(), end.begin(), end.end());
  file.resize(file.size() + 20, 'x');  // a torn last record is not read
  EXPECT_EQ(trip_document(d_, 12, file.data(), file.size()),
            kCommon +
                "\t\"dailySeq\":\t12,\n"
                "\t\"units\":\t[{\n"
                "\t\t\t\"idx\":\t0,\n"
                "\t\t\t\"dt\":\t\"20261222120000\",\n"
                "\t\t\t\"longitude\":\t\"127.50000000\",\n"
                "\t\t\t\"latitude\":\t\"37.25000000\",\n"
                "\t\t\t\"spd\":\t\"0.00000000\",\n"
                "\t\t\t\"lnk\":\t\"\",\n"
                "\t\t\t\"dist\":\t\"0.50000000\",\n"
                "\t\t\t\"payType\":\t\"SDZ\",\n"
                "\t\t\t\"remainDist\":\t\"5000.00000000\",\n"
                "\t\t\t\"remainSec\":\t9,\n"
                "\t\t\t\"addedPay\":\t100,\n"
                "\t\t\t\"sumPay\":\t4294967295,\n"
                "\t\t\t\"isAdded\":\t1,\n"
                "\t\t\t\"isLimitSpd\":\t0,\n"
                "\t\t\t\"isNight\":\t0,\n"
                "\t\t\t\"isOutside\":\t0,\n"
                "\t\t\t\"isDist\":\t0,\n"
                "\t\t\t\"isCmpnd\":\t0,\n"
                "\t\t\t\"cmpndType\":\t2,\n"
                "\t\t\t\"isOutGps\":\t0,\n"
                "\t\t\t\"isOutPow\":\t0,\n"
                "\t\t\t\"isWait\":\t1\n"
                "\t\t}],\n"
                "\t\"finalPayInfo\":\t{\n"
                "\t\t\"dt\":\t\"20261222121000\",\n"
                "\t\t\"pay\":\t5800,\n"
                "\t\t\"call\":\t1000,\n"
                "\t\t\"etc\":\t200,\n"
                "\t\t\"ext\":\t1,\n"
                "\t\t\"inDt\":\t\"20261222120000\",\n"
                "\t\t\"inLongitude\":\t\"127.50000000\",\n"
                "\t\t\"inLatitude\":\t\"0.00000000\",\n"
                "\t\t\"outDt\":\t\"20261222120950\",\n"
                "\t\t\"outLongitude\":\t\"126.75000000\",\n"
                "\t\t\"outLatitude\":\t\"37.50000000\",\n"
                "\t\t\"onDist\":\t\"1.50\",\n"
                "\t\t\"emptyDist\":\t\"0.25\",\n"
                "\t\t\"type\":\t2,\n"
                "\t\t\"trepay\":\t0,\n"
                "\t\t\"surgeRate\":\t3,\n"
                "\t\t\"ratePlanType\":\t\"0000000003\",\n"
                "\t\t\"ratePlanDtlType\":\t4,\n"
                "\t\t\"pltfomSeType\":\t5,\n"
                "\t\t\"pltfomFeeType\":\t6\n"
                "\t}\n"
                "}");
}

TEST_F(Molit, TripUnitFieldRules) {
  struct Case {
    const char* legend;
    uint8_t pay_flags;
    double remain_dist;
    uint8_t flags;
    const char* expected[3];
  } cases[] = {
      {"no fare kind, bit 7 ignored",
       0x80,
       5000.5,
       0x00,
       {"\"payType\":\t\"\"", "\"remainDist\":\t\"0.00000000\"", "\"cmpndType\":\t1"}},
      {"every kind",
       0x7F,
       0.0,
       0xBF,
       {"\"payType\":\t\"STDFGEZ\"", "\"isOutGps\":\t1", "\"cmpndType\":\t1"}},
  };
  for (const Case& c : cases) {
    metersim::TripUnitRecord u;
    u.pay_flags = c.pay_flags;
    u.remain_dist = c.remain_dist;
    u.unit_flags = c.flags;
    Bytes r = metersim::record(u);
    std::string doc = trip_document(d_, 1, r.data(), r.size());
    for (const char* e : c.expected) EXPECT_NE(doc.find(e), std::string::npos) << c.legend << e;
    EXPECT_EQ(doc.find("finalPayInfo"), std::string::npos) << c.legend;
  }
}

Bytes unit_record(uint16_t trip, uint16_t idx) {
  metersim::TripUnitRecord u;
  u.trip_no = trip;
  u.unit_idx = idx;
  u.sum_pay = 1000u + idx;
  return metersim::record(u);
}
Bytes trip_end_record(uint16_t trip) {
  metersim::TripEndRecord e;
  e.trip_no = trip;
  return metersim::record(e);
}
size_t occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// ---- Message 71 to the queue.

TEST_F(Molit, EveryPowerRecordAndEveryButtonButTheDoorSignalsIsReported) {
  d_.state_molit_proc.store(kMolitAuthed);
  std::vector<Bytes> records;
  for (uint16_t seq : {1, 2, 3}) {
    metersim::PowerRecord p;
    p.daily_seq = seq;
    records.push_back(metersim::record(p));
  }
  for (uint8_t btn : {1, 91, 92, 5}) {
    metersim::ButtonRecord b;
    b.button = btn;
    records.push_back(metersim::record(b));
  }
  EXPECT_TRUE(send71(records).empty());  // held back until the reports are sent
  std::vector<MolitReport> q = drain();
  ASSERT_EQ(q.size(), 5u);  // three power documents, not only the first; 91 and 92 skipped
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(q[i].report_kind, kPowerReport);
    EXPECT_NE(q[i].body.find("\"dailySeq\":\t" + std::to_string(i + 1)), std::string::npos);
  }
  EXPECT_NE(q[3].body.find("\"btn\":\t\"01\""), std::string::npos);
  EXPECT_NE(q[4].body.find("\"btn\":\t\"05\""), std::string::npos);
  EXPECT_FALSE(d_.held71.recheck());  // the drive-event requests are still on their way
  EXPECT_EQ(drain_tacho(), 7u);       // one per record, the door signals too
  // Both queues have finished everything before it: the next change takes the acknowledgement.
  EXPECT_TRUE(d_.held71.recheck());
  EXPECT_EQ(answers().size(), 1u);
}

TEST_F(Molit, MessageIsTakenOnlyWhenTheQueueHasRoomForAllItsReports) {
  d_.state_molit_proc.store(kMolitAuthed);
  metersim::ButtonRecord b;
  std::vector<Bytes> two = {metersim::record(b), metersim::record(b)};
  fill_queue(kMolitCapacity - 1);  // one slot free: the queue is not full, but two do not fit
  EXPECT_TRUE(send71(two).empty());
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);  // refused, not held
  EXPECT_EQ(d_.molit.molit_msg_q.size(), kMolitCapacity - 1);
  d_.molit.molit_msg_q.pop();  // the sender took one: now both fit
  EXPECT_TRUE(send71(two).empty());
  EXPECT_NE(d_.held71.ACK71_Buff[0], 0);
  EXPECT_TRUE(d_.molit.molit_msg_q.full());
}

// Every legal message fits: 24, 25 and 48 reports (the most one message makes) are each taken
// beside a report and a request in flight, and waits only while the queues lack room, with the
// edge exact: room for all but one waits, room for all is taken.
TEST_F(Molit, EveryLegalMessageIsTakenOnceTheQueuesHaveRoom) {
  d_.state_molit_proc.store(kMolitAuthed);
  for (size_t n : {24u, 25u, 48u}) {
    std::vector<Bytes> records;
    for (size_t i = 0; i < n; ++i) {
      metersim::ButtonRecord b;
      b.daily_seq = static_cast<uint16_t>(i);
      records.push_back(metersim::record(b));
    }
    Bytes data = metersim::event_data(records);
    Bytes f = metersim::build_frame("71", seq_++, data, true);
    // A report and a request in flight keep their slots; the rest of the room is one short.
    fill_queue(kMolitCapacity - n + 1);
    d_.tacho.tacho_msg_q.publish();
    for (uint8_t b : f) ProcAPPMeter(d_, b);
    EXPECT_TRUE(answers().empty()) << n;
    EXPECT_EQ(d_.held71.ACK71_Buff[0], 0) << n << ": taken without room";
    EXPECT_EQ(d_.molit.molit_msg_q.size(), kMolitCapacity - n + 1) << n;
    // One leaves: exactly room for all of them, beside the report still in flight. The meter's
    // repeat is taken whole.
    d_.molit.molit_msg_q.pop();
    ASSERT_GE(d_.molit.molit_msg_q.size(), 1u) << n << ": no report in flight";
    for (uint8_t b : f) ProcAPPMeter(d_, b);
    EXPECT_TRUE(answers().empty()) << n;
    ASSERT_NE(d_.held71.ACK71_Buff[0], 0) << n << ": not taken with room for all";
    EXPECT_TRUE(d_.molit.molit_msg_q.full()) << n;
    std::vector<MolitReport> q = drain();
    ASSERT_EQ(q.size(), kMolitCapacity) << n;
    EXPECT_NE(q.back().body.find("\"dailySeq\":\t" + std::to_string(n - 1) + ","),
              std::string::npos)
        << n;
    EXPECT_EQ(drain_tacho(), n + 1) << n;
    EXPECT_TRUE(d_.held71.recheck()) << n;
    auto acks = answers();
    ASSERT_EQ(acks.size(), 1u) << n;
    EXPECT_EQ(acks[0].code, "80") << n;
  }
}

// The room check counts the trip-end records' documents with the power and button ones.
TEST_F(Molit, RoomIsCountedForTheTripDocumentsToo) {
  d_.state_molit_proc.store(kMolitAuthed);
  metersim::TripEndRecord e;
  e.trip_no = 31;
  std::vector<Bytes> records = {metersim::record(metersim::ButtonRecord{}),
                                metersim::record(metersim::ButtonRecord{}), metersim::record(e)};
  fill_queue(kMolitCapacity - 2);  // two free: the trip document has no slot
  EXPECT_TRUE(send71(records).empty());
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);
  EXPECT_EQ(d_.molit.molit_msg_q.size(), kMolitCapacity - 2);
  d_.molit.molit_msg_q.pop();
  seq_--;  // the meter's repeat
  EXPECT_TRUE(send71(records).empty());
  ASSERT_NE(d_.held71.ACK71_Buff[0], 0);
  std::vector<MolitReport> q = drain();
  ASSERT_EQ(q.size(), kMolitCapacity);
  EXPECT_EQ(q.back().report_kind, kTripReport);
  EXPECT_EQ(q.back().trip, 31);
}

TEST_F(Molit, QueueHoldsItsCapacityAndWrapsFromTheLastSlotToTheFirst) {
  fill_queue(kMolitCapacity);
  EXPECT_TRUE(molit_queue_full(d_));
  EXPECT_FALSE(gen_molit_message(d_, 1, "x", 1));  // a queued slot is never overwritten
  EXPECT_EQ(d_.molit.molit_msg_q.rear(), kMolitCapacity);
  drain();
  EXPECT_TRUE(molit_queue_empty(d_));
  ASSERT_TRUE(gen_molit_message(d_, 2, "abc", 3));
  EXPECT_EQ(d_.molit.molit_msg_q.rear(), 0);
  EXPECT_EQ(d_.molit.molit_msg_q.head().body, "abc");
  EXPECT_EQ(d_.molit.molit_msg_q.head().report_kind, 2);
}

TEST_F(Molit, ReportingOffBuildsNothingButKeepsWhatWasQueued) {
  fill_queue(3);  // built while the driver was authenticated
  d_.state_molit_proc.store(kMolitRefused);
  metersim::TripEndRecord e;
  auto got = send71({metersim::record(metersim::PowerRecord{}), metersim::record(e)});
  // Nothing new is built, the three reports stay, and the acknowledgement waits for them.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(d_.molit.molit_msg_q.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "biz_1.dat"));
  EXPECT_NE(d_.held71.ACK71_Buff[0], 0);
  drain();
  EXPECT_EQ(drain_tacho(), 1u);  // the power record still feeds the drive-event API
  EXPECT_TRUE(d_.held71.recheck());
}

// Authentication given up for want of a network is not a refusal: a message 71 is taken as
// while authenticated (its reports queued to wait for the next acceptance, its units written,
// its acknowledgement held), and a full queue refuses it with no reply.
TEST_F(Molit, GivenUpBuildsAndQueuesAsAuthenticatedAndAFullQueueGetsNoReply) {
  d_.state_molit_proc.store(kMolitGivenUp);
  metersim::ButtonRecord b;
  b.daily_seq = 5;
  EXPECT_TRUE(send71({metersim::record(b), unit_record(14, 0), trip_end_record(15)}).empty());
  ASSERT_EQ(d_.molit.molit_msg_q.size(), 2u);  // the button and the trip document
  EXPECT_FALSE(molit_report_may_go(d_, kMolitGivenUp, d_.molit.molit_msg_q.head()));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "biz_14.dat"));
  EXPECT_NE(d_.held71.ACK71_Buff[0], 0);
  EXPECT_EQ(drain_tacho(), 1u);
  EXPECT_FALSE(d_.held71.recheck());  // waits for its reports

  fill_queue(kMolitCapacity - 2);
  ASSERT_TRUE(d_.molit.molit_msg_q.full());
  EXPECT_TRUE(send71({metersim::record(b)}).empty());
  EXPECT_EQ(d_.held71.held_count(), 1u);  // not taken
  EXPECT_TRUE(d_.tacho.tacho_msg_q.empty());
}

TEST_F(Molit, TripsAreGatheredInTheirFilesAndReportedAtTheirEnd) {
  d_.state_molit_proc.store(kMolitAuthed);
  // A stale file from an earlier day with the same trip number.
  test_support::write_file(dir_ / "biz_12.dat", std::string(64 * 3, '\x07'));
  auto unit = [](uint16_t trip, uint16_t idx, uint16_t alt = 0) {
    metersim::TripUnitRecord u;
    u.trip_no = trip;
    u.unit_idx = idx;
    u.trip_no_alt = alt;
    return metersim::record(u);
  };
  auto end = [](uint16_t trip, uint16_t alt = 0) {
    metersim::TripEndRecord e;
    e.trip_no = trip;
    e.trip_no_alt = alt;
    return metersim::record(e);
  };
  send71({unit(12, 0), unit(12, 1)});
  send71({unit(12, 2), unit(65535, 0, 40)});  // 65535: this record's own alternative number
  EXPECT_EQ(std::filesystem::file_size(dir_ / "biz_12.dat"), 3u * 64);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "biz_40.dat"), 64u);
  EXPECT_TRUE(drain().empty());

  send71({unit(12, 3), unit(12, 4), end(12), end(12), end(65535, 40)});
  std::vector<MolitReport> q = drain();
  ASSERT_EQ(q.size(), 3u);  // every trip-end record has its document
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(q[0].report_kind, kTripReport);
  EXPECT_EQ(count(q[0].body, "\"idx\""), 5u);  // the stale file's records are gone
  EXPECT_EQ(count(q[0].body, "finalPayInfo"), 1u);
  EXPECT_NE(q[1].body.find("\"units\":\t[]"), std::string::npos);  // a second end of trip 12
  EXPECT_NE(q[2].body.find("\"dailySeq\":\t40"), std::string::npos);
  EXPECT_EQ(count(q[2].body, "\"idx\""), 1u);
  // The files stay until their documents have left the queue, the last of a trip's removing it.
  EXPECT_EQ((std::vector<int>{q[0].trip, q[1].trip, q[2].trip}), (std::vector<int>{12, 12, 40}));
  trip_report_left(d_, 12);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "biz_12.dat"));
  trip_report_left(d_, 12);
  trip_report_left(d_, 40);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "biz_12.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "biz_40.dat"));
}

TEST_F(Molit, TripFileThatCannotBeWrittenRefusesTheWholeMessage) {
  d_.state_molit_proc.store(kMolitAuthed);
  metersim::TripUnitRecord good;
  good.trip_no = 5;
  good.unit_idx = 3;
  metersim::TripUnitRecord first;
  first.trip_no = 5;
  Bytes held = metersim::record(first);
  test_support::write_file(dir_ / "biz_5.dat", std::string(held.begin(), held.end()) + "torn");
  metersim::TripUnitRecord bad;
  bad.trip_no = 6;
  bad.unit_idx = 1;
  std::filesystem::create_directory(dir_ / "biz_6.dat");  // cannot be opened for appending
  auto got = send71(
      {metersim::record(metersim::PowerRecord{}), metersim::record(good), metersim::record(bad)});
  EXPECT_TRUE(got.empty());  // no reply: the meter repeats it
  EXPECT_TRUE(d_.molit.molit_msg_q.empty());
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "biz_5.dat"), 64u);  // put back, torn tail cut

  std::filesystem::remove(dir_ / "biz_6.dat");
  metersim::TripEndRecord e;
  e.trip_no = 5;
  EXPECT_TRUE(send71({metersim::record(good), metersim::record(e)}).empty());
  std::vector<MolitReport> q = drain();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].body.find("\"idx\":\t0"), std::string::npos);  // the first record, intact
  EXPECT_NE(q[0].body.find("\"idx\":\t3"), std::string::npos);
}

TEST_F(Molit, TripFileThatCannotBeReadRefusesTheMessage) {
  d_.state_molit_proc.store(kMolitAuthed);
  std::filesystem::create_directory(dir_ / "biz_9.dat");
  metersim::TripEndRecord e;
  e.trip_no = 9;
  EXPECT_TRUE(send71({metersim::record(e)}).empty());
  EXPECT_TRUE(d_.molit.molit_msg_q.empty());
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);
}

// ---- The meter's ways with message 71: it repeats a message while its acknowledgement is held,
// sends a new one meanwhile and then repeats the old one, and repeats one whose acknowledgement
// it missed. Each record is reported once and each message acknowledged once, in order; a
// repeat never touches the trip file again.

TEST_F(Molit, RepeatsOfHeldAndAcknowledgedMessagesAreAnsweredButNotActedOnAgain) {
  d_.state_molit_proc.store(kMolitAuthed);
  auto message = [](uint32_t seq, uint16_t daily_seq, uint16_t idx) {
    metersim::ButtonRecord b;
    b.daily_seq = daily_seq;
    return metersim::build_frame(
        "71", seq,
        metersim::event_data(std::vector<Bytes>{metersim::record(b), unit_record(3, idx)}), true);
  };
  auto send = [this](const Bytes& f) {
    for (uint8_t b : f) ProcAPPMeter(d_, b);
    std::vector<std::string> acked;
    for (const auto& a : answers()) acked.push_back(a.code + " " + a.acked_seq());
    return acked;
  };
  using Acks = std::vector<std::string>;
  const Bytes first = message(601, 1, 0);
  const Bytes second = message(602, 2, 1);

  EXPECT_EQ(send(first), Acks{});
  EXPECT_EQ(send(first), Acks{});   // a repeat while held: still held, nothing new
  EXPECT_EQ(send(second), Acks{});  // a new message while the first is held: held behind it
  EXPECT_EQ(d_.held71.held_count(), 2u);
  EXPECT_EQ(send(first), Acks{});  // the old one again
  EXPECT_EQ(send(second), Acks{});
  EXPECT_EQ(d_.molit.molit_msg_q.size(), 2u);
  EXPECT_EQ(d_.tacho.tacho_msg_q.size(), 2u);

  // The first message's report and request are delivered: its acknowledgement goes, alone.
  d_.molit.molit_msg_q.pop();
  d_.tacho.tacho_msg_q.pop();
  EXPECT_TRUE(d_.held71.recheck());
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_EQ(std::memcmp(d_.held71.ACK71_Buff, second.data(), 14), 0);  // the second is the head now
  d_.molit.molit_msg_q.pop();
  EXPECT_FALSE(d_.held71.recheck());  // its request is still on its way
  d_.tacho.tacho_msg_q.pop();
  EXPECT_TRUE(d_.held71.recheck());
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);

  // Both acknowledgements lost: each repeat is answered at once, and nothing is queued.
  EXPECT_EQ(send(second), Acks{"80 000602"});
  EXPECT_EQ(send(first), Acks{"80 000601"});
  EXPECT_TRUE(d_.molit.molit_msg_q.empty());
  EXPECT_TRUE(d_.tacho.tacho_msg_q.empty());
  EXPECT_EQ(d_.molit.molit_msg_q.pushed(), 2u);  // each button record reported once

  // The unit of the first message (index 0) did not start the file afresh at its repeats.
  EXPECT_TRUE(send71({trip_end_record(3)}).empty());
  std::vector<MolitReport> q = drain();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(occurrences(q[0].body, "\"idx\""), 2u);
}

// Acknowledgements held wait in a list of bounded length; a message that would need one more
// gets no reply and is taken once one has gone.
TEST_F(Molit, HeldAcknowledgementsAreBoundedAndTheMessageBeyondWaits) {
  d_.state_molit_proc.store(kMolitAuthed);
  fill_queue(1);  // an earlier report in flight holds every acknowledgement behind it
  for (size_t i = 0; i < Daemon::kAck71Held; ++i) {
    EXPECT_TRUE(send71({unit_record(4, static_cast<uint16_t>(i))}).empty());
  }
  EXPECT_EQ(d_.held71.held_count(), Daemon::kAck71Held);
  Bytes beyond = metersim::build_frame(
      "71", 999, metersim::event_data(std::vector<Bytes>{unit_record(4, 100)}), true);
  for (uint8_t b : beyond) ProcAPPMeter(d_, b);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(d_.held71.held_count(), Daemon::kAck71Held);
  drain();
  EXPECT_TRUE(d_.held71.recheck());
  EXPECT_EQ(answers().size(), Daemon::kAck71Held);  // all of them, in one go
  for (uint8_t b : beyond) ProcAPPMeter(d_, b);     // the repeat is taken, and answered at once
  EXPECT_EQ(answers().size(), 1u);
}

// Trip files survive a sudden end: units are on the medium before the acknowledgement, each at
// its place, and the file stays until the trip document has been delivered. A daemon started
// afresh on the same folder (nothing in memory) takes the meter's repeats without doubling a
// unit and builds the document whole.
TEST_F(Molit, TripFilesSurviveARestartBetweenUnitsAndEndAndRepeatsNeverDoubleAUnit) {
  d_.state_molit_proc.store(kMolitAuthed);
  EXPECT_EQ(send71({unit_record(8, 0), unit_record(8, 1)}).size(), 1u);  // acknowledged at once
  Bytes units = metersim::build_frame(
      "71", 700, metersim::event_data(std::vector<Bytes>{unit_record(8, 2), unit_record(8, 3)}),
      true);
  Bytes end = metersim::build_frame(
      "71", 701, metersim::event_data(std::vector<Bytes>{trip_end_record(8)}), true);
  for (uint8_t b : units) ProcAPPMeter(d_, b);
  EXPECT_EQ(answers().size(), 1u);
  for (uint8_t b : end) ProcAPPMeter(d_, b);
  EXPECT_TRUE(answers().empty());  // held until the trip document is delivered
  ASSERT_EQ(d_.molit.molit_msg_q.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "biz_8.dat"));  // kept while it is queued

  for (int restart = 0; restart < 2; ++restart) {
    // The daemon ends before the document is delivered; a new one starts on the same folder.
    CapturedLine line;
    Config c = make_config();
    c.serial_device = line.slave_path();
    Daemon again(c);
    again.link.reopen_line();
    again.state_molit_proc.store(kMolitAuthed);
    metersim::FrameParser parser;
    // The meter repeats the last units (its acknowledgement may have been lost), then the end.
    for (uint8_t b : units) ProcAPPMeter(again, b);
    EXPECT_EQ(parser.feed(line.drain(std::chrono::milliseconds(30))).size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "biz_8.dat"), 4u * 64) << restart;
    for (uint8_t b : end) ProcAPPMeter(again, b);
    ASSERT_EQ(again.molit.molit_msg_q.size(), 1u);
    const MolitReport& doc = again.molit.molit_msg_q.head();
    EXPECT_EQ(occurrences(doc.body, "\"idx\""), 4u) << restart;
    for (int idx = 0; idx < 4; ++idx) {
      EXPECT_EQ(occurrences(doc.body, "\"sumPay\":\t" + std::to_string(1000 + idx) + ","), 1u)
          << restart << " unit " << idx;
    }
    EXPECT_TRUE(std::filesystem::exists(dir_ / "biz_8.dat"));
  }
  // Delivered: the file goes, and the acknowledgement after it.
  trip_report_left(d_, 8);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "biz_8.dat"));
}

// A power record's message 71, its event time `t`.
Bytes power_data(uint32_t t) {
  metersim::PowerRecord p;
  p.event_time = t;
  return metersim::event_data(std::vector<Bytes>{metersim::record(p)});
}

// The meter's repeat of a held message 71 is known by all its bytes: a new message with the
// header of one taken before (same code, length and sequence number) but other records is acted
// on.
TEST_F(Molit, ANewMessage71WithTheHeaderOfAHeldOneIsNotTakenForItsRepeat) {
  d_.state_molit_proc.store(kMolitAuthed);
  const Bytes first = metersim::build_frame("71", 500, power_data(0x11111111), true);
  const Bytes other = metersim::build_frame("71", 500, power_data(0x22222222), true);
  ASSERT_EQ(first.size(), other.size());
  ASSERT_TRUE(std::equal(first.begin(), first.begin() + 14, other.begin()));
  for (uint8_t b : first) ProcAPPMeter(d_, b);
  for (uint8_t b : other) ProcAPPMeter(d_, b);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(d_.molit.molit_msg_q.size(), 2u) << "the new message was taken for a repeat";
  EXPECT_EQ(d_.tacho.tacho_msg_q.size(), 2u);
  EXPECT_EQ(d_.held71.held_count(), 2u);
}

// Every held message 71 is remembered, not only as many as the acknowledged ones: with 18 held,
// the oldest one's repeat is answered in its turn, not acted on again.
TEST_F(Molit, TheRepeatOfTheOldestOf18HeldMessages71IsNotActedOnAgain) {
  d_.state_molit_proc.store(kMolitAuthed);
  const Bytes oldest = metersim::build_frame("71", 500, power_data(0x11111111), true);
  for (uint8_t b : oldest) ProcAPPMeter(d_, b);
  for (uint32_t i = 0; i < 17; ++i) {
    Bytes f = metersim::build_frame("71", 501 + i, power_data(0x33333333 + i), true);
    for (uint8_t b : f) ProcAPPMeter(d_, b);
  }
  ASSERT_EQ(d_.held71.held_count(), 18u);
  ASSERT_EQ(d_.molit.molit_msg_q.size(), 18u);
  for (uint8_t b : oldest) ProcAPPMeter(d_, b);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(d_.molit.molit_msg_q.size(), 18u) << "the oldest held message was acted on again";
  EXPECT_EQ(d_.tacho.tacho_msg_q.size(), 18u);
  EXPECT_EQ(d_.held71.held_count(), 18u);
}

// A trip file in the shared folder that another user owns is neither read nor written.
TEST_F(Molit, ATripFileOfAnotherUserIsNeitherReadNorWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file to another user";
  d_.state_molit_proc.store(kMolitAuthed);
  const std::string theirs(64 * 2, '\x07');
  for (const char* name : {"biz_21.dat", "biz_22.dat"}) {
    test_support::write_file(dir_ / name, theirs);
    ASSERT_EQ(::chown((dir_ / name).c_str(), 65534, 65534), 0);
  }
  EXPECT_TRUE(send71({unit_record(21, 2)}).empty());   // refused: no reply
  EXPECT_TRUE(send71({trip_end_record(22)}).empty());  // and not read into a document
  EXPECT_TRUE(d_.molit.molit_msg_q.empty());
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);
  EXPECT_EQ(test_support::read_file(dir_ / "biz_21.dat"), theirs);
}

TEST_F(Molit, NewDriverOrIdentityStartsAFreshAuthenticationWithoutTheConfirmedEmployee) {
  const std::string now = "20261222120000";
  struct Case {
    const char* legend;
    std::string code, data;
  } cases[] = {
      {"57 identity", "57", now + std::string(63, 'i')},
      {"60 driver code", "60", now + "#########123456789" + "0042"},
      {"97 authentication wanted", "97", ""},
  };
  for (const Case& c : cases) {
    d_.state_molit_proc.store(kMolitAuthed);
    d_.molit_auth_count.store(3);
    d_.bEmployeeAuth.store(1);
    uint32_t series = d_.molit.auth_series.load();
    Bytes f = metersim::build_frame(c.code, seq_++, c.data);
    for (uint8_t b : f) ProcAPPMeter(d_, b);
    answers();
    EXPECT_EQ(d_.state_molit_proc.load(), kMolitWanted) << c.legend;
    EXPECT_EQ(d_.molit_auth_count.load(), 0) << c.legend;
    EXPECT_EQ(d_.bEmployeeAuth.load(), 0) << c.legend;
    EXPECT_NE(d_.molit.auth_series.load(), series) << c.legend;
  }
  EXPECT_TRUE(d_.molit.identity_known.load());
}

}  // namespace
}  // namespace appmeter
