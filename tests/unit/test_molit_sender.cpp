// The authority sender against the HTTPS stand-in: the authentication's outcomes, the post of
// one report and what each outcome does to the queue and the held-back acknowledgement, and the
// sender thread's series of attempts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "metersim/metersim.h"
#include "net/http.h"
#include "test_support.h"
#include "testbed/drive_events.h"
#include "testbed/testbed.h"

namespace appmeter {
namespace {

using namespace std::chrono;
using metersim::Bytes;
using test_support::CapturedLine;
using test_support::TempDir;

std::string seq6(uint32_t seq) {
  char s[7];
  std::snprintf(s, sizeof s, "%06u", seq);
  return s;
}

const std::string kKey(
    "0123456789abcdef0123456789abcdef"
    "0123456789ABCDEF0123456789ABCDEF");

class Sender : public ::testing::Test {
 protected:
  Sender()
      : host_(testbed::Authority::unique_loopback(1)),
        ca_(testbed::TestCa::create(dir_ / "ca", {host_})),
        authority_(host_, testbed::TlsFiles{ca_.cert_file, ca_.key_file}),
        d_(make_config(ca_.ca_file)) {
    d_.link.reopen_line();
    d_.state_sys_proc.store(kNormal);
    set_driver("#########123456789");
    d_.molit.identity_known.store(true);
  }

  Config make_config(const std::string& ca_file) {
    Config c;
    c.serial_device = line_.slave_path();
    c.temp_dir = dir_.path().string();
    c.appmeter_id = "1234567890";
    c.authority_host = host_;
    c.authority_key = kKey;
    c.ca_file = ca_file;
    c.drive_event_api_base = drive_.base_url();
    return c;
  }
  void set_driver(const std::string& driver_code) {
    std::lock_guard lock(d_.meterinfo.mutex);
    MeterInfo& m = d_.meterinfo.value;
    std::memcpy(m.car_reg_no,
                "12\xB0\xA1"
                "1234    ",
                12);
    std::memcpy(m.driver_code, driver_code.data(), 18);
    std::memcpy(m.driver_num, "0001", 4);
    std::memcpy(m.employee_num, "0777", 4);
  }
  std::vector<std::string> codes() {
    metersim::FrameParser parser;
    std::vector<std::string> out;
    for (const auto& f : parser.feed(line_.drain(milliseconds(30)))) out.push_back(f.code);
    return out;
  }
  void queue(int kind, const std::string& text) {
    ASSERT_TRUE(gen_molit_message(d_, kind, text.data(), text.size()));
  }
  // Holds an acknowledgement back for a message 71 whose reports are all queued.
  void hold() {
    Bytes f = metersim::build_frame("71", 77, "x");
    d_.held71.hold(f.data());
  }

