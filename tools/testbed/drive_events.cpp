// The fleet drive-event API stand-in.

#include "testbed/drive_events.h"

#include <thread>

namespace testbed {

// The three paths share one handler, so the failure countdown and the accepted list run across
// them: after fail_next(2, 503), one power and one button request use up both failures.
DriveEventApi::DriveEventApi(std::string host, int port) : Service(std::move(host), port) {
  for (std::string_view path : {kPowerPath, kButtonPath, kDrivePath}) {
    set_handler(std::string(path), [this](const Request& r) { return answer(r); });
  }
}

Reply DriveEventApi::answer(const Request& r) {
  std::lock_guard lk(mutex_);
  Reply reply;
  // The delay only travels in the reply; nothing sleeps here while mutex_ is held.
  reply.delay = delay_;
  if (fail_remaining_ > 0) {
    --fail_remaining_;
    reply.status = fail_status_;
  } else {
    reply.status = status_;
  }
  // The final status decides, so a 2xx given to fail_next() is recorded as accepted too.
  if (reply.status >= 200 && reply.status <= 299) {
    reply.body = kDefaultBody;
    accepted_.push_back(r);
  } else {
    reply.body = "{\"status\":0}";
  }
  return reply;
}

void DriveEventApi::fail_next(size_t n, int status) {
  std::lock_guard lk(mutex_);
  // Replaces what was left of an earlier call; n = 0 cancels it.
  fail_remaining_ = n;
  fail_status_ = status;
}

void DriveEventApi::set_status(int status) {
  std::lock_guard lk(mutex_);
  status_ = status;
}

void DriveEventApi::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mutex_);
  delay_ = delay;
}

std::vector<Request> DriveEventApi::accepted() const {
  std::lock_guard lk(mutex_);
  return accepted_;
}

size_t DriveEventApi::accepted_count() const {
  std::lock_guard lk(mutex_);
  return accepted_.size();
}

bool DriveEventApi::wait_accepted(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is tested before the deadline, so a zero timeout still succeeds when enough requests
  // are in.
  while (accepted_count() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testbed
