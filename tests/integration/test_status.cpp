// The daemon process keeps its status file, and appmeterd-status prints it for a person.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "captured_line.h"
#include "core/health.h"
#include "daemon_process.h"
#include "metersim/metersim.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::CapturedLine;
using test_support::DaemonProcess;
using test_support::read_file;
using test_support::TempDir;
using test_support::test_config;
using test_support::write_file;

// The status once `key` shows `value`, or what it showed last after `timeout`.
std::map<std::string, std::string> wait_for(const std::filesystem::path& file,
                                            const std::string& key, const std::string& value,
                                            std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::map<std::string, std::string> m;
  do {
    m = appmeter::parse_status(read_file(file));
    if (m[key] == value) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return m;
}

// Runs appmeterd-status on `file`; its output, and its exit status in `status`.
std::string run_status_command(const std::filesystem::path& file, int& status) {
  std::string command = std::string(APPMETERD_TEST_EMULATOR) + " " + APPMETERD_STATUS_PATH + " " +
                        file.string() + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = p != nullptr ? WEXITSTATUS(::pclose(p)) : -1;
  return out;
}

TEST(DaemonStatus, TheDaemonWritesItAndItFollowsTheLine) {
  TempDir dir;
  CapturedLine line;
  write_file(dir / "appmeterd.conf",
             test_config(dir.path(), {{"serial_device", line.slave_path()}}));
  DaemonProcess daemon(dir / "appmeterd.conf");
  // No telephone number yet: waiting in state 1, the line open.
  auto m = wait_for(dir / "status", "meter_line", "open", 5s);
  EXPECT_EQ(m["system_state"], "1");
  EXPECT_EQ(m["service.fleet.state"], "idle");

  // A good frame from the meter is counted with its ACK at the next rewrite (every few seconds).
  metersim::Bytes f = metersim::build_frame("05", 1, "20261222000000");
  line.write(std::string(f.begin(), f.end()));
  ASSERT_FALSE(line.frames(2s).empty());
  m = wait_for(dir / "status", "meter_frames_in", "1",
               std::chrono::seconds(appmeter::kStatusEverySeconds + 2));
  EXPECT_EQ(m["meter_frames_in"], "1");
  EXPECT_EQ(m["meter_frames_out"], "1");

  int status = -1;
  std::string out = run_status_command(dir / "status", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("waiting for the telephone number"), std::string::npos) << out;
  EXPECT_NE(out.find("frames in 1, out 1"), std::string::npos) << out;
  EXPECT_NE(out.find("fleet         idle"), std::string::npos) << out;
}

TEST(DaemonStatus, TheCommandSaysWhenThereIsNoFile) {
  TempDir dir;
  int status = -1;
  std::string out = run_status_command(dir / "status", status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("is the daemon running?"), std::string::npos) << out;
}

}  // namespace
