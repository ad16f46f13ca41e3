// A trace replayed in the lab: the simulated meter plays the meter's side of it with its timing,
// stand-in services answer the daemon's requests with the replies it recorded, stand-in programs
// end as the recorded child programs did, and the daemon under test runs against them with
// capture on. Its own trace is then compared with the recorded one.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "trace/trace_read.h"

namespace tracetool {

struct ReplayOptions {
  // The command that runs the daemon, the configuration file's path added as its last argument:
  // the program (looked up on PATH when it holds no '/') and any words before that path (an
  // emulator's, for a cross build).
  std::vector<std::string> daemon;
  // The lab folder (made when missing; kept afterwards): configuration, stand-ins, the daemon's
  // output and its trace.
  std::filesystem::path lab;
  // 1: the recorded timing; 2: twice as fast, and so on. The meter never sends a frame before the
  // daemon has sent what the trace shows it sent before that frame.
  double speed = 1.0;
  // How long the meter waits for such a frame before it goes on without it.
  std::chrono::milliseconds wait{10000};
  std::FILE* progress = nullptr;  // a line for each stage; nullptr for silence
};

struct ReplayResult {
  bool ran = false;        // the lab was set up and the daemon ran
  std::string error;       // why it was not, for a person
  std::string difference;  // first_difference(trace, the daemon's own trace); empty: they agree
};

ReplayResult replay(const Trace& trace, const ReplayOptions& options);

}  // namespace tracetool