  TempDir dir_;
  std::string host_;
  testbed::TestCa ca_;
  testbed::Authority authority_;
  testbed::DriveEventApi drive_;
  CapturedLine line_;
  Daemon d_;
};

TEST_F(Sender, AuthenticationOutcomes) {
  struct Case {
    const char* legend;
    std::string driver_code;
    uint8_t employee_confirmed;
    int http_status;
    std::string reply;
    AuthOutcome outcome;
    int state;
    std::vector<std::string> frames;
    bool reaches_authority;
  } cases[] = {
      {"accepted",
       "#########123456789",
       0,
       200,
       "{\"status\":1}",
       AuthOutcome::kAccepted,
       kMolitAuthed,
       {"32"},
       true},
      {"accepted with a confirmed employee number",
       "#########123456789",
       1,
       200,
       "{\"status\":1}",
       AuthOutcome::kAccepted,
       kMolitAuthed,
       {"42"},
       true},
      {"refused",
       "#########123456789",
       0,
       200,
       "{\"status\":0}",
       AuthOutcome::kRefused,
       kMolitRefused,
       {"31"},
       true},
      {"no status member",
       "#########123456789",
       0,
       200,
       "{\"result\":1}",
       AuthOutcome::kFailed,
       kMolitWanted,
       {},
       true},
      {"status as a string",
       "#########123456789",
       0,
       200,
       "{\"status\":\"1\"}",
       AuthOutcome::kFailed,
       kMolitWanted,
       {},
       true},
      {"not JSON",
       "#########123456789",
       0,
       200,
       "<html>",
       AuthOutcome::kFailed,
       kMolitWanted,
       {},
       true},
      {"server error with an error document",
       "#########123456789",
       0,
       503,
       "{\"status\":0}",
       AuthOutcome::kFailed,
       kMolitWanted,
       {},
       true},
      {"identifier of spaces (no identity yet)",
       std::string(18, ' '),
       0,
       200,
       "{\"status\":1}",
       AuthOutcome::kRefused,
       kMolitRefused,
       {"31"},
       false},
      {"identifier 222222222",
       "ABCDEFGH#222222222",
       0,
       200,
       "{\"status\":1}",
       AuthOutcome::kRefused,
       kMolitRefused,
       {"31"},
       false},
      {"identifier of 8 characters",
       "#########12345678 ",
       0,
       200,
       "{\"status\":1}",
       AuthOutcome::kRefused,
       kMolitRefused,
       {"31"},
       false},
  };
  for (const Case& c : cases) {
    set_driver(c.driver_code);
    d_.state_molit_proc.store(kMolitWanted);
    d_.bEmployeeAuth.store(c.employee_confirmed);
    authority_.auth().set_reply(std::string(testbed::Authority::kAuthPath),
                                testbed::Reply{.status = c.http_status, .body = c.reply});
    size_t before = authority_.auth().request_count();
    EXPECT_EQ(molit_auth(d_), c.outcome) << c.legend;
    EXPECT_EQ(d_.state_molit_proc.load(), c.state) << c.legend;
    EXPECT_EQ(codes(), c.frames) << c.legend;
    EXPECT_EQ(authority_.auth().request_count() - before, c.reaches_authority ? 1u : 0u)
        << c.legend;
    std::string driver_num(d_.meterinfo.copy().driver_num, 4);
    EXPECT_EQ(driver_num, c.employee_confirmed ? "0777" : "0001") << c.legend;
    set_driver(c.driver_code);
  }
}

TEST_F(Sender, AuthenticationRequestCarriesTheIdentityInOrder) {
  ASSERT_EQ(molit_auth(d_), AuthOutcome::kAccepted);
  auto r = authority_.auth().requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].method, "GET");
  EXPECT_EQ(r[0].path, "/app-meter/auth/appmt");
  EXPECT_EQ(r[0].query, "KEY=" + kKey + "&CAR_REG_NO=12%ea%b0%801234%20%20%20%20" +
                            "&QUALF_NO=123456789&APPMETER_ID=1234567890");
}

TEST_F(Sender, NoAttemptBeforeTheIdentityHasArrived) {
  d_.molit.identity_known.store(false);
  EXPECT_EQ(molit_auth(d_), AuthOutcome::kNoAttempt);
  EXPECT_EQ(authority_.auth().request_count(), 0u);
  EXPECT_EQ(d_.state_molit_proc.load(), kMolitWanted);
}

TEST_F(Sender, AnAttemptOvertakenByANewRequestGivesWay) {
  authority_.auth().set_reply(std::string(testbed::Authority::kAuthPath),
                              testbed::Reply{.body = "{\"status\":0}", .delay = milliseconds(300)});
  std::thread asker([&] {
    authority_.auth().wait_for_request("", seconds(5));
    molit_authentication_wanted(d_);  // message 60 brings another driver meanwhile
  });
  EXPECT_EQ(molit_auth(d_), AuthOutcome::kOutdated);
  asker.join();
  EXPECT_EQ(d_.state_molit_proc.load(), kMolitWanted);  // the new driver is authenticated next
  EXPECT_TRUE(codes().empty());
}

TEST_F(Sender, CertificatesTheDaemonMustNotAccept) {
  // Trusted CA, but the certificate names another host.
  TempDir other;
  testbed::TestCa wrong_name = testbed::TestCa::create(other / "ca", {"other.example"});
  std::string host = testbed::Authority::unique_loopback(200);
  testbed::Authority misnamed(host, testbed::TlsFiles{wrong_name.cert_file, wrong_name.key_file});
  Config c = make_config(wrong_name.ca_file);
  c.authority_host = host;
  Daemon d(c);
  std::memcpy(d.meterinfo.value.driver_code, "#########123456789", 18);
  d.molit.identity_known.store(true);
  EXPECT_EQ(molit_auth(d), AuthOutcome::kFailed);
  EXPECT_EQ(misnamed.auth().request_count(), 0u);

  // The right name, from a CA the daemon does not trust.
  Config untrusting = make_config(wrong_name.ca_file);
  Daemon d2(untrusting);
  std::memcpy(d2.meterinfo.value.driver_code, "#########123456789", 18);
  d2.molit.identity_known.store(true);
  EXPECT_EQ(molit_auth(d2), AuthOutcome::kFailed);
  EXPECT_EQ(authority_.auth().request_count(), 0u);
  EXPECT_EQ(d2.state_molit_proc.load(), kMolitWanted);
}

