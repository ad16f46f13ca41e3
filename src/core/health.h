// Health of the daemon for field engineers: per-service outcome counters that every sender
// updates, and the status file (key=value lines) they are written to and read back from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/retry.h"

namespace appmeter {

// The remote services whose exchanges are counted.
enum class Service : uint8_t {
  kFleet,        // the fleet app server (status, tariffs, driver check, error and log notices)
  kAuthority,    // the transport authority's authentication and reports
  kDriveEvents,  // the fleet's drive-event API
  kDtg,          // the authority's DTG allocation and collection
};
inline constexpr size_t kServices = 4;
// The service's name in the status file: "fleet", "authority", "drive_events", "dtg".
const char* service_name(Service s);

// What became of one exchange with a service.
enum class Outcome : uint8_t {
  kDelivered,  // the service answered and took it
  kRefused,    // the service answered but did not take it: an HTTP status other than 2xx, or a
               // reply whose own result says no
  kFailed,     // no answer: no connection, a timeout, a transfer cut short, no handle
};

// A report sender's judgement of one attempt, as the status file counts it.
Outcome outcome_of(Delivery d);

// The outcome of an HTTP exchange judged by its transport and status alone: delivered on a
// completed transfer with a 2xx status, refused on any other status, failed when the transfer
// did not complete.
Outcome http_outcome(bool completed, long http_status);

// Counters of one service since start-up. Times are seconds since 1970-01-01 UTC, 0 for never.
struct ServiceCounts {
  uint32_t delivered = 0;
  uint32_t refused = 0;
  uint32_t failed = 0;
  int64_t last_success = 0;         // last delivery
  int64_t last_failure = 0;         // last refusal or failure
  bool seen = false;                // at least one outcome recorded
  Outcome last = Outcome::kFailed;  // the latest outcome, meaningful when `seen`
};

// Firmware releases refused since start-up because their signature did not verify (or was
// missing) under `firmware_public_key`.
struct FirmwareRefusals {
  uint32_t count = 0;
  std::string release;  // the last one refused, "<version>_<release>"; empty for none
  std::string reason;   // why, in a few words: "no signature", "bad signature"
  int64_t last = 0;     // when, seconds since 1970 (UTC); 0 for never
};

// How a sender records an outcome: once per attempt (a retry of a queued item is another
// attempt), from the sender's own thread, right after the exchange, with the outcome as the
// sender judged the reply:
//
//   d.health.record(Service::kAuthority, Outcome::kDelivered);             // the reply says yes
//   d.health.record(Service::kAuthority, Outcome::kRefused);               // it says no
//   d.health.record(Service::kDtg, http_outcome(reply.done(), reply.status));  // by HTTP alone
//
// record() takes a mutex held only to update one ServiceCounts: it never blocks on I/O, so it is
// safe on any thread, the intake thread included. Nothing secret is ever passed in. A report
// queue is shown by one line in status_report() (src/daemon/health_status.cpp) that reads its
// ring's size.
class Health {
 public:
  Health();
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // Any thread.
  void record(Service s, Outcome o);
  // A consistent copy of every service's counters (any thread).
  std::array<ServiceCounts, kServices> services() const;
  // A firmware release refused for its signature (any thread; the fleet worker's in service).
  void record_firmware_refused(std::string release, std::string reason);
  FirmwareRefusals firmware_refusals() const;

  // Constant after construction: wall-clock start-up time (seconds since 1970, UTC).
  const int64_t started;

  // ---- Supervisor thread only: the status file's last rewrite (steady-clock milliseconds) and
  // the states it showed, so a change of state is written at once.
  int64_t status_written_ms = 0;
  std::string status_states;

