// The head-of-line retry policy of the report senders, carried across several items: what an
// outcome does to the item's HTTP errors and to the backoff, that the waits are really jittered
// (full jitter), that nothing is given up before its errors lasted ten minutes and five attempts,
// that an overloaded service or a gateway's error never makes a sender give an item up, and the
// paced drain after a stretch of failures. Times are given (a simulated clock).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "core/retry.h"

namespace appmeter {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr milliseconds kFirst{1000};
constexpr milliseconds kMax{60000};

// The bounds of a wait for its base (retry.h: full jitter, drawn from a tenth of the first wait
// up to the base).
bool within_bounds(milliseconds wait, milliseconds base) {
  return wait >= kFirst / 10 && wait <= base;
}

using Clock = HeadRetry::Clock;

// Whether an item that draws an HTTP error at each of these times (after the first) leaves on
// the last one, and on no earlier one.
struct ErrorRun {
  const char* legend;
  std::vector<milliseconds> at;  // since the first error, which comes at 0
  bool given_up;                 // on the last error
};

TEST(HeadRetry, NothingIsGivenUpBeforeItsErrorsLastedTenMinutesAndFiveAttempts) {
  auto every = [](int n, milliseconds step) {
    std::vector<milliseconds> at;
    for (int i = 0; i < n; ++i) at.push_back(step * i);
    return at;
  };
  const ErrorRun runs[] = {
      {"five errors within a second (full jitter can draw them so)", every(5, 200ms), false},
      {"a hundred errors within ten minutes less a second", every(100, 6050ms), false},
      {"two errors ten minutes apart: too few", {0ms, 600s}, false},
      {"four errors over an hour: too few", {0ms, 20min, 40min, 60min}, false},
      {"five errors, the last ten minutes after the first", {0ms, 1s, 2s, 3s, 600s}, true},
      {"five errors a minute apart, then on to ten minutes", every(11, 60s), true},
  };
  for (const ErrorRun& run : runs) {
    HeadRetry r(kFirst, kMax);
    const Clock::time_point t0 = Clock::now();
    milliseconds wait;
    for (size_t i = 0; i + 1 < run.at.size(); ++i) {
      ASSERT_FALSE(r.settle(Delivery::kHttpError, wait, t0 + run.at[i])) << run.legend << " " << i;
      EXPECT_GT(wait, 0ms) << run.legend;
    }
    EXPECT_EQ(r.settle(Delivery::kHttpError, wait, t0 + run.at.back()), run.given_up) << run.legend;
    EXPECT_EQ(r.dropped(), run.given_up ? 1u : 0u) << run.legend;
    if (run.given_up) {
      EXPECT_EQ(wait, 0ms) << run.legend;
      EXPECT_EQ(r.given_up_errors(), static_cast<int>(run.at.size())) << run.legend;
      EXPECT_EQ(r.given_up_span(), duration_cast<seconds>(run.at.back())) << run.legend;
    }
  }
}

// The item's own waits, drawn by the real policy, decide when its attempts come: however the
// jitter falls, an item whose every attempt draws an HTTP error is given up no sooner than ten
// minutes after its first error, and within a maximum wait of that.
TEST(HeadRetry, DrawnWaitsNeverGiveAnItemUpBeforeTenMinutes) {
  const Clock::time_point t0 = Clock::now();
  for (int run = 0; run < 2000; ++run) {
    HeadRetry r(kFirst, kMax);
    milliseconds wait{0};
    Clock::time_point t = t0;
    int attempts = 1;
    while (!r.settle(Delivery::kHttpError, wait, t)) {
      t += wait;
      ++attempts;
      ASSERT_LT(attempts, 1000) << "never given up";
    }
    ASSERT_GE(t - t0, HeadRetry::kGiveUpAfter) << "run " << run << ": " << attempts << " attempts";
    ASSERT_GE(attempts, HeadRetry::kMaxHttpErrors) << "run " << run;
    ASSERT_LE(t - t0, HeadRetry::kGiveUpAfter + kMax) << "run " << run;
  }
}

// A transport failure or an overload refusal between the HTTP errors is no HTTP error: it neither
// counts towards the five nor starts the ten minutes afresh.
TEST(HeadRetry, FailuresOfAnotherKindNeitherCountNorRestartTheItemsErrors) {
  for (Delivery between : {Delivery::kTransport, Delivery::kBusy}) {
    HeadRetry r(kFirst, kMax);
    const Clock::time_point t0 = Clock::now();
    milliseconds wait;
    for (int i = 0; i < HeadRetry::kMaxHttpErrors - 1; ++i) {
      EXPECT_FALSE(r.settle(Delivery::kHttpError, wait, t0 + seconds(i)));
    }
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(r.settle(between, wait, t0 + 20min));
    EXPECT_TRUE(r.settle(Delivery::kHttpError, wait, t0 + 20min));  // the fifth, 20 min on
    EXPECT_EQ(r.given_up_errors(), HeadRetry::kMaxHttpErrors);
    EXPECT_EQ(r.given_up_span(), 20min);
  }
}

TEST(HeadRetry, TheNextItemStartsFromTheFirstWaitAndAFreshStreak) {
  struct Case {
    const char* legend;
    Delivery leaves_by;
    int failures_before;  // transport failures that grew the backoff first
  } cases[] = {
      {"delivered", Delivery::kDelivered, 6},
      {"refused", Delivery::kRefused, 6},
      {"given up after HTTP errors", Delivery::kHttpError, 0},
  };
  for (const Case& c : cases) {
    HeadRetry retry(kFirst, kMax);
    milliseconds wait;
    Clock::time_point t = Clock::now();
    // Several items in a row, so that a backoff left grown would show however the jitter falls.
    for (int item = 0; item < 10; ++item) {
      for (int i = 0; i < c.failures_before; ++i) retry.settle(Delivery::kTransport, wait, t);
      if (c.leaves_by == Delivery::kHttpError) {
        for (int i = 1; i < HeadRetry::kMaxHttpErrors; ++i) {
          retry.settle(Delivery::kHttpError, wait, t);
        }
        t += HeadRetry::kGiveUpAfter;
      }
      ASSERT_TRUE(retry.settle(c.leaves_by, wait, t)) << c.legend;
      // The next item's first failure waits the first wait.
      EXPECT_FALSE(retry.settle(Delivery::kTransport, wait, t));
      EXPECT_TRUE(within_bounds(wait, kFirst))
          << c.legend << " item " << item << ": " << wait.count() << " ms";
      // ... and its errors start afresh: ten minutes of errors (more than five) keep it until
      // ten minutes after its own first one.
      EXPECT_FALSE(retry.settle(Delivery::kHttpError, wait, t)) << c.legend << " item " << item;
      for (int i = 0; i < HeadRetry::kMaxHttpErrors; ++i) {
        EXPECT_FALSE(retry.settle(Delivery::kHttpError, wait, t + HeadRetry::kGiveUpAfter - 1s))
            << c.legend << " item " << item;
      }
      t += HeadRetry::kGiveUpAfter;
      ASSERT_TRUE(retry.settle(Delivery::kDelivered, wait, t));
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

TEST(Backoff, WaitsSpreadFromATenthOfTheFirstToTheDoublingBase) {
  Backoff b(1s, 60s);
  const int64_t base_ms[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int64_t base : base_ms) {
    EXPECT_EQ(b.base().count(), base);
    auto w = b.next();
    EXPECT_GE(w, 100ms);
    EXPECT_LE(w.count(), base);
  }
  // At the maximum, the waits cover the whole range rather than a band around the base: boards
  // that failed together come apart. (Two hundred draws from a uniform 0.1..60 s: the chance
  // that none falls in the lowest or the highest quarter is below 1e-24.)
  std::vector<int64_t> w;
  for (int i = 0; i < 200; ++i) w.push_back(b.next().count());
  EXPECT_LT(*std::min_element(w.begin(), w.end()), 15000);
  EXPECT_GT(*std::max_element(w.begin(), w.end()), 45000);
  b.reset();
  EXPECT_EQ(b.base(), 1s);
  EXPECT_EQ(b.floor(), 100ms);
}

TEST(Backoff, AFirstWaitBelowTenMillisecondsStillNeverWaitsNothing) {
  Backoff b(1ms, 4ms);
  for (int i = 0; i < 50; ++i) {
    auto w = b.next();
    EXPECT_GE(w, 1ms);
    EXPECT_LE(w, 4ms);
  }
}

TEST(HeadRetry, WhenEachOutcomeLetsTheItemGo) {
  struct Case {
    const char* legend;
    Delivery outcome;
    int leaves_at;  // the attempt on which the item leaves; 0: still there after 100
    bool delivered;
  } cases[] = {
      {"delivered at once", Delivery::kDelivered, 1, true},
      {"refused by the service: dropped at once", Delivery::kRefused, 1, false},
      {"HTTP errors a minute apart: given up on the eleventh, ten minutes after the first",
       Delivery::kHttpError, 11, false},
      {"overloaded (503, 429): kept, however often", Delivery::kBusy, 0, false},
      {"no connection: kept, however often", Delivery::kTransport, 0, false},
  };
  for (const Case& c : cases) {
    HeadRetry r(1ms, 2ms);
    const Clock::time_point t0 = Clock::now();
    int left_at = 0;
    for (int i = 1; i <= 100 && left_at == 0; ++i) {
      std::chrono::milliseconds wait;
      if (r.settle(c.outcome, wait, t0 + std::chrono::minutes(i - 1))) {
        left_at = i;
        EXPECT_EQ(wait, 0ms) << c.legend;
      } else {
        EXPECT_GT(wait, 0ms) << c.legend;
      }
    }
    EXPECT_EQ(left_at, c.leaves_at) << c.legend;
    EXPECT_EQ(r.delivered(), c.delivered ? 1u : 0u) << c.legend;
    EXPECT_EQ(r.dropped(), c.leaves_at != 0 && !c.delivered ? 1u : 0u) << c.legend;
  }
}

TEST(HeadRetry, StatusesAreSortedIntoOverloadGatewayErrorsAndItemErrors) {
  struct Case {
    long status;
    Delivery delivery;
  } cases[] = {
      {503, Delivery::kBusy},      {429, Delivery::kBusy},      {502, Delivery::kTransport},
      {504, Delivery::kTransport}, {400, Delivery::kHttpError}, {404, Delivery::kHttpError},
      {413, Delivery::kHttpError}, {500, Delivery::kHttpError}, {501, Delivery::kHttpError},
  };
  for (const Case& c : cases) EXPECT_EQ(http_error_delivery(c.status), c.delivery) << c.status;
}

// A gateway in front of the service that answers 502 or 504 for hours gives nothing up.
TEST(HeadRetry, AGatewaysErrorsNeverGiveAnItemUp) {
  for (long status : {502L, 504L}) {
    HeadRetry r(kFirst, kMax);
    const Clock::time_point t0 = Clock::now();
    milliseconds wait;
    for (int i = 0; i < 200; ++i) {
      ASSERT_FALSE(r.settle(http_error_delivery(status), wait, t0 + minutes(i))) << status;
    }
    EXPECT_EQ(r.dropped(), 0u);
  }
}

// Times are given: the stretch of failures runs from the first failed attempt to the delivery.
TEST(HeadRetry, AfterAStretchOfFailuresTheDrainIsPacedForAsLongAsTheStretchLasted) {
  struct Case {
    const char* legend;
    Delivery failure;
    std::chrono::seconds stretch;
    std::chrono::seconds paced;  // how long deliveries are paced after the first
  } cases[] = {
      {"five minutes without a connection", Delivery::kTransport, 300s, 300s},
      {"a minute of 503 answers", Delivery::kBusy, 60s, 60s},
      {"a blip of five seconds paces nothing", Delivery::kTransport, 5s, 0s},
      {"an hour is paced for ten minutes at most", Delivery::kTransport, 3600s, 600s},
  };
  for (const Case& c : cases) {
    HeadRetry r(1s, 60s);
    const Clock::time_point t0 = Clock::now();
    std::chrono::milliseconds wait;
    for (auto at = 0s; at < c.stretch; at += 30s) {
      EXPECT_FALSE(r.settle(c.failure, wait, t0 + at)) << c.legend;
    }
    EXPECT_FALSE(r.settle(c.failure, wait, t0 + c.stretch - 1s)) << c.legend;
    const Clock::time_point back = t0 + c.stretch;
    EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, back)) << c.legend;
    EXPECT_EQ(wait, c.paced > 0s ? HeadRetry::kDrainPace : 0ms) << c.legend;
    if (c.paced > 0s) {
      // The next item, once the wait is over, owes one gap again.
      EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, back + HeadRetry::kDrainPace)) << c.legend;
      EXPECT_EQ(wait, HeadRetry::kDrainPace) << c.legend;
      EXPECT_TRUE(r.pacing(back + c.paced - 1s)) << c.legend;
    }
    EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, back + c.paced)) << c.legend;
    EXPECT_EQ(wait, 0ms) << c.legend;
    EXPECT_FALSE(r.pacing(back + c.paced)) << c.legend;
    EXPECT_EQ(r.dropped(), 0u) << c.legend;
  }
}

