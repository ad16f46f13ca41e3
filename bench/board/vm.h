// The virtual board: a Debian 12 amd64 machine booted under QEMU's software emulation, its meter
// line on a pseudo-terminal of this host, its network the stand-in services on this host (the
// guest reaches the host as 10.0.2.2), and a control line on which a root shell in the guest runs
// the commands it is sent. scripts/board-vm makes the image and runs the programs that use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace board {

// What the guest sees of this host.
inline constexpr char kHostAddress[] = "10.0.2.2";

struct VmFiles {
  std::filesystem::path kernel, initrd, disk;
  std::filesystem::path logs;  // console-N.log, qemu-N.log and the control socket go here
};

struct CommandResult {
  int status = -1;     // the shell's exit status; -1 when no answer came
  std::string output;  // standard output and error together
};

// One QEMU process at a time, on the same disk image: start() boots it, kill() cuts its power
// (SIGKILL: what the guest had not written to its disk is lost), start() again boots it anew.
// A reboot from inside the guest keeps the same QEMU process (the machine resets).
class Vm {
 public:
  // meter_line: the pseudo-terminal that becomes the guest's second serial port (/dev/ttyS1).
  Vm(VmFiles files, std::string meter_line);
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Starts QEMU and connects to the control line. Throws std::runtime_error when it cannot.
  void start();
  // Waits until the guest's control shell says it is ready after a boot other than `after`;
  // returns that boot's id, or "" on timeout.
  std::string wait_boot(std::chrono::seconds timeout, const std::string& after = "");
  // Runs a shell script as root in the guest (standard input /dev/null).
  CommandResult run(const std::string& script,
                    std::chrono::seconds timeout = std::chrono::seconds(120));
  // The power cut: SIGKILL of QEMU, waited for.
  void kill();
  // Asks the guest to power off and waits for QEMU to end (killed after `timeout`).
  void poweroff(std::chrono::seconds timeout = std::chrono::seconds(60));
  bool running() const { return pid_ > 0; }
  int boots() const { return starts_; }
  pid_t pid() const { return pid_; }

 private:
  // One line from the control line, without its newline; false on timeout or a closed line.
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
  void close_control();

  VmFiles files_;
  std::string meter_line_;
  pid_t pid_ = -1;
  int control_ = -1;
  std::string pending_;  // read from the control line, not yet a whole line
  int starts_ = 0;
  unsigned next_id_ = 1;
};

// Base64 of bytes (no line breaks), and back; decode returns "" for a malformed text.
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

}  // namespace board
