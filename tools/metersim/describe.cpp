// One line in words for each frame on the meter line, for people watching the protocol.

#include <cstdio>
#include <map>
#include <set>

#include "metersim/frame.h"

namespace metersim {
namespace {

// Printable ASCII as it is, everything else as \xNN; trailing spaces dropped.
std::string shown(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::string out = "\"";
  for (char c : s) {
    // Without the cast a high byte would be negative where char is signed, and would print as
    // \xFFFFFFEA instead of \xEA.
    auto b = static_cast<uint8_t>(c);
    // Quotes and backslashes are escaped too, as \x22 and \x5C, so a quote in the output can only
    // be a delimiter and a backslash can only start an escape.
    if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  return out + "\"";
}

// Offsets count from the start of the whole frame, not of its data, which begins at frame offset
// 14.
struct Field {
  const char* name;
  size_t offset;  // frame offset
  size_t width;
};

// Each entry brings its own leading space, so the result can be appended straight to a label, and
// an empty list adds nothing.
std::string fields(const Frame& f, std::initializer_list<Field> list) {
  std::string out;
  for (const Field& x : list) {
    out += ' ';
    out += x.name;
    out += '=';
    out += shown(f.field(x.offset, x.width));
  }
  return out;
}

// Used both for the wording and, in describe(), to recognise a request. A code found here does not
// settle the direction: 22 from the meter means "log file delivered".
const std::map<std::string, const char*, std::less<>> kRequests = {
    {"12", "request: send identity and status"},
    {"13", "request: identity received"},
    {"20", "request: update phase over"},
    {"21", "request: send the log file"},
    {"22", "request: phone number unknown to the fleet server"},
    {"31", "request: driver refused by the authority"},
    {"32", "request: driver accepted by the authority"},
    {"33", "request: driver authentication given up"},
    {"41", "request: driver not found by the fleet server"},
    {"43", "request: fleet server unreachable for the driver check"},
};

std::string meter_message(const Frame& f) {
  const std::string& c = f.code;
  if (c == "03") return "meter time" + fields(f, {{"time", 14, 14}, {"flag", 28, 1}});
  if (c == "14") return "file ready" + fields(f, {{"name", 14, 32}, {"size", 46, 8}});
  if (c == "15") return "file data, " + std::to_string(f.payload().size()) + " bytes";
  if (c == "16") return "file done";
  if (c == "22") return "log file delivered";
  if (c == "44") return "error report" + fields(f, {{"error", 14, 2}});
  if (c == "57") {
    return "identity" + fields(f, {{"vin", 28, 17},
                                   {"car_type", 45, 2},
                                   {"car_reg_no", 47, 12},
                                   {"company", 59, 10},
                                   {"driver_code", 69, 18},
                                   {"driver_num", 87, 4}});
  }
  if (c == "58") {
    return "status" + fields(f, {{"car", 28, 7},
                                 {"fare", 55, 7},
                                 {"city", 83, 7},
                                 {"fw", 90, 6},
                                 {"release", 96, 7},
                                 {"toll_id", 147, 2},
                                 {"toll", 149, 7}});
  }
  if (c == "59") return "employee number" + fields(f, {{"number", 28, 4}});
  if (c == "60") return "driver change" + fields(f, {{"code", 28, 18}, {"num", 46, 4}});
  if (c == "70") {
    return "DTG rows" + fields(f, {{"head", 14, 20}, {"segment", 48, 2}, {"rows", 50, 2}});
  }
  if (c == "71") {
    Bytes p = f.payload();
    std::string types;
    // Records are 64 bytes long with the type in the fourth byte. The bound i + 3 keeps the read
    // inside a cut-off last record, which can add a type without being counted: 100 bytes give one
    // record but two types.
    for (size_t i = 0; i + 3 < p.size(); i += 64) {
      if (!types.empty()) types += ',';
      types += std::to_string(p[i + 3]);
    }
    return "event records, " + std::to_string(p.size() / 64) + " of 64 bytes, types [" + types +
           "]";
  }
  if (c == "97") return "driver authentication wanted again";
  if (c == "99") return "normal operation";
  return "unlisted message";
}

std::string daemon_message(const Frame& f) {
  const std::string& c = f.code;
  // Requests all share one layout, a single 14-byte time, so one branch serves every code in the
  // table.
  if (auto it = kRequests.find(c); it != kRequests.end()) {
    return std::string(it->second) + fields(f, {{"time", 14, 14}});
  }
  if (c == "14") return "file ready" + fields(f, {{"name", 14, 32}, {"size", 46, 8}});
  if (c == "15") return "file data, " + std::to_string(f.payload().size()) + " bytes";
  if (c == "16") return "file done";
  if (c == "17") return "vehicle data, " + std::to_string(f.data.size()) + " bytes";
  if (c == "18") return "fare table, " + std::to_string(f.data.size()) + " bytes";
  if (c == "19") {
    // The fixed fields end at frame offset 46, which is 14 + 32, so the block starts at data
    // offset 32. Its size is given after unescaping. The length test comes first because subspan()
    // past the end is undefined.
    size_t block = f.data.size() > 32 ? unescape(std::span(f.data).subspan(32)).size() : 0;
    return "city block" +
           fields(f, {{"version", 14, 7}, {"name", 21, 20}, {"total", 41, 4}, {"block", 45, 1}}) +
           ", " + std::to_string(block) + " bytes";
  }
  if (c == "24") {
    // As for the city block, but the fixed fields end at frame offset 28, so the block starts at
    // data offset 14.
    size_t block = f.data.size() > 14 ? unescape(std::span(f.data).subspan(14)).size() : 0;
    return "toll block" +
           fields(f, {{"id", 14, 2}, {"version", 16, 7}, {"total", 23, 4}, {"block", 27, 1}}) +
           ", " + std::to_string(block) + " bytes";
  }
  if (c == "42") {
    return "employee information" +
           fields(f, {{"company", 14, 10}, {"driver_num", 24, 4}, {"driver_code", 28, 9}});
  }
  return "unlisted message";
}

}  // namespace

std::string describe(const Frame& f) {
  // A request frame has one shape; everything else with a daemon-only code is the daemon's.
  static const std::set<std::string, std::less<>> kDaemonData = {"17", "18", "19", "24", "42"};
  // The code alone is not enough, as 22 is used in both directions; the length field and total
  // size must match a request as well. Codes 14, 15 and 16 are taken as the meter's, which does no
  // harm because both directions word them alike.
  bool request =
      kRequests.contains(f.code) && f.length_field == "0014" && f.raw.size() == kRequestFrameSize;
  return describe(
      f, request || kDaemonData.contains(f.code) ? Direction::from_daemon : Direction::to_daemon);
}

std::string describe(const Frame& f, Direction dir) {
  std::string line = f.code.empty() ? std::string("??") : f.code;
  line += " #" + (f.seq.empty() ? std::string("?") : f.seq) + " ";
  // Acknowledgements are worded the same in both directions, so they are handled before dir is
  // looked at.
  if (f.code == "80" || f.code == "81") {
    line += f.code == "80" ? "ACK" : "NAK";
    line += " of " + f.acked_code() + " #" + f.acked_seq() + fields(f, {{"time", 14, 14}});
    if (f.code == "81" && f.length_field != kNakLengthField) {
      line += " (length field " + f.length_field + ", 0032 expected)";
    }
  } else {
    line += dir == Direction::to_daemon ? meter_message(f) : daemon_message(f);
  }
  // The remarks are independent and go after the description, so a damaged frame is still
  // described and may carry several of them.
  if (!f.checksum_ok) line += "  [BAD CHECKSUM]";
  // Code 81 is left out because its length field was compared with its own constant above.
  if (!f.length_ok && f.code != "81") {
    line += "  [length field " + f.length_field + " but " +
            std::to_string(f.raw.size() >= kFrameOverhead ? f.raw.size() - kFrameOverhead : 0) +
            " data bytes]";
  }
  if (f.raw.size() < kFrameOverhead) line += "  [SHORT FRAME]";
  return line;
}

}  // namespace metersim
