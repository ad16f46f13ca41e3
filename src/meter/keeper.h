// The keeper: takes every frame whose record must be on the medium before its acknowledgement
// (70, 44, 22, the trip units of a 71) off the intake thread, so that the line is read and every
// other frame answered while a sync runs. Frames are kept in the order they came, in groups:
// every frame waiting is worked out in order, their records are written and synced once, and
// only then do their acknowledgements go out, in order, and their effects reach memory. A group
// whose write or sync fails answers none of its frames and changes nothing (the meter repeats
// them), as a single frame's failure always did.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "link/meter_format.h"
#include "spool/spool.h"

namespace appmeter {

struct DispatchContext;

// One frame handed to the keeper, and what its work-out made of it.
struct KeptFrame {
  // kRepeat71: a 71 acted on before, answered now unless its acknowledgement is still held.
  enum class Answer : uint8_t { kNone, kAck, kNak, kRepeat71 };
  size_t size = 0;
  // Written before the frame is listed, then read only, never beyond `size` + 1: left
  // uninitialised, so a slot's pages are not touched until a frame first uses it.
  uint8_t frame[frame::kRxBufferSize + 1];
  // ---- Keeper thread only, set by the work-out.
  Answer answer = Answer::kNone;  // what the meter is told once the group is on the medium
  bool written = false;           // `batch` is among the group's records
  spool::Batch batch;             // the frame's record; reused from frame to frame
  uint64_t first_id = 0;          // the spool id of the record's first item, once written
  // ---- Guarded by the keeper's mutex: how often the frame was received while listed (its
  // meter's repeats are answered with it, once each).
  uint32_t copies = 1;
};

// What a group's frames together claim before any of them reaches memory, so that each frame's
// room checks count those before it. Keeper thread only.
struct KeptGroup {
  size_t blocks = 0;         // DTG blocks the group's 70s close
  size_t notices = 0;        // notices its 44s and 22s leave
  size_t bytes = 0;          // spool bytes of its records
  bool spool_ready = false;  // the spool may take records (spool_ready, once per group)
  bool event_time = false;   // a 03 in the group set the trip header's time
  char event_time_value[14] = {};
};

class Keeper {
 public:
  // The list holds this many frames; a frame that finds it full gets no reply and nothing of it
  // is kept, so the meter repeats it.
  static constexpr size_t kFrames = 8;

  enum class Posted { kListed, kRepeat, kFull };

  Keeper() = default;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Intake thread. Lists a copy of `frame` (at most frame::kRxBufferSize bytes) behind those
  // waiting. A frame equal byte for byte to one still listed (the meter's repeat of it) is not
  // listed again: it counts as one more copy, answered with the first. Without a keeper thread
  // (a daemon built by a test or a fuzzer) the frame is kept at once on the calling thread.
  Posted post(DispatchContext& d, const uint8_t* frame, size_t size);
  // Room for one more frame (intake thread: only it lists, so room seen stays).
  bool full();
  // Frames listed now, the group in hand included.
  size_t listed();

  // Set before the keeper thread starts: from then on post() leaves the keeping to it.
  void use_thread() { threaded_ = true; }

  // Keeps every listed frame, in groups, on the calling thread.
  void run_pending(DispatchContext& d);
  // Thread body: keeps frames as they come until `stop` is requested.
  void run(DispatchContext& d, std::stop_token stop);

  // Figures for tests and benches (any thread).
  uint64_t groups() const;
  // For tests: runs on the keeper's thread after a group is worked out, before its records are
  // written. Set before the keeper thread starts.
  std::function<void()> before_write;

 private:
  // Works out, writes, answers and applies the next group. `lock` is held on entry and exit.
  void keep_group(DispatchContext& d, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool threaded_ = false;  // set before any thread runs
  // Guarded by mutex_: frames_[head_ .. head_ + count_) in order. The first `in_hand_` of them
  // are the group being kept: they stay listed until the group is over, and take their repeats
  // until answered (the first `answered_` have been).
  std::array<KeptFrame, kFrames> frames_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t in_hand_ = 0;
  size_t answered_ = 0;
  uint64_t groups_ = 0;
  // Keeper thread only.
  KeptGroup group_;
};

// Thread body of the keeper.
void keeperTASK(DispatchContext& d, std::stop_token stop);

}  // namespace appmeter