TEST(HeadRetry, TheDrainGapIsAThirdOfTheUsualTimeBetweenDeliveries) {
  struct Case {
    const char* legend;
    std::optional<double> per_second;
    std::chrono::milliseconds gap;
  } cases[] = {
      {"no rate known", std::nullopt, HeadRetry::kDrainPace},
      {"one a minute (a DTG block): capped", 1.0 / 60, HeadRetry::kMaxDrainGap},
      {"nothing delivered: capped", 0.0, HeadRetry::kMaxDrainGap},
      {"one every ten seconds", 0.1, 3333ms},
      {"two a second", 2.0, 166ms},
      {"thousands a second: never no gap at all", 5000.0, 1ms},
  };
  for (const Case& c : cases) EXPECT_EQ(HeadRetry::drain_gap(c.per_second), c.gap) << c.legend;
  // A sender of evenly spaced items may be given a longer bound.
  EXPECT_EQ(HeadRetry::drain_gap(1.0 / 60, 30s), 20s);
  EXPECT_EQ(HeadRetry::drain_gap(1.0 / 300, 30s), 30s);
}

TEST(HeadRetry, ADrainAfterAnOutageGoesThreeTimesAsFastAsTheDeliveriesBeforeIt) {
  HeadRetry r(1s, 60s);
  const Clock::time_point t0 = Clock::now();
  std::chrono::milliseconds wait;
  // Ten minutes of one delivery every ten seconds, then five minutes without a connection.
  Clock::time_point t = t0;
  for (int i = 0; i < 60; ++i, t += 10s) {
    ASSERT_TRUE(r.settle(Delivery::kDelivered, wait, t));
    EXPECT_EQ(wait, 0ms);
  }
  for (auto at = 0s; at < 300s; at += 20s)
    EXPECT_FALSE(r.settle(Delivery::kTransport, wait, t + at));
  EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, t + 300s));
  EXPECT_GE(wait, 2900ms);  // a third of ten seconds, as the decaying count estimates it
  EXPECT_LE(wait, 3700ms);
}

