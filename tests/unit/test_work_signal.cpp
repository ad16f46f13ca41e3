// The senders' wake-up: a signal given before the wait is not lost, several count as one, the
// deadline and a stop end the wait, and a ring's publish wakes its consumer.

#include "core/work_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "core/ring.h"

namespace appmeter {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

TEST(WorkSignal, ANotifyBeforeTheWaitIsKept) {
  WorkSignal s;
  std::stop_source stop;
  s.notify();
  EXPECT_TRUE(s.wait_until(stop.get_token(), Clock::now() + hours(1)));
}

TEST(WorkSignal, SeveralNotifiesCountAsOneAndTheDeadlineEndsTheNextWait) {
  WorkSignal s;
  std::stop_source stop;
  s.notify();
  s.notify();
  EXPECT_TRUE(s.wait_for(stop.get_token(), hours(1)));
  EXPECT_FALSE(s.wait_for(stop.get_token(), milliseconds(5)));
}

TEST(WorkSignal, ANotifyFromAnotherThreadWakesTheWaiter) {
  WorkSignal s;
  std::stop_source stop;
  std::jthread producer([&] {
    std::this_thread::sleep_for(milliseconds(10));
    s.notify();
  });
  EXPECT_TRUE(s.wait_until(stop.get_token(), Clock::now() + hours(1)));
}

TEST(WorkSignal, AStopEndsTheWait) {
  WorkSignal s;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(10));
    stop.request_stop();
  });
  EXPECT_FALSE(s.wait_until(stop.get_token(), Clock::now() + hours(1)));
  EXPECT_TRUE(stop.stop_requested());
}

TEST(WorkSignal, ARingsPublishWakesItsConsumer) {
  SpscRing<int, 4> ring;
  std::stop_source stop;
  EXPECT_FALSE(ring.wait_until(stop.get_token(), Clock::now() + milliseconds(5)));
  std::jthread producer([&] {
    std::this_thread::sleep_for(milliseconds(10));
    ring.next_slot() = 7;
    ring.publish();
  });
  EXPECT_TRUE(ring.wait_until(stop.get_token(), Clock::now() + hours(1)));
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.head(), 7);
}

}  // namespace
}  // namespace appmeter
