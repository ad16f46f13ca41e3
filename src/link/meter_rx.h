// Assembly of frames from the bytes the meter sends, one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/meter_format.h"

namespace appmeter {

// Collects the bytes from an STX to the next ETX and checks the checksum.
//
// Invariants: no byte is written outside meter_buff; bytes outside an STX..ETX run are
// discarded, so a frame is checked and handed on at most once; a frame that would not fit is
// dropped whole.
class FrameAssembler {
 public:
  enum class Outcome {
    kPending,  // nothing to do yet
    kFrame,    // a checked frame is in frame()/size()
    kNak,      // a frame failed (too short or bad checksum): refuse it, frame() holds what came
  };

  Outcome push(uint8_t byte);

  // The frame from STX to ETX, followed by a zero byte. Valid after kFrame or kNak until the
  // next push.
  const uint8_t* frame() const { return meter_buff_; }
  size_t size() const { return rx_meter_count_; }

 private:
  uint8_t meter_buff_[frame::kRxBufferSize + 1] = {};
  uint16_t rx_meter_count_ = 0;  // next free byte
  bool in_frame_ = false;        // an STX came and its ETX has not
};

}  // namespace appmeter
