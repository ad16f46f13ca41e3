// Link control towards the meter.

#include "link/meter_link.h"

#include <cstring>
#include <ctime>

#include "link/meter_frame.h"

namespace appmeter {

using namespace frame;

// The caller holds tx_mutex, so no two frames take the same number. After 999999 comes 0.
uint32_t MeterLink::take_seq() {
  uint32_t seq = seqNum_;
  seqNum_ = (seqNum_ + 1) % kSeqModulus;
  return seq;
}

// The data must already be in buf. A given length_field changes only the header text, which the
// checksum then covers; the size written still follows from length, so a NAK announcing 0032 goes
// out as 39 bytes.
void MeterLink::write_frame_locked(std::string_view code, uint32_t seq, uint8_t* buf, size_t length,
                                   const char* length_field) {
  buf[0] = kStx;
  std::memcpy(buf + kCodeOffset, code.data(), kCodeWidth);
  if (length_field != nullptr) {
    std::memcpy(buf + kLengthOffset, length_field, kLengthWidth);
  } else {
    decstr(reinterpret_cast<char*>(buf + kLengthOffset), static_cast<uint32_t>(length),
           kLengthWidth, 0);
  }
  decstr(reinterpret_cast<char*>(buf + kSeqOffset), seq, kSeqWidth, 0);
  buf[kFlagOffset] = '0';
  size_t total = finish_frame(buf, length);
  uart_.uart1_writestring(buf, total);
  counters_.frames_out.fetch_add(1, std::memory_order_relaxed);
}

// Building in scratch_ leaves the last data frame in meter_tx_buff_ intact for the resend timer.
void MeterLink::send_link_frame(std::string_view code, const char* length_field,
                                const uint8_t* answered) {
  std::lock_guard lock(tx_mutex);
  char time[kTimeWidth + 1];
  link_time_.format(std::time(nullptr), time);
  std::memcpy(scratch_ + kTimeOffset, time, kTimeWidth);
  size_t length = kTimeWidth;
  if (answered != nullptr) {
    // Sequence number and code are echoed as the raw characters received, without being parsed.
    std::memcpy(scratch_ + kAckSeqOffset, answered + kSeqOffset, kSeqWidth);
    std::memcpy(scratch_ + kAckCodeOffset, answered + kCodeOffset, kCodeWidth);
    length = kAckDataLength;
  }
  write_frame_locked(code, take_seq(), scratch_, length, length_field);
}

void MeterLink::sendACKMETER(const uint8_t* frame) {
  send_link_frame(kAckCode, kAckLengthField, frame);
}

void MeterLink::sendNAKMETER(const uint8_t* frame) {
  send_link_frame(kNakCode, kNakLengthField, frame);
  counters_.naks_out.fetch_add(1, std::memory_order_relaxed);
}

void MeterLink::sendRequestMETER(int code) {
  char digits[kCodeWidth];
  decstr(digits, static_cast<uint32_t>(code % 100), kCodeWidth, 0);
  send_link_frame(std::string_view(digits, kCodeWidth), kRequestLengthField, nullptr);
}

// For callers already holding tx_mutex, such as send_data_frame; arm_timer would lock the
// non-recursive mutex a second time.
void MeterLink::arm_timer_locked() {
  meter_timer_ = MeterTimer{1, 0, 0};
}

void MeterLink::arm_timer() {
  std::lock_guard lock(tx_mutex);
  arm_timer_locked();
}

void MeterLink::clear_timer() {
  std::lock_guard lock(tx_mutex);
  meter_timer_ = MeterTimer{};
}

void MeterLink::shorten_timer() {
  std::lock_guard lock(tx_mutex);
  // A repeat needs a count above 5, so it falls on the third tick from here. The resends count
  // stays, so a refusal earns no extra repeats.
  meter_timer_.seconds = 3;
  counters_.naks_in.fetch_add(1, std::memory_order_relaxed);
}

MeterTimer MeterLink::timer() {
  std::lock_guard lock(tx_mutex);
  return meter_timer_;
}

void MeterLink::meter_timer_tick() {
  std::lock_guard lock(tx_mutex);
  if (!meter_timer_.active) return;
  // Ticks one to five end here. The sixth and seventh raise resends to 1 and 2 and send; the
  // eighth raises it to 3 and sends nothing.
  if (++meter_timer_.seconds <= 5) return;
  // resends saturates above 2: the frame has gone out three times and the timer stays silent
  // until the meter's acknowledgement clears it.
  if (meter_timer_.resends <= 2) ++meter_timer_.resends;
  if (meter_timer_.resends <= 2 && tx_meter_length_ > 0) {
    // The stored bytes go out unchanged, under their old sequence number. A zero length means no
    // data frame has been built yet.
    uart_.uart1_writestring(meter_tx_buff_, tx_meter_length_);
    counters_.resends.fetch_add(1, std::memory_order_relaxed);
    counters_.frames_out.fetch_add(1, std::memory_order_relaxed);
  }
}

uint32_t MeterLink::next_seq() {
  std::lock_guard lock(tx_mutex);
  return seqNum_;
}

void MeterLink::set_next_seq(uint32_t seq) {
  std::lock_guard lock(tx_mutex);
  // The modulo keeps the number within its six-digit field.
  seqNum_ = seq % kSeqModulus;
}

// Sequence number, stored frame and timer survive the reopening, so an armed timer repeats its
// frame on the new line.
bool MeterLink::reopen_line() {
  std::lock_guard lock(tx_mutex);
  return uart_.Uart1Open();
}

void MeterLink::close_line() {
  // Waiting for the lock lets a frame being written finish before the descriptor goes away.
  std::lock_guard lock(tx_mutex);
  uart_.close_line();
}

}  // namespace appmeter
