// Fixed ring queue with one producer and one consumer, the shape of the three report queues.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "core/work_signal.h"

namespace appmeter {

// `front` is the slot taken last, `rear` the slot filled last; empty when they are equal, full
// when front == (rear + 1) % N. Invariant: one slot always stays free, so at most N - 1 items
// wait.
//
// The producer fills `next_slot()` completely, then calls `publish()` (release); the consumer
// reads `head()` after `!empty()` (acquire) and calls `pop()` only when it no longer reads the
// slot, so a slot is never rewritten while the consumer may still read it.
//
// `pushed()` and `popped()` count items since start-up (wrapping at 2^32); the held-back
// acknowledgement of message 71 compares them to know when the items queued before it are done.
//
// publish() also signals the ring's WorkSignal, so that a consumer waiting in wait_until() looks
// at the ring as soon as an item is there instead of at its next beat.
// How many items a ring has taken and given up since start-up: all a reader of its progress
// needs, whatever the ring holds.
class RingCounts {
 public:
  uint32_t pushed() const { return pushed_.load(std::memory_order_acquire); }
  uint32_t popped() const { return popped_.load(std::memory_order_acquire); }

 protected:
  std::atomic<uint32_t> pushed_{0};
  std::atomic<uint32_t> popped_{0};
};

template <typename Slot, uint8_t N>
class SpscRing : public RingCounts {
  static_assert(N >= 2);

 public:
  SpscRing() = default;
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  static constexpr uint8_t kSlots = N;

  bool empty() const {
    return front_.load(std::memory_order_acquire) == rear_.load(std::memory_order_acquire);
  }
  bool full() const {
    return front_.load(std::memory_order_acquire) == next(rear_.load(std::memory_order_acquire));
  }
  // Items waiting.
  size_t size() const {
    uint8_t f = front_.load(std::memory_order_acquire);
    uint8_t r = rear_.load(std::memory_order_acquire);
    return static_cast<size_t>((r + N - f) % N);
  }
  size_t free_slots() const { return N - 1 - size(); }

  // ---- Producer side.
  // The slot that publish() will hand over; valid only while !full().
  Slot& next_slot() { return slots_[next(rear_.load(std::memory_order_relaxed))]; }
  void publish() {
    rear_.store(next(rear_.load(std::memory_order_relaxed)), std::memory_order_release);
    pushed_.fetch_add(1, std::memory_order_release);
    work_.notify();
  }

  // ---- Consumer side.
  // The oldest item; valid only while !empty().
  Slot& head() { return slots_[next(front_.load(std::memory_order_relaxed))]; }
  void pop() {
    front_.store(next(front_.load(std::memory_order_relaxed)), std::memory_order_release);
    popped_.fetch_add(1, std::memory_order_release);
  }

  // Waits until an item is published, `deadline` passes or `stop` is requested (an item published
  // since the last wait returns at once). True when woken by a publish. The caller looks at the
  // ring (and at its own deadlines) again whatever the result.
  bool wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    return work_.wait_until(stop, deadline);
  }

  uint8_t front() const { return front_.load(std::memory_order_acquire); }
  uint8_t rear() const { return rear_.load(std::memory_order_acquire); }

 private:
  static constexpr uint8_t next(uint8_t i) { return static_cast<uint8_t>((i + 1) % N); }

  // Default-initialised: a slot's bytes without an initializer stay untouched (and so not
  // resident) until the producer first fills it.
  Slot slots_[N];
  std::atomic<uint8_t> front_{0};
  std::atomic<uint8_t> rear_{0};
  WorkSignal work_;  // signalled by publish(); waited on by the consumer
};

}  // namespace appmeter
