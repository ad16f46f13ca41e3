// Parsing and checking of the configuration file (inih does the line syntax; the forms are ours).

#include "core/config.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "util/signature.h"
#include "util/unique_file.h"

namespace appmeter {
namespace {

// Loops over unsigned char because the ctype predicates are undefined for negative values, which a
// byte above 0x7f could give as plain char. An empty string passes, so callers check the length
// themselves.
bool all_of(std::string_view s, int (*pred)(int)) {
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// A DNS name or a dotted IPv4 address: letters, digits, '-' and '.', not starting or ending
// with '.' or '-'.
bool valid_host(std::string_view host) {
  // 253 characters is the longest DNS name in text form.
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  // Two dots in a row would mean an empty label, which the loop above lets through.
  return host.find("..") == std::string_view::npos;
}

// The length and digit checks run before std::stoul, so the conversion can neither throw nor
// overflow: at most 99999 reaches the range test. Leading zeros pass.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5 || !all_of(port, ::isdigit)) return false;
  unsigned long n = std::stoul(std::string(port));
  return n >= 1 && n <= 65535;
}

// Parses "scheme://host[:port]" followed by exactly `tail` (empty or "/") and writes the
// normalised form with the port made explicit.
bool parse_base(std::string_view value, std::string_view scheme, std::string_view default_port,
                std::string_view tail, std::string& out) {
  std::string prefix = std::string(scheme) + "://";
  if (value.substr(0, prefix.size()) != prefix) return false;
  value.remove_prefix(prefix.size());
  // With an empty tail this test passes and removes nothing, so a trailing slash stays in the host
  // or port and is refused there.
  if (value.size() < tail.size() || value.substr(value.size() - tail.size()) != tail) {
    return false;
  }
  value.remove_suffix(tail.size());
  std::string_view host = value;
  std::string_view port = default_port;
  // Splits at the first colon. A second colon lands in the port and fails its digit test, as does
  // a colon with nothing after it, so an IPv6 address is not accepted.
  if (size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (!valid_port(port)) return false;
  }
  if (!valid_host(host)) return false;
  out = prefix + std::string(host) + ":" + std::string(port) + std::string(tail);
  return true;
}

// Accepts bytes 0x21 to 0x7e, so UTF-8 text beyond ASCII is refused too. An empty string passes;
// the callers demand an exact length.
bool printable_no_space(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

struct Key {
  const char* name;
  bool required;
  const char* form;  // shown in the error line
  bool (*accept)(std::string_view value, std::string& out);
  std::string Config::*field;  // or nullptr: `set` takes the value
  bool (*set)(std::string_view value, Config& config) = nullptr;
  // Or, for a value that names a file read at start-up: reads it into `config`; a non-empty
  // result says what is wrong with it.
  std::string (*load)(std::string_view value, Config& config) = nullptr;
};

// Checks only the form, not that the path exists. An empty value is refused: to keep a default,
// the key is left out.
bool accept_path(std::string_view v, std::string& out) {
  if (v.empty() || std::memchr(v.data(), '\0', v.size()) != nullptr) return false;
  out = v;
  return true;
}

// Unlike accept_path it takes an empty value, which has a meaning of its own for ca_file.
bool accept_optional_path(std::string_view v, std::string& out) {
  out = v;
  return true;
}

// The firmware signing key: read whole and checked by libcrypto now, so that a key the daemon
// could not use stops it at start-up rather than refusing every release later.
std::string load_public_key(std::string_view v, Config& c) {
  c.firmware_public_key = v;
  c.firmware_public_key_pem.clear();
  if (v.empty()) return {};
  if (std::memchr(v.data(), '\0', v.size()) != nullptr) return "expected the path of a key file";
  // Never blocks on a FIFO or a device in the key's place: only a regular file is read.
  int fd = ::open(c.firmware_public_key.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string("cannot read the key file: ") + std::strerror(errno);
  UniqueFile f(::fdopen(fd, "r"));
  if (!f) {
    ::close(fd);
    return std::string("cannot read the key file: ") + std::strerror(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::string("cannot read the key file: ") + std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) return "cannot read the key file: not a regular file";
  char buf[4096];
  std::string text;
  size_t n = 0;
  while (text.size() <= kMaxPublicKeyFile && (n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    text.append(buf, n);
  }
  if (std::ferror(f.get())) return std::string("cannot read the key file: ") + std::strerror(errno);
  if (text.size() > kMaxPublicKeyFile) return "the key file is not a PEM public key";
  if (std::string why = public_key_problem(text); !why.empty()) return "the key file " + why;
  c.firmware_public_key_pem = std::move(text);
  return {};
}

constexpr Key kKeys[] = {
    {"app_server_base", true, "http://host[:port] without a trailing slash",
     [](std::string_view v, std::string& o) { return parse_base(v, "http", "33030", "", o); },
     &Config::app_server_base},
    {"firmware_server_base", true, "http://host[:port] without a trailing slash",
     [](std::string_view v, std::string& o) { return parse_base(v, "http", "8080", "", o); },
     &Config::firmware_server_base},
    {"log_ftp_url", true, "ftp://host[:port]/",
     [](std::string_view v, std::string& o) { return parse_base(v, "ftp", "2102", "/", o); },
     &Config::log_ftp_url},
    {"log_ftp_user", true, "7 printable characters without spaces",
     [](std::string_view v, std::string& o) {
       // The output is written even when the check then fails; that does no harm, because
       // load_config discards the whole parsed Config after a refusal.
       o = v;
       return v.size() == 7 && printable_no_space(v);
     },
     &Config::log_ftp_user},
    {"log_ftp_password", true, "11 printable characters without spaces",
     [](std::string_view v, std::string& o) {
       o = v;
       return v.size() == 11 && printable_no_space(v);
     },
     &Config::log_ftp_password},
    {"authority_host", true, "a host name or IPv4 address",
     [](std::string_view v, std::string& o) {
       o = v;
       return valid_host(v);
     },
     &Config::authority_host},
    {"authority_key", true, "64 hexadecimal digits",
     [](std::string_view v, std::string& o) {
       o = v;
       return v.size() == 64 && all_of(v, ::isxdigit);
     },
     &Config::authority_key},
    {"appmeter_id", true, "10 digits",
     [](std::string_view v, std::string& o) {
       o = v;
       return v.size() == 10 && all_of(v, ::isdigit);
     },
     &Config::appmeter_id},
    {"drive_event_api_base", true, "http://host[:port] without a trailing slash",
     [](std::string_view v, std::string& o) { return parse_base(v, "http", "8080", "", o); },
     &Config::drive_event_api_base},
    {"serial_device", false, "a path", accept_path, &Config::serial_device},
    {"phone_number_file", false, "a path", accept_path, &Config::phone_number_file},
    {"settings_file", false, "a path", accept_path, &Config::settings_file},
    {"temp_dir", false, "a path", accept_path, &Config::temp_dir},
    {"home_dir", false, "a path", accept_path, &Config::home_dir},
    {"wget_program", false, "a program", accept_path, &Config::wget_program},
    {"unzip_program", false, "a program", accept_path, &Config::unzip_program},
    {"curl_program", false, "a program", accept_path, &Config::curl_program},
    {"reboot_program", false, "a program", accept_path, &Config::reboot_program},
    {"ca_file", false, "a path or nothing", accept_optional_path, &Config::ca_file},
    {"status_file", false, "a path", accept_path, &Config::status_file},
    {"spool_dir", false, "a path", accept_path, &Config::spool_dir},
    {"spool_max_kib", false, "a number of KiB from 64 to 1048576", nullptr, nullptr,
     [](std::string_view v, Config& c) {
       // Seven digits are enough for the upper bound of 1048576 and keep std::stoul from throwing.
       if (v.empty() || v.size() > 7 || !all_of(v, ::isdigit)) return false;
       unsigned long n = std::stoul(std::string(v));
       if (n < kMinSpoolKib || n > kMaxSpoolKib) return false;
       c.spool_max_kib = static_cast<uint32_t>(n);
       return true;
     }},
    {"firmware_public_key", false, "a path or nothing", nullptr, nullptr, nullptr, load_public_key},
    {"trace_dir", false, "a path or nothing", accept_optional_path, &Config::trace_dir},
    {"trace_max_kib", false, "a number of KiB from 64 to 1048576", nullptr, nullptr,
     [](std::string_view v, Config& c) {
       if (v.empty() || v.size() > 7 || !all_of(v, ::isdigit)) return false;
       unsigned long n = std::stoul(std::string(v));
       if (n < kMinTraceKib || n > kMaxTraceKib) return false;
       c.trace_max_kib = static_cast<uint32_t>(n);
       return true;
     }},
};

struct ParseState {
  Config* config = nullptr;
  FILE* file = nullptr;
  std::set<std::string> seen;
  int lines_done = 0;    // complete lines read so far
  int current_line = 0;  // line the parser is working on
  int problem_line = 0;  // first line the handler refused, 0 if none
  std::string problem;
};

// Reads the file for inih line by line, keeping count so a refused entry can name its line.
char* read_line(char* buf, int size, void* user) {
  // Stands in for fgets as inih's reader. A line longer than the buffer arrives in pieces, and
  // only the piece with the newline advances lines_done, so all its pieces share one number.
  auto* st = static_cast<ParseState*>(user);
  char* got = std::fgets(buf, size, st->file);
  if (got != nullptr) {
    st->current_line = st->lines_done + 1;
    size_t n = std::strlen(got);
    if (n > 0 && got[n - 1] == '\n') ++st->lines_done;
    const char* first = got + std::strspn(got, " \t");
    // inih accepts a section header without calling on_entry, so a header with no entries after it
    // can be caught only here.
    if (*first == '[' && st->problem_line == 0) {
      st->problem_line = st->current_line;
      st->problem = "sections are not used here";
    }
  }
  return got;
}

int on_entry(void* user, const char* section, const char* name, const char* value) {
  auto* st = static_cast<ParseState*>(user);
  auto refuse = [st](std::string why) {
    if (st->problem_line == 0) {
      st->problem_line = st->current_line;
      st->problem = std::move(why);
    }
    return 0;
  };
  if (section[0] != '\0') return 0;  // already refused at the section's own line
  for (const Key& key : kKeys) {
    if (std::strcmp(key.name, name) != 0) continue;
    if (!st->seen.insert(name).second) return refuse(std::string(name) + ": given more than once");
    if (key.load != nullptr) {
      std::string why = key.load(value, *st->config);
      return why.empty() ? 1 : refuse(std::string(name) + ": " + why);
    }
    bool ok = key.field != nullptr ? key.accept(value, st->config->*key.field)
                                   : key.set(value, *st->config);
    if (!ok) {
      return refuse(std::string(name) + ": expected " + key.form);
    }
    return 1;
  }
  return refuse(std::string(name) + ": unknown key");
}

}  // namespace

bool load_config(const std::string& path, Config& config, std::string& error) {
  UniqueFile file(std::fopen(path.c_str(), "re"));
  FILE* f = file.get();
  if (f == nullptr) {
    error = path + ":0: cannot open the configuration file: " + std::strerror(errno);
    return false;
  }
  Config parsed;
  ParseState st;
  st.config = &parsed;
  st.file = f;
  int line = ini_parse_stream(read_line, &st, on_entry, &st);
  bool read_error = std::ferror(f) != 0;
  file.reset();
  if (read_error || line < 0) {
    error = path + ":0: cannot read the configuration file";
    return false;
  }
  if (st.problem_line > 0 && (line == 0 || st.problem_line <= line)) {
    error = path + ":" + std::to_string(st.problem_line) + ": " + st.problem;
    return false;
  }
  if (line > 0) {
    error = path + ":" + std::to_string(line) + ": malformed line (expected key = value)";
    return false;
  }
  for (const Key& key : kKeys) {
    if (key.required && !st.seen.count(key.name)) {
      error = path + ":" + std::to_string(std::max(st.lines_done, st.current_line)) + ": " +
              key.name + ": required key is missing";
      return false;
    }
  }
  if (!st.seen.count("spool_dir")) parsed.spool_dir = parsed.home_dir + "/spool";
  if (!st.seen.count("trace_dir")) parsed.trace_dir = parsed.home_dir + "/trace";
  config = std::move(parsed);
  return true;
}

}  // namespace appmeter