// Judged by what reaches the authority's stand-in (HTTPS on port 45000 only, trusting the test
// CA), not by the fields the request was built with.
TEST_F(Sender, ReportRequestReachesTheAuthorityAsAnOrderedJsonPost) {
  struct Case {
    int kind;
    const char* path;
  } cases[] = {
      {kPowerReport, "/app-meter/power"},
      {kButtonReport, "/app-meter/btn"},
      {kTripReport, "/app-meter/biz"},
  };
  const std::string body =
      "{\n\t\"regNo\":\t\"12\xEA\xB0\x80"
      "1234\"\n}";
  for (const Case& c : cases) {
    authority_.reports().clear_requests();
    HttpRequest req = molit_report_request(d_, MolitReport{c.kind, body});
    EXPECT_EQ(req.timeout_seconds, 10) << c.path;
    HttpReply reply = http_exchange(req);
    ASSERT_TRUE(reply.done()) << c.path << ": " << reply.error;
    auto got = authority_.reports_received();
    ASSERT_EQ(got.size(), 1u) << c.path;
    EXPECT_EQ(got[0].method, "POST") << c.path;
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].query, "") << c.path;
    EXPECT_EQ(got[0].body, body) << c.path;
    // The two header lines the daemon sets, once each and in this order on the wire.
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& line : got[0].header_lines) {
      if (line.first == "Content-Type" || line.first == "Connection") own.push_back(line);
    }
    EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{
                       {"Content-Type", "application/json"}, {"Connection", "close"}}))
        << c.path;
  }
}

TEST_F(Sender, DeliveredReportsLeaveInOrderAndReleaseTheAcknowledgement) {
  queue(kPowerReport, "{\"p\":1}");
  queue(kButtonReport, "{\"b\":1}");
  queue(kTripReport, "{\"t\":1}");
  hold();
  HeadRetry retry;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(molit_send(d_, retry), milliseconds(0));
    EXPECT_EQ(codes(), i < 2 ? std::vector<std::string>{} : std::vector<std::string>{"80"});
  }
  auto got = authority_.reports_received();
  ASSERT_EQ(got.size(), 3u);
  const char* paths[] = {"/app-meter/power", "/app-meter/btn", "/app-meter/biz"};
  const char* bodies[] = {"{\"p\":1}", "{\"b\":1}", "{\"t\":1}"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, paths[i]);
    EXPECT_EQ(got[i].body, bodies[i]);
    // The two header lines the daemon sets, in their order on the wire.
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& line : got[i].header_lines) {
      if (line.first == "Content-Type" || line.first == "Connection") own.push_back(line);
    }
    EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{
                       {"Content-Type", "application/json"}, {"Connection", "close"}}));
  }
  EXPECT_EQ(d_.molit.reports_delivered.load(), 3u);
}

