// The meter's line stays answered while the daemon waits on the network or a child program: the
// daemon as a process, the simulated meter on a pseudo-terminal, a fleet server that hangs and an
// FTP server that never answers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace {

using namespace std::chrono;
using test_support::DaemonProcess;
using test_support::TempDir;
using test_support::write_file;

// A TCP port that takes connections into its backlog and never says a word: an FTP server that
// accepts but does not answer.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "ftp://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class LineAnswered : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> keys) {
    keys["serial_device"] = meter_.slave_path();
    keys["app_server_base"] = fleet_.base_url();
    write_file(dir_ / "appmeterd.conf", test_support::test_config(dir_.path(), keys));
    write_file(dir_ / "phone_number", "01212345678\n");
    daemon_.emplace(dir_ / "appmeterd.conf");
  }

  // The meter sends a frame and the daemon acknowledges it, well before any exchange ends.
  void expect_answered(std::string_view code, std::string_view data) {
    size_t since = meter_.received_count();
    uint32_t seq = meter_.send(code, data);
    char want[7];
    std::snprintf(want, sizeof want, "%06u", seq);
    auto ack = meter_.wait_for(
        [&](const metersim::Frame& f) { return f.code == "80" && f.acked_seq() == want; }, 2s,
        since);
    EXPECT_TRUE(ack.has_value()) << "message " << code << " was not answered";
  }

  TempDir dir_;
  metersim::Meter meter_;
  testbed::FleetServer fleet_;
  std::optional<DaemonProcess> daemon_;
};

constexpr char kNow[] = "20261222120000";

TEST_F(LineAnswered, WhileTheFleetServerHangs) {
  // The status query hangs for longer than its 20-second bound.
  testbed::Reply hang{200, testbed::FleetServer::default_status_reply(
                               std::string(testbed::FleetServer::kDefaultMdn))};
  hang.delay = 25s;
  fleet_.set_reply(std::string(testbed::FleetServer::kStatusPath), hang);
  // The meter's start-up answers, its status once only, kept so that the test can repeat it:
  // the prompt that follows the query's failure starts no second one.
  std::mutex status_mutex;
  std::optional<metersim::Bytes> status_frame;
  meter_.on("12", [](metersim::Meter& m, const metersim::Frame&) {
    m.send("57", metersim::identity_message_data(m.identity()));
  });
  meter_.on("13", [&](metersim::Meter& m, const metersim::Frame&) {
    std::lock_guard lock(status_mutex);
    if (status_frame) return;
    status_frame = m.make_frame("58", metersim::status_message_data(m.status()));
    m.send_raw(*status_frame);
  });
  start({});
  ASSERT_TRUE(fleet_.wait_for_request(testbed::FleetServer::kStatusPath, 15s).has_value());

  expect_answered("03", std::string(kNow) + "0");
  expect_answered("05", kNow);
  // The meter's repeat of its status (the same frame, sequence number and all) is acknowledged
  // at once.
  metersim::Bytes status;
  {
    std::lock_guard lock(status_mutex);
    ASSERT_TRUE(status_frame.has_value());
    status = *status_frame;
  }
  size_t since = meter_.received_count();
  meter_.send_raw(status);
  auto repeat_ack = meter_.wait_for(
      [](const metersim::Frame& f) { return f.code == "80" && f.acked_code() == "58"; }, 2s, since);
  ASSERT_TRUE(repeat_ack.has_value()) << "the repeated status was not answered";
  EXPECT_EQ(repeat_ack->acked_seq(),
            std::string(reinterpret_cast<const char*>(status.data()) + 7, 6));
  // A file announced now is answered by its job, once the query has given up (its 20-second
  // bound): by then a second query for the repeat would have run, since jobs run in order.
  since = meter_.received_count();
  uint32_t file_seq = meter_.send("14", "late.log" + std::string(24, ' ') + "00000003");
  char want[7];
  std::snprintf(want, sizeof want, "%06u", file_seq);
  ASSERT_TRUE(
      meter_.wait_for([&](const metersim::Frame& f) { return f.acked_seq() == want; }, 40s, since)
          .has_value())
      << "the jobs behind the hung query never ran";
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kStatusPath).size(), 1u)
      << "the repeated status started a second query";

  // The stand-in's hung answer, which the daemon has given up on, is cut short, so that it
  // serves one request at a time again. An error, its repeat and a second error with the same
  // number: each acknowledged at once, the repeat reported not at all, the second error again.
  fleet_.set_outage(true);
  fleet_.set_outage(false);
  metersim::Bytes error = meter_.make_frame("44", "07");
  for (int i = 0; i < 2; ++i) {
    since = meter_.received_count();
    meter_.send_raw(error);
    EXPECT_TRUE(
        meter_.wait_for([](const metersim::Frame& f) { return f.acked_code() == "44"; }, 2s, since)
            .has_value())
        << "the error was not answered, time " << i + 1;
  }
  expect_answered("44", "07");
  expect_answered("44", "08");
  // Reports leave in order: once the last error is reported, every earlier one has been.
  std::vector<std::string> errors;
  auto deadline = steady_clock::now() + 10s;
  while ((errors.empty() || errors.back() != "8") && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    errors.clear();
    for (const testbed::Request& r : fleet_.requests(testbed::FleetServer::kErrorPath)) {
      errors.push_back(r.param("error_no"));
    }
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"7", "7", "8"}));
}

