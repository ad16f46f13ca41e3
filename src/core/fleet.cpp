// The fleet worker.

#include "core/fleet.h"

#include <cstring>

#include "core/daemon.h"

namespace appmeter {

namespace {

using namespace frame;

// Same code and the same bytes from offset 13 on (the sequence number and so the checksum may
// differ). Frames are checked, so both end in a checksum and ETX.
bool same_message(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
  if (a_size != b_size || a_size < kOverhead) return false;
  return std::memcmp(a + kCodeOffset, b + kCodeOffset, kCodeWidth) == 0 &&
         std::memcmp(a + kFlagOffset, b + kFlagOffset, a_size - kFlagOffset - kChecksumWidth - 1) ==
             0;
}

}  // namespace

bool FleetWorker::post(Run run, const uint8_t* frame, size_t size) {
  if (size > kRxBufferSize) return false;
  {
    std::lock_guard lock(mutex_);
    if (count_ == kJobs) return false;
    Job& j = jobs_[(head_ + count_) % kJobs];
    j.run = run;
    j.size = size;
    std::memcpy(j.frame, frame, size);
    j.frame[size] = 0;
    std::memcpy(j.answer, frame, std::min(size, kDataOffset));
    ++count_;
  }
  wake_.notify_one();
  return true;
}

bool FleetWorker::full() {
  std::lock_guard lock(mutex_);
  return count_ == kJobs;
}

bool FleetWorker::absorb_repeat(const uint8_t* frame, size_t size) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < count_; ++i) {
    Job& j = jobs_[(head_ + i) % kJobs];
    if (!same_message(j.frame, j.size, frame, size)) continue;
    std::memcpy(j.answer, frame, kDataOffset);
    return true;
  }
  return false;
}

void FleetWorker::answer_header(uint8_t out[kDataOffset]) {
  std::lock_guard lock(mutex_);
  std::memcpy(out, jobs_[head_].answer, kDataOffset);
}

bool FleetWorker::busy() {
  std::lock_guard lock(mutex_);
  return count_ > 0;
}

void FleetWorker::run_head(Daemon& d, std::unique_lock<std::mutex>& lock) {
  Job& j = jobs_[head_];
  running_ = true;
  lock.unlock();
  d.note_update_progress();
  j.run(d, j.frame, j.size);  // the frame copy is never written while its job is listed
  d.note_update_progress();
  lock.lock();
  running_ = false;
  head_ = (head_ + 1) % kJobs;
  --count_;
}

void FleetWorker::run_pending(Daemon& d) {
  std::unique_lock lock(mutex_);
  while (count_ > 0 && !running_) run_head(d, lock);
}

void FleetWorker::run(Daemon& d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [this] { return count_ > 0; })) break;
    run_head(d, lock);
  }
}

void fleetTASK(Daemon& d, std::stop_token stop) {
  d.fleet.run(d, stop);
}

}  // namespace appmeter
