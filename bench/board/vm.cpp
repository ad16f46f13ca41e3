// The virtual board's QEMU process and its control line.

#include "vm.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

// Spawns one QEMU process at a time and talks to its guest over a Unix socket that QEMU serves as
// the guest's third serial port. Scripts go out as one line, an id and base64 text, and
// read_line() hands back the guest's lines, in which wait_boot() looks for "READY " and run() for
// its own "DONE " answer. The calls share pid_ and control_, both -1 when there is none, and
// pending_, the bytes read but not yet consumed. start() has to succeed before the other calls can
// do anything useful.
extern char** environ;

namespace board {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string base64_encode(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 5 input bytes give 4 * 2
  // + 1 = 9, and resize() then cuts the string to the 8 characters returned.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return "";
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  // For "QQ==" the call returns 3, and the two padding signs bring the size down to 1.
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

Vm::Vm(VmFiles files, std::string meter_line)
    : files_(std::move(files)), meter_line_(std::move(meter_line)) {}

Vm::~Vm() {
  if (pid_ > 0) kill();
}

void Vm::start() {
  if (pid_ > 0) throw std::runtime_error("the virtual board is already running");
  // Counted before the spawn, so a failed start uses up a number too and no two starts of this
  // object share log files.
  ++starts_;
  const std::string n = std::to_string(starts_);
  const fs::path socket_path = files_.logs / "control.sock";
  std::error_code ec;
  // A killed QEMU can leave its socket file behind. The error_code overload keeps a failed removal
  // from throwing.
  fs::remove(socket_path, ec);
  // Software emulation only: with KVM these guests hang at boot on the development machines.
  std::vector<std::string> args = {
      "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-machine", "pc", "-accel", "tcg",
      "-smp", "2", "-m", "512", "-display", "none", "-kernel", files_.kernel.string(), "-initrd",
      files_.initrd.string(), "-append",
      "root=/dev/vda rw console=ttyS0,115200 loglevel=4 systemd.show_status=false",
      // cache=unsafe: QEMU writes what the guest wrote straight to the image file and ignores
      // flushes; a SIGKILL of QEMU loses exactly what the guest kernel had not yet written out.
      "-drive", "file=" + files_.disk.string() + ",format=raw,if=virtio,cache=unsafe", "-netdev",
      "user,id=net0", "-device", "virtio-net-pci,netdev=net0", "-device", "virtio-rng-pci",
      // ttyS0 the console, ttyS1 the meter's line, ttyS2 the control line.
      "-serial", "file:" + (files_.logs / ("console-" + n + ".log")).string(), "-serial",
      meter_line_, "-serial", "unix:" + socket_path.string() + ",server=on,wait=off"};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = (files_.logs / ("qemu-" + n + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order added: descriptor 1 must already be the log when 2 is made a copy
  // of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and pid_ is unspecified after a failure, so it
  // is reset.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start qemu-system-x86_64: ") + std::strerror(rc));
  }
  // The control socket appears once QEMU has set up its devices.
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its pid may be reused; forgetting it keeps kill() from
      // signalling another process.
      pid_ = -1;
      throw std::runtime_error("qemu-system-x86_64 ended at once; see " + log);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      control_ = fd;
      // Leftover bytes belong to the previous QEMU and could otherwise be taken for this boot's
      // READY line.
      pending_.clear();
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  kill();
  throw std::runtime_error("no control line from qemu-system-x86_64; see " + log);
}

// Buffered lines are served first, even when the deadline has passed or the line is closed.
bool Vm::read_line(std::string& line, Clock::time_point deadline) {
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (control_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{control_, POLLIN, 0};
    // The wait is capped at a second, which also keeps the value within int; the loop then checks
    // the deadline again.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(control_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close_control();
      return false;
    }
    pending_.append(buf, static_cast<size_t>(got));
  }
}

std::string Vm::wait_boot(std::chrono::seconds timeout, const std::string& after) {
  auto deadline = Clock::now() + timeout;
  std::string line;
  while (read_line(line, deadline)) {
    // Noise from the line's earlier life (a reset mid-line) is skipped.
    auto at = line.find("READY ");
    if (at == std::string::npos) continue;
    std::string id = line.substr(at + 6);
    if (!id.empty() && id != after) return id;
  }
  return "";
}

CommandResult Vm::run(const std::string& script, std::chrono::seconds timeout) {
  CommandResult result;
  if (control_ < 0) return result;
  // The counter is shared with poweroff() and not reset by start(), so a late answer to a
  // timed-out script doesn't match a newer request.
  const std::string id = std::to_string(next_id_++);
  const std::string request = id + " " + base64_encode(script) + "\n";
  size_t sent = 0;
  while (sent < request.size()) {
    // send() may take only part of the request, and MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE.
    ssize_t put = ::send(control_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return result;
    sent += static_cast<size_t>(put);
  }
  auto deadline = Clock::now() + timeout;
  std::string line;
  // The trailing space keeps id 1 from matching "DONE 12 ".
  const std::string done = "DONE " + id + " ";
  while (read_line(line, deadline)) {
    auto at = line.find(done);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + done.size());
    auto space = rest.find(' ');
    // For "DONE 7 0 aGk=" rest is "0 aGk=", giving status 0 and output "hi"; without a second
    // space the output stays empty.
    result.status = std::atoi(rest.substr(0, space).c_str());
    if (space != std::string::npos) result.output = base64_decode(rest.substr(space + 1));
    return result;
  }
  return result;
}

void Vm::close_control() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
}

void Vm::kill() {
  close_control();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child and ensures that it has ended before start() can open the disk image
    // again.
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

void Vm::poweroff(std::chrono::seconds timeout) {
  if (pid_ <= 0) return;
  const std::string id = std::to_string(next_id_++);
  const std::string request = id + " " + base64_encode("systemctl poweroff") + "\n";
  // The answer isn't read and a failed send is ignored: the loop watches for the process to end,
  // and kill() follows at the deadline.
  if (control_ >= 0) (void)!::send(control_, request.data(), request.size(), MSG_NOSIGNAL);
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      close_control();
      return;
    }
    std::this_thread::sleep_for(200ms);
  }
  kill();
}

}  // namespace board
