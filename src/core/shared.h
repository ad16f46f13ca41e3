// The small records several threads share besides the queues, each read and written under its
// own lock, the state words, and the clock of the update phase's progress. The composition root
// owns one of each; a subsystem is handed those it reads or writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace appmeter {

// System states (state_sys_proc).
enum SysState : int {
  kWaitPhone = 1,  // waiting for the telephone number
  kPrompting = 2,  // request 12 every two seconds
  kUpdating = 3,   // the meter's status arrived; tariff and firmware updates run
  kNormal = 4,     // authentication, reports and DTG uploads run
};

// Authority reporting states (state_molit_proc).
enum MolitState : int {
  kMolitRefused = 1,  // the authority refused the driver (request 31): no new reports
  kMolitWanted = 2,   // authentication wanted; message 71 is refused
  kMolitAuthed = 3,   // reports are built and sent
  // Authentication given up for want of a network (request 33) and retried in the background:
  // reports are built and queued as in state 3 and wait for the next acceptance.
  kMolitGivenUp = 4,
};

// A record one thread writes and others read: every access under `mutex`, or through copy().
template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
  T copy() {
    std::lock_guard lock(mutex);
    return value;
  }
};

// The board's telephone number, read from the phone-number file by the supervisor and sent in
// every request that carries it. Always 11 characters and a NUL.
struct PhoneNumber {
  std::mutex mutex;
  char number[12] = "00000000000";
  bool valid = false;  // a valid number has been read
  void copy(char out[12]) {
    std::lock_guard lock(mutex);
    std::memcpy(out, number, 12);
  }
};

// Steady-clock milliseconds of the update phase's last progress (the status received, a job run,
// an update frame sent): in state 3 with no job listed for 60 s the supervisor ends the phase.
struct Progress {
  std::atomic<int64_t> ms{0};
  void note() {
    ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count());
  }
};

}  // namespace appmeter
