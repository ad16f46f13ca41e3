// Reading the status file back: its key=value lines, and the text appmeterd-status prints.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/health.h"

namespace appmeter {

// Calendar date and time of `seconds` since 1970 in UTC, without time_t (32 bits on some
// boards): "2026-12-22 06:40:12".
std::string utc_text(int64_t seconds) {
  using namespace std::chrono;
  sys_seconds t{std::chrono::seconds(seconds)};
  // floor rounds down, not toward zero, so the time of day stays positive before 1970 too: -1
  // gives 1969-12-31 23:59:59.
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

namespace {

// "6 s ago", "73 min ago"; a time after now (the clock went back) "2 h in the future".
std::string age_text(int64_t seconds) {
  const char* side = seconds < 0 ? "in the future" : "ago";
  long long s = seconds < 0 ? -static_cast<long long>(seconds) : static_cast<long long>(seconds);
  char out[48];
  // Each unit is kept until two of the next one are full, and the division drops the rest: 119
  // gives "119 s", 120 "2 min", 7199 "119 min", 7200 "2 h", 172800 "2 days".
  if (s < 120) {
    std::snprintf(out, sizeof out, "%lld s %s", s, side);
  } else if (s < 2 * 3600) {
    std::snprintf(out, sizeof out, "%lld min %s", s / 60, side);
  } else if (s < 2 * 86400) {
    std::snprintf(out, sizeof out, "%lld h %s", s / 3600, side);
  } else {
    std::snprintf(out, sizeof out, "%lld days %s", s / 86400, side);
  }
  return out;
}

// At most 16 characters of a value from the file, anything unprintable as '?'.
std::string quoted(std::string_view value) {
  constexpr size_t kMax = 16;
  std::string out = "\"";
  for (size_t i = 0; i < value.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // Works byte by byte, so a character of several bytes becomes several '?'.
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  if (value.size() > kMax) out += "...";
  out += '"';
  return out;
}

// A missing key and a value with no leading number both give 0, so callers cannot tell them from a
// real 0. Trailing text is ignored ("12abc" gives 12) and strtoll clamps a number out of range.
int64_t number(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  return end != it->second.c_str() ? static_cast<int64_t>(v) : 0;
}

// "?" stands for a missing key only; a key with an empty value gives the empty text.
std::string text(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "?" : it->second;
}

// 0 means no time, which is also what number() gives for a missing key, so both print "never".
// With now = 1000, t = 940 ends in "(60 s ago)".
std::string when(int64_t t, int64_t now) {
  if (t == 0) return "never";
  return utc_text(t) + " UTC (" + age_text(now - t) + ")";
}

}  // namespace

// The map holds copies, so it may outlive `text`. Nothing is trimmed, and when a key comes twice
// the later line wins.
std::map<std::string, std::string> parse_status(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The npos case takes a last line without '\n'; npos + 1 would wrap to 0, remove nothing and
    // loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Splits at the first '=', so the value may hold more of them: "a=b=c" gives key "a", value
    // "b=c".
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

// Returns an empty string when the file passes. The order matters: back() needs a non-empty text,
// and the format is settled before looking for the keys that this format requires.
std::string status_file_problem(std::string_view text) {
  if (text.empty()) return "empty: not a status file";
  // The writer ends every line, and a reader never sees its file half written (it is renamed
  // into place whole): a last line without its end is a file cut short by something else.
  if (text.back() != '\n') return "truncated: its last line has no end";
  std::map<std::string, std::string> m = parse_status(text);
  auto format = m.find("format");
  if (format == m.end()) return "not a status file: no \"format\" line";
  // Compared as text, so a leading zero or a trailing space also makes the format unknown.
  if (format->second != std::to_string(kStatusFormat)) {
    return "unknown format " + quoted(format->second) + " (this appmeterd-status reads format " +
           std::to_string(kStatusFormat) + ")";
  }
  // The keys every file of this format carries, in the order they are written: those of a
  // report with nothing in it. The first one missing is where the file was cut.
  std::string all = format_status(StatusReport{});
  // The views point into `all`, which must stay alive and unchanged during the loop. Only the
  // presence of a key is checked, not its value.
  for (std::string_view rest = all; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // line.size() + 1 also drops the '\n'; min keeps a last line without one from removing more
    // than is left.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    if (m.find(key) == m.end()) return "truncated: no \"" + key + "\" line";
  }
  return {};
}

// Both ends count as fresh: written in this very second, or exactly kStatusStaleSeconds ago. A
// missing or unreadable time is 0 and never fresh.
bool status_fresh(const std::map<std::string, std::string>& m, int64_t now) {
  int64_t written = number(m, "written");
  return written != 0 && written <= now && now - written <= kStatusStaleSeconds;
}

std::string describe_status(const std::map<std::string, std::string>& m, int64_t now) {
  std::string out;
  char buf[256];
  int64_t written = number(m, "written");
  out += "appmeterd status written " + when(written, now);
  if (written > now) {
    out += "  NOT FRESH: written in the future (clock went back?)";
  } else if (!status_fresh(m, now)) {
    out += "  STALE: the daemon is not rewriting it";
  }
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
         text(m, "fleet_worker") + "\n";
  if (int64_t refused = number(m, "firmware_refused"); refused > 0) {
    out += "firmware    " + std::to_string(refused) + " release(s) refused; the last " +
           text(m, "firmware_refused_release") + " (" + text(m, "firmware_refused_reason") + ") " +
           when(number(m, "firmware_refused_last"), now) + "\n";
  }
  std::snprintf(buf, sizeof buf,
                "spool       %s; %lld of %lld KiB; %lld waiting; %lld replayed at start-up, "
                "%lld damaged skipped\n\n",
                text(m, "spool").c_str(), static_cast<long long>(number(m, "spool_bytes") / 1024),
                static_cast<long long>(number(m, "spool_limit") / 1024),
                static_cast<long long>(number(m, "spool_waiting")),
                static_cast<long long>(number(m, "spool_replayed")),
                static_cast<long long>(number(m, "spool_corrupt")));
  out += buf;
  out.pop_back();  // the blank line after the spool's lines
  std::snprintf(buf, sizeof buf,
                "given up    %lld set aside on the medium (appmeterd-status --given-up lists "
                "them), %lld dropped for room\n\n",
                static_cast<long long>(number(m, "spool_given_up")),
                static_cast<long long>(number(m, "spool_given_up_dropped")));
  out += buf;
  std::snprintf(buf, sizeof buf, "%-13s %-11s %9s %8s %7s  %-38s %s\n", "service", "state",
                "delivered", "refused", "failed", "last success", "last failure");
  out += buf;
  for (size_t i = 0; i < kServices; ++i) {
    const char* name = service_name(static_cast<Service>(i));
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
  // The field trace, when the daemon that wrote the file has one.
  if (m.count("trace")) {
    std::snprintf(buf, sizeof buf,
                  "\ntrace       %s; %lld KiB in its files; %lld records dropped\n",
                  text(m, "trace").c_str(), static_cast<long long>(number(m, "trace_bytes") / 1024),
                  static_cast<long long>(number(m, "trace_dropped")));
    out += buf;
  }
  return out;
}

}  // namespace appmeter
