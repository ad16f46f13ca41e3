// The daemon context: start-up contents of the shared records and their guarded accessors.

#include "daemon/daemon.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "meter/meter_frame.h"

namespace appmeter {

// A daemon built without run_daemon (tests, fuzzers) starts from the same contents; start-up
// runs init_dtg again in its place in the order, which changes only the stamped time.
Daemon::Daemon(Config cfg)
    : config(std::move(cfg)), trace(config), uart(config.serial_device), link(uart) {
  uart.set_trace(&trace);
  init_dtg(*this);
}

Daemon::~Daemon() {
  stop.request_stop();
  workers.clear();  // joins
}

AppMeterInfo Daemon::status_copy() {
  std::lock_guard lock(status_mutex);
  return status_received;
}

void Daemon::note_update_progress() {
  update_progress_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

MeterInfo Daemon::meterinfo_copy() {
  std::lock_guard lock(meterinfo_mutex);
  return meterinfo;
}

namespace {

// Counts wrap at 2^32: the difference says how many of the items before the target are still
// queued or in flight.
bool finished(uint32_t target, uint32_t popped) {
  return static_cast<int32_t>(target - popped) <= 0;
}

}  // namespace

// Sends the head and moves the next one up (ack71_mutex held, a head present).
uint64_t Daemon::send_head_ack71() {
  link.sendACKMETER(ACK71_Buff);
  const uint64_t sent = ack71_spool_id;
  std::memset(ACK71_Buff, 0, sizeof ACK71_Buff);
  ack71_spool_id = 0;
  if (ack71_later.empty()) return sent;
  const HeldAck71& next = ack71_later.front();
  std::memcpy(ACK71_Buff, next.header, sizeof next.header);
  ack71_molit_target = next.molit_target;
  ack71_tacho_target = next.tacho_target;
  ack71_spool_id = next.spool_id;
  ack71_later.pop_front();
  return sent;
}

bool Daemon::take_ack71() {
  uint64_t id;
  {
    std::lock_guard lock(ack71_mutex);
    if (ACK71_Buff[0] == 0) return false;
    id = send_head_ack71();
  }
  spool.delivered(id);  // after it went out: a mark lost at a cut sends it once more, never less
  return true;
}

void Daemon::hold_ack71(const uint8_t* frame, uint64_t spool_id) {
  std::lock_guard lock(ack71_mutex);
  uint32_t molit_target = molit.molit_msg_q.pushed();
  uint32_t tacho_target = tacho.tacho_msg_q.pushed();
  if (ACK71_Buff[0] == 0) {
    std::memset(ACK71_Buff, 0, sizeof ACK71_Buff);
    std::memcpy(ACK71_Buff, frame, frame::kDataOffset);
    ack71_molit_target = molit_target;
    ack71_tacho_target = tacho_target;
    ack71_spool_id = spool_id;
    return;
  }
  HeldAck71 held{};
  std::memcpy(held.header, frame, frame::kDataOffset);
  held.molit_target = molit_target;
  held.tacho_target = tacho_target;
  held.spool_id = spool_id;
  ack71_later.push_back(held);
}

bool Daemon::recheck_ack71() {
  // The deliveries a held acknowledgement waited for reach the medium before it goes: once the
  // meter has it, a power cut must not send them again. A sender marks an item delivered before
  // it leaves its queue, so the marks of every item counted here are written before this sync;
  // only what is due with these counts is sent after it (the sync waits on the medium, outside
  // the lock).
  const uint32_t molit_popped = molit.molit_msg_q.popped();
  const uint32_t tacho_popped = tacho.tacho_msg_q.popped();
  {
    std::lock_guard lock(ack71_mutex);
    if (ACK71_Buff[0] == 0 || !finished(ack71_molit_target, molit_popped) ||
        !finished(ack71_tacho_target, tacho_popped)) {
      return false;
    }
  }
  spool.sync_marks();
  std::vector<uint64_t> sent;
  {
    std::lock_guard lock(ack71_mutex);
    while (ACK71_Buff[0] != 0 && finished(ack71_molit_target, molit_popped) &&
           finished(ack71_tacho_target, tacho_popped)) {
      sent.push_back(send_head_ack71());
    }
  }
  for (uint64_t id : sent) spool.delivered(id);
  return !sent.empty();
}

size_t Daemon::ack71_held_count() {
  std::lock_guard lock(ack71_mutex);
  return ACK71_Buff[0] == 0 ? 0 : ack71_later.size() + 1;
}

bool Daemon::ack71_room() {
  return ack71_held_count() < kAck71Held;
}

bool Daemon::answer_repeat71(const uint8_t* frame) {
  std::lock_guard lock(ack71_mutex);
  auto same = [frame](const uint8_t* header) {
    return std::memcmp(header, frame, frame::kDataOffset) == 0;
  };
  if (ACK71_Buff[0] != 0 && same(ACK71_Buff)) return false;
  for (const HeldAck71& h : ack71_later) {
    if (same(h.header)) return false;
  }
  link.sendACKMETER(frame);
  return true;
}

void Daemon::phone_number_copy(char out[12]) {
  std::lock_guard lock(phone_mutex);
  std::memcpy(out, phone_number, 12);
}

}  // namespace appmeter