 private:
  mutable std::mutex mutex_;
  std::array<ServiceCounts, kServices> services_{};  // guarded by mutex_
  FirmwareRefusals firmware_{};                      // guarded by mutex_
};

// Wall-clock seconds since 1970 (UTC), 64-bit on every target.
int64_t wall_seconds();

// Everything the status file shows, gathered in one pass.
struct StatusReport {
  int64_t written = 0;  // wall-clock seconds
  int64_t started = 0;
  long pid = 0;
  int system_state = 0;
  int authority_state = 0;
  bool meter_line_open = false;
  uint32_t frames_in = 0;   // complete frames received from the meter
  uint32_t frames_out = 0;  // frames written to the meter (data, ACK, NAK, requests, resends)
  uint32_t naks_in = 0;     // refusals (81) received from the meter
  uint32_t naks_out = 0;    // NAKs sent to the meter
  uint32_t resends = 0;     // data frames repeated by the resend timer
  uint32_t write_errors = 0;
  struct Queue {
    std::string name;
    size_t depth = 0;
    size_t capacity = 0;
  };
  std::vector<Queue> queues;
  bool fleet_worker_busy = false;
  FirmwareRefusals firmware;
  std::array<ServiceCounts, kServices> services{};
  // The spool: bytes on the medium and its bound, records waiting for delivery (DTG blocks,
  // error reports, log notices, entries of rows held for a block), what the last start-up
  // replayed and the damaged records it skipped, and whether it can be written.
  uint64_t spool_bytes = 0;
  uint64_t spool_limit = 0;
  uint64_t spool_waiting = 0;
  uint64_t spool_replayed = 0;
  uint64_t spool_corrupt = 0;
  bool spool_writable = false;
  bool spool_configured = false;
  // The set-aside area beside the spool: items given up after their errors (kept for a field
  // engineer, not delivered), and those it dropped since start-up to stay within its bound.
  uint64_t spool_given_up = 0;
  uint64_t spool_given_up_dropped = 0;
  // Entries of a later build's kinds the last opening skipped (after a downgrade).
  uint64_t spool_unknown = 0;
  // The field trace: configured, capturing, bytes in its files, records dropped since start-up.
  bool trace_configured = false;
  bool trace_on = false;
  uint64_t trace_bytes = 0;
  uint64_t trace_dropped = 0;
};

// The states whose change rewrites the file at once: system and authority state, the meter
// line, each service's latest outcome, and the count of refused firmware releases.
std::string status_states(const StatusReport& r);

// The file's text: "key=value" lines after one comment line. Keys: format, written, started,
// pid, system_state, system, authority_state, authority, meter_line, meter_frames_in,
// meter_frames_out, meter_naks_in, meter_naks_out, meter_resends, meter_write_errors,
// queue_<name> ("depth/capacity"), fleet_worker, firmware_refused, firmware_refused_release,
// firmware_refused_reason, firmware_refused_last, and per service service.<name>.state ("idle",
// "delivering", "refused", "failing": the latest outcome), service.<name>.delivered, .refused,
// .failed, .last_success, .last_failure; then spool ("ok", "not writable", or "none" when no
// spool is configured), spool_bytes,
// spool_limit, spool_waiting, spool_replayed, spool_corrupt, spool_given_up,
// spool_given_up_dropped, spool_unknown; then trace ("on", "off", or "none" when no trace
// folder is configured), trace_bytes, trace_dropped.
std::string format_status(const StatusReport& r);

// Replaces the file at `path` with `text` atomically: a temporary file in the same folder,
// written whole, made readable by everyone (it holds no secret), flushed to disk with fsync,
// then renamed over `path`. A reader sees the old file or the new one, never a part. False
// (and no temporary file left behind) when any step fails.
bool write_status_file(const std::string& path, std::string_view text);

// The supervisor rewrites the status file when a state in status_states() changed since the last
// rewrite, or this many seconds have passed.
inline constexpr int kStatusEverySeconds = 5;

// The "key=value" lines of a status file; comment lines and lines without '=' are skipped.
std::map<std::string, std::string> parse_status(std::string_view text);

// The format format_status() writes (its "format" line); appmeterd-status reads this one only.
inline constexpr int kStatusFormat = 1;

// Why `text` cannot be read as a status file, in a few words for a person, or empty when it
// can: an empty file, one cut short (its last line has no end, or a key that every file of this
// format carries is missing), one without a "format" line (not a status file) or of another
// format. What it quotes from the file is cut short and printable.
std::string status_file_problem(std::string_view text);

// A file written more than this long ago is stale: the daemon is not rewriting it. One written
// after `now` is not fresh either: the clock went back, and a dead daemon's file would otherwise
// look fresh until the clock caught up with it.
inline constexpr int64_t kStatusStaleSeconds = 15;
bool status_fresh(const std::map<std::string, std::string>& status, int64_t now);

// Calendar date and time of `seconds` since 1970 in UTC, without time_t (32 bits on some
// boards): "2026-12-22 06:40:12".
std::string utc_text(int64_t seconds);

// The status for a person, as appmeterd-status prints it; `now` in wall-clock seconds.
std::string describe_status(const std::map<std::string, std::string>& status, int64_t now);

}  // namespace appmeter
