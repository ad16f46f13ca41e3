// A shift's reports end to end: the daemon as a process, the simulated meter on a
// pseudo-terminal and the authority's HTTPS stand-in, which goes down in the middle.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/drive_events.h"
#include "testbed/testbed.h"

namespace {

using namespace std::chrono;
using metersim::Bytes;
using test_support::DaemonProcess;
using test_support::TempDir;
using test_support::write_file;

std::string seq6(uint32_t seq) {
  char s[7];
  std::snprintf(s, sizeof s, "%06u", seq);
  return s;
}

class AuthorityReporting : public ::testing::Test {
 protected:
  AuthorityReporting()
      : host_(testbed::Authority::unique_loopback(1)),
        ca_(testbed::TestCa::create(dir_ / "ca", {host_})),
        authority_(host_, testbed::TlsFiles{ca_.cert_file, ca_.key_file}) {}

  void start() {
    write_file(dir_ / "appmeterd.conf",
               test_support::test_config(dir_.path(), {{"serial_device", meter_.slave_path()},
                                                       {"authority_host", host_},
                                                       {"drive_event_api_base", drive_.base_url()},
                                                       {"ca_file", ca_.ca_file}}));
    daemon_.emplace(dir_ / "appmeterd.conf");
    // The meter reports its identity until the daemon has the line open and answers with 13,
    // then ends the update phase with 99.
    Bytes identity = metersim::identity_message_data(metersim::Identity{});
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
      size_t since = meter_.received_count();
      meter_.send("57", identity);
      answered = meter_.wait_for_code("13", milliseconds(500), since).has_value();
    }
    ASSERT_TRUE(answered);
    meter_.send("99", std::string_view{});
  }

  // Sends one message 71 and returns its sequence number.
  uint32_t send71(const std::vector<Bytes>& records) {
    return meter_.send("71", metersim::event_data(records), true);
  }
  std::optional<metersim::Frame> ack_of(uint32_t seq, milliseconds timeout) {
    std::string s = seq6(seq);
    return meter_.wait_for(
        [s](const metersim::Frame& f) {
          return f.code == "80" && f.acked_code() == "71" && f.acked_seq() == s;
        },
        timeout);
  }
  size_t acks_of(uint32_t seq) {
    size_t n = 0;
    for (const auto& f : meter_.received("80")) {
      if (f.acked_code() == "71" && f.acked_seq() == seq6(seq)) ++n;
    }
    return n;
  }
  steady_clock::time_point ack_time(uint32_t seq) {
    for (const auto& r : meter_.records()) {
      if (r.dir == metersim::Direction::from_daemon && r.frame.code == "80" &&
          r.frame.acked_seq() == seq6(seq)) {
        return r.when;
      }
    }
    return {};
  }

  TempDir dir_;
  std::string host_;
  testbed::TestCa ca_;
  testbed::Authority authority_;
  testbed::DriveEventApi drive_;
  metersim::Meter meter_;
  std::optional<DaemonProcess> daemon_;
};

