// The resend timer in real time: an unacknowledged data frame goes out at about 0, 6 and 7
// seconds and never again.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "test_support.h"

namespace appmeter {
namespace {

using namespace std::chrono;

TEST(ResendTimer, RepeatsAnUnacknowledgedFrameExactlyTwice) {
  test_support::CapturedLine line;
  test_support::TempDir dir;
  Config config;
  config.serial_device = line.slave_path();
  config.status_file = (dir / "status").string();  // the supervisor rewrites it
  Daemon d(config);
  d.link.reopen_line();
  start_workers(d);

  auto start = steady_clock::now();
  d.link.send_data_frame("18", true, [](uint32_t, uint8_t* buf) {
    std::memcpy(buf + 14, "FARE", 4);
    return size_t{4};
  });
  // The timer counts whole seconds on its own thread: the repeats come on its sixth and seventh
  // tick, and a third one would come on the eighth, which the watch runs past.
  std::vector<double> sent_at;
  std::vector<std::string> frames;
  while (steady_clock::now() - start < milliseconds(8700)) {
    for (auto& f : line.frames(milliseconds(100))) {
      sent_at.push_back(duration<double>(steady_clock::now() - start).count());
      frames.push_back(f);
    }
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_LT(sent_at[0], 0.5);
  // Windows that do not overlap: a repeat one second early or late falls outside its own.
  EXPECT_GT(sent_at[1], 5.7);
  EXPECT_LT(sent_at[1], 6.6);
  EXPECT_GT(sent_at[2], 6.7);
  EXPECT_LT(sent_at[2], 7.6);
  EXPECT_NEAR(sent_at[2] - sent_at[1], 1.0, 0.25);  // one tick apart
  EXPECT_EQ(frames[1], frames[0]);
  EXPECT_EQ(frames[2], frames[0]);
}

}  // namespace
}  // namespace appmeter
