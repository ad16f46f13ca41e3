// A real pseudo-terminal standing in for the meter's serial line inside one test process: the
// daemon's side opens the slave; the test reads and writes the master.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class CapturedLine {
 public:
  CapturedLine();
  ~CapturedLine();
  CapturedLine(const CapturedLine&) = delete;
  CapturedLine& operator=(const CapturedLine&) = delete;

  const std::string& slave_path() const { return slave_path_; }

  // Everything the daemon side has written so far (waits up to `wait` for the first byte).
  std::vector<uint8_t> drain(std::chrono::milliseconds wait = std::chrono::milliseconds(200));
  // Splits what drain() returns into frames (STX..ETX).
  std::vector<std::string> frames(std::chrono::milliseconds wait = std::chrono::milliseconds(200));
  // Writes bytes as the meter would.
  void write(const std::string& bytes);

 private:
  int master_ = -1;
  int slave_keepalive_ = -1;  // keeps the slave side alive between the daemon's opens
  std::string slave_path_;
};

}  // namespace test_support
