// The dispatcher in-process against a real pseudo-terminal: frames in, frames out, and what each
// message stores.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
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

template <size_t N>
std::string text(const char (&a)[N]) {
  return std::string(a, N);
}

// A 64-byte event record of the given type (type at byte 3), the rest a recognisable fill.
std::string event_record(uint8_t type, char fill = 'r') {
  std::string r(64, fill);
  r[3] = static_cast<char>(type);
  return r;
}

// Data of a message 70: 14-digit time, header fields to offset 47, segment flag, row count, rows.
std::string dtg_data(const std::string& segment, int rows, char fill = 'd') {
  std::string head = "20261222101010" + std::string(20, 'h');  // frame offsets 14..47
  char count[3];
  std::snprintf(count, sizeof count, "%02d", rows);
  return head + segment + count + std::string(68 * rows, fill);
}

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() : d_(make_config()) { d_.link.reopen_line(); }

  Config make_config() {
    Config c;
    c.serial_device = line_.slave_path();
    c.app_server_base = "http://127.0.0.1:1";  // nothing listens: every exchange fails at once
    c.curl_program = "/bin/true";              // every upload of a received file "succeeds"
    c.temp_dir = dir_.path().string();
    c.phone_number_file = (dir_ / "phone_number").string();
    c.reboot_program = (dir_ / "reboot.sh").string();
    test_support::write_file(dir_ / "reboot.sh",
                             "#!/bin/sh\necho ran >> '" + (dir_ / "rebooted").string() + "'\n");
    std::filesystem::permissions(dir_ / "reboot.sh", std::filesystem::perms::owner_all);
    return c;
  }

  // Feeds a frame to the dispatcher byte by byte and returns the frames the daemon answered.
  std::vector<metersim::Frame> send(const Bytes& frame) {
    for (uint8_t b : frame) ProcAPPMeter(d_, b);
    d_.fleet.run_pending(d_);  // the fleet worker's jobs, on this thread
    return answers();
  }
  std::vector<metersim::Frame> send(std::string_view code, std::string_view data,
                                    bool escaped = false) {
    return send(metersim::build_frame(code, next_seq_++, data, escaped));
  }
  std::vector<metersim::Frame> answers() {
    metersim::FrameParser parser;
    return parser.feed(line_.drain(std::chrono::milliseconds(30)));
  }
  static std::vector<std::string> codes(const std::vector<metersim::Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.code);
    return out;
  }

  void queue_dtg_rows_block() { ASSERT_EQ(gen_collection_message(d_, 70), 0); }

  TempDir dir_;
  CapturedLine line_;
  Daemon d_;
  uint32_t next_seq_ = 100;
};

TEST_F(Dispatcher, EveryMessageGetsItsReply) {
  const std::string now = "20261222120000";
  struct Case {
    const char* legend;
    std::string code;
    std::string data;
    bool escaped;
    std::vector<std::string> reply;
  } cases[] = {
      {"03 time, flag 0", "03", now + "0", false, {"80"}},
      {"unlisted code 05", "05", now, false, {"80"}},
      {"code below 3", "01", "", false, {"80"}},
      {"code that is no number", "A7", "", false, {"80"}},
      {"14 file ready", "14", std::string(32, 'f') + "00000100", false, {"80"}},
      {"15 file data", "15", "block\x02", true, {"80"}},
      {"16 file done", "16", "", false, {"80"}},
      {"22 log delivered", "22", "", false, {"80"}},
      {"44 error number", "44", "07", false, {"80"}},
      {"57 identity: request 13 instead of an ACK",
       "57",
       now + std::string(63, 'i'),
       false,
       {"13"}},
      {"58 status", "58", now + std::string(128, 's'), false, {"80"}},
      {"59 on a meter that checks with the server, which is down: request 43",
       "59",
       now + "1234",
       false,
       {"43"}},
      {"60 driver code", "60", now + std::string(18, 'c') + "0042", false, {"80"}},
      {"70 segment end without rows", "70", dtg_data("-E", 0), false, {"80"}},
      {"71 holding only ignored records", "71", event_record(4) + event_record(9), true, {"80"}},
      {"80 never answered", "80", now + "00000005", false, {}},
      {"81 never answered", "81", now + "00000005", false, {}},
      {"97 never answered", "97", "", false, {}},
      {"99 never answered", "99", "", false, {}},
  };
  for (const Case& c : cases) {
    d_.state_molit_proc.store(kMolitAuthed);  // 60 asks for authentication, which refuses 71
    uint32_t seq = next_seq_;
    auto got = send(c.code, c.data, c.escaped);
    EXPECT_EQ(codes(got), c.reply) << c.legend;
    if (!got.empty() && got[0].code == "80") {
      EXPECT_EQ(got[0].acked_code(), c.code) << c.legend;
      char expected_seq[7];
      std::snprintf(expected_seq, sizeof expected_seq, "%06u", seq);
      EXPECT_EQ(got[0].acked_seq(), expected_seq) << c.legend;
    }
  }
}

