// The meter's line stays answered while the daemon waits on the network or a child program: the
// daemon as a process, the simulated meter on a pseudo-terminal, a fleet server that hangs and an
// FTP server that never answers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
  metersim::answer_startup(meter_);
  start({});
  ASSERT_TRUE(fleet_.wait_for_request(testbed::FleetServer::kStatusPath, 15s).has_value());

  expect_answered("03", std::string(kNow) + "0");
  expect_answered("05", kNow);
  // An error, and the meter's repeat of it (the same frame, sequence number and all): both are
  // acknowledged at once, and the repeat starts nothing of its own.
  metersim::Bytes error = meter_.make_frame("44", "07");
  for (int i = 0; i < 2; ++i) {
    size_t since = meter_.received_count();
    meter_.send_raw(error);
    EXPECT_TRUE(
        meter_.wait_for([](const metersim::Frame& f) { return f.acked_code() == "44"; }, 2s, since)
            .has_value())
        << "the error was not answered, time " << i + 1;
  }
  expect_answered("44", "08");
  EXPECT_TRUE(fleet_.requests(testbed::FleetServer::kErrorPath).empty())
      << "the error reports wait their turn behind the status query";
  // Once the query has given up (its 20-second bound), the jobs behind it run in order: the
  // last one's report shows that every earlier job has run, and none ran twice.
  std::optional<testbed::Request> last;
  auto deadline = steady_clock::now() + 40s;
  while (!last && steady_clock::now() < deadline) {
    for (const testbed::Request& r : fleet_.requests(testbed::FleetServer::kErrorPath)) {
      if (r.param("error_no") == "8") last = r;
    }
    if (!last) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(last.has_value()) << "the error reports were never sent";
  std::vector<std::string> errors;
  size_t status_queries = 0;
  for (const testbed::Request& r : fleet_.requests()) {
    if (r.when > last->when) break;
    if (r.path == testbed::FleetServer::kStatusPath) ++status_queries;
    if (r.path == testbed::FleetServer::kErrorPath) errors.push_back(r.param("error_no"));
  }
  EXPECT_EQ(status_queries, 1u);
  EXPECT_EQ(errors, (std::vector<std::string>{"7", "8"}));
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
