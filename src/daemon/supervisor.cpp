// The supervisor: waits for the board's telephone number, then prompts the meter with request 12
// until the meter reports its status.

#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "core/worker.h"
#include "daemon/daemon.h"
#include "util/unique_file.h"

namespace appmeter {

namespace {

constexpr int kReqMeterInfo = 12;
constexpr int kReqUpdateDone = 20;
// The update phase ends by itself after this long without progress: no job listed, no status
// received, no frame of the phase sent or acknowledged.
constexpr int64_t kUpdateStallMillis = 60000;
constexpr size_t kPhoneDigits = 11;

// The number goes into URLs and headers: exactly 11 ASCII digits beginning "012".
bool valid_phone_number(const char* p) {
  if (std::memcmp(p, "012", 3) != 0) return false;
  for (size_t i = 0; i < kPhoneDigits; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

}  // namespace

void ReadPhoneNumber(Daemon& d) {
  UniqueFile f(std::fopen(d.config.phone_number_file.c_str(), "re"));
  if (!f) return;
  char digits[kPhoneDigits];
  size_t n = std::fread(digits, 1, kPhoneDigits, f.get());
  // The modem writes the number; anything after its first 11 bytes (a line end) is ignored.
  if (n != kPhoneDigits || !valid_phone_number(digits)) return;
  {
    std::lock_guard lock(d.phone.mutex);
    std::memcpy(d.phone.number, digits, kPhoneDigits);
    d.phone.valid = true;
  }
  d.trace.note("phone", std::string_view(digits, kPhoneDigits));
}

void public_tick(Daemon& d) {
  int state = d.state_sys_proc.load();
  bool have_number;
  {
    std::lock_guard lock(d.phone.mutex);
    have_number = d.phone.valid;
  }
  // The file is read in state 1, and in every state until a valid number is held, so a status
  // message that comes before the modem writes the file does not leave zeros in every report.
  if (state == kWaitPhone || !have_number) {
    ReadPhoneNumber(d);
    std::lock_guard lock(d.phone.mutex);
    have_number = d.phone.valid;
  }
  if (state == kWaitPhone) {
    d.state_sys_proc_timer = 0;
    // Compare-and-swap: a state 3 stored by the dispatcher meanwhile is never overwritten.
    if (have_number) d.state_sys_proc.compare_exchange_strong(state, kPrompting);
  } else if (state == kPrompting) {
    if (++d.state_sys_proc_timer >= 2) {
      d.state_sys_proc_timer = 0;
      d.link.sendRequestMETER(kReqMeterInfo);
    }
  } else if (state == kUpdating) {
    end_stalled_update(d);
  }
}

void end_stalled_update(Daemon& d) {
  // A job in flight (an exchange, a download, an upload) is progress however long it takes
  // within its own bound.
  if (d.fleet.busy()) {
    d.update_progress.note();
    return;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  if (now - d.update_progress.ms.load() < kUpdateStallMillis) return;
  // Ended as a finished update is: the meter's acknowledgement of request 20 moves the daemon to
  // state 4. The tables the meter did not get are offered again at its next status.
  d.link.sendRequestMETER(kReqUpdateDone);
  d.update_progress.note();
}

void publicTASK(Daemon& d, std::stop_token stop) {
  do {
    public_tick(d);
    health_tick(d);
    // Delivery marks reach the medium within about a second of the delivery, here and not on
    // the intake thread, so that a power cut sends again at most that last second's deliveries.
    d.spool.sync_marks_if_due();
    // Whole free pages inside the heap go back to the system, so that the memory a burst of
    // transfers used does not stay resident after it (a few microseconds on this small heap).
    malloc_trim(0);
  } while (pause_for(stop, std::chrono::seconds(1)));
}

}  // namespace appmeter
