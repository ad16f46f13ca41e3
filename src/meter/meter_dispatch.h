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
#include "core/shared.h"
#include "link/meter_format.h"
#include "molit/molit.h"
#include "spool/spool.h"

namespace appmeter {

class FileFaults;
class FleetWorker;
class HeldAcks71;
class Keeper;
class MeterLink;
class Notices;
class Trace;
struct AppServerContext;
struct Config;
struct DtgContext;
struct FileContext;
struct FileTransfer;
struct KeptFrame;
struct KeptGroup;
struct MeterDataContext;
struct TachoContext;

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
// The most acknowledgements of 71 held at once, the head included: one per report the authority
// queue holds. A message 71 that would need one more gets no reply (the meter repeats it).
constexpr size_t kMostHeld71 = kMolitCapacity;

// The spool as the keeper's steps see it. Opening a folder puts back what it held into every
// subsystem, which only the composition root knows: it implements this.
class SpoolGate {
 public:
  // Called once for every group of frames that may need the spool, before anything of them is
  // worked out: opens a folder not yet opened (what it holds is put back first, so that the
  // frames are worked out from it) and lets a folder that failed be tried again, at most once
  // per retry interval. True when the group's frames may be kept; false: those that need the
  // spool get no reply, the meter repeats them.
  virtual bool ready() = 0;
  // Keeps the records of a group of frames, in order, with one sync: true when they are on the
  // medium (or no spool is configured), and the acknowledgements may go; false (nothing kept, no
  // reply) when the spool is full or cannot be written. `first_ids[k]`: the spool id of the k-th
  // record's first item.
  virtual bool commit(spool::Batch* const* batches, size_t count, uint64_t* first_ids) = 0;

 protected:
  ~SpoolGate() = default;
};

// What the dispatcher, the keeper's steps and the fleet worker's jobs use: the dispatcher's own
// state, the queues it feeds, the contexts of the subsystems it hands work to (through their
// public entry points) and the shared records it reads. The composition root builds it.
struct DispatchContext {
  // ---- Intake thread only: the un-escaped data of a message 15, checked.
  uint8_t (&line_decode)[frame::kMaxBlock];
  // ---- Keeper thread only (the intake thread before the threads start): the state of the
  // frames the keeper keeps, the DTG trip header, the rows held for a block and the number of
  // the next block, and the digest of the last 70, 44 and 22 kept (from the spool after a
  // restart), by which the meter's repeat of a frame whose acknowledgement was lost is answered
  // without being kept twice.
  DispatchState& dispatch;
  DtgInfo& dtginfo;
  uint8_t (&dtgdata)[kDtgRows][kDtgRowSize];
  uint16_t& dtgdata_count;
  uint32_t& block_seq;
  std::map<uint8_t, spool::Digest>& spool_last;
  // ---- The lists and queues it feeds.
  Keeper& keeper;
  FleetWorker& fleet;
  Notices& notices;
  HeldAcks71& held71;
  spool::Spool& spool;
  SpoolGate& spool_gate;
  // ---- The subsystems it hands work to.
  MolitContext& molit_ctx;
  TachoContext& tacho_ctx;
  DtgContext& dtg_ctx;
  AppServerContext& app_ctx;
  FileContext& file_ctx;
  MeterDataContext& meter_data_ctx;
  // ---- Services and shared records.
  const Config& config;
  MeterLink& link;
  Trace& trace;
  FileFaults& file_faults;
  Guarded<MeterInfo>& meterinfo;
  Guarded<AppMeterInfo>& status;
  Progress& update_progress;
  std::atomic<int>& state_sys_proc;
  std::atomic<int>& state_molit_proc;
  std::atomic<uint8_t>& bEmployeeAuth;
  // ---- Fleet worker only (its jobs): the update phase and the file transfers.
  AppMeterInfo& appmeterinfo;
  UpdateInfo& updateinfo;
  UploadFileInfo& upload_fileinfo;
  FileTransfer& file;
  std::optional<uint32_t>& update_awaiting_seq;
};

// Acts on one checked frame from the meter (`size` bytes from STX to ETX, followed by a zero).
// Intake thread. The frames whose record must be on the medium before their answer, and the
// time of a 03 (which those records carry), are handed to the keeper in order.
void dispatch_frame(DispatchContext& d, const uint8_t* frame, size_t size);

// ---- The keeper's steps for one group (keeper thread only; meter/keeper.h).
// Notes the state that the group's work-out may change, and opens a spool not yet opened.
void keep_begin(DispatchContext& d, KeptGroup& g);
// Works out the frame's effect, as the dispatcher always did, against the state the frames
// before it in the group leave: its answer, and its record (f.written) in f.batch.
void keep_work_out(DispatchContext& d, KeptGroup& g, KeptFrame& f);
// Writes the records of the group's frames and syncs once (and the trip files of its 71). True
// when all of it is on the medium; false: nothing of it counts.
bool keep_write(DispatchContext& d, KeptGroup& g, KeptFrame* const* frames, size_t count);
// The group failed: what its work-out changed in memory is put back, the trip files too.
void keep_rollback(DispatchContext& d, KeptGroup& g);
// The group is on the medium: the frame is answered `copies` times and its effects applied.
void keep_apply(DispatchContext& d, KeptFrame& f, uint32_t copies);

}  // namespace appmeter