TEST_F(Dispatcher, RefusesFramesTooShortOrWithLengthsThatDisagree) {
  d_.state_molit_proc.store(kMolitAuthed);
  Bytes bad_15 = metersim::build_frame("15", 1, "abc");
  bad_15[6] = '9';  // length field 0009 for 3 bytes; fix the checksum so only the length is wrong
  std::string body(bad_15.begin() + 1, bad_15.end() - 3);
  std::string cs = metersim::checksum_hex(Bytes(body.begin(), body.end()));
  bad_15[bad_15.size() - 3] = cs[0];
  bad_15[bad_15.size() - 2] = cs[1];

  struct Case {
    const char* legend;
    Bytes frame;
  } cases[] = {
      {"57 without its identity", metersim::build_frame("57", 2, "20261222120000")},
      {"58 cut short", metersim::build_frame("58", 3, "20261222120000" + std::string(100, 's'))},
      {"15 whose length field disagrees with its size", bad_15},
      {"15 decoding to more than one block",
       metersim::build_frame("15", 4, std::string(3073, 'x'), true)},
      {"71 decoding to more than one block",
       metersim::build_frame("71", 5, std::string(3136, 'x'), true)},
      {"70 whose row count disagrees with its size",
       metersim::build_frame("70", 6, dtg_data("--", 2).substr(0, 52 - 14 + 68))},
  };
  for (const Case& c : cases) {
    auto got = send(c.frame);
    ASSERT_EQ(codes(got), std::vector<std::string>{"81"}) << c.legend;
    EXPECT_EQ(got[0].length_field, "0032");
  }
  EXPECT_EQ(d_.meterinfo.copy().vin[0], ' ');
  EXPECT_EQ(d_.appmeterinfo.car_version[0], 0);
  EXPECT_EQ(d_.dtgdata_count, 0);
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);
}

TEST_F(Dispatcher, IdentityAndStatusStoreExactlyTheirFrameBytes) {
  metersim::Identity id;
  id.driver_num = "0777";
  Bytes identity = metersim::identity_data(id);
  send("57", "20261222120000" + std::string(identity.begin(), identity.end()));
  MeterInfo m = d_.meterinfo.copy();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m), 63),
            std::string(identity.begin(), identity.end()));
  EXPECT_EQ(text(m.employee_num), "0777");
  EXPECT_EQ(text(m.driver_num), "0777");

  metersim::Status st;
  Bytes status = metersim::status_data(st);
  send("58", "20261222120000" + std::string(status.begin(), status.end()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d_.appmeterinfo), 128),
            std::string(status.begin(), status.end()));
  // State 3, then the status query found no server and sent the daemon back to prompting.
  EXPECT_EQ(d_.state_sys_proc.load(), kWaitPhone);

  st = metersim::Status{};
  st.fare_name = "";
  st.unit_sn = "99999999999";
  Bytes second = metersim::status_data(st);
  send("58", "20261222120000" + std::string(second.begin(), second.end()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d_.appmeterinfo), 128),
            std::string(second.begin(), second.end()));
}

