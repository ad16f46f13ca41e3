// Dispatcher of the meter's messages: acts on each checked frame, answers it and drives the
// transfers to the meter from the meter's acknowledgements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/records.h"
#include "meter/meter_format.h"
#include "spool/spool.h"

namespace appmeter {

struct Daemon;

// Message 71's event records, sorted by type into five areas (the record layout is shared, in
// core/records.h).
static_assert(kMaxEventRecords * kEventRecordSize == frame::kMaxBlock);
enum EventArea { kPowerArea, kButtonArea, kDriveArea, kTripUnitArea, kTripEndArea, kAreaCount };

// Dispatcher state, intake thread only.
struct DispatchState {
  // Un-escaped data of a message 15 or 71.
  uint8_t decode_buff[frame::kMaxBlock] = {};
  // Each area holds every record one message 71 can carry.
  uint8_t areas[kAreaCount][kMaxEventRecords * kEventRecordSize] = {};
  uint16_t area_count[kAreaCount] = {};  // bytes held, a multiple of 64
  // The last message 70 acted on, byte for byte: its repeat (the meter missed the
  // acknowledgement) is answered but not acted on again.
  std::vector<uint8_t> last_70;
  // The messages 71 whose acknowledgement was held back, oldest first, byte for byte: every one
  // still held and at least kRecent71 acknowledged ones. A repeat of any of them is answered
  // (at once, or with its held acknowledgement) but not acted on again.
  std::deque<std::vector<uint8_t>> taken_71;
  // The messages 71 whose held acknowledgement the spool put back after a restart, by digest:
  // the meter's repeat of one is answered in its turn, never acted on again.
  std::vector<spool::Digest> restored_71;
};
constexpr size_t kRecent71 = 16;

// Acts on one checked frame from the meter (`size` bytes from STX to ETX, followed by a zero).
void dispatch_frame(Daemon& d, const uint8_t* frame, size_t size);

}  // namespace appmeter
