// Health counters, the status file's text and its atomic rewrite.

#include "core/health.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/unique_file.h"

namespace appmeter {

namespace {

// Turns the results of exchanges into per-service counters, and a StatusReport into the text of
// the status file. http_outcome() and outcome_of() reduce a result to an Outcome, which record()
// counts under the mutex; services() copies the counters out, so the formatting functions work on
// a snapshot and take no lock. write_status_file() then puts the text in place through a temporary
// file. kServiceNames is indexed by the value of Service, so its order must follow the enum.
constexpr const char* kServiceNames[kServices] = {"fleet", "authority", "drive_events", "dtg"};

const char* system_word(int state) {
  switch (state) {
    case 1:
      return "waiting for the telephone number";
    case 2:
      return "prompting the meter";
    case 3:
      return "updating the meter";
    case 4:
      return "normal operation";
  }
  return "unknown";
}

const char* authority_word(int state) {
  switch (state) {
    case 1:
      return "refused";
    case 2:
      return "authentication wanted";
    case 3:
      return "authenticated";
    case 4:
      return "given up, retrying";
  }
  return "unknown";
}

const char* service_state(const ServiceCounts& c) {
  // `last` starts as kFailed, so without this test a service not yet contacted would read
  // "failing".
  if (!c.seen) return "idle";
  switch (c.last) {
    case Outcome::kDelivered:
      return "delivering";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kFailed:
      break;
  }
  return "failing";
}

// Closes a descriptor once, whatever path leaves the scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when close reports an error (a write that failed late).
  bool reset() {
    // The member is cleared before the close, so the destructor that runs after an explicit
    // reset() finds -1 and cannot close a number that another open has since been given.
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  // The qualified name is needed: a plain write_all would find this two-argument function first,
  // which hides the outer one.
  return appmeter::write_all(fd, text.data(), text.size());
}

}  // namespace

const char* service_name(Service s) {
  return kServiceNames[static_cast<size_t>(s)];
}

Outcome http_outcome(bool completed, long http_status) {
  if (!completed) return Outcome::kFailed;
  // A completed transfer with status 204 is delivered, with 302 or 500 refused.
  return http_status >= 200 && http_status < 300 ? Outcome::kDelivered : Outcome::kRefused;
}

Outcome outcome_of(Delivery d) {
  switch (d) {
    case Delivery::kDelivered:
      return Outcome::kDelivered;
    case Delivery::kRefused:
    case Delivery::kHttpError:
    case Delivery::kBusy:
      return Outcome::kRefused;
    case Delivery::kTransport:
      break;
  }
  return Outcome::kFailed;
}

int64_t wall_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Health::Health() : started(wall_seconds()) {}

void Health::record(Service s, Outcome o) {
  // The clock is read before the lock is taken, which keeps the mutex held for the counter update
  // alone.
  int64_t now = wall_seconds();
  std::lock_guard lock(mutex_);
  ServiceCounts& c = services_[static_cast<size_t>(s)];
  switch (o) {
    case Outcome::kDelivered:
      ++c.delivered;
      c.last_success = now;
      break;
    case Outcome::kRefused:
      ++c.refused;
      c.last_failure = now;
      break;
    case Outcome::kFailed:
      ++c.failed;
      c.last_failure = now;
      break;
  }
  c.seen = true;
  c.last = o;
}

std::array<ServiceCounts, kServices> Health::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

void Health::record_firmware_refused(std::string release, std::string reason) {
  int64_t now = wall_seconds();
  std::lock_guard lock(mutex_);
  ++firmware_.count;
  firmware_.release = std::move(release);
  firmware_.reason = std::move(reason);
  firmware_.last = now;
}

FirmwareRefusals Health::firmware_refusals() const {
  std::lock_guard lock(mutex_);
  return firmware_;
}

std::string status_states(const StatusReport& r) {
  std::string s = std::to_string(r.system_state) + " " + std::to_string(r.authority_state) +
                  (r.meter_line_open ? " open" : " closed");
  for (const ServiceCounts& c : r.services) {
    s += ' ';
    s += service_state(c);
  }
  s += r.spool_writable ? " spool" : " no-spool";
  s += " fw-refused " + std::to_string(r.firmware.count);
  return s;
}

std::string format_status(const StatusReport& r) {
  std::string out =
      "# appmeterd status, rewritten every few seconds and on every change of state; "
      "appmeterd-status prints it\n";
  auto line = [&out](const std::string& key, const std::string& value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  };
  auto num = [&line](const std::string& key, int64_t v) { line(key, std::to_string(v)); };
  num("format", 1);
  num("written", r.written);
  num("started", r.started);
  num("pid", r.pid);
  num("system_state", r.system_state);
  line("system", system_word(r.system_state));
  num("authority_state", r.authority_state);
  line("authority", authority_word(r.authority_state));
  line("meter_line", r.meter_line_open ? "open" : "closed");
  num("meter_frames_in", r.frames_in);
  num("meter_frames_out", r.frames_out);
  num("meter_naks_in", r.naks_in);
  num("meter_naks_out", r.naks_out);
  num("meter_resends", r.resends);
  num("meter_write_errors", r.write_errors);
  for (const StatusReport::Queue& q : r.queues) {
    line("queue_" + q.name, std::to_string(q.depth) + "/" + std::to_string(q.capacity));
  }
  line("fleet_worker", r.fleet_worker_busy ? "busy" : "idle");
  num("firmware_refused", r.firmware.count);
  line("firmware_refused_release", r.firmware.release.empty() ? "none" : r.firmware.release);
  line("firmware_refused_reason", r.firmware.reason.empty() ? "none" : r.firmware.reason);
  num("firmware_refused_last", r.firmware.last);
  for (size_t i = 0; i < kServices; ++i) {
    const ServiceCounts& c = r.services[i];
    std::string key = std::string("service.") + kServiceNames[i];
    line(key + ".state", service_state(c));
    num(key + ".delivered", c.delivered);
    num(key + ".refused", c.refused);
    num(key + ".failed", c.failed);
    num(key + ".last_success", c.last_success);
    num(key + ".last_failure", c.last_failure);
  }
  line("spool", !r.spool_configured ? "none" : r.spool_writable ? "ok" : "not writable");
  num("spool_bytes", static_cast<int64_t>(r.spool_bytes));
  num("spool_limit", static_cast<int64_t>(r.spool_limit));
  num("spool_waiting", static_cast<int64_t>(r.spool_waiting));
  num("spool_replayed", static_cast<int64_t>(r.spool_replayed));
  num("spool_corrupt", static_cast<int64_t>(r.spool_corrupt));
  num("spool_given_up", static_cast<int64_t>(r.spool_given_up));
  num("spool_given_up_dropped", static_cast<int64_t>(r.spool_given_up_dropped));
  num("spool_unknown", static_cast<int64_t>(r.spool_unknown));
  line("trace", !r.trace_configured ? "none" : r.trace_on ? "on" : "off");
  num("trace_bytes", static_cast<int64_t>(r.trace_bytes));
  num("trace_dropped", static_cast<int64_t>(r.trace_dropped));
  return out;
}

bool write_status_file(const std::string& path, std::string_view text) {
  // mkostemp replaces the X's in place, so `tmp` then holds the real name that the rename and the
  // unlink use.
  std::string tmp = path + ".XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  // mkostemp creates the file readable by its owner alone, hence the fchmod. The fsync precedes
  // the rename so that `path` does not come to name contents still missing from the disk.
  bool ok = write_all(fd.get(), text) && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
  // reset() stands first so that && cannot skip it; an error reported only at close also stops the
  // rename.
  ok = fd.reset() && ok;
  // After an earlier failure the rename is not tried, and the file already at `path` stays as it
  // was.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace appmeter
