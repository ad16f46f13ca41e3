// Serial line to the meter.

#include "link/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/trace.h"

namespace appmeter {

namespace {
constexpr auto kWriteDeadline = std::chrono::seconds(2);
}

Uart::Uart(std::string device) : device_(std::move(device)) {}

Uart::~Uart() {
  close_line();
}

bool Uart::Uart1Open() {
  close_line();
  int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (!open_error_reported_) {
      std::printf("Uart open error( 1 )!\r\n");
      std::fflush(stdout);
      open_error_reported_ = true;
    }
    return false;
  }
  open_error_reported_ = false;

  struct termios newtio {};
  if (tcgetattr(fd, &newtio) == 0) {
    cfsetispeed(&newtio, B115200);
    cfsetospeed(&newtio, B115200);
    // 8 data bits, no parity, one stop bit, receiver on, modem lines and flow control ignored.
    newtio.c_cflag &= ~(CRTSCTS | CSIZE | PARENB | CSTOPB);
    newtio.c_cflag |= CLOCAL | CREAD | CS8;
    // Binary and Korean bytes must pass unchanged: no translation, stripping or flow control.
    newtio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    newtio.c_oflag = 0;
    newtio.c_lflag = 0;
    newtio.c_cc[VMIN] = 1;
    newtio.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &newtio);
  }
  fd_uart1_.store(fd, std::memory_order_relaxed);
  return true;
}

void Uart::close_line() {
  int fd = fd_uart1_.exchange(-1, std::memory_order_relaxed);
  if (fd >= 0) ::close(fd);
}

void Uart::append(const uint8_t* bytes, size_t n) {
  // Copies up to the ring's end, then on from its start (twice at most for one read buffer).
  size_t in = qin1_;
  while (n > 0) {
    size_t k = std::min(n, kRingSize - in);
    std::memcpy(rx_queue1_ + in, bytes, k);
    in += k;
    if (in == kRingSize) in = 0;
    bytes += k;
    n -= k;
  }
  qin1_ = in;
}

uint8_t Uart::uart1_getchar() {
  uint8_t b = rx_queue1_[qout1_];
  if (++qout1_ == kRingSize) qout1_ = 0;
  return b;
}

size_t Uart::uart1_writestring(const uint8_t* bytes, size_t n) {
  int fd = fd_uart1_.load(std::memory_order_relaxed);
  size_t done = 0;
  if (fd >= 0) {
    auto deadline = std::chrono::steady_clock::now() + kWriteDeadline;
    while (done < n) {
      ssize_t w = ::write(fd, bytes + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p {
        fd, POLLOUT, 0
      };
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    }
  }
  if (done != n) {
    write_errors_.fetch_add(1, std::memory_order_relaxed);
    std::printf("write error!\n");
    std::fflush(stdout);
  }
  // After the write, so that the trace never delays a frame.
  if (trace_ != nullptr) trace_->frame_out(bytes, n);
  return done;
}

}  // namespace appmeter
