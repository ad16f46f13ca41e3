// The held-back acknowledgements of message 71.

#include "link/held_acks.h"

#include <cstring>
#include <vector>

#include "core/ring.h"
#include "link/meter_link.h"
#include "spool/spool.h"

namespace appmeter {

namespace {

// Counts wrap at 2^32: the difference says how many of the items before the target are still
// queued or in flight.
bool finished(uint32_t target, uint32_t popped) {
  return static_cast<int32_t>(target - popped) <= 0;
}

}  // namespace

uint64_t HeldAcks71::send_head() {
  link_.sendACKMETER(ACK71_Buff);
  const uint64_t sent = spool_id;
  std::memset(ACK71_Buff, 0, sizeof ACK71_Buff);
  spool_id = 0;
  if (later.empty()) return sent;
  const Held& next = later.front();
  std::memcpy(ACK71_Buff, next.header, sizeof next.header);
  molit_target = next.molit_target;
  tacho_target = next.tacho_target;
  spool_id = next.spool_id;
  later.pop_front();
  return sent;
}

bool HeldAcks71::take() {
  uint64_t id;
  {
    std::lock_guard lock(mutex);
    if (ACK71_Buff[0] == 0) return false;
    id = send_head();
  }
  spool_.delivered(id);  // after it went out: a mark lost at a cut sends it once more, never less
  return true;
}

void HeldAcks71::hold(const uint8_t* frame, uint64_t id) {
  std::lock_guard lock(mutex);
  const uint32_t molit_to = molit_.pushed();
  const uint32_t tacho_to = tacho_.pushed();
  if (ACK71_Buff[0] == 0) {
    std::memset(ACK71_Buff, 0, sizeof ACK71_Buff);
    std::memcpy(ACK71_Buff, frame, frame::kDataOffset);
    molit_target = molit_to;
    tacho_target = tacho_to;
    spool_id = id;
    return;
  }
  Held held{};
  std::memcpy(held.header, frame, frame::kDataOffset);
  held.molit_target = molit_to;
  held.tacho_target = tacho_to;
  held.spool_id = id;
  later.push_back(held);
}

bool HeldAcks71::recheck() {
  // The deliveries a held acknowledgement waited for reach the medium before it goes: once the
  // meter has it, a power cut must not send them again. A sender marks an item delivered before
  // it leaves its queue, so the marks of every item counted here are written before this sync;
  // only what is due with these counts is sent after it (the sync waits on the medium, outside
  // the lock).
  const uint32_t molit_popped = molit_.popped();
  const uint32_t tacho_popped = tacho_.popped();
  {
    std::lock_guard lock(mutex);
    if (ACK71_Buff[0] == 0 || !finished(molit_target, molit_popped) ||
        !finished(tacho_target, tacho_popped)) {
      return false;
    }
  }
  spool_.sync_marks();
  std::vector<uint64_t> sent;
  {
    std::lock_guard lock(mutex);
    while (ACK71_Buff[0] != 0 && finished(molit_target, molit_popped) &&
           finished(tacho_target, tacho_popped)) {
      sent.push_back(send_head());
    }
  }
  for (uint64_t id : sent) spool_.delivered(id);
  return !sent.empty();
}

size_t HeldAcks71::held_count() {
  std::lock_guard lock(mutex);
  return ACK71_Buff[0] == 0 ? 0 : later.size() + 1;
}

bool HeldAcks71::room() {
  return held_count() < most_held_;
}

bool HeldAcks71::answer_repeat(const uint8_t* frame) {
  std::lock_guard lock(mutex);
  auto same = [frame](const uint8_t* header) {
    return std::memcmp(header, frame, frame::kDataOffset) == 0;
  };
  if (ACK71_Buff[0] != 0 && same(ACK71_Buff)) return false;
  for (const Held& h : later) {
    if (same(h.header)) return false;
  }
  link_.sendACKMETER(frame);
  return true;
}

}  // namespace appmeter
