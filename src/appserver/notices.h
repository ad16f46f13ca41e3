// The meter's error reports (44) and log notices (22) on their way to the fleet app server:
// each is kept (in the spool, and here) until its exchange completes, retried with the report
// senders' jittered backoff, and given up only as they give up a report (HTTP errors that lasted
// HeadRetry::kGiveUpAfter and kMaxHttpErrors attempts; a transport failure is retried without
// limit). A notice given up is set aside on the medium (given_up).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "core/retry.h"

namespace appmeter {

struct AppServerContext;

class Notices {
 public:
  // Notices that can wait at once; a 44 or 22 beyond them gets no reply and is repeated.
  static constexpr size_t kCapacity = 16;

  struct Notice {
    uint8_t code = 0;       // 44 or 22
    int error_no = 0;       // of a 44
    uint64_t spool_id = 0;  // its spool item, marked delivered when it leaves; 0: none
  };

  Notices() = default;
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // Any thread.
  bool full();
  size_t size();
  // Queues a notice and wakes the sender. False when full (nothing is queued).
  bool push(const Notice& n);

  // One attempt on the oldest notice (sender thread, or a test's own): returns how long to
  // wait before the next one, zero when the notice left and another may go at once.
  std::chrono::milliseconds step(AppServerContext& d);
  // Thread body: sends notices as they come, waiting out the backoff between attempts.
  void run(AppServerContext& d, std::stop_token stop);
  // The sender's retry policy; tests shorten its give_up_after before the sender runs.
  HeadRetry& retry() { return retry_; }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  // Guarded by mutex_: items_[head_ .. head_ + count_) in order; the head stays listed while
  // it is being sent.
  std::array<Notice, kCapacity> items_{};
  size_t head_ = 0;
  size_t count_ = 0;
  // Sender thread only.
  HeadRetry retry_{std::chrono::seconds(1), std::chrono::seconds(60)};
};

// Thread body of the notice sender.
void noticeTASK(AppServerContext& d, std::stop_token stop);

}  // namespace appmeter
