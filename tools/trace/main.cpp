// appmeterd-trace: reads a field trace (show), cuts a window of it (export) and replays one in
// the lab against a daemon under test (replay).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "trace/replay.h"
#include "trace/trace_read.h"

namespace {

// Reads the command line into a filter and a set of replay options, loads the trace files, then
// runs the branch of the chosen mode: show, export or replay. The options go through one loop
// whatever the mode, and the mode word is compared after the trace has been loaded, so an unknown
// mode with a readable trace ends at the usage text on the last lines. Exit status 1 is kept for a
// replay that ran and found a difference; bad arguments, an unreadable trace, an unwritable output
// file and a replay that could not run give 2.
constexpr int kExitDiffers = 1;
constexpr int kExitUsage = 2;

void usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: appmeterd-trace show [--from S] [--to S] [--code NN]... [-v] TRACE...\n"
      "       appmeterd-trace export [--from S] [--to S] -o REPLAY TRACE...\n"
      "       appmeterd-trace replay --daemon PROGRAM [--lab DIR] [--speed X] [--wait S] REPLAY\n"
      "  TRACE           a trace file, or the trace folder (every file in it, in order)\n"
      "  --from/--to S   seconds from the trace's first record\n"
      "  --code NN       only frames of this message code (an ACK or NAK: of the code it answers)\n"
      "  -v              exchanges with their headers, bodies and replies\n"
      "  -o REPLAY       the replay file to write\n"
      "  --daemon PROGRAM  runs the daemon with a configuration file as its one argument\n"
      "  --lab DIR       the lab folder (default: ./replay-lab)\n"
      "  --speed X       play X times as fast as recorded (default 1)\n"
      "  --wait S        how long the meter waits for a frame the daemon owes (default 10)\n"
      "replay exits 0 when the daemon did what the trace shows, 1 with the first difference.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return kExitUsage;
  }
  std::string_view mode = argv[1];
  if (mode == "--help" || mode == "-h") {
    usage(stdout);
    return 0;
  }
  tracetool::Filter filter;
  tracetool::ReplayOptions replay;
  replay.lab = "replay-lab";
  replay.progress = stdout;
  std::string out;
  bool verbose = false;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option that needs a value but stands last matches none of the branches and ends in the
    // usage text.
    bool has = i + 1 < argc;
    // Takes the next argument whether or not it is a number. On failure `arg` is still the option
    // itself, which no later branch accepts, so parsing stops with the usage text. The two tests
    // refuse an empty value and trailing characters: "2.5" passes, "2.5s" does not.
    auto number = [&](double& v) {
      char* end = nullptr;
      v = std::strtod(argv[++i], &end);
      return end != argv[i] && *end == '\0';
    };
    double v = 0;
    if (arg == "--from" && has && number(v)) {
      filter.from = v;
    } else if (arg == "--to" && has && number(v)) {
      filter.to = v;
    } else if (arg == "--code" && has) {
      filter.codes.insert(argv[++i]);
    } else if (arg == "-v") {
      verbose = true;
    } else if (arg == "-o" && has) {
      out = argv[++i];
    } else if (arg == "--daemon" && has) {
      replay.daemon = {argv[++i]};
    } else if (arg == "--lab" && has) {
      replay.lab = argv[++i];
    } else if (arg == "--speed" && has && number(v) && v > 0) {
      replay.speed = v;
    } else if (arg == "--wait" && has && number(v) && v > 0) {
      // Seconds become whole milliseconds: 2.5 gives 2500, and the rest below a millisecond is cut
      // off.
      replay.wait = std::chrono::milliseconds(static_cast<long long>(v * 1000));
    } else if (!arg.empty() && arg[0] != '-') {
      files.emplace_back(arg);
    } else {
      usage(stderr);
      return kExitUsage;
    }
  }
  tracetool::Trace trace;
  std::string error;
  if (files.empty() || !tracetool::load(files, trace, error)) {
    std::fprintf(stderr, "appmeterd-trace: %s\n", files.empty() ? "no trace given" : error.c_str());
    return kExitUsage;
  }
  if (mode == "show") {
    for (const auto& r : trace.records) {
      if (filter.matches(r, trace.base())) {
        std::printf("%s\n", tracetool::show(r, trace.base(), verbose).c_str());
      }
    }
    if (trace.torn > 0) std::printf("(%zu torn lines left out)\n", trace.torn);
    return 0;
  }
  if (mode == "export" && !out.empty()) {
    std::ofstream f(out, std::ios::binary);
    f << tracetool::export_window(trace, filter);
    // One test covers both failures: a file that could not be opened leaves the stream failed, and
    // the flush brings out write errors still held in the buffer.
    if (!f.flush()) {
      std::fprintf(stderr, "appmeterd-trace: %s cannot be written\n", out.c_str());
      return kExitUsage;
    }
    return 0;
  }
  if (mode == "replay" && !replay.daemon.empty()) {
    tracetool::ReplayResult r = tracetool::replay(trace, replay);
    // Tested before the difference, which means something only for a replay that ran to its
    // comparison.
    if (!r.ran) {
      std::fprintf(stderr, "appmeterd-trace: replay: %s\n", r.error.c_str());
      return kExitUsage;
    }
    if (!r.difference.empty()) {
      std::printf("%s", r.difference.c_str());
      return kExitDiffers;
    }
    std::printf("replay: the daemon did what the trace shows\n");
    return 0;
  }
  usage(stderr);
  return kExitUsage;
}
