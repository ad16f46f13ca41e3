/*
 * Opens a pseudo-terminal pair, hands out the path of the slave end and keeps the master end for
 * the test. Bytes written to the slave are collected by drain(), and frames() builds on it to cut
 * them into messages; write() sends bytes the other way. The master does not block, so reading and
 * writing both wait in poll.
 */
#include "captured_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

CapturedLine::CapturedLine() {
  char name[128];
  struct termios raw {};
  // Raw mode turns off echo, line editing and signal characters. Otherwise a byte such as 0x03
  // would be taken as an interrupt key and not delivered.
  cfmakeraw(&raw);
  if (openpty(&master_, &slave_keepalive_, name, &raw, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_keepalive_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  slave_path_ = name;
}

CapturedLine::~CapturedLine() {
  if (master_ >= 0) close(master_);
  if (slave_keepalive_ >= 0) close(slave_keepalive_);
}

std::vector<uint8_t> CapturedLine::drain(std::chrono::milliseconds wait) {
  std::vector<uint8_t> out;
  int timeout = static_cast<int>(wait.count());
  for (;;) {
    struct pollfd p {
      master_, POLLIN, 0
    };
    // The first pass waits as long as the caller allows, and later ones 20 ms, so the call ends at
    // the first such pause. A silent line gives an empty result.
    if (poll(&p, 1, timeout) <= 0 || !(p.revents & POLLIN)) break;
    uint8_t buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    timeout = 20;  // the rest of a burst follows closely
  }
  return out;
}

std::vector<std::string> CapturedLine::frames(std::chrono::milliseconds wait) {
  std::vector<std::string> out;
  std::string current;
  bool in = false;
  for (uint8_t b : drain(wait)) {
    // A start byte inside a frame begins the frame afresh, and bytes between frames are dropped. A
    // frame still open when drain() returns is lost, because its text is local to this call.
    if (b == 0x02) {
      current.assign(1, '\x02');
      in = true;
    } else if (in) {
      current.push_back(static_cast<char>(b));
      if (b == 0x03) {
        out.push_back(current);
        in = false;
      }
    }
  }
  return out;
}

void CapturedLine::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      // With the terminal's buffer full, waits for room in steps of up to 100 ms and tries again
      // from the first unsent byte.
      struct pollfd p {
        master_, POLLOUT, 0
      };
      poll(&p, 1, 100);
    }
  }
}

}  // namespace test_support