TEST_F(Dispatcher, DriverNumberPaths) {
  metersim::Status st;
  st.fw_version = "AMG100";  // 'G': the meter sends the driver number itself
  Bytes status = metersim::status_data(st);
  send("58", "20261222120000" + std::string(status.begin(), status.end()));
  EXPECT_EQ(codes(send("59", "202612221200004321")), std::vector<std::string>{"80"});
  EXPECT_EQ(text(d_.meterinfo.copy().driver_num), "4321");

  st.fw_version = "AM1000";
  status = metersim::status_data(st);
  send("58", "20261222120000" + std::string(status.begin(), status.end()));
  EXPECT_EQ(codes(send("59", "202612221200005555")), std::vector<std::string>{"43"});
  EXPECT_EQ(text(d_.meterinfo.copy().employee_num), "5555");
  EXPECT_EQ(text(d_.meterinfo.copy().driver_num), "4321");
}

TEST_F(Dispatcher, DriverCodeTakesItsNumberOnlyWhenDigitLike) {
  struct Case {
    const char* legend;
    std::string number;
    std::string expected;
  } cases[] = {
      {"digits", "0042", "0042"},
      {"signs and points are digit-like", "+-.9", "+-.9"},
      {"a letter among digits: last four of the code", "12A4", "WXYZ"},
  };
  for (const Case& c : cases) {
    d_.state_molit_proc.store(kMolitAuthed);
    d_.molit_auth_count.store(3);
    auto got = send("60", "20261222120000" + std::string("#########abcdeWXYZ") + c.number);
    EXPECT_EQ(codes(got), std::vector<std::string>{"80"}) << c.legend;
    MeterInfo m = d_.meterinfo.copy();
    EXPECT_EQ(text(m.driver_code), "#########abcdeWXYZ") << c.legend;
    EXPECT_EQ(text(m.driver_num), c.expected) << c.legend;
    EXPECT_EQ(d_.state_molit_proc.load(), kMolitWanted) << c.legend;
    EXPECT_EQ(d_.molit_auth_count.load(), 0) << c.legend;
  }
}

TEST_F(Dispatcher, TimeFlagStoresTheEventTimeAndRebootsOnlyInNormalOperation) {
  d_.state_sys_proc.store(kUpdating);
  send("03",
       "20261222090807"
       "1");
  EXPECT_EQ(text(d_.dtginfo.event_time), "20261222090807");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rebooted"));

  d_.state_sys_proc.store(kNormal);
  EXPECT_EQ(codes(send("03",
                       "20261222090808"
                       "1")),
            std::vector<std::string>{"80"});
  EXPECT_EQ(test_support::read_file(dir_ / "rebooted"), "ran\n");

  d_.updateinfo.logfile_upload = 'Y';
  EXPECT_EQ(codes(send("03",
                       "20261222090809"
                       "0")),
            (std::vector<std::string>{"80", "21"}));
}

// What is not yet delivered is in the spool and goes out after the restart: the reboot waits
// for no queue. A sender that would empty the queues a second later finds the reboot done.
TEST_F(Dispatcher, RebootRunsAtOnceWithoutWaitingForDeliveries) {
  d_.state_sys_proc.store(kNormal);
  d_.tacho.tacho_msg_q.publish();  // a drive-event request not yet sent
  d_.molit.molit_msg_q.publish();  // a report not yet sent
  queue_dtg_rows_block();          // a DTG block not yet sent
  bool rebooted_before_delivery = false;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rebooted_before_delivery = std::filesystem::exists(dir_ / "rebooted");
    d_.tacho.tacho_msg_q.pop();
    d_.molit.molit_msg_q.pop();
    d_.dtg.dtg_msg_q.pop();
  });
  send("03",
       "20261222090808"
       "1");
  sender.join();
  EXPECT_TRUE(rebooted_before_delivery);
  EXPECT_EQ(test_support::read_file(dir_ / "rebooted"), "ran\n");
}

