// The field trace's file format: what the daemon writes while capture is on, and what
// appmeterd-trace reads back. Text, one record a line, so that a person can read it with less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace appmeter::trace {

// A record is one line:
//
//   <monotonic microseconds> TAB <kind> TAB <field> TAB <field> ... LF
//
// Every field is escaped: the bytes 0x20..0x7E stand for themselves except '\', every other
// byte (TAB, LF, the backslash, a control or an 8-bit byte) is written "\xNN" with two lowercase
// hexadecimal digits. So a field never holds a TAB or a line end, and any bytes go through.
// The time is CLOCK_MONOTONIC (steady, since the board started) in microseconds, the same clock
// for every record of one run.
//
// Kinds and their fields:
//   trace   format, wall-clock seconds, daemon version, then "key=value" fields: the
//           configuration's addresses and programs (never a secret). First in every file.
//   rx      the frame as it came from the meter, STX to ETX (one the daemon refused included)
//   tx      the frame as it went to the meter, STX to ETX (resends included)
//   http    method, URL, request header lines (joined by LF), request body, outcome ("done",
//           "failed", "nohandle"), HTTP status, duration in microseconds, reply body, error text
//   prog    the argument vector (joined by LF), what went to its standard input ("" or
//           "<N bytes, masked>"), exit status, "timeout" or "", duration in microseconds
//   note    key, value (for example the telephone number the daemon read)
//   dropped records left out since the last one because the buffer was full: a count
//   off     capture was switched off
// Secrets (the authority key, the FTP password) are replaced by kMask wherever they appear.
inline constexpr int kFormat = 1;
inline constexpr char kMask[] = "********";
inline constexpr char kFilePrefix[] = "trace-";
// The switch: capture runs while a file of this name is in the trace folder.
inline constexpr char kSwitchFile[] = "on";

inline constexpr std::string_view kKindTrace = "trace";
inline constexpr std::string_view kKindRx = "rx";
inline constexpr std::string_view kKindTx = "tx";
inline constexpr std::string_view kKindHttp = "http";
inline constexpr std::string_view kKindProg = "prog";
inline constexpr std::string_view kKindNote = "note";
inline constexpr std::string_view kKindDropped = "dropped";
inline constexpr std::string_view kKindOff = "off";

// Field positions of an http record (after the time and the kind).
enum HttpField : size_t {
  kHttpMethod,
  kHttpUrl,
  kHttpHeaders,
  kHttpBody,
  kHttpOutcome,
  kHttpStatus,
  kHttpMicros,
  kHttpReply,
  kHttpError,
  kHttpFields
};
// Field positions of a prog record.
enum ProgField : size_t {
  kProgArgv,
  kProgInput,
  kProgExit,
  kProgTimeout,
  kProgMicros,
  kProgFields
};

// Appends `bytes` escaped to `out`.
inline void escape_into(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The bytes an escaped field stands for; a backslash not followed by "x" and two hexadecimal
// digits stands for itself.
inline std::string unescape(std::string_view field) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x' && hex(field[i + 2]) >= 0 &&
        hex(field[i + 3]) >= 0) {
      out += static_cast<char>(hex(field[i + 2]) * 16 + hex(field[i + 3]));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// One record read back: its time, kind and fields, unescaped.
struct Record {
  int64_t micros = 0;
  std::string kind;
  std::vector<std::string> fields;
  std::string field(size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
};

// Splits one line (without its LF) into a record. False for a line that is not one (no time, no
// kind): a torn last line, for example.
inline bool parse_record(std::string_view line, Record& r) {
  size_t tab = line.find('\t');
  if (tab == 0 || tab == std::string_view::npos) return false;
  int64_t t = 0;
  for (char c : line.substr(0, tab)) {
    if (c < '0' || c > '9' || t > INT64_MAX / 10 - 10) return false;
    t = t * 10 + (c - '0');
  }
  r = Record{};
  r.micros = t;
  line.remove_prefix(tab + 1);
  tab = line.find('\t');
  r.kind = std::string(line.substr(0, tab));
  if (r.kind.empty()) return false;
  while (tab != std::string_view::npos) {
    line.remove_prefix(tab + 1);
    tab = line.find('\t');
    r.fields.push_back(unescape(line.substr(0, tab)));
  }
  return true;
}

}  // namespace appmeter::trace