TEST_F(Sender, FailedPostsKeepTheReportAndTheAcknowledgement) {
  struct Case {
    const char* legend;
    bool outage;
    testbed::Reply reply;
    int attempts_until_gone;  // 0: stays
    bool counted_delivered;
  } cases[] = {
      {"authority down", true, {}, 0, false},
      {"2xx that is no JSON: an HTTP error, given up after five",
       false,
       {.body = "<html>"},
       5,
       false},
      {"HTTP error status: given up after five",
       false,
       {.status = 500, .body = "{\"status\":1}"},
       5,
       false},
      {"refused by the authority: dropped", false, {.body = "{\"status\":0}"}, 1, false},
      {"no status member: refused, dropped", false, {.body = "{\"result\":1}"}, 1, false},
      {"status as a string: refused, dropped", false, {.body = "{\"status\":\"1\"}"}, 1, false},
      {"accepted", false, {.body = "{\"status\":1}"}, 1, true},
  };
  d_.given_up.configure({.parent = (dir_.path() / "spool").string()});
  for (const Case& c : cases) {
    ASSERT_TRUE(d_.molit.molit_msg_q.empty());
    authority_.set_report_reply(c.reply);
    authority_.set_outage(c.outage);
    queue(kButtonReport, "{}");
    hold();
    HeadRetry retry;
    retry.give_up_after = milliseconds(0);  // the rule's span is the retry policy's own test
    int attempts = c.attempts_until_gone == 0 ? 6 : c.attempts_until_gone;
    for (int i = 1; i <= attempts; ++i) {
      ::testing::internal::CaptureStdout();
      milliseconds wait = molit_send(d_, retry);
      std::string printed = ::testing::internal::GetCapturedStdout();
      bool dropped_for_errors = c.attempts_until_gone == 5 && i == 5;
      EXPECT_EQ(printed, dropped_for_errors
                             ? "authority report /app-meter/btn given up after 5 HTTP errors "
                               "in 0 s: set aside\n"
                             : "")
          << c.legend << " attempt " << i;
      bool gone = i == c.attempts_until_gone;
      EXPECT_EQ(d_.molit.molit_msg_q.empty(), gone) << c.legend << " attempt " << i;
      EXPECT_EQ(wait.count() == 0, gone) << c.legend;
      EXPECT_EQ(codes(), gone ? std::vector<std::string>{"80"} : std::vector<std::string>{})
          << c.legend << " attempt " << i;
    }
    if (c.attempts_until_gone == 0) {
      d_.molit.molit_msg_q.pop();
      d_.held71.take();
      codes();
    }
    authority_.set_outage(false);
  }
  EXPECT_EQ(d_.molit.reports_dropped.load(), 5u);
  EXPECT_EQ(d_.molit.reports_delivered.load(), 1u);
  // Every report given up (after errors, or refused) is set aside, its document whole.
  EXPECT_EQ(d_.given_up.stats().items, 5u);
  EXPECT_EQ(test_support::read_file(dir_.path() / "spool/given-up/00000005.authority.btn.json"),
            "{}");
}

// The one real-time test of the exchange's bound: an authority that does not answer within 10
// seconds is a transport failure, and the report stays first in line.
TEST_F(Sender, SlowAuthorityTimesOutAndTheReportStays) {
  authority_.set_report_reply(testbed::Reply{.body = "{\"status\":1}", .delay = seconds(12)});
  queue(kTripReport, "{}");
  HeadRetry retry;
  EXPECT_GT(molit_send(d_, retry).count(), 0);
  EXPECT_FALSE(d_.molit.molit_msg_q.empty());
  EXPECT_EQ(d_.molit.reports_delivered.load(), 0u);
}

TEST_F(Sender, RetriesBackOffFromOneSecondDoublingToAMinute) {
  authority_.set_outage(true);
  queue(kPowerReport, "{}");
  HeadRetry retry;
  std::vector<milliseconds> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(molit_send(d_, retry));
  // Each drawn between a tenth of the first wait and its base.
  const double base[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int i = 0; i < 8; ++i) {
    EXPECT_GE(waits[i].count(), 100) << i;
    EXPECT_LE(waits[i].count(), base[i] * 1000) << i;
  }
}

