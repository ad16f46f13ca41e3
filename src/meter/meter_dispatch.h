// Dispatcher of the meter's messages: acts on each checked frame, answers it and drives the
// transfers to the meter from the meter's acknowledgements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/records.h"
#include "meter/meter_format.h"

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
  // The last message 70 and 71 acted on, byte for byte: a repeat of one (the meter missed its
  // acknowledgement) is answered but not acted on again.
  std::vector<uint8_t> last_70, last_71;
};

// Acts on one checked frame from the meter (`size` bytes from STX to ETX, followed by a zero).
void dispatch_frame(Daemon& d, const uint8_t* frame, size_t size);

}  // namespace appmeter
