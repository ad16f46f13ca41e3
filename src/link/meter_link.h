// Link control towards the meter: sequence numbers, the transmit lock, acknowledgement,
// negative acknowledgement and request frames, and the resend timer that repeats the last data
// frame until the meter acknowledges it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "link/meter_format.h"
#include "link/meter_frame.h"
#include "link/uart.h"

namespace appmeter {

// Frames counted for the status file since start-up (wrapping at 2^32). Each counter is
// written by the threads that send or receive what it counts and read by any thread.
struct LinkCounters {
  std::atomic<uint32_t> frames_in{0};   // complete frames received (intake thread)
  std::atomic<uint32_t> frames_out{0};  // frames written: data, ACK, NAK, requests, resends
  std::atomic<uint32_t> naks_in{0};     // refusals (81) of our frames received
  std::atomic<uint32_t> naks_out{0};    // NAKs sent
  std::atomic<uint32_t> resends{0};     // repeats by the resend timer
};

// Resend timer of the last data frame. Guarded by MeterLink::tx_mutex.
struct MeterTimer {
  uint8_t active = 0;    // non-zero while armed
  uint32_t seconds = 0;  // ticks since arming
  uint8_t resends = 0;   // ticks counted after the fifth second
};

class MeterLink {
 public:
  explicit MeterLink(Uart& uart) : uart_(uart) {}
  MeterLink(const MeterLink&) = delete;
  MeterLink& operator=(const MeterLink&) = delete;

  // Acknowledges (or refuses) a received frame; `frame` holds at least its first 13 bytes.
  void sendACKMETER(const uint8_t* frame);
  void sendNAKMETER(const uint8_t* frame);
  // Sends a request frame with the code 0..99.
  void sendRequestMETER(int code);

  // Builds a data frame in meter_tx_buff and writes it, all under the transmit lock. `fill`
  // receives the sequence number taken for the frame and the frame buffer, writes the data at
  // frame::kDataOffset and returns the data length as it stands on the line (at most
  // frame::kTxBufferSize - 17), or nothing to send no frame (the sequence number is then used up
  // all the same). `length_field`, when given, is written instead of the true length. When `arm`
  // is set the resend timer is armed after the write. Returns the sequence number of the frame
  // sent, or nothing.
  template <typename Fill>
  std::optional<uint32_t> send_data_frame(std::string_view code, bool arm, Fill&& fill,
                                          const char* length_field = nullptr) {
    std::lock_guard lock(tx_mutex);
    uint32_t seq = take_seq();
    std::optional<size_t> length = fill(seq, meter_tx_buff_);
    if (!length) return std::nullopt;
    write_frame_locked(code, seq, meter_tx_buff_, *length, length_field);
    tx_meter_length_ = frame::kOverhead + *length;
    if (arm) arm_timer_locked();
    return seq;
  }

  // Resend timer. arm: active, seconds and resends from zero; clear: all zero; shorten: the
  // meter refused the frame, so the next repeat comes three seconds sooner.
  void arm_timer();
  void clear_timer();
  void shorten_timer();
  MeterTimer timer();
  // One second of the resend timer thread: counts, and repeats meter_tx_buff at the sixth and
  // seventh second after arming.
  void meter_timer_tick();

  // Sequence number the next frame will carry (tests and the wrap test set it).
  uint32_t next_seq();
  void set_next_seq(uint32_t seq);

  // The intake thread counts every complete frame it hands to the dispatcher.
  void count_frame_in() { counters_.frames_in.fetch_add(1, std::memory_order_relaxed); }
  const LinkCounters& counters() const { return counters_; }

  // Closes and reopens the line (intake thread); no frame is being written meanwhile.
  bool reopen_line();
  void close_line();

  // Held while a sequence number is taken and a frame is built and written, and while the resend
  // timer repeats meter_tx_buff.
  std::mutex tx_mutex;

 private:
  uint32_t take_seq();
  void arm_timer_locked();
  // Fills the header (code, length, sequence, '0') and the trailer around `length` data bytes
  // already at frame::kDataOffset, then writes the frame. `length_field`, when given, is written
  // instead of the true length.
  void write_frame_locked(std::string_view code, uint32_t seq, uint8_t* buf, size_t length,
                          const char* length_field = nullptr);
  // Builds an ACK or NAK answering `answered`, or a request frame when `answered` is null.
  void send_link_frame(std::string_view code, const char* length_field, const uint8_t* answered);

  Uart& uart_;
  // Guarded by tx_mutex.
  uint32_t seqNum_ = 0;
  MeterTimer meter_timer_;
  uint8_t meter_tx_buff_[frame::kTxBufferSize] = {};
  size_t tx_meter_length_ = 0;
  uint8_t scratch_[frame::kAckSize] = {};  // link-control frames, never repeated
  LocalTimeCache link_time_;               // the time stamp of link-control frames
  LinkCounters counters_;
};

}  // namespace appmeter