// Message 71 in each authority state, with each kind of content, until the state reaches
// authenticated: each record reaches the authority exactly once, except in state 1, where the
// refusal deliberately builds no report (the records reach the drive-event API only). The
// sender and the drive-event sender are run pass by pass on this thread.
TEST_F(Sender, EveryRecordReachesTheAuthorityOnceWhateverTheStateItCameIn) {
  enum Start { kWaiting, kRefusedDriver, kGivenUp, kAuthenticated };
  const char* start_names[] = {"waiting", "refused", "given up", "authenticated"};
  enum Content { kButton, kPower, kUnits, kUnitsAndEnd };
  const char* content_names[] = {"button", "power", "units", "units and trip end"};
  const std::string auth_path(testbed::Authority::kAuthPath);
  MolitSender sender(d_.molit);
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      sender.next_send = {};
      molit_pass(d_, sender);
      while (!d_.tacho.tacho_msg_q.empty()) tacho_send(d_);
    }
  };
  metersim::FrameParser parser;
  std::vector<std::string> acked;
  auto collect = [&] {
    for (const auto& a : parser.feed(line_.drain(milliseconds(20)))) {
      if (a.code == "80") acked.push_back(a.acked_seq());
    }
  };
  auto send = [&](const Bytes& f) {
    for (uint8_t b : f) ProcAPPMeter(d_, b);
    settle();
    collect();
  };
  uint32_t seq = 3000;
  int id = 100;
  for (int st = kWaiting; st <= kAuthenticated; ++st) {
    for (int c = kButton; c <= kUnitsAndEnd; ++c) {
      const std::string legend = std::string(start_names[st]) + " x " + content_names[c];
      ++id;
      const uint16_t n = static_cast<uint16_t>(id);
      auto unit = [n](uint16_t idx) {
        metersim::TripUnitRecord u;
        u.trip_no = n;
        u.unit_idx = idx;
        return metersim::record(u);
      };
      metersim::TripEndRecord end;
      end.trip_no = n;
      std::vector<Bytes> records;
      if (c == kButton) {
        metersim::ButtonRecord b;
        b.daily_seq = n;
        records = {metersim::record(b)};
      } else if (c == kPower) {
        metersim::PowerRecord p;
        p.daily_seq = n;
        records = {metersim::record(p)};
      } else {
        records = {unit(0), unit(1)};
        if (c == kUnitsAndEnd) records.push_back(metersim::record(end));
      }
      const Bytes f = metersim::build_frame("71", ++seq, metersim::event_data(records), true);
      const std::string f_seq = seq6(seq);

      // The state the message finds.
      authority_.set_auth_status(1);
      switch (st) {
        case kWaiting:
          d_.state_sys_proc.store(kUpdating);  // no attempt yet
          molit_authentication_wanted(d_);
          break;
        case kRefusedDriver:
          d_.state_molit_proc.store(kMolitRefused);
          break;
        case kGivenUp:
          authority_.auth().set_reply(auth_path, testbed::Reply{.status = 502, .body = "{}"});
          d_.state_molit_proc.store(kMolitGivenUp);
          sender.next_auth = {};
          break;
        default:
          d_.state_molit_proc.store(kMolitAuthed);
      }
      acked.clear();
      send(f);
      const size_t before = authority_.reports_received().size();
      // The state reaches authenticated; the meter repeats what got no reply.
      switch (st) {
        case kWaiting:
          EXPECT_TRUE(acked.empty()) << legend;  // refused until authenticated
          d_.state_sys_proc.store(kNormal);
          settle();
          send(f);
          break;
        case kRefusedDriver:
          molit_authentication_wanted(d_);
          settle();
          break;
        case kGivenUp:
          EXPECT_EQ(authority_.reports_received().size(), before) << legend << ": went early";
          authority_.set_auth_status(1);
          sender.next_auth = {};
          settle();
          break;
        default:
          break;
      }
      ASSERT_EQ(d_.state_molit_proc.load(), kMolitAuthed) << legend;
      if (c == kUnits) {
        send(metersim::build_frame(
            "71", ++seq, metersim::event_data(std::vector<Bytes>{metersim::record(end)}), true));
      }
      settle();
      collect();

      // What reached the authority from this case, and the acknowledgement.
      size_t documents = 0, units = 0;
      const std::string mark = "\"dailySeq\":\t" + std::to_string(n) + ",";
      for (const auto& r : authority_.reports_received()) {
        if (r.body.find(mark) == std::string::npos) continue;
        ++documents;
        for (size_t at = r.body.find("\"idx\""); at != std::string::npos;
             at = r.body.find("\"idx\"", at + 1)) {
          ++units;
        }
      }
      const bool refused = st == kRefusedDriver;
      size_t want_documents = refused ? (c == kUnits ? 1 : 0) : 1;  // the end came authenticated
      size_t want_units = refused || c < kUnits ? 0 : 2;
      EXPECT_EQ(documents, want_documents) << legend;
      EXPECT_EQ(units, want_units) << legend;
      EXPECT_EQ(std::count(acked.begin(), acked.end(), f_seq), 1) << legend;
      EXPECT_TRUE(d_.molit.molit_msg_q.empty()) << legend;
      EXPECT_EQ(d_.held71.held_count(), 0u) << legend;
    }
  }
}