TEST_F(AuthorityReporting, AShiftReachesTheAuthorityOnceThroughAnOutage) {
  start();
  ASSERT_TRUE(meter_.wait_for_code("32", seconds(10))) << "the driver was not authenticated";

  metersim::PowerRecord on;
  on.daily_seq = 1;
  metersim::PowerRecord off = on;
  off.power_state = 0;
  off.daily_seq = 2;
  auto button = [](uint8_t b, uint16_t seq) {
    metersim::ButtonRecord r;
    r.button = b;
    r.daily_seq = seq;
    return metersim::record(r);
  };
  auto unit = [](uint16_t idx) {
    metersim::TripUnitRecord u;
    u.trip_no = 7;
    u.unit_idx = idx;
    return metersim::record(u);
  };
  metersim::TripEndRecord end;
  end.trip_no = 7;

  std::vector<std::vector<Bytes>> shift = {
      {metersim::record(on)},
      {button(1, 1), button(91, 9), unit(0)},  // 91: a door signal, not reported
      {unit(1), unit(2)},
      {button(2, 2), unit(3), metersim::record(end)},  // sent while the authority is down
      {metersim::record(off), button(3, 3)},
  };
  std::vector<uint32_t> seqs;
  for (size_t m = 0; m < shift.size(); ++m) {
    if (m == 3) authority_.set_outage(true);
    seqs.push_back(send71(shift[m]));
    if (m == 3) {
      // Nothing is acknowledged while its reports cannot be delivered.
      EXPECT_FALSE(ack_of(seqs[m], milliseconds(2500))) << "acknowledged during the outage";
      authority_.set_outage(false);
    }
    ASSERT_TRUE(ack_of(seqs[m], seconds(20))) << "message " << m;
  }

  // Every report reached the stand-in exactly once, in order.
  struct Expected {
    std::string path, seq;
  } expected[] = {
      {"/app-meter/power", "1"}, {"/app-meter/btn", "1"},   {"/app-meter/btn", "2"},
      {"/app-meter/biz", "7"},   {"/app-meter/power", "2"}, {"/app-meter/btn", "3"},
  };
  auto got = authority_.reports_received();
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, expected[i].path) << i;
    EXPECT_NE(got[i].body.find("\"dailySeq\":\t" + expected[i].seq + ","), std::string::npos)
        << i << got[i].body;
  }
  std::string trip = got[3].body;
  for (int idx = 0; idx < 4; ++idx) {
    EXPECT_NE(trip.find("\"idx\":\t" + std::to_string(idx) + ","), std::string::npos) << idx;
  }
  EXPECT_NE(trip.find("\"finalPayInfo\""), std::string::npos);

  // Every message was acknowledged exactly once, after the reports made from it.
  const size_t last_report[] = {0, 1, 1, 3, 5};
  std::this_thread::sleep_for(milliseconds(300));
  for (size_t m = 0; m < seqs.size(); ++m) {
    EXPECT_EQ(acks_of(seqs[m]), 1u) << "message " << m;
    EXPECT_GT(ack_time(seqs[m]), got[last_report[m]].when) << "message " << m;
  }
  // The drive-event API took its requests too: one per power and button record.
  EXPECT_EQ(drive_.accepted_count(), 6u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "spool" / "trips" / "biz_7.dat"));
  EXPECT_EQ(daemon_->output().find(std::string(64, 'a')), std::string::npos);
}

// A trip across a sudden end: its units acknowledged, its end taken while the trip report is in
// flight, the daemon killed (SIGKILL) and started again. The meter repeats the last units
// (their acknowledgement may have been lost) and the unacknowledged end: the trip document
// reaches the authority whole, each unit once, and the trip file goes once it is delivered.
TEST_F(AuthorityReporting, ATripIsReportedWholeAfterTheDaemonIsKilledBetweenItsUnitsAndItsEnd) {
  auto unit = [](uint16_t idx) {
    metersim::TripUnitRecord u;
    u.trip_no = 9;
    u.unit_idx = idx;
    u.sum_pay = 3000u + idx;
    return metersim::record(u);
  };
  metersim::TripEndRecord end;
  end.trip_no = 9;
  auto frame = [](uint32_t seq, const std::vector<Bytes>& records) {
    return metersim::build_frame("71", seq, metersim::event_data(records), true);
  };
  const Bytes first = frame(900001, {unit(0), unit(1)});
  const Bytes second = frame(900002, {unit(2)});
  const Bytes last = frame(900003, {unit(3), metersim::record(end)});
  const std::string trip_path(testbed::Authority::kTripPath);
  // The first trip report hangs: the daemon is killed while it waits for the answer.
  authority_.reports().queue_reply(trip_path,
                                   testbed::Reply{.body = "{\"status\":1}", .delay = seconds(20)});

  start();
  ASSERT_TRUE(meter_.wait_for_code("32", seconds(10))) << "the driver was not authenticated";
  meter_.send_raw(first);
  ASSERT_TRUE(ack_of(900001, seconds(10)));
  meter_.send_raw(second);
  ASSERT_TRUE(ack_of(900002, seconds(10)));
  meter_.send_raw(last);
  ASSERT_TRUE(authority_.reports().wait_for_request(trip_path, seconds(10)));
  EXPECT_EQ(acks_of(900003), 0u);
  daemon_.reset();  // SIGKILL
  EXPECT_TRUE(std::filesystem::exists(dir_ / "spool" / "trips" / "biz_9.dat"));

  start();
  ASSERT_TRUE(meter_.wait_for_code("32", seconds(10), meter_.received_count()));
  meter_.send_raw(second);
  ASSERT_TRUE(ack_of(900002, seconds(10)));
  meter_.send_raw(last);
  ASSERT_TRUE(ack_of(900003, seconds(10)));
  auto trips = authority_.reports().requests(trip_path);
  ASSERT_EQ(trips.size(), 2u);
  const std::string& doc = trips[1].body;
  for (int idx = 0; idx < 4; ++idx) {
    const std::string pay = "\"sumPay\":\t" + std::to_string(3000 + idx) + ",";
    size_t at = doc.find(pay);
    EXPECT_NE(at, std::string::npos) << "unit " << idx << " missing:\n" << doc;
    EXPECT_EQ(doc.find(pay, at + 1), std::string::npos) << "unit " << idx << " twice:\n" << doc;
  }
  EXPECT_NE(doc.find("\"finalPayInfo\""), std::string::npos);
  EXPECT_EQ(acks_of(900003), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "spool" / "trips" / "biz_9.dat"));
}

