// The keeper: the list of frames to keep, and its groups.

#include "meter/keeper.h"

#include <cstring>

#include "link/meter_frame.h"
#include "meter/meter_dispatch.h"

#include "meter/meter_dispatch.h"
#include "util/util.h"

namespace appmeter {

namespace {

constexpr size_t kKeptBuffer = 16 * 1024;

int code_of(const KeptFrame& f) {
  return strdec(reinterpret_cast<const char*>(f.frame + frame::kCodeOffset), frame::kCodeWidth);
}

}  // namespace

Keeper::Posted Keeper::post(DispatchContext& d, const uint8_t* frame, size_t size) {
  if (size > frame::kRxBufferSize) return Posted::kFull;
  {
    std::lock_guard lock(mutex_);
    // A repeat of a frame not yet answered. Those of the group in hand that were answered
    // already have left the list's count of absorbers (answered_ ahead of them).
    for (size_t i = answered_; i < count_; ++i) {
      KeptFrame& f = frames_[(head_ + i) % kFrames];
      if (f.size == size && std::memcmp(f.frame, frame, size) == 0) {
        ++f.copies;
        return Posted::kRepeat;
      }
    }
    if (count_ >= kFrames) return Posted::kFull;
    KeptFrame& f = frames_[(head_ + count_) % kFrames];
    f.size = size;
    std::memcpy(f.frame, frame, size);
    f.frame[size] = 0;
    f.copies = 1;
    ++count_;
  }
  if (threaded_) {
    wake_.notify_one();
  } else {
    run_pending(d);
  }
  return Posted::kListed;
}

bool Keeper::full() {
  std::lock_guard lock(mutex_);
  return count_ >= kFrames;
}

size_t Keeper::listed() {
  std::lock_guard lock(mutex_);
  return count_;
}

uint64_t Keeper::groups() const {
  std::lock_guard lock(mutex_);
  return groups_;
}

void Keeper::keep_group(DispatchContext& d, std::unique_lock<std::mutex>& lock) {
  // The group: every frame listed now, up to and including the first 71 (its trip files are
  // held under one lock from its work-out to its answer, and its room checks count what the
  // queues hold, so a group carries at most one, last).
  size_t n = 0;
  while (n < count_) {
    if (code_of(frames_[(head_ + n++) % kFrames]) == 71) break;
  }
  in_hand_ = n;
  answered_ = 0;
  lock.unlock();

  // Worked out in order, each against the state the frames before it leave. Only this thread
  // writes a listed frame's own fields, and the intake thread never rewrites a listed slot.
  KeptGroup& g = group_;
  g = KeptGroup{};
  keep_begin(d, g);
  std::array<KeptFrame*, kFrames> group{};
  for (size_t i = 0; i < n; ++i) {
    group[i] = &frames_[(head_ + i) % kFrames];
    keep_work_out(d, g, *group[i]);
  }
  if (before_write) before_write();
  const bool kept = keep_write(d, g, group.data(), n);
  if (!kept) keep_rollback(d, g);

  // Answered in the order they came, each once per copy received, then applied. A frame that is
  // answered takes no more repeats: one that comes now is listed anew and answered by the state
  // this group leaves.
  for (size_t i = 0; i < n; ++i) {
    uint32_t copies;
    {
      std::lock_guard hold(mutex_);
      copies = group[i]->copies;
      answered_ = i + 1;
    }
    if (kept) keep_apply(d, *group[i], copies);
    // A slot keeps a small record's buffer for the next frame, never a large one's (a long trip's
    // 71), so that eight slots never hold eight of those.
    if (group[i]->batch.record_size() > kKeptBuffer) group[i]->batch = spool::Batch{};
  }

  lock.lock();
  head_ = (head_ + n) % kFrames;
  count_ -= n;
  in_hand_ = 0;
  answered_ = 0;
  ++groups_;
}

void Keeper::run_pending(DispatchContext& d) {
  std::unique_lock lock(mutex_);
  while (count_ > 0 && in_hand_ == 0) keep_group(d, lock);
}

void Keeper::run(DispatchContext& d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [this] { return count_ > 0; })) break;
    keep_group(d, lock);
  }
}

void keeperTASK(DispatchContext& d, std::stop_token stop) {
  d.keeper.run(d, stop);
}

}  // namespace appmeter
