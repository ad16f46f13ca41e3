// Delivery of the head of a report queue: what a sender does after each attempt, and the
// waits between attempts.
//
// The policy, chosen with the fleet benchmark (bench_fleet, docs/fleet.md), for many boards that
// share the same servers and lose them at the same moment:
// - Full jitter: a wait after a failure is drawn anywhere between a tenth of the first wait and
//   the backoff, not in a narrow band around it. Boards that failed together then leave the band
//   they started in within a few attempts, and after the servers return every board's next attempt
//   falls within one maximum wait of the return, spread over it.
// - An overloaded service (HTTP 503 or 429) is retried with the same backoff and never gives
//   an item up: each board keeps one request in flight and waits longer after each refusal,
//   so what a service receives a second while it refuses falls, and no record is lost to it.
//   A gateway's errors (502, 504) say nothing of the item: they count as a missing connection.
// - Every item waiting here was acknowledged to the meter. One that only draws HTTP errors is
//   given up only once they have lasted kGiveUpAfter (10 minutes) and come to kMaxHttpErrors
//   attempts, both: with full jitter five errors may come within a second, and a service that
//   is briefly broken must not cost a record. Whoever gives an item up sets it aside (the
//   spool's set-aside area), never simply drops it.
// - After a stretch of failures, the backlog that built up drains at a pace: at most three times
//   the rate the sender delivered at before the stretch, for as long as the stretch lasted. A
//   backlog of an outage of T then takes about T/2 to drain, and what a service receives a
//   second meanwhile stays near three times its usual load, whatever the fleet's size; drained
//   back to back (or at a fixed pace) the whole fleet's backlogs would arrive in the minute
//   after the return. The pace is a budget, not a fixed gap: time a sender spends waiting for
//   work (its meter sends one message at a time, and the other sender may hold it up) is
//   credited, up to a few items, so the two senders of one message do not slow each other.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>

namespace appmeter {

// Exponential backoff with full jitter. The base starts at `first` and doubles after each call
// up to `max`; each wait is drawn uniformly from a floor of a tenth of `first` (at least 1 ms)
// to the base, both included. The floor keeps a failing board from retrying in a tight loop,
// and a wait is never zero, so a caller can tell it from "go on at once".
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first),
        max_(max),
        next_(first),
        floor_(std::max<int64_t>(1, first.count() / 10)),
        rng_(std::random_device{}()) {}

  // The wait before the next attempt; each call doubles the following one's base up to the
  // maximum.
  std::chrono::milliseconds next() {
    int64_t base = std::max<int64_t>(floor_, next_.count());
    next_ = std::min(next_ * 2, max_);
    std::uniform_int_distribution<int64_t> jitter(floor_, base);
    return std::chrono::milliseconds(jitter(rng_));
  }
  void reset() { next_ = first_; }
  // The base of the wait the next call draws: its upper bound.
  std::chrono::milliseconds base() const { return next_; }
  // The least wait a call draws.
  std::chrono::milliseconds floor() const { return std::chrono::milliseconds(floor_); }

 private:
  std::chrono::milliseconds first_, max_, next_;
  int64_t floor_;  // milliseconds
  std::mt19937 rng_;
};

// The outcome of one attempt to deliver a queued item.
enum class Delivery {
  kDelivered,  // the service took it
  kRefused,    // the service answered and does not want it: given up at once, counted
  kHttpError,  // an HTTP status outside 2xx: retried, given up as HeadRetry says
  kBusy,       // HTTP 503 or 429, the service is overloaded: retried without limit
  // No connection, timeout, TLS failure, no handle, or a gateway's error (HTTP 502, 504: the
  // service behind it was not reached): retried without limit.
  kTransport,
};

// The outcome of an HTTP status outside 2xx.
inline Delivery http_error_delivery(long status) {
  if (status == 503 || status == 429) return Delivery::kBusy;
  if (status == 502 || status == 504) return Delivery::kTransport;
  return Delivery::kHttpError;
}