TEST_F(Dispatcher, DtgRowsSegmentsAndBlocks) {
  send("70", dtg_data("S-", 10, 'a'));
  EXPECT_EQ(d_.dtgdata_count, 10);
  EXPECT_EQ(text(d_.dtginfo.segment_flag), "S-");
  EXPECT_EQ(d_.dtgdata[9][67], 'a');

  send("70", dtg_data("--", 25, 'b'));  // 10 held: header taken
  EXPECT_EQ(d_.dtgdata_count, 35);
  EXPECT_EQ(text(d_.dtginfo.segment_flag), "--");
  std::memcpy(d_.dtginfo.segment_flag, "xx", 2);
  send("70", dtg_data("--", 1, 'c'));  // 35 held: header kept
  EXPECT_EQ(text(d_.dtginfo.segment_flag), "xx");

  send("70", dtg_data("S-", 2, 'e'));  // a new segment: the rows held go as a block first
  EXPECT_EQ(d_.dtgdata_count, 2);
  EXPECT_EQ(d_.dtgdata[0][0], 'e');
  ASSERT_EQ(d_.dtg.dtg_msg_q.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d_.dtg.dtg_msg_q.head().msg) + 109, 3),
            "036");
  d_.dtg.dtg_msg_q.pop();

  // 300 rows close a block: 2 + 99 + 99 + 99 = 299, one more makes 300.
  for (int i = 0; i < 3; ++i) send("70", dtg_data("--", 99, 'f'));
  EXPECT_EQ(d_.dtgdata_count, 299);
  send("70", dtg_data("--", 2, 'g'));
  EXPECT_EQ(d_.dtgdata_count, 1);

  auto got = send("70", dtg_data("-E", 0));
  EXPECT_EQ(codes(got), std::vector<std::string>{"80"});
  EXPECT_EQ(d_.dtgdata_count, 0);
  EXPECT_EQ(d_.dtginfo.segment_flag[1], 'E');
}

TEST_F(Dispatcher, RepeatedDtgMessageIsAcknowledgedButNotStoredTwice) {
  Bytes f = metersim::build_frame("70", 7, dtg_data("--", 3));
  EXPECT_EQ(codes(send(f)), std::vector<std::string>{"80"});
  EXPECT_EQ(codes(send(f)), std::vector<std::string>{"80"});
  EXPECT_EQ(d_.dtgdata_count, 3);
}

TEST_F(Dispatcher, EventRecordsAreSortedAndTheirAcknowledgementHeldBack) {
  d_.state_molit_proc.store(kMolitAuthed);
  std::string records = event_record(3, 'p') + event_record(5, 'b') + event_record(5, 'B') +
                        event_record(6) + event_record(7) + event_record(8) + event_record(4);
  Bytes f = metersim::build_frame("71", 42, records, true);
  d_.tacho.tacho_msg_q.publish();  // a request of this message still on its way
  EXPECT_TRUE(send(f).empty());
  const DispatchState& s = d_.dispatch;
  EXPECT_EQ(s.area_count[kPowerArea], 64);
  EXPECT_EQ(s.area_count[kButtonArea], 128);
  EXPECT_EQ(s.area_count[kDriveArea], 64);
  EXPECT_EQ(s.area_count[kTripUnitArea], 64);
  EXPECT_EQ(s.area_count[kTripEndArea], 64);
  EXPECT_EQ(s.areas[kButtonArea][64 + 10], 'B');
  EXPECT_EQ(std::memcmp(d_.held71.ACK71_Buff, f.data(), 14), 0);
  EXPECT_EQ(d_.held71.ACK71_Buff[14], 0);

  // The meter missed nothing yet: a repeat while held back gets no reply and changes nothing.
  // A count wiped first shows a second processing, which would only rebuild the same areas.
  const size_t authority_pushed = d_.molit.molit_msg_q.pushed();
  const size_t tacho_pushed = d_.tacho.tacho_msg_q.pushed();
  d_.dispatch.area_count[kButtonArea] = 0;
  EXPECT_TRUE(send(f).empty());
  EXPECT_EQ(s.area_count[kButtonArea], 0);
  EXPECT_EQ(d_.molit.molit_msg_q.pushed(), authority_pushed);
  EXPECT_EQ(d_.tacho.tacho_msg_q.pushed(), tacho_pushed);
  d_.dispatch.area_count[kButtonArea] = 128;

  ASSERT_TRUE(d_.held71.take());
  auto acks = answers();
  ASSERT_EQ(codes(acks), std::vector<std::string>{"80"});
  EXPECT_EQ(acks[0].acked_seq(), "000042");
  EXPECT_EQ(acks[0].acked_code(), "71");
  EXPECT_FALSE(d_.held71.take());

  // A repeat after the acknowledgement went out: the meter missed it, so it gets it again.
  EXPECT_EQ(codes(send(f)), std::vector<std::string>{"80"});
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);
}

