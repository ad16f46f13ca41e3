// The held-back acknowledgements of message 71. A 71 whose records made reports is acknowledged
// only once both report queues have finished (delivered or given up) every item queued up to and
// including its own, so that the meter deletes nothing the daemon has not passed on. Any thread:
// the keeper holds them, the two report senders release them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/records.h"
#include "link/meter_format.h"

namespace appmeter {

class MeterLink;
class RingCounts;
namespace spool {
class Spool;
}

class HeldAcks71 {
 public:
  // `molit` and `tacho`: the authority's and the drive-event API's report queues.
  HeldAcks71(MeterLink& link, spool::Spool& spool, const RingCounts& molit, const RingCounts& tacho,
             size_t most_held)
      : link_(link), spool_(spool), molit_(molit), tacho_(tacho), most_held_(most_held) {}
  HeldAcks71(const HeldAcks71&) = delete;
  HeldAcks71& operator=(const HeldAcks71&) = delete;

  // Holds back the acknowledgement of message 71 `frame` (its first 14 bytes) until both report
  // queues have finished everything queued so far, behind those already held. Called by the
  // dispatcher after every builder of that message has run, and only while room().
  // `spool_id`: the spool item that keeps it across a sudden end, marked once it is sent.
  void hold(const uint8_t* frame, uint64_t spool_id = 0);
  // Sends, in order, every held acknowledgement whose message's items both queues have
  // finished, once the delivery marks written so far are synced. Called after every change of
  // either queue, failures included. True when one was sent.
  bool recheck();
  // Sends the head acknowledgement, if any, whatever its targets, and moves the next one up:
  // one indivisible step. True when one was sent. For tests and tools.
  bool take();
  // True while another acknowledgement may be held.
  bool room();
  // The meter repeats message 71 `frame`, already acted on: its acknowledgement goes out now
  // unless one with its header (code, length, sequence number) is still held, which answers it
  // in its turn. True when it was sent now.
  bool answer_repeat(const uint8_t* frame);
  // Acknowledgements held now, the head included.
  size_t held_count();

  // ---- Guarded by `mutex`: the held acknowledgements, oldest first, each with how many items
  // each report queue must have finished (popped) before it may go out: every item queued up to
  // and including that message's reports. ACK71_Buff is the head of the list (the oldest one
  // owed; all zero when none is), with its targets beside it; those held after it wait in
  // `later`. Targets never decrease along the list, so they go out in order.
  std::mutex mutex;
  uint8_t ACK71_Buff[kAck71Size]{};
  uint32_t molit_target = 0;
  uint32_t tacho_target = 0;
  uint64_t spool_id = 0;  // the head's spool item, marked once it is sent; 0: none
  struct Held {
    uint8_t header[frame::kDataOffset];  // frame bytes 0-13 of its message
    uint32_t molit_target, tacho_target;
    uint64_t spool_id;
  };
  std::deque<Held> later;

 private:
  // Sends the head and moves the next one up; `mutex` held and a head present. Returns the
  // spool item of the one sent, for the caller to mark once the lock is released.
  uint64_t send_head();

  MeterLink& link_;
  spool::Spool& spool_;
  const RingCounts& molit_;
  const RingCounts& tacho_;
  const size_t most_held_;
};

}  // namespace appmeter