// A sender's deliveries a second over about the last kWindow: a count that decays with that
// time constant, divided by the part of the window its history fills.
class DeliveryRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kWindow{5};
  // Less history than this gives no rate.
  static constexpr std::chrono::seconds kMinHistory{30};

  void add(Clock::time_point now) {
    if (!first_) first_ = now;
    count_ = decayed(now) + 1;
    at_ = now;
  }
  // Deliveries a second at `now`; nothing when the history is too short.
  std::optional<double> at(Clock::time_point now) const {
    if (!first_ || now - *first_ < kMinHistory) return std::nullopt;
    double age = std::chrono::duration<double>(now - *first_).count();
    double window = std::chrono::duration<double>(kWindow).count();
    return decayed(now) / (window * (1 - std::exp(-age / window)));
  }

 private:
  double decayed(Clock::time_point now) const {
    double dt = std::chrono::duration<double>(now - at_).count();
    return count_ * std::exp(-dt / std::chrono::duration<double>(kWindow).count());
  }
  std::optional<Clock::time_point> first_;
  Clock::time_point at_{};
  double count_ = 0;
};

// Head-of-line retry policy shared by the report senders: an item stays at the head until it
// is delivered or given up; items stay in order and none is delivered twice.
class HeadRetry {
 public:
  using Clock = std::chrono::steady_clock;
  // An item that draws HTTP errors is given up at the first error that finds both: at least
  // kMaxHttpErrors of them, the first at least kGiveUpAfter ago. Transport failures and
  // overload refusals in between neither count nor start the errors afresh; only the item's
  // leaving does.
  static constexpr int kMaxHttpErrors = 5;
  static constexpr std::chrono::minutes kGiveUpAfter{10};
  // The drain after failures: how many times faster than the deliveries before them; the gap
  // between two items when no rate is known, and the longest gap; the shortest stretch of
  // failures that paces the drain after it (a blip leaves little behind), and the longest
  // paced drain.
  static constexpr int kDrainSpeedup = 3;
  static constexpr double kDrainBurst = 8;  // items a paced drain may bank while it waits
  static constexpr std::chrono::milliseconds kDrainPace{1000};
  static constexpr std::chrono::milliseconds kMaxDrainGap{10000};
  static constexpr std::chrono::seconds kMinPacedStretch{10};
  static constexpr std::chrono::minutes kMaxPacedDrain{10};

  // `max_drain_gap` bounds the drain's gap (kMaxDrainGap unless given): a sender whose items come
  // evenly (the DTG blocks, one a minute) can afford a longer one than a sender whose items come
  // in bursts, whose rate before an outage says less about its backlog.
  HeadRetry(std::chrono::milliseconds first = std::chrono::seconds(1),
            std::chrono::milliseconds max = std::chrono::seconds(60),
            std::chrono::milliseconds max_drain_gap = kMaxDrainGap)
      : backoff_(first, max), max_drain_gap_(max_drain_gap) {}