TEST_F(Dispatcher, EveryRecordOfALegalMessageFitsItsArea) {
  d_.state_molit_proc.store(kMolitAuthed);
  std::string records;
  // Drive records: 48 requests fit the drive-event queue (48 button reports would not fit the
  // authority's, which takes at most 24 from one message).
  for (int i = 0; i < 48; ++i) records += event_record(6, static_cast<char>('A' + i % 26));
  send("71", records, true);
  const DispatchState& s = d_.dispatch;
  EXPECT_EQ(s.area_count[kDriveArea], 48 * 64);
  EXPECT_EQ(std::memcmp(s.areas[kDriveArea], records.data(), records.size()), 0);
  // Every other area, the drive area's neighbours in memory among them, is untouched.
  for (int a = 0; a < kAreaCount; ++a) {
    if (a == kDriveArea) continue;
    EXPECT_EQ(s.area_count[a], 0) << "area " << a;
    EXPECT_TRUE(
        std::all_of(std::begin(s.areas[a]), std::end(s.areas[a]), [](uint8_t b) { return b == 0; }))
        << "area " << a;
  }
}

TEST_F(Dispatcher, AMessage71WithNothingToReportLeavesAnEarlierHeldAcknowledgementHeld) {
  d_.state_molit_proc.store(kMolitAuthed);
  Bytes first = metersim::build_frame("71", 11, event_record(6, 'a'), true);
  EXPECT_TRUE(send(first).empty());  // its drive-event request is still queued
  ASSERT_EQ(std::memcmp(d_.held71.ACK71_Buff, first.data(), 14), 0);

  auto got = send(metersim::build_frame("71", 12, event_record(4) + event_record(9), true));
  ASSERT_EQ(codes(got), std::vector<std::string>{"80"});
  EXPECT_EQ(got[0].acked_seq(), "000012");
  EXPECT_EQ(std::memcmp(d_.held71.ACK71_Buff, first.data(), 14),
            0);  // still owed, with its requests
}

TEST_F(Dispatcher, EventRecordsWaitUntilTheDriveEventQueueHasRoomForAllOfThem) {
  d_.state_molit_proc.store(kMolitAuthed);
  for (int i = 0; i < 47; ++i) d_.tacho.tacho_msg_q.publish();  // 2 of 49 slots free
  Bytes f = metersim::build_frame(
      "71", 9, event_record(6, 'a') + event_record(6, 'b') + event_record(6, 'c'), true);
  EXPECT_TRUE(send(f).empty());  // three requests do not fit: no reply, nothing queued
  EXPECT_EQ(d_.tacho.tacho_msg_q.pushed(), 47u);
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);

  d_.tacho.tacho_msg_q.pop();    // one delivered: room for three
  EXPECT_TRUE(send(f).empty());  // the meter's repeat is taken, its ACK held for the requests
  EXPECT_EQ(d_.tacho.tacho_msg_q.pushed(), 50u);
  EXPECT_EQ(std::memcmp(d_.held71.ACK71_Buff, f.data(), 14), 0);
}