// A message 71 held across a SIGKILL: one of its two power reports delivered, the other in
// flight. After the restart only the one not delivered is posted again, the drive-event requests
// (delivered before the kill) are not sent again, and the meter's repeat is answered once.
TEST_F(AuthorityReporting, AHeldMessage71AcrossASigkillPostsNoDeliveredReportAgain) {
  metersim::PowerRecord a, b;
  a.daily_seq = 1;
  b.daily_seq = 2;
  const Bytes held = metersim::build_frame(
      "71", 910001,
      metersim::event_data(std::vector<Bytes>{metersim::record(a), metersim::record(b)}), true);
  const std::string power(testbed::Authority::kPowerPath);
  authority_.reports().queue_reply(power, testbed::Reply{.body = "{\"status\":1}"});
  authority_.reports().queue_reply(power,
                                   testbed::Reply{.body = "{\"status\":1}", .delay = seconds(20)});

  start();
  ASSERT_TRUE(meter_.wait_for_code("32", seconds(10))) << "the driver was not authenticated";
  meter_.send_raw(held);
  ASSERT_TRUE(authority_.reports().wait_for_request(power, seconds(10), 1));
  ASSERT_TRUE(drive_.wait_accepted(2, seconds(10)));
  EXPECT_EQ(acks_of(910001), 0u);
  daemon_.reset();  // SIGKILL

  // The report posted again is answered only after the meter's repeat has come, however slowly
  // the daemon runs: the repeat finds the acknowledgement still held.
  authority_.reports().queue_reply(power,
                                   testbed::Reply{.body = "{\"status\":1}", .delay = seconds(2)});
  start();
  ASSERT_TRUE(meter_.wait_for_code("32", seconds(10), meter_.received_count()));
  ASSERT_TRUE(authority_.reports().wait_for_request(power, seconds(10), 2));
  meter_.send_raw(held);  // the meter repeats the message it got no answer for
  ASSERT_TRUE(ack_of(910001, seconds(10)));
  std::this_thread::sleep_for(milliseconds(1500));  // anything sent twice would arrive meanwhile
  auto posted = authority_.reports().requests(power);
  size_t first = 0, second = 0;
  for (const auto& r : posted) {
    first += r.body.find("\"dailySeq\":\t1,") != std::string::npos;
    second += r.body.find("\"dailySeq\":\t2,") != std::string::npos;
  }
  EXPECT_EQ(first, 1u) << "a delivered report was posted again";
  EXPECT_EQ(second, 2u);  // in flight at the kill, then once more
  EXPECT_EQ(drive_.accepted_count(), 2u);
  EXPECT_EQ(acks_of(910001), 1u);
}

// The simulator's own shift, as a person watching the protocol runs it.
TEST_F(AuthorityReporting, MetersimShiftScenarioIsReportedAndAcknowledged) {
  start();
  const metersim::Scenario* shift = metersim::find_scenario("trip");
  ASSERT_NE(shift, nullptr);
  metersim::ScenarioOptions o;
  o.transfer_timeout = seconds(20);
  metersim::ScenarioResult r = shift->run(meter_, o);
  EXPECT_TRUE(r.ok) << r.line;
  std::vector<std::string> paths;
  for (const auto& req : authority_.reports_received()) paths.push_back(req.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/app-meter/power", "/app-meter/btn", "/app-meter/biz",
                                             "/app-meter/power"}));
}

}  // namespace
