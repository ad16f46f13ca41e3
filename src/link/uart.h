// The serial line to the meter: a raw 8-bit channel at 115200 baud, the receive ring the intake
// loop fills, and the single write through which every frame leaves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace appmeter {

class Trace;

class Uart {
 public:
  static constexpr size_t kRingSize = 10240;

  explicit Uart(std::string device);
  ~Uart();
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  // Opens and configures the line. When the device cannot be opened, prints
  // "Uart open error( 1 )!\r" once (not again on later attempts) and leaves the line closed.
  // Returns true when the line is open. Call with the transmit lock held once threads run.
  bool Uart1Open();
  // Closes the line (a later Uart1Open reopens it). Same locking as Uart1Open.
  void close_line();

  // Descriptor of the open line, or -1. Read by the intake loop for poll().
  int fd() const { return fd_uart1_.load(std::memory_order_relaxed); }

  // Receive ring, used only by the intake thread. append() stores bytes and publishes them;
  // the intake loop adds at most one read buffer per pass and empties the ring before the next,
  // so the ring never holds more than kRingSize - 1 bytes.
  void append(const uint8_t* bytes, size_t n);
  int uart1_kbhit() const { return qin1_ != qout1_; }
  uint8_t uart1_getchar();

  // Writes every byte to the line, waiting (about two seconds at most) while the line cannot
  // take more and retrying on interruption. Prints "write error!" when the line is closed, the
  // write fails or the deadline passes. Returns the number of bytes written. Callers hold the
  // transmit lock so that one frame reaches the line whole.
  size_t uart1_writestring(const uint8_t* bytes, size_t n);
  // Every frame written is also handed to `trace` (start-up, before any frame goes out).
  void set_trace(Trace* trace) { trace_ = trace; }
  // Writes that ended in "write error!" since start-up (any thread reads it).
  uint32_t write_errors() const { return write_errors_.load(std::memory_order_relaxed); }

 private:
  const std::string device_;
  std::atomic<int> fd_uart1_{-1};  // changed only under the transmit lock
  bool open_error_reported_ = false;
  std::atomic<uint32_t> write_errors_{0};  // counted under the transmit lock
  Trace* trace_ = nullptr;                 // constant once frames go out

  // Intake thread only.
  uint8_t rx_queue1_[kRingSize] = {};
  size_t qin1_ = 0;   // next free slot
  size_t qout1_ = 0;  // oldest unread byte
};

}  // namespace appmeter
