// The daemon under test as a child process, with a configuration file of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A complete, valid configuration whose platform-facing keys point into `dir` and at harmless
// programs; `overrides` replace or add keys (an empty value removes the key).
std::string test_config(const std::filesystem::path& dir,
                        const std::map<std::string, std::string>& overrides = {});

// The command that runs the daemon with a configuration file as its last argument: the daemon
// built for tests, behind the tests' emulator in a cross build.
std::vector<std::string> daemon_under_test_command();

class DaemonProcess {
 public:
  // Starts the daemon built for tests with the configuration file `config`; its standard output
  // and error go to a file beside it.
  explicit DaemonProcess(const std::filesystem::path& config);
  ~DaemonProcess();  // kills the daemon if it still runs
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Everything the daemon has printed so far.
  std::string output() const;
  // Waits until the output contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
  // Waits for the daemon to end; its exit status, or nothing if it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
  std::optional<int> status_;
};

}  // namespace test_support
