// Runs external programs (wget, unzip, curl, reboot): an argument vector and no shell, no
// inherited descriptors, default signal handling in the child, and a time bound.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace appmeter {

struct ProgramResult {
  bool started = false;    // the program could be started
  bool timed_out = false;  // it was ended for running past its time bound
  int exit_status = -1;    // its exit status when it ended by itself, else -1
  bool ok() const { return started && !timed_out && exit_status == 0; }
};

// Runs argv[0] (looked up on PATH when it holds no '/') with the arguments argv[1..]. The
// child's standard input is `input` through a pipe (nothing when empty), its standard output and
// error are discarded unless `keep_output` is set. The child runs in a process group of its own;
// one still running after `limit` gets SIGTERM, its group too, and SIGKILL two seconds later.
// Waits only for that child.
ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::string& input = "", bool keep_output = false);

}  // namespace appmeter
