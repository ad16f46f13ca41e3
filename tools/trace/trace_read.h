// Reading a field trace back: its records in order, one readable line for each, a window of it
// as a replay file, and the comparison of what two traces show the daemon doing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/trace_format.h"

namespace tracetool {

using appmeter::trace::Record;

struct Trace {
  std::vector<Record> records;  // every file's, files in order, each file's in time order
  // The first file's header: the daemon's version and the configuration's "key=value" fields.
  std::string version;
  std::map<std::string, std::string> config;
  size_t torn = 0;  // lines that were no record (a torn last line of a file)

  // The time every offset is counted from: the first record's.
  int64_t base() const { return records.empty() ? 0 : records.front().micros; }
};

// Reads trace files; a folder stands for every trace file in it, in the order of their numbers.
// False (with a line for a person in `error`) when a file cannot be read or holds no header.
bool load(const std::vector<std::string>& paths, Trace& out, std::string& error);

// One line for a person: the offset in seconds, then what the record says. Frames are described
// as metersim describes them ("M->D" from the meter, "D->M" from the daemon). With `verbose`, an
// exchange also shows its headers, bodies and reply on indented lines.
std::string show(const Record& r, int64_t base, bool verbose = false);

// Which records to show or export: a window of offsets in seconds, and message codes (a frame
// matches its own code or, for an ACK or NAK, the code it answers; with codes given, only frames
// match).
struct Filter {
  std::optional<double> from, to;
  std::set<std::string> codes;
  bool matches(const Record& r, int64_t base) const;
};

// A replay file of the window: the header, the latest note of each key from before the window
// (the telephone number), then the records of the window, in the trace's own format.
std::string export_window(const Trace& t, const Filter& f);

// The first thing `got` shows the daemon doing otherwise than `expected`, as lines for a person
// (what was expected, what came, the frames before it), or empty when they agree. Compared: the
// frames the daemon sent, in order, and the requests each service answered, in order (attempts
// that got no answer, whose number follows from the retry's jitter, are not); ignored:
// the time fields, the daemon's own sequence numbers (and so the checksums), a prompt repeated
// at its period (once is the fact), the Host header and the address a request went to, and time
// stamps in request bodies and queries.
std::string first_difference(const Trace& expected, const Trace& got);

// Text with times made alike: bytes escaped as in the trace, every local time of 14 digits
// ("20" and twelve more) and every "YYYY-MM-DD hh:mm:ss" shown as <time>.
std::string normalised(const std::string& bytes);

}  // namespace tracetool