TEST_F(Dispatcher, EventRecordsRefusedWhileAuthenticationIsPending) {
  d_.state_molit_proc.store(kMolitWanted);
  EXPECT_TRUE(send("71", event_record(5), true).empty());
  EXPECT_EQ(d_.held71.ACK71_Buff[0], 0);
  EXPECT_EQ(d_.dispatch.area_count[kButtonArea], 0);
}

// The senders' check, as production calls it, raced from several threads started together:
// each held acknowledgement is sent exactly once, in order.
TEST_F(Dispatcher, HeldBackAcknowledgementIsSentExactlyOnceUnderRacingRechecks) {
  d_.state_molit_proc.store(kMolitAuthed);
  constexpr int kHeld = 3;
  uint32_t seq = 100;
  for (int round = 0; round < 12; ++round) {
    d_.tacho.tacho_msg_q.publish();  // an earlier request still on its way holds them all
    std::vector<std::string> sent;
    for (int m = 0; m < kHeld; ++m) {
      Bytes f =
          metersim::build_frame("71", ++seq, event_record(3, static_cast<char>('a' + m)), true);
      char six[7];
      std::snprintf(six, sizeof six, "%06u", seq);
      sent.push_back(six);
      EXPECT_TRUE(send(f).empty());
    }
    ASSERT_EQ(d_.held71.held_count(), static_cast<size_t>(kHeld));
    while (!d_.molit.molit_msg_q.empty()) d_.molit.molit_msg_q.pop();
    while (!d_.tacho.tacho_msg_q.empty()) d_.tacho.tacho_msg_q.pop();
    std::atomic<int> taken{0};
    std::latch go(4);
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t) {
      takers.emplace_back([&] {
        go.arrive_and_wait();
        taken += d_.held71.recheck() ? 1 : 0;
      });
    }
    for (auto& t : takers) t.join();
    EXPECT_GE(taken.load(), 1);
    std::vector<std::string> got;
    for (const auto& a : answers()) got.push_back(a.acked_seq());
    EXPECT_EQ(got, sent) << "round " << round;
    EXPECT_EQ(d_.held71.held_count(), 0u);
  }
}

TEST_F(Dispatcher, AcknowledgementsFromTheMeterDriveTheUpdatePhase) {
  auto ack_of = [&](const char* code) {
    return send("80", std::string("20261222120000") + "000001" + code);
  };
  // The update chain's own steps are in the update-phase tests: an acknowledgement of nothing
  // this daemon sent moves nothing.
  EXPECT_TRUE(ack_of("18").empty());
  EXPECT_TRUE(ack_of("24").empty());
  EXPECT_TRUE(ack_of("42").empty());
  d_.state_sys_proc.store(kUpdating);
  ack_of("20");
  EXPECT_EQ(d_.state_sys_proc.load(), kNormal);
  d_.state_sys_proc.store(kUpdating);
  ack_of("22");
  EXPECT_EQ(d_.state_sys_proc.load(), kNormal);
  d_.state_sys_proc.store(kUpdating);
  send("99", "");
  EXPECT_EQ(d_.state_sys_proc.load(), kNormal);
  d_.state_molit_proc.store(kMolitAuthed);
  d_.molit_auth_count.store(2);
  send("97", "");
  EXPECT_EQ(d_.state_molit_proc.load(), kMolitWanted);
  EXPECT_EQ(d_.molit_auth_count.load(), 0);
}

TEST_F(Dispatcher, AcknowledgementAndRefusalSteerTheResendTimer) {
  d_.link.send_data_frame("42", true, [](uint32_t, uint8_t*) { return size_t{0}; });
  answers();
  for (int i = 0; i < 2; ++i) d_.link.meter_timer_tick();
  send("81", "");
  EXPECT_EQ(d_.link.timer().seconds, 3u);
  send("80", std::string("20261222120000") + "000000" + "42");
  EXPECT_EQ(d_.link.timer().active, 0);
}

}  // namespace
}  // namespace appmeter
