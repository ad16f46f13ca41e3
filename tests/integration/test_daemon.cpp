// The daemon as a process: configuration errors, a missing serial device, and the first
// conversation over a real pseudo-terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "captured_line.h"
#include "daemon_process.h"
#include "metersim/metersim.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::CapturedLine;
using test_support::DaemonProcess;
using test_support::TempDir;
using test_support::test_config;
using test_support::write_file;

// Starts the daemon as a child process on a configuration written into a temporary folder, then
// judges it by its exit status, its printed output and the frames it writes to the line. Each test
// has its own folder and process, so none depends on another. Where a line is open, the test plays
// the meter: it writes frames built by metersim and reads back the answers.
constexpr char kBanner[] = "Starting...APPmeter daemon Version 230718D\r\n";

std::string frame(const std::string& code, uint32_t seq, const std::string& data) {
  metersim::Bytes f = metersim::build_frame(code, seq, data);
  return std::string(f.begin(), f.end());
}

TEST(Daemon, BadConfigurationEndsWithStatusTwoAndOneLine) {
  TempDir dir;
  write_file(dir / "appmeterd.conf",
             test_config(dir.path(), {{"authority_key", "not-a-key-Secret"}}));
  DaemonProcess daemon(dir / "appmeterd.conf");
  EXPECT_EQ(daemon.wait_exit(5s), 2);
  std::string out = daemon.output();
  // The message has to name the offending key without echoing its value, and the absent banner
  // shows that the configuration is rejected before start-up is announced.
  EXPECT_NE(out.find("authority_key"), std::string::npos) << out;
  EXPECT_EQ(out.find("not-a-key-Secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("Starting"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(Daemon, MissingSerialDeviceIsReportedOnceAndTheDaemonStaysUp) {
  TempDir dir;
  write_file(dir / "appmeterd.conf", test_config(dir.path()));
  DaemonProcess daemon(dir / "appmeterd.conf");
  ASSERT_TRUE(daemon.wait_for_output("Uart open error( 1 )!\r\n", 5s)) << daemon.output();
  std::this_thread::sleep_for(2500ms);  // two more attempts to open the device
  EXPECT_TRUE(daemon.running());
  std::string out = daemon.output();
  EXPECT_EQ(out.rfind(kBanner, 0), 0u) << out;
  // First and last occurrence coincide only when the message was printed once; the wait above
  // rules out both being npos.
  EXPECT_EQ(out.find("Uart open error"), out.rfind("Uart open error")) << out;
}

TEST(Daemon, DeviceThatAppearsLaterIsOpenedAndAnswered) {
  TempDir dir;
  CapturedLine line;
  auto link = dir / "ttyMETER";
  write_file(dir / "appmeterd.conf", test_config(dir.path(), {{"serial_device", link.string()}}));
  DaemonProcess daemon(dir / "appmeterd.conf");
  ASSERT_TRUE(daemon.wait_for_output("Uart open error( 1 )!", 5s));
  std::filesystem::create_symlink(line.slave_path(), link);
  // The daemon retries about once a second; keep offering a frame until it answers.
  std::vector<std::string> got;
  // Forty rounds of 100 ms allow about four seconds, several of the daemon's retries, and the loop
  // ends at the first answer.
  for (int i = 0; i < 40 && got.empty(); ++i) {
    line.write(frame("05", 1, "20261222000000"));
    got = line.frames(100ms);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].substr(1, 2), "80");
}

TEST(Daemon, AnswersAGoodFrameWithAckAndABadOneWithNak) {
  TempDir dir;
  CapturedLine line;
  write_file(dir / "appmeterd.conf",
             test_config(dir.path(), {{"serial_device", line.slave_path()}}));
  DaemonProcess daemon(dir / "appmeterd.conf");
  ASSERT_TRUE(daemon.wait_for_output(kBanner, 5s));
  std::this_thread::sleep_for(200ms);  // let the daemon open and flush the line

  std::string good = frame("05", 4321, "20261222000000");
  std::string bad = good;
  // The byte before the last always changes: '0' becomes '1' and anything else becomes '0'.
  bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
  line.write(good);
  auto acks = line.frames(2000ms);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].substr(1, 6), "800022");
  // From offset 28 the answer echoes the number and code of the frame it answers: 4321 padded to
  // 004321, then 05.
  EXPECT_EQ(acks[0].substr(28, 8), "00432105");

  line.write(bad);
  auto naks = line.frames(2000ms);
  ASSERT_EQ(naks.size(), 1u);
  EXPECT_EQ(naks[0].substr(1, 6), "810032");
  EXPECT_EQ(naks[0].substr(28, 8), "00432105");
  EXPECT_EQ(naks[0].substr(7, 6), "000001");  // the daemon's own numbering goes on
}

}  // namespace