TEST_F(LineAnswered, WhileAnUploadWaitsOnTheFtpServer) {
  SilentServer ftp;
  std::string wrapper = (dir_ / "curl.sh").string();
  write_file(wrapper, "#!/bin/sh\necho run >> '" + (dir_ / "runs").string() +
                          "'\nexec /usr/bin/curl \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  start({{"log_ftp_url", ftp.url()}, {"curl_program", wrapper}});
  // The daemon empties the line's input when it opens it: the first frame it writes (its prompt,
  // request 12) shows the line is open.
  ASSERT_TRUE(meter_.wait_for([](const metersim::Frame&) { return true; }, 10s).has_value());

  expect_answered("14", "hung.log" + std::string(24, ' ') + "00000003");
  meter_.send("15", "abc", true);
  std::this_thread::sleep_for(200ms);
  const metersim::Bytes done = meter_.make_frame("16", "");
  meter_.send_raw(done);
  auto deadline = steady_clock::now() + 5s;
  while (!std::filesystem::exists(dir_ / "runs") && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir_ / "runs")) << "the upload started";

  expect_answered("03", std::string(kNow) + "0");
  expect_answered("05", kNow);
  // The meter repeats its 16 (the same frame): no second upload starts, and neither frame is
  // answered before the upload ends.
  size_t since = meter_.received_count();
  meter_.send_raw(done);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(test_support::read_file(dir_ / "runs"), "run\n");
  auto received = meter_.received();
  EXPECT_TRUE(std::none_of(received.begin() + static_cast<long>(since), received.end(),
                           [](const metersim::Frame& f) { return f.acked_code() == "16"; }));
}

// An update phase that stalls (a reply the daemon cannot use) ends by itself after 60 seconds
// with request 20; the meter's acknowledgement brings normal operation.
TEST_F(LineAnswered, AStalledUpdatePhaseEndsAfterSixtySeconds) {
  fleet_.set_reply(std::string(testbed::FleetServer::kStatusPath),
                   testbed::Reply{200, "<html>busy</html>"});
  metersim::answer_startup(meter_);
  std::string reboot = (dir_ / "reboot.sh").string();
  write_file(reboot, "#!/bin/sh\necho rebooted > '" + (dir_ / "rebooted").string() + "'\n");
  std::filesystem::permissions(reboot, std::filesystem::perms::owner_all);
  start({{"reboot_program", reboot}});
  ASSERT_TRUE(fleet_.wait_for_request(testbed::FleetServer::kStatusPath, 15s).has_value());
  EXPECT_FALSE(meter_.wait_for_code("20", 55s).has_value()) << "not before the bound";
  ASSERT_TRUE(meter_.wait_for_code("20", 10s).has_value());
  // The meter acknowledged it: in normal operation a 03 with flag '1' reboots the board.
  std::this_thread::sleep_for(200ms);
  meter_.send("03", std::string(kNow) + "1");
  auto deadline = steady_clock::now() + 5s;
  while (!std::filesystem::exists(dir_ / "rebooted") && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "rebooted"));
}

}  // namespace
