// Frame assembly.

#include "link/meter_rx.h"

#include <algorithm>
#include <cstring>

#include "link/meter_frame.h"

namespace appmeter {

using namespace frame;

FrameAssembler::Outcome FrameAssembler::push(uint8_t byte) {
  if (byte == kStx) {
    // Invariant: only the first rx_meter_count_ + 1 bytes can be non-zero (the frame so far and
    // its terminator), so clearing them leaves the buffer as zero as a whole-buffer clear would.
    std::memset(meter_buff_, 0, std::min<size_t>(rx_meter_count_ + 1u, sizeof meter_buff_));
    meter_buff_[0] = kStx;
    rx_meter_count_ = 1;
    in_frame_ = true;
    return Outcome::kPending;
  }
  if (!in_frame_) return Outcome::kPending;
  if (rx_meter_count_ >= kRxBufferSize) {
    // Longer than any frame the meter may send: drop it and wait for the next STX.
    std::memset(meter_buff_, 0, sizeof meter_buff_);
    in_frame_ = false;
    rx_meter_count_ = 0;
    return Outcome::kPending;
  }
  size_t c = rx_meter_count_;
  meter_buff_[c] = byte;
  rx_meter_count_ = static_cast<uint16_t>(c + 1);
  if (byte != kEtx) return Outcome::kPending;

  in_frame_ = false;
  meter_buff_[c + 1] = 0;
  if (c < 3) return Outcome::kNak;
  char expected[2];
  hexstr(expected, frame_checksum(meter_buff_ + 1, c - 3), 2, 0);
  if (std::memcmp(expected, meter_buff_ + c - 2, 2) != 0) return Outcome::kNak;
  return Outcome::kFrame;
}

}  // namespace appmeter
