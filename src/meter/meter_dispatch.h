// Dispatcher of the meter's messages: acts on each checked frame, answers it and drives the
// transfers to the meter from the meter's acknowledgements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "meter/meter_format.h"
#include "molit/molit.h"
#include "spool/spool.h"

namespace appmeter {

struct Daemon;
struct KeptFrame;
struct KeptGroup;

// Message 71's event records, sorted by type into five areas (the record layout is shared, in
// core/records.h).
static_assert(kMaxEventRecords * kEventRecordSize == frame::kMaxBlock);
enum EventArea { kPowerArea, kButtonArea, kDriveArea, kTripUnitArea, kTripEndArea, kAreaCount };

// Dispatcher state of the frames the keeper keeps (70, 44, 22, 71): keeper thread only.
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

  // What a group's work-out changes in memory before its records are on the medium, as it stood
  // before the group: put back when the group's write or sync fails.
  struct Before {
    DtgInfo dtginfo{};
    uint16_t dtgdata_count = 0;
    uint32_t seq = 0;
    std::vector<uint8_t> rows;  // dtgdata's first dtgdata_count rows
    std::vector<uint8_t> last_70;
    std::map<uint8_t, spool::Digest> spool_last;
  } before;

  // The 71 of a group (a group holds at most one, last), from its work-out to its answer: taken,
  // with its trip files written and its documents built, or not.
  struct Taken71 {
    bool taken = false;
    bool all_empty = false;
    std::optional<TripWriter> trips;  // holds Molit::trip_mutex while engaged
    // The trip units are in the 71's spool record, one item per trip number here, in order.
    bool units_spooled = false;
    std::vector<int> unit_trips;
    std::vector<std::string> power_docs, button_docs;
    std::vector<std::string> power_req, button_req, drive_req;  // drive-event requests
  } taken;

  // The messages 71 whose held acknowledgement the spool put back after a restart, by digest:
  // the meter's repeat of one is answered in its turn, never acted on again.
  std::vector<spool::Digest> restored_71;
};
constexpr size_t kRecent71 = 16;

// Acts on one checked frame from the meter (`size` bytes from STX to ETX, followed by a zero).
// Intake thread. The frames whose record must be on the medium before their answer, and the
// time of a 03 (which those records carry), are handed to the keeper in order.
void dispatch_frame(Daemon& d, const uint8_t* frame, size_t size);

// ---- The keeper's steps for one group (keeper thread only; core/keeper.h).
// Notes the state that the group's work-out may change, and opens a spool not yet opened.
void keep_begin(Daemon& d, KeptGroup& g);
// Works out the frame's effect, as the dispatcher always did, against the state the frames
// before it in the group leave: its answer, and its record (f.written) in f.batch.
void keep_work_out(Daemon& d, KeptGroup& g, KeptFrame& f);
// Writes the records of the group's frames and syncs once (and the trip files of its 71). True
// when all of it is on the medium; false: nothing of it counts.
bool keep_write(Daemon& d, KeptGroup& g, KeptFrame* const* frames, size_t count);
// The group failed: what its work-out changed in memory is put back, the trip files too.
void keep_rollback(Daemon& d, KeptGroup& g);
// The group is on the medium: the frame is answered `copies` times and its effects applied.
void keep_apply(Daemon& d, KeptFrame& f, uint32_t copies);

}  // namespace appmeter
