// The fleet worker.

#include "meter/fleet.h"

#include <cstring>

#include "link/meter_frame.h"
#include "meter/meter_dispatch.h"

namespace appmeter {

namespace {

using namespace frame;

// The same message: code, length, sequence number and data (byte 13 is never examined). A meter
// that repeats a frame keeps its sequence number; one with a new number is another message, even
// with the same data (a second error 07 is a second error). Frames are checked, so both end in a
// checksum and ETX, which follow from the bytes compared.
bool same_message(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
  if (a_size != b_size || a_size < kOverhead) return false;
  return std::memcmp(a + kCodeOffset, b + kCodeOffset, kFlagOffset - kCodeOffset) == 0 &&
         std::memcmp(a + kDataOffset, b + kDataOffset, a_size - kOverhead) == 0;
}

}  // namespace

bool FleetWorker::post(Run run, const uint8_t* frame, size_t size) {
  return post_within(kJobs, run, frame, size);
}

bool FleetWorker::post_cue(Run run, const uint8_t* frame, size_t size) {
  return post_within(kSlots, run, frame, size);
}

bool FleetWorker::post_within(size_t limit, Run run, const uint8_t* frame, size_t size) {
  if (size > kRxBufferSize) return false;
  {
    std::lock_guard lock(mutex_);
    if (count_ >= limit) return false;
    Job& j = jobs_[(head_ + count_) % kSlots];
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
  return count_ >= kJobs;
}

bool FleetWorker::absorb_repeat(const uint8_t* frame, size_t size) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < count_; ++i) {
    Job& j = jobs_[(head_ + i) % kSlots];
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

void FleetWorker::run_head(DispatchContext& d, std::unique_lock<std::mutex>& lock) {
  Job& j = jobs_[head_];
  running_ = true;
  lock.unlock();
  d.update_progress.note();
  j.run(d, j.frame, j.size);  // the frame copy is never written while its job is listed
  d.update_progress.note();
  lock.lock();
  running_ = false;
  head_ = (head_ + 1) % kSlots;
  --count_;
}

void FleetWorker::run_pending(DispatchContext& d) {
  std::unique_lock lock(mutex_);
  while (count_ > 0 && !running_) run_head(d, lock);
}

void FleetWorker::run(DispatchContext& d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [this] { return count_ > 0; })) break;
    run_head(d, lock);
  }
}

void fleetTASK(DispatchContext& d, std::stop_token stop) {
  d.fleet.run(d, stop);
}

}  // namespace appmeter
