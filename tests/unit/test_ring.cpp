// The ring shared by the three report queues, against a plain count of what waits: every
// observer agrees with it at every step, long after the indices have wrapped.

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <random>

#include "core/ring.h"

namespace appmeter {
namespace {

template <uint8_t N>
void check_against_a_counter() {
  SpscRing<int, N> ring;
  std::deque<int> model;
  std::mt19937 rng(N);
  int next = 0;
  // Many more steps than slots, pushing and popping at random, so that front and rear wrap many
  // times and meet in every relative position; the odds change every few laps, so the ring is
  // seen full, empty and in between.
  size_t full_seen = 0;
  for (int step = 0; step < 60 * N; ++step) {
    const unsigned push_percent[] = {80, 50, 20};
    bool push = model.empty() ||
                (model.size() < N - 1u && rng() % 100 < push_percent[(step / (4 * N)) % 3]);
    if (push) {
      ASSERT_FALSE(ring.full()) << "step " << step;
      ring.next_slot() = next;
      ring.publish();
      model.push_back(next++);
    } else {
      ASSERT_FALSE(ring.empty()) << "step " << step;
      EXPECT_EQ(ring.head(), model.front()) << "step " << step;
      ring.pop();
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size()) << "step " << step;
    EXPECT_EQ(ring.free_slots(), N - 1u - model.size()) << "step " << step;
    EXPECT_EQ(ring.empty(), model.empty()) << "step " << step;
    EXPECT_EQ(ring.full(), model.size() == N - 1u) << "step " << step;
    EXPECT_EQ(ring.pushed() - ring.popped(), model.size()) << "step " << step;
    if (model.size() == N - 1u) ++full_seen;
  }
  EXPECT_GT(ring.pushed(), 3u * N) << "the indices wrapped several times";
  EXPECT_GT(full_seen, 0u);
}

TEST(SpscRing, SizeFreeSlotsFullAndEmptyAgreeWithACounterAcrossWraps) {
  check_against_a_counter<2>();
  check_against_a_counter<20>();
  check_against_a_counter<25>();
  check_against_a_counter<50>();
  check_against_a_counter<255>();
}

}  // namespace
}  // namespace appmeter