TEST(HeadRetry, APacedDrainBanksWhatItWaitsForWorkUpToABurst) {
  HeadRetry r(1s, 60s);  // no rate known: a gap of kDrainPace
  const Clock::time_point t0 = Clock::now();
  std::chrono::milliseconds wait;
  EXPECT_FALSE(r.settle(Delivery::kTransport, wait, t0));
  Clock::time_point t = t0 + 300s;
  EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, t));
  EXPECT_EQ(wait, HeadRetry::kDrainPace);
  // Nothing to send for a minute (the meter's next message waited on the other sender): eight
  // items go at once, then the gap again.
  t += 61s;
  const int burst = static_cast<int>(HeadRetry::kDrainBurst);
  for (int i = 0; i < burst; ++i) {
    EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, t));
    EXPECT_EQ(wait, 0ms) << i;
  }
  EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, t));
  EXPECT_EQ(wait, HeadRetry::kDrainPace);
  // Half a gap later, half a gap is still owed, plus the gap of this item.
  EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, t + HeadRetry::kDrainPace / 2));
  EXPECT_EQ(wait, HeadRetry::kDrainPace * 3 / 2);
}

TEST(DeliveryRate, KnowsNothingUntilItsHistoryIsLongEnough) {
  DeliveryRate rate;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(rate.at(t0));
  for (int i = 0; i < 3; ++i) rate.add(t0 + std::chrono::seconds(10 * i));
  EXPECT_FALSE(rate.at(t0 + 20s));
  ASSERT_TRUE(rate.at(t0 + 30s));
  EXPECT_NEAR(*rate.at(t0 + 30s), 0.1, 0.02);  // three in thirty seconds
  // An hour later, with nothing since, the rate has all but gone.
  EXPECT_LT(*rate.at(t0 + 3600s), 0.001);
}

TEST(HeadRetry, AFailureDuringThePacedDrainStartsTheBackoffAgain) {
  HeadRetry r(1s, 60s);
  const Clock::time_point t0 = Clock::now();
  std::chrono::milliseconds wait;
  EXPECT_FALSE(r.settle(Delivery::kTransport, wait, t0));
  EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, t0 + 120s));
  EXPECT_EQ(wait, HeadRetry::kDrainPace);
  EXPECT_FALSE(r.settle(Delivery::kBusy, wait, t0 + 121s));
  EXPECT_GE(wait, 100ms);
  EXPECT_LE(wait, 1s);  // the backoff began again at its first wait
  // The earlier drain's pace still holds: the second spent waiting is one item's credit.
  EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, t0 + 122s));
  EXPECT_EQ(wait, 0ms);
  EXPECT_TRUE(r.settle(Delivery::kDelivered, wait, t0 + 122s));
  EXPECT_EQ(wait, HeadRetry::kDrainPace);
}

}  // namespace
}  // namespace appmeter
