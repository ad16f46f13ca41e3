// The fleet worker: runs, one at a time and in the order they were asked for, every exchange and
// child program the dispatcher starts (fleet-server queries, the update chain, file uploads,
// the firmware fetch, the DTG allocation, the reboot), so the intake thread never waits on a
// socket or a child and the meter is answered within milliseconds.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "link/meter_format.h"

namespace appmeter {

struct DispatchContext;

class FleetWorker {
 public:
  // A job: the work a message asks for, given an unchanging copy of that message's frame.
  using Run = void (*)(DispatchContext& d, const uint8_t* frame, size_t size);
  // The list holds this many jobs; a message that would need one more gets no reply and
  // nothing of it is stored, so the meter repeats it.
  static constexpr size_t kJobs = 16;
  // Cues get no reply, so the meter never repeats them (99, and its acknowledgements of the
  // daemon's frames): they have slots of their own beyond kJobs and are never refused for want
  // of the others. An acknowledgement comes only for a frame the daemon sent, at most one data
  // frame waits on one at a time (sent at most three times, with its two resends), and a 99
  // ends an update phase: these hold far more cues than can come while a job runs.
  static constexpr size_t kCueJobs = 8;

  FleetWorker() = default;
  FleetWorker(const FleetWorker&) = delete;
  FleetWorker& operator=(const FleetWorker&) = delete;

  // Queues `run` with a copy of the frame (at most frame::kRxBufferSize bytes). False when the
  // list is full: nothing is queued.
  bool post(Run run, const uint8_t* frame, size_t size);
  // As post(), for a cue: queued while the list holds fewer than kJobs + kCueJobs jobs.
  bool post_cue(Run run, const uint8_t* frame, size_t size);
  // No room for a job that is not a cue.
  bool full();

  // True when a job started by a frame with the same code, sequence number and data as `frame`
  // (the meter's repeat of it) is queued or running. A frame with another sequence number is a
  // new message, whatever its data.
  bool absorb_repeat(const uint8_t* frame, size_t size);

  // The header (frame offsets 0..13) the running job answers with: its frame's, or that of the
  // latest repeat absorbed. Only a running job calls it.
  void answer_header(uint8_t out[frame::kDataOffset]);

  // A job is queued or running.
  bool busy();

  // Runs every queued job on the calling thread (tests and fuzzers, where no worker runs).
  void run_pending(DispatchContext& d);
  // Thread body: runs jobs in order until `stop` is requested.
  void run(DispatchContext& d, std::stop_token stop);

 private:
  struct Job {
    Run run = nullptr;
    size_t size = 0;
    // Written before the job is queued, then read only, and never beyond `size` + 1: left
    // uninitialised, so a slot's pages are not touched until a job first uses it.
    uint8_t frame[frame::kRxBufferSize + 1];
    uint8_t answer[frame::kDataOffset] = {};  // guarded by mutex_
  };
  static constexpr size_t kSlots = kJobs + kCueJobs;
  // Queues the job while fewer than `limit` are listed.
  bool post_within(size_t limit, Run run, const uint8_t* frame, size_t size);
  // Runs the job at the head, then removes it.
  void run_head(DispatchContext& d, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  // Guarded by mutex_: jobs_[head_ .. head_ + count_) in order; the head one runs while
  // `running_` is set and stays in the list until it ends.
  std::array<Job, kSlots> jobs_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool running_ = false;
};

// Thread body of the fleet worker.
void fleetTASK(DispatchContext& d, std::stop_token stop);

}  // namespace appmeter
