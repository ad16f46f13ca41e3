// Delivery of the head of a report queue: what a sender does after each attempt, and the
// waits between attempts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace appmeter {

// Exponential backoff with about +-20 % random jitter, so that many boards coming out of one
// outage do not retry in step.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max), next_(first), rng_(std::random_device{}()) {}

  // The wait before the next attempt; each call doubles the following one up to the maximum.
  std::chrono::milliseconds next() {
    auto base = next_;
    next_ = std::min(next_ * 2, max_);
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return std::chrono::milliseconds(
        static_cast<int64_t>(static_cast<double>(base.count()) * jitter(rng_)));
  }
  void reset() { next_ = first_; }
  // The un-jittered wait the next call is based on.
  std::chrono::milliseconds base() const { return next_; }

 private:
  std::chrono::milliseconds first_, max_, next_;
  std::mt19937 rng_;
};

// The outcome of one attempt to deliver a queued item.
enum class Delivery {
  kDelivered,  // the service took it
  kRefused,    // the service answered and does not want it: dropped, counted
  kHttpError,  // an HTTP status outside 2xx: retried, dropped after kMaxHttpErrors in a row
  kTransport,  // no connection, timeout, TLS failure, no handle: retried without limit
};

// Head-of-line retry policy shared by the report senders: an item stays at the head until it
// is delivered or dropped; items stay in order and none is delivered twice.
class HeadRetry {
 public:
  static constexpr int kMaxHttpErrors = 5;

  HeadRetry(std::chrono::milliseconds first = std::chrono::seconds(1),
            std::chrono::milliseconds max = std::chrono::seconds(60))
      : backoff_(first, max) {}

  // Records the outcome of an attempt on the head item. Returns true when the item leaves the
  // queue (delivered, refused, or too many HTTP errors); `wait` is then zero, otherwise the
  // time to wait before the next attempt.
  bool settle(Delivery outcome, std::chrono::milliseconds& wait) {
    wait = std::chrono::milliseconds(0);
    switch (outcome) {
      case Delivery::kDelivered:
        ++delivered_;
        break;
      case Delivery::kRefused:
        ++dropped_;
        break;
      case Delivery::kHttpError:
        if (++http_errors_ < kMaxHttpErrors) {
          wait = backoff_.next();
          return false;
        }
        ++dropped_;
        break;
      case Delivery::kTransport:
        http_errors_ = 0;
        wait = backoff_.next();
        return false;
    }
    http_errors_ = 0;
    backoff_.reset();
    return true;
  }

  uint32_t delivered() const { return delivered_; }
  uint32_t dropped() const { return dropped_; }

 private:
  Backoff backoff_;
  int http_errors_ = 0;
  uint32_t delivered_ = 0;
  uint32_t dropped_ = 0;
};

}  // namespace appmeter
