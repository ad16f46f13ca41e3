/*
 * Builds configuration text for the daemon and runs the daemon as a child process whose output a
 * test can poll. The constructor turns the emulator words, the daemon's path and the configuration
 * path into one argument list and spawns it with its output sent to a file. The output methods
 * reread that file, while `wait_exit`, `running` and the destructor share `status_`, which stays
 * empty until the child has been reaped.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace test_support {

std::string test_config(const std::filesystem::path& dir,
                        const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> keys = {
      {"app_server_base", "http://127.0.0.1:1"},
      {"firmware_server_base", "http://127.0.0.1:1"},
      {"log_ftp_url", "ftp://127.0.0.1:1/"},
      {"log_ftp_user", "meterlg"},
      {"log_ftp_password", "Secret-1234"},
      {"authority_host", "127.0.0.1"},
      {"authority_key", std::string(64, 'a')},
      {"appmeter_id", "1234567890"},
      {"drive_event_api_base", "http://127.0.0.1:1"},
      {"serial_device", (dir / "no-such-tty").string()},
      {"phone_number_file", (dir / "phone_number").string()},
      {"settings_file", (dir / "appmeter.ini").string()},
      {"temp_dir", dir.string()},
      {"home_dir", dir.string()},
      {"wget_program", "/bin/false"},
      {"unzip_program", "/bin/false"},
      {"curl_program", "/bin/false"},
      {"reboot_program", "/bin/true"},
      {"status_file", (dir / "status").string()},
  };
  // An override with an empty value drops its key, so a test can try a configuration that lacks
  // it; a new name adds a line.
  for (const auto& [k, v] : overrides) {
    if (v.empty()) {
      keys.erase(k);
    } else {
      keys[k] = v;
    }
  }
  std::string text = "# written by the tests\n";
  for (const auto& [k, v] : keys) text += k + " = " + v + "\n";
  return text;
}

std::vector<std::string> daemon_under_test_command() {
  std::vector<std::string> words;
  std::istringstream emulator(APPMETERD_TEST_EMULATOR);
  // Splitting is on white space alone: "qemu-arm -L /" gives three words, and quotes would not
  // hold a word together.
  for (std::string w; emulator >> w;) words.push_back(w);
  words.push_back(APPMETERD_UNDER_TEST_PATH);
  return words;
}

DaemonProcess::DaemonProcess(const std::filesystem::path& config) {
  const char* exe = APPMETERD_UNDER_TEST_PATH;
  // For `x/a.ini` the output goes to `x/a.ini.out`; a second daemon started on the same
  // configuration truncates it.
  output_ = config.parent_path() / (config.filename().string() + ".out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order they were added, so descriptor 1 is already the output file
  // here. Sharing one open file, and so one offset, keeps standard error from overwriting standard
  // output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The test's own servers and pseudo-terminals must not leak into the daemon.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A cross build runs the daemon through the tests' own emulator ("qemu-arm -L /"): its words
  // come first, then the daemon and its configuration file.
  std::vector<std::string> words;
  std::istringstream emulator(APPMETERD_TEST_EMULATOR);
  for (std::string w; emulator >> w;) words.push_back(w);
  words.push_back(exe);
  words.push_back(config.string());
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must not change or grow before the
  // spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns its error number. Throwing from the constructor means the destructor
  // never runs, so no signal is sent for a child that was not started.
  if (rc != 0) throw std::runtime_error("cannot start the daemon");
}

DaemonProcess::~DaemonProcess() {
  // A set `status_` means the child was reaped and its number may already name another process, so
  // it must not be signalled. Otherwise the blocking wait after the kill keeps a zombie from
  // staying behind.
  if (!status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

std::string DaemonProcess::output() const {
  return read_file(output_);
}

bool DaemonProcess::wait_for_output(const std::string& text,
                                    std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  // One last look catches text that arrived during the final sleep.
  return output().find(text) != std::string::npos;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Testing the deadline after the poll lets a zero timeout still poll once, which `running`
    // relies on.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool DaemonProcess::running() {
  return !wait_exit(std::chrono::milliseconds(0));
}

}  // namespace test_support