// The acceptance limits: 24, 25 and 48 reports in one message 71 (48 is the most it holds) are
// each taken, delivered once each, in order, and the message acknowledged once.
TEST_F(Sender, MessagesOfTwentyFourTwentyFiveAndFortyEightReportsAreTakenAndDelivered) {
  d_.state_molit_proc.store(kMolitAuthed);
  MolitSender sender(d_.molit);
  metersim::FrameParser parser;
  uint32_t seq = 5000;
  uint16_t daily = 0;
  for (size_t n : {24u, 25u, 48u}) {
    std::vector<Bytes> records;
    const uint16_t from = daily;
    for (size_t i = 0; i < n; ++i) {
      metersim::ButtonRecord b;
      b.daily_seq = daily++;
      records.push_back(metersim::record(b));
    }
    const size_t before = authority_.reports_received().size();
    Bytes f = metersim::build_frame("71", ++seq, metersim::event_data(records), true);
    for (uint8_t x : f) ProcAPPMeter(d_, x);
    while (!d_.tacho.tacho_msg_q.empty()) tacho_send(d_);
    molit_pass(d_, sender);
    auto got = authority_.reports_received();
    ASSERT_EQ(got.size() - before, n) << n;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_NE(got[before + i].body.find("\"dailySeq\":\t" + std::to_string(from + i) + ","),
                std::string::npos)
          << n << " report " << i;
    }
    std::vector<std::string> acks;
    for (const auto& a : parser.feed(line_.drain(milliseconds(20)))) {
      acks.push_back(a.code + " " + a.acked_seq());
    }
    EXPECT_EQ(acks, std::vector<std::string>{"80 " + seq6(seq)}) << n;
  }
}

// Reports queued before a refusal are delivered when the authority can be reached again, and
// the acknowledgement that waits on them goes out then.
TEST_F(Sender, ReportsQueuedBeforeARefusalAreDeliveredAndReleaseTheirAcknowledgement) {
  d_.state_molit_proc.store(kMolitAuthed);
  MolitSender sender(d_.molit);
  authority_.reports().set_outage(true);
  metersim::ButtonRecord b;
  b.daily_seq = 77;
  Bytes f = metersim::build_frame(
      "71", 4242, metersim::event_data(std::vector<Bytes>{metersim::record(b)}), true);
  for (uint8_t x : f) ProcAPPMeter(d_, x);
  while (!d_.tacho.tacho_msg_q.empty()) tacho_send(d_);
  molit_pass(d_, sender);  // fails: stays queued
  ASSERT_EQ(d_.molit.molit_msg_q.size(), 1u);
  authority_.set_auth_status(0);  // the next driver is refused
  molit_authentication_wanted(d_);
  molit_pass(d_, sender);
  ASSERT_EQ(d_.state_molit_proc.load(), kMolitRefused);
  EXPECT_EQ(codes(), std::vector<std::string>{"31"});
  authority_.reports().set_outage(false);
  sender.next_send = {};
  molit_pass(d_, sender);
  EXPECT_TRUE(d_.molit.molit_msg_q.empty());
  EXPECT_EQ(d_.molit.reports_delivered.load(), 1u);
  EXPECT_EQ(codes(), std::vector<std::string>{"80"});
}

