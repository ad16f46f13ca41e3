// Health counters, the status file's text, its atomic rewrite, and its reading for a person.

#include "core/health.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace appmeter {

namespace {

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
  }
  return "unknown";
}

const char* service_state(const ServiceCounts& c) {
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
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Calendar date and time of `seconds` since 1970 in UTC, without time_t (32 bits on some
// boards): "2026-12-22 06:40:12".
std::string utc_text(int64_t seconds) {
  using namespace std::chrono;
  sys_seconds t{std::chrono::seconds(seconds)};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

std::string age_text(int64_t seconds) {
  if (seconds < 0) return "in the future";
  char out[48];
  if (seconds < 120) {
    std::snprintf(out, sizeof out, "%lld s ago", static_cast<long long>(seconds));
  } else if (seconds < 2 * 3600) {
    std::snprintf(out, sizeof out, "%lld min ago", static_cast<long long>(seconds / 60));
  } else if (seconds < 2 * 86400) {
    std::snprintf(out, sizeof out, "%lld h ago", static_cast<long long>(seconds / 3600));
  } else {
    std::snprintf(out, sizeof out, "%lld days ago", static_cast<long long>(seconds / 86400));
  }
  return out;
}

int64_t number(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  return end != it->second.c_str() ? static_cast<int64_t>(v) : 0;
}

std::string text(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "?" : it->second;
}

std::string when(int64_t t, int64_t now) {
  if (t == 0) return "never";
  return utc_text(t) + " UTC (" + age_text(now - t) + ")";
}

}  // namespace

const char* service_name(Service s) {
  return kServiceNames[static_cast<size_t>(s)];
}

Outcome http_outcome(bool completed, long http_status) {
  if (!completed) return Outcome::kFailed;
  return http_status >= 200 && http_status < 300 ? Outcome::kDelivered : Outcome::kRefused;
}

int64_t wall_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Health::Health() : started(wall_seconds()) {}

void Health::record(Service s, Outcome o) {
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

std::string status_states(const StatusReport& r) {
  std::string s = std::to_string(r.system_state) + " " + std::to_string(r.authority_state) +
                  (r.meter_line_open ? " open" : " closed");
  for (const ServiceCounts& c : r.services) {
    s += ' ';
    s += service_state(c);
  }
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
  return out;
}

bool write_status_file(const std::string& path, std::string_view text) {
  std::string tmp = path + ".XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  bool ok = write_all(fd.get(), text) && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
  ok = fd.reset() && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::map<std::string, std::string> parse_status(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

bool status_fresh(const std::map<std::string, std::string>& m, int64_t now) {
  int64_t written = number(m, "written");
  return written != 0 && now - written <= kStatusStaleSeconds;
}

std::string describe_status(const std::map<std::string, std::string>& m, int64_t now) {
  std::string out;
  char buf[256];
  int64_t written = number(m, "written");
  out += "appmeterd status written " + when(written, now);
  if (!status_fresh(m, now)) out += "  STALE: the daemon is not rewriting it";
  out += "\n";
  int64_t started = number(m, "started");
  out += "daemon      pid " + text(m, "pid") + ", started " + when(started, now) + "\n";
  out += "system      " + text(m, "system_state") + " " + text(m, "system") + "\n";
  out += "authority   " + text(m, "authority_state") + " " + text(m, "authority") + "\n";
  std::snprintf(buf, sizeof buf,
                "meter line  %s; frames in %lld, out %lld; NAKs in %lld, out %lld; resends %lld; "
                "write errors %lld\n",
                text(m, "meter_line").c_str(), static_cast<long long>(number(m, "meter_frames_in")),
                static_cast<long long>(number(m, "meter_frames_out")),
                static_cast<long long>(number(m, "meter_naks_in")),
                static_cast<long long>(number(m, "meter_naks_out")),
                static_cast<long long>(number(m, "meter_resends")),
                static_cast<long long>(number(m, "meter_write_errors")));
  out += buf;
  std::string queues;
  for (const auto& [key, value] : m) {
    if (key.rfind("queue_", 0) != 0) continue;
    if (!queues.empty()) queues += ", ";
    queues += key.substr(6) + " " + value;
  }
  out += "queues      " + (queues.empty() ? std::string("none") : queues) + "; fleet worker " +
         text(m, "fleet_worker") + "\n\n";
  std::snprintf(buf, sizeof buf, "%-13s %-11s %9s %8s %7s  %-38s %s\n", "service", "state",
                "delivered", "refused", "failed", "last success", "last failure");
  out += buf;
  for (const char* name : kServiceNames) {
    std::string n = std::string("service.") + name;
    std::snprintf(buf, sizeof buf, "%-13s %-11s %9lld %8lld %7lld  %-38s %s\n", name,
                  text(m, n + ".state").c_str(),
                  static_cast<long long>(number(m, n + ".delivered")),
                  static_cast<long long>(number(m, n + ".refused")),
                  static_cast<long long>(number(m, n + ".failed")),
                  when(number(m, n + ".last_success"), now).c_str(),
                  when(number(m, n + ".last_failure"), now).c_str());
    out += buf;
  }
  return out;
}

}  // namespace appmeter
