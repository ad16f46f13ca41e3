// The head-of-line retry policy of the report senders, carried across several items: what an
// outcome does to the error streak and to the backoff, and that the waits are really jittered.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "core/retry.h"

namespace appmeter {
namespace {

using namespace std::chrono;

constexpr milliseconds kFirst{1000};
constexpr milliseconds kMax{60000};

// The widest a wait may be for an un-jittered base (retry.h: jitter of about 20 % around it, or
// less): anything from nothing up to 1.2 times the base.
bool within_bounds(milliseconds wait, milliseconds base) {
  return wait.count() >= 0 && wait.count() <= base.count() * 12 / 10;
}

TEST(HeadRetry, ATransportFailureRestartsTheHttpErrorStreak) {
  HeadRetry retry(kFirst, kMax);
  milliseconds wait;
  for (int i = 0; i < HeadRetry::kMaxHttpErrors - 1; ++i) {
    EXPECT_FALSE(retry.settle(Delivery::kHttpError, wait)) << i;
  }
  EXPECT_FALSE(retry.settle(Delivery::kTransport, wait));
  // A fresh streak: four more errors keep the item, the fifth in a row drops it.
  for (int i = 0; i < HeadRetry::kMaxHttpErrors - 1; ++i) {
    EXPECT_FALSE(retry.settle(Delivery::kHttpError, wait)) << i;
  }
  EXPECT_TRUE(retry.settle(Delivery::kHttpError, wait));
  EXPECT_EQ(wait, milliseconds(0));
  EXPECT_EQ(retry.dropped(), 1u);
}

TEST(HeadRetry, TheNextItemStartsFromTheFirstWaitAndAFreshStreak) {
  struct Case {
    const char* legend;
    Delivery leaves_by;
    int failures_before;  // transport failures that grew the backoff first
  } cases[] = {
      {"delivered", Delivery::kDelivered, 6},
      {"refused", Delivery::kRefused, 6},
      {"dropped after HTTP errors", Delivery::kHttpError, 0},
  };
  for (const Case& c : cases) {
    HeadRetry retry(kFirst, kMax);
    milliseconds wait;
    // Several items in a row, so that a backoff left grown would show however the jitter falls.
    for (int item = 0; item < 10; ++item) {
      for (int i = 0; i < c.failures_before; ++i) retry.settle(Delivery::kTransport, wait);
      int http_errors = c.leaves_by == Delivery::kHttpError ? HeadRetry::kMaxHttpErrors : 1;
      for (int i = 1; i < http_errors; ++i) retry.settle(Delivery::kHttpError, wait);
      ASSERT_TRUE(retry.settle(c.leaves_by, wait)) << c.legend;
      // The next item's first failure waits the first wait.
      EXPECT_FALSE(retry.settle(Delivery::kTransport, wait));
      EXPECT_TRUE(within_bounds(wait, kFirst))
          << c.legend << " item " << item << ": " << wait.count() << " ms";
      // ... and its error streak starts afresh: four errors keep it.
      for (int i = 0; i < HeadRetry::kMaxHttpErrors - 1; ++i) {
        EXPECT_FALSE(retry.settle(Delivery::kHttpError, wait)) << c.legend << " item " << item;
      }
      ASSERT_TRUE(retry.settle(Delivery::kDelivered, wait));
    }
  }
}

TEST(HeadRetry, WaitsVaryAndStayWithinTheirBounds) {
  std::set<int64_t> first_waits, later_waits;
  for (int i = 0; i < 20; ++i) {
    HeadRetry retry(kFirst, kMax);
    milliseconds wait;
    retry.settle(Delivery::kTransport, wait);
    EXPECT_TRUE(within_bounds(wait, kFirst)) << wait.count();
    first_waits.insert(wait.count());
    for (int k = 0; k < 10; ++k) retry.settle(Delivery::kTransport, wait);  // at the maximum
    EXPECT_TRUE(within_bounds(wait, kMax)) << wait.count();
    later_waits.insert(wait.count());
  }
  // Boards coming out of one outage must not retry in step: twenty draws are not all alike.
  EXPECT_GT(first_waits.size(), 1u);
  EXPECT_GT(later_waits.size(), 1u);
}

}  // namespace
}  // namespace appmeter