class SenderThread : public Sender {
 protected:
  void start(milliseconds retry_first = milliseconds(20),
             milliseconds retry_max = milliseconds(80)) {
    d_.molit.pass_interval = milliseconds(20);
    d_.molit.retry_first = retry_first;
    d_.molit.retry_max = retry_max;
    d_.molit.auth_retry_first = milliseconds(100);
    d_.molit.auth_retry_max = milliseconds(200);
    worker_ = std::jthread([this](std::stop_token st) { molitTASK(d_, st); });
    init_tacho(d_);
    tacho_ = std::jthread([this](std::stop_token st) { tachoTASK(d_, st); });
  }
  template <typename Pred>
  bool eventually(Pred p, milliseconds limit = seconds(10)) {
    auto end = steady_clock::now() + limit;
    while (!p()) {
      if (steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  void TearDown() override {
    for (std::jthread* t : {&worker_, &tacho_}) {
      t->request_stop();
      if (t->joinable()) t->join();
    }
  }
  std::jthread worker_, tacho_;
};

TEST_F(SenderThread, GivesUpAfterThreeAttemptsThenKeepsTryingInTheBackground) {
  authority_.auth().set_reply(std::string(testbed::Authority::kAuthPath),
                              testbed::Reply{.status = 502, .body = "{\"status\":0}"});
  start();
  ASSERT_TRUE(eventually([&] { return d_.state_molit_proc.load() == kMolitGivenUp; }));
  EXPECT_EQ(authority_.auth().request_count(), 3u);  // three attempts, then request 33
  EXPECT_EQ(codes(), std::vector<std::string>{"33"});
  ASSERT_TRUE(eventually([&] { return authority_.auth().request_count() >= 5; }));
  EXPECT_EQ(d_.state_molit_proc.load(), kMolitGivenUp);  // given up, not refused
  EXPECT_TRUE(codes().empty());                          // 33 once per series

  authority_.set_auth_status(1);  // the authority is back
  ASSERT_TRUE(eventually([&] { return d_.state_molit_proc.load() == kMolitAuthed; }));
  EXPECT_EQ(codes(), std::vector<std::string>{"32"});
}

// A report queued while the sender waits out its beat leaves at once, and its message's held-back
// acknowledgement with it: the beat paces only the authentication.
TEST_F(SenderThread, AQueuedReportWakesTheSenderBeforeItsBeat) {
  d_.state_molit_proc.store(kMolitAuthed);
  d_.molit.pass_interval = hours(1);  // after its first pass the sender waits an hour
  worker_ = std::jthread([this](std::stop_token st) { molitTASK(d_, st); });
  std::this_thread::sleep_for(milliseconds(50));
  queue(kPowerReport, "{\"n\":1}");
  hold();
  ASSERT_TRUE(eventually([&] { return d_.molit.reports_delivered.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return codes() == std::vector<std::string>{"80"}; }));
}

// Reports queued behind a head that failed do not bring the head's next attempt forward.
TEST_F(SenderThread, AWakeUpDoesNotShortenTheHeadsBackoff) {
  d_.state_molit_proc.store(kMolitAuthed);
  authority_.reports().set_reply(std::string(testbed::Authority::kPowerPath),
                                 testbed::Reply{.status = 500, .body = "{}"});
  queue(kPowerReport, "{\"n\":0}");
  d_.molit.pass_interval = milliseconds(20);
  d_.molit.retry_first = hours(1);
  d_.molit.retry_max = hours(1);
  worker_ = std::jthread([this](std::stop_token st) { molitTASK(d_, st); });
  ASSERT_TRUE(eventually([&] { return authority_.reports().request_count() == 1; }));
  for (int i = 1; i <= 5; ++i) {
    queue(kPowerReport, "{\"n\":" + std::to_string(i) + "}");
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(authority_.reports().request_count(), 1u);
  EXPECT_EQ(d_.molit.molit_msg_q.size(), 6u);
}

TEST_F(SenderThread, NothingIsAttemptedOutsideNormalOperation) {
  d_.state_sys_proc.store(kUpdating);
  start();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(authority_.auth().request_count(), 0u);
  EXPECT_EQ(d_.molit_auth_count.load(), 0);
  d_.state_sys_proc.store(kNormal);
  ASSERT_TRUE(eventually([&] { return d_.state_molit_proc.load() == kMolitAuthed; }));
}

// A report built while the authentication is given up waits for the next acceptance; one built
// for an accepted driver goes whatever the later driver's outcome.
TEST_F(SenderThread, ReportsWaitForAnAcceptanceAndThoseOfAnAcceptedDriverGoWhateverFollows) {
  authority_.auth().set_reply(std::string(testbed::Authority::kAuthPath),
                              testbed::Reply{.status = 502, .body = "{}"});
  start();
  ASSERT_TRUE(eventually([&] { return d_.state_molit_proc.load() == kMolitGivenUp; }));
  queue(kPowerReport, "{\"n\":0}");  // built while given up
  ASSERT_TRUE(eventually([&] { return authority_.auth().request_count() >= 5; }));
  EXPECT_EQ(authority_.reports().request_count(), 0u);  // waits, through background attempts
  authority_.set_auth_status(1);
  ASSERT_TRUE(eventually([&] { return authority_.reports().request_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return d_.molit.molit_msg_q.empty(); }));

  // Built for the accepted driver, then a new driver is refused: it still goes.
  authority_.reports().set_outage(true);
  queue(kButtonReport, "{\"n\":1}");
  authority_.set_auth_status(0);
  molit_authentication_wanted(d_);
  ASSERT_TRUE(eventually([&] { return d_.state_molit_proc.load() == kMolitRefused; }));
  authority_.reports().set_outage(false);
  ASSERT_TRUE(eventually([&] { return authority_.reports().request_count() == 2; }));
  EXPECT_TRUE(eventually([&] { return d_.molit.molit_msg_q.empty(); }));
  EXPECT_EQ(d_.molit.reports_delivered.load(), 2u);
}

// A failing head is retried at its backoff, not at every pass of the thread, and new work
// queued behind it (which may wake the sender) does not bring its next attempt forward. With
// waits of at most 100 ms doubling, a second holds a handful of attempts whatever the jitter;
// a sender that ignored them would make dozens.
TEST_F(SenderThread, AFailingReportIsRetriedAtItsBackoffNotAtEveryPass) {
  d_.state_molit_proc.store(kMolitAuthed);
  authority_.set_outage(true);
  queue(kButtonReport, "{}");
  auto failed = [&] {
    return d_.health.services()[static_cast<size_t>(Service::kAuthority)].failed;
  };
  start(milliseconds(100), seconds(10));
  ASSERT_TRUE(eventually([&] { return failed() >= 1; }));
  auto end = steady_clock::now() + seconds(1);
  while (steady_clock::now() < end) {
    if (d_.molit.molit_msg_q.free_slots() > 0) queue(kPowerReport, "{}");
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_LE(failed(), 12u);
  EXPECT_EQ(authority_.reports().request_count(), 0u);
}

// The dispatcher produces on this thread while both senders consume and race to take the
// acknowledgements: every message 71 is acknowledged exactly once, after its reports reached
// the authority and its requests the drive-event API.
TEST_F(SenderThread, HeldBackAcknowledgementsUnderConcurrency) {
  d_.state_molit_proc.store(kMolitAuthed);
  std::atomic<int> calls{0};
  authority_.reports().set_handler(std::string(testbed::Authority::kButtonPath),
                                   [&](const testbed::Request&) {
                                     // Every third post fails once with an HTTP error.
                                     bool fail = ++calls % 3 == 0;
                                     return fail ? testbed::Reply{.status = 500, .body = "{}"}
                                                 : testbed::Reply{.body = "{\"status\":1}"};
                                   });
  start();
  constexpr int kMessages = 12;
  std::vector<uint32_t> seqs;
  metersim::FrameParser parser;
  std::vector<metersim::Frame> acks;
  for (int m = 0; m < kMessages; ++m) {
    std::vector<Bytes> records;
    for (int i = 0; i < 3; ++i) {
      metersim::ButtonRecord b;
      b.daily_seq = static_cast<uint16_t>(m * 3 + i);
      records.push_back(metersim::record(b));
    }
    uint32_t seq = 1000 + m;
    Bytes f = metersim::build_frame("71", seq, metersim::event_data(records), true);
    // Wait for the previous acknowledgement before the next message, as the meter does.
    for (uint8_t b : f) ProcAPPMeter(d_, b);
    ASSERT_TRUE(eventually([&] {
      for (auto& fr : parser.feed(line_.drain(milliseconds(5)))) acks.push_back(fr);
      return acks.size() == static_cast<size_t>(m + 1);
    })) << "message "
        << m;
    // By the time it is acknowledged, all of its reports and requests were accepted.
    EXPECT_EQ(d_.molit.reports_delivered.load(), static_cast<uint32_t>(3 * (m + 1)));
    EXPECT_EQ(d_.tacho.delivered.load(), static_cast<uint32_t>(3 * (m + 1)));
    char expected[7];
    std::snprintf(expected, sizeof expected, "%06u", seq);
    EXPECT_EQ(acks.back().acked_seq(), expected);
  }
  std::this_thread::sleep_for(milliseconds(100));
  for (auto& fr : parser.feed(line_.drain(milliseconds(20)))) acks.push_back(fr);
  EXPECT_EQ(acks.size(), static_cast<size_t>(kMessages));
  // Each document reached the authority once, in order.
  std::vector<std::string> seen;
  for (const auto& r : authority_.reports_received()) {
    size_t at = r.body.find("\"dailySeq\":\t");
    std::string seq = r.body.substr(at + 12, r.body.find(',', at) - at - 12);
    if (seen.empty() || seen.back() != seq) seen.push_back(seq);  // a retried post repeats
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(3 * kMessages));
  for (int i = 0; i < 3 * kMessages; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

}  // namespace
}  // namespace appmeter