  // Records the outcome of an attempt on the head item made at `now`. Returns true when the
  // item leaves the queue (delivered, refused, or given up after its HTTP errors), false when it
  // stays.
  // `wait` is the time to wait before the next attempt, on this item or the next one:
  // - the item stays: the backoff's next wait (never zero);
  // - the item leaves while a drain is paced: what the drain's budget asks (often zero);
  // - otherwise zero.
  // A drain is paced from the first delivery after a stretch of transport failures and
  // overload refusals (kTransport, kBusy) for as long as that stretch lasted, at most
  // kMaxPacedDrain; a stretch shorter than kMinPacedStretch paces nothing. A paced drain earns
  // one item a gap, banks at most kDrainBurst, and starts with nothing: each item leaving spends
  // one, and the wait is what pays back a debt. Over any span the drain thus delivers at most
  // the span's gaps plus kDrainBurst. The gap is 1 / (kDrainSpeedup * r), r the deliveries a
  // second before the stretch (DeliveryRate, which counts the deliveries made outside paced
  // drains), at most the longest gap given (kMaxDrainGap); kDrainPace when r is not known.
  bool settle(Delivery outcome, std::chrono::milliseconds& wait,
              Clock::time_point now = Clock::now()) {
    wait = std::chrono::milliseconds(0);
    switch (outcome) {
      case Delivery::kDelivered:
        ++delivered_;
        break;
      case Delivery::kRefused:
        ++dropped_;
        break;
      case Delivery::kHttpError:
        if (!http_errors_since_) http_errors_since_ = now;
        if (++http_errors_ < kMaxHttpErrors || now - *http_errors_since_ < give_up_after) {
          wait = backoff_.next();
          return false;
        }
        ++dropped_;
        given_up_errors_ = http_errors_;
        given_up_span_ =
            std::chrono::duration_cast<std::chrono::seconds>(now - *http_errors_since_);
        break;
      case Delivery::kBusy:
      case Delivery::kTransport:
        if (!failing_since_) failing_since_ = now;
        wait = backoff_.next();
        return false;
    }
    http_errors_ = 0;
    http_errors_since_.reset();
    backoff_.reset();
    if (failing_since_) {
      auto stretch = std::min<Clock::duration>(now - *failing_since_, kMaxPacedDrain);
      if (stretch >= kMinPacedStretch) {
        paced_until_ = now + stretch;
        gap_ = drain_gap(rate_.at(*failing_since_), max_drain_gap_);
        credit_ = 0;
        credited_at_ = now;
      }
      failing_since_.reset();
    }
    if (now < paced_until_) {
      credit_ = std::min(kDrainBurst, credit_ + std::chrono::duration<double>(now - credited_at_) /
                                                    std::chrono::duration<double>(gap_));
      credited_at_ = now;
      credit_ -= 1;
      if (credit_ < 0) {
        wait = std::chrono::milliseconds(
            static_cast<int64_t>(std::ceil(-credit_ * static_cast<double>(gap_.count()))));
      }
    } else if (outcome == Delivery::kDelivered) {
      rate_.add(now);
    }
    return true;
  }

  // The gap between the items of a drain after failures, for a delivery rate before them.
  static std::chrono::milliseconds drain_gap(std::optional<double> per_second,
                                             std::chrono::milliseconds longest = kMaxDrainGap) {
    if (!per_second) return kDrainPace;
    double ms = 1000.0 / (kDrainSpeedup * *per_second);
    if (!(ms < static_cast<double>(longest.count()))) return longest;
    return std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(ms)));
  }

  uint32_t delivered() const { return delivered_; }
  // Items that left undelivered: refused, or given up after their HTTP errors.
  uint32_t dropped() const { return dropped_; }
  // The item given up last after its HTTP errors: how many, and over how long.
  int given_up_errors() const { return given_up_errors_; }
  std::chrono::seconds given_up_span() const { return given_up_span_; }

  // The least time an item's HTTP errors must have lasted before it is given up: kGiveUpAfter.
  // Constant once the sender runs; tests of a sender's give-up path shorten it.
  std::chrono::milliseconds give_up_after{kGiveUpAfter};
  // True while deliveries are paced.
  bool pacing(Clock::time_point now = Clock::now()) const { return now < paced_until_; }

 private:
  Backoff backoff_;
  std::chrono::milliseconds max_drain_gap_;
  DeliveryRate rate_;
  std::chrono::milliseconds gap_{kDrainPace};  // of the paced drain
  double credit_ = 0;                          // items the paced drain may send at once
  Clock::time_point credited_at_{};
  int http_errors_ = 0;                                 // of the head item
  std::optional<Clock::time_point> http_errors_since_;  // the head item's first HTTP error
  int given_up_errors_ = 0;
  std::chrono::seconds given_up_span_{0};
  std::optional<Clock::time_point> failing_since_;  // the stretch of failures under way
  Clock::time_point paced_until_{};
  uint32_t delivered_ = 0;
  uint32_t dropped_ = 0;
};

}  // namespace appmeter
