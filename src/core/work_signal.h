// The wake-up of a sender thread: the producer of its queue signals after it has published an
// item, and the sender, with nothing it may do yet, waits for that signal or for its own
// deadline, whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace appmeter {

// One pending flag under a mutex. notify() sets it; a wait returns as soon as it is set (also
// when it was set before the wait began, so no signal given between the consumer's last look at
// its queue and its wait is lost) and clears it. Several notifies before one wait count as one.
//
// A wake-up says only "look again": the consumer re-examines its queue and its own deadlines
// (a head in backoff keeps its wait) after every return.
class WorkSignal {
 public:
  WorkSignal() = default;
  WorkSignal(const WorkSignal&) = delete;
  WorkSignal& operator=(const WorkSignal&) = delete;

  // Any thread, typically the producer right after publish(). Cheap when nobody waits.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Waits until notified, `deadline` passes or `stop` is requested; clears the flag. Returns
  // true when woken by a notify (or one pending before the call).
  template <typename Clock, typename Duration>
  bool wait_until(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    bool woken = cv_.wait_until(lock, stop, deadline, [this] { return pending_; });
    pending_ = false;
    return woken;
  }
  bool wait_for(std::stop_token stop, std::chrono::milliseconds timeout) {
    return wait_until(stop, std::chrono::steady_clock::now() + timeout);
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mutex_
};

}  // namespace appmeter
