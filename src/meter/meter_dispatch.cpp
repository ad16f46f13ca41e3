// Dispatcher of the meter's messages.

#include "meter/meter_dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appserver/appserver.h"
#include "appserver/notices.h"
#include "core/config.h"
#include "core/file_faults.h"
#include "core/trace.h"
#include "dtg/dtg.h"
#include "link/file.h"
#include "link/held_acks.h"
#include "link/meter_data.h"
#include "link/meter_frame.h"
#include "link/meter_link.h"
#include "meter/fleet.h"
#include "meter/keeper.h"
#include "molit/molit.h"
#include "tacho/tacho.h"
#include "util/process.h"
#include "util/util.h"

namespace appmeter {

using namespace frame;

namespace {

// Request codes the daemon sends to the meter.
enum Request {
  kReqIdentityReceived = 13,  // answers message 57
  kReqUpdateDone = 20,        // the update phase is over
  kReqLogFile = 21,           // the fleet server wants the meter's log file
};

// Messages 71 remembered for their repeats: every held one and kRecent71 acknowledged ones.
constexpr size_t kRemembered71 = kMostHeld71 + kRecent71;

// The frame repeats the last frame of its code kept in the spool (its acknowledgement was lost).
bool spool_repeat(DispatchContext& d, uint8_t code, const uint8_t* frame, size_t size) {
  auto it = d.spool_last.find(code);
  return it != d.spool_last.end() && it->second == spool::digest_of(frame, size);
}

constexpr auto kRebootLimit = std::chrono::seconds(30);

// Frame offsets of the fields the dispatcher reads.
constexpr size_t kAckedSeqOffset = 28;   // message 80: the sequence number acknowledged
constexpr size_t kAckedCodeOffset = 34;  // and its code
constexpr size_t kFlag03Offset = 28;
constexpr size_t kDriverNumOffset = 28;   // message 59
constexpr size_t kDriverCodeOffset = 28;  // message 60: 28-45 driver code, 46-49 driver number
constexpr size_t kDtgHeadOffset = 14;
constexpr size_t kDtgSegmentOffset = 48;
constexpr size_t kDtgRowCountOffset = 50;
constexpr size_t kDtgRowsOffset = 52;
constexpr size_t kFileSizeOffset = 46;  // message 14: 14-45 name, 46-53 size
constexpr size_t kFileSizeWidth = 8;
constexpr size_t kDriverNumWidth = 4;                                // message 59
constexpr size_t kDriverCodeWidth = sizeof(MeterInfo::driver_code);  // message 60: 18, then 4
constexpr size_t kDtgRowCountWidth = 2;
constexpr size_t kErrorNumberWidth = 2;  // message 44 at offset 14

// The last frame offset of a field that starts at `offset` and is `width` bytes wide.
constexpr size_t last_of(size_t offset, size_t width) {
  return offset + width - 1;
}

bool digit_like(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!((p[i] >= '0' && p[i] <= '9') || p[i] == '+' || p[i] == '-' || p[i] == '.')) {
      return false;
    }
  }
  return true;
}

// True when `frame` repeats `last` byte for byte.
bool is_repeat(const std::vector<uint8_t>& last, const uint8_t* frame, size_t size) {
  return last.size() == size && std::equal(last.begin(), last.end(), frame);
}

void remember(std::vector<uint8_t>& last, const uint8_t* frame, size_t size) {
  last.assign(frame, frame + size);
}

// Messages 15 and 71 carry their escaped data length in the length field, and their data is
// decoded. The frame must be exactly as long as the field says, and decode to at most one
// block; otherwise it is refused and nothing changes. Returns the decoded length, or -1.
int decode_counted_data(uint8_t (&out)[kMaxBlock], const uint8_t* frame, size_t size) {
  int32_t length = strdec(reinterpret_cast<const char*>(frame + kLengthOffset), kLengthWidth);
  if (length < 0 || static_cast<size_t>(length) + kOverhead != size) return -1;
  size_t n = dle_exchange(out, sizeof out, frame + kDataOffset, static_cast<size_t>(length));
  if (n > sizeof out) return -1;
  return static_cast<int>(n);
}

// ---- Jobs: the part of a message's work that waits on the network or a child program. Each
// runs on the fleet worker with a copy of its frame, in the order the messages came.

// The frame's answer, sent when its job ends: it echoes the latest repeat the job absorbed.
void answer(DispatchContext& d, bool ok) {
  uint8_t header[kDataOffset];
  d.fleet.answer_header(header);
  if (ok) {
    d.link.sendACKMETER(header);
  } else {
    d.link.sendNAKMETER(header);
  }
}

// Everything acknowledged is in the spool already, synced; the sync here takes the delivery
// marks since, so that less is sent twice. What is not yet delivered goes out after the restart:
// the reboot waits for no delivery.
void job_reboot(DispatchContext& d, const uint8_t*, size_t) {
  d.spool.sync();
  run_traced(d.trace, {d.config.reboot_program}, kRebootLimit);
}

void job_log_request(DispatchContext& d, const uint8_t*, size_t) {
  if (d.updateinfo.logfile_upload == 'Y') d.link.sendRequestMETER(kReqLogFile);
}

void job_file_ready(DispatchContext& d, const uint8_t* frame, size_t) {
  d.upload_fileinfo.size =
      strdec(reinterpret_cast<const char*>(frame + kFileSizeOffset), kFileSizeWidth);
  // A name that fills all 32 bytes cannot be held whole (31 characters at most): it is refused
  // rather than cut into another name.
  char name[kFileNameField] = "";
  uint8_t last = frame[kDataOffset + kFileNameField - 1];
  if (last == ' ' || last == '\0') {
    strncpy_RTrim(name, reinterpret_cast<const char*>(frame + kDataOffset), kFileNameField);
  }
  DownloadFileRDY(d.file_ctx, name);
  answer(d, true);
}

void job_file_data(DispatchContext& d, const uint8_t* frame, size_t size) {
  FileTransfer& t = d.file;
  if (is_repeat(t.last_15, frame, size)) {
    answer(d, true);  // written already; the meter missed the acknowledgement
    return;
  }
  remember(t.last_15, frame, size);
  int32_t length = strdec(reinterpret_cast<const char*>(frame + kLengthOffset), kLengthWidth);
  size_t n =
      dle_exchange(t.block, sizeof t.block, frame + kDataOffset, static_cast<size_t>(length));
  // A failed write loses the file: it is deleted and its message 16 refused.
  DownloadFile(d.file_ctx, t.block, n);
  answer(d, true);
}

void job_file_done(DispatchContext& d, const uint8_t*, size_t) {
  // Acknowledged only once the upload has ended well; a failed upload is refused so that the
  // meter's repeat tries it again.
  answer(d, DownloadFileDONE(d.file_ctx) == 0);
}

void job_status(DispatchContext& d, const uint8_t* frame, size_t) {
  std::memcpy(&d.appmeterinfo, frame + kStatusFrameOffset, sizeof d.appmeterinfo);
  d.update_awaiting_seq.reset();  // a new phase: nothing of an earlier one moves it
  queryAppmeterInfo(d.app_ctx);
}

void job_driver_check(DispatchContext& d, const uint8_t*, size_t) {
  // The meter is answered by the check (request 41 or 43), or later by the outcome of the
  // authentication with the authority.
  if (queryEmployeeInfo(d.app_ctx) == 0) {
    d.bEmployeeAuth.store(1);
    // A fresh series: an attempt for an earlier driver gives way.
    molit_authentication_wanted(d.molit_ctx);
  }
}

void job_dtg_address(DispatchContext& d, const uint8_t*, size_t) {
  get_derpersion_message(d.dtg_ctx);
}

// The meter acknowledged a frame of the update chain or of a file sent to it.
void job_acknowledged(DispatchContext& d, const uint8_t* frame, size_t) {
  int acked = strdec(reinterpret_cast<const char*>(frame + kAckedCodeOffset), kCodeWidth);
  uint32_t seq = static_cast<uint32_t>(
      strdec(reinterpret_cast<const char*>(frame + kAckedSeqOffset), kSeqWidth));
  if (acked == 14 || acked == 15 || acked == 16) {
    file_acknowledged(d.file_ctx, acked, seq);
    return;
  }
  // 17, 18, 19 and 24: a duplicate or late acknowledgement must not run a step twice, nor one
  // that comes after the phase has ended (a stalled phase ends without it).
  if (d.update_awaiting_seq != seq || d.state_sys_proc.load() != kUpdating) return;
  d.update_awaiting_seq.reset();
  UpdateInfo& u = d.updateinfo;
  switch (acked) {
    case 17:
      checkFareCity(d.app_ctx);
      break;
    case 18:
      // The fixed order is fare, city, toll: with the city current the toll table is checked.
      if (city_table_due(d.app_ctx)) {
        queryCityInfo(d.app_ctx);
      } else {
        checkToll(d.app_ctx);
      }
      break;
    case 19:
      if (u.city_data_sent < u.city_data_len) {
        sendCityInfo(d.meter_data_ctx);
      } else {
        checkToll(d.app_ctx);
      }
      break;
    case 24:
      if (u.toll_data_sent < u.toll_data_len) {
        sendTollInfo(d.meter_data_ctx);
      } else {
        d.link.sendRequestMETER(kReqUpdateDone);
      }
      break;
    default:
      break;
  }
}

// Queues a job for `frame`. A repeat of a frame whose job is still listed starts nothing new.
// Returns false when the list is full: the caller then sends no reply and stores nothing.
bool post_job(DispatchContext& d, FleetWorker::Run run, const uint8_t* frame, size_t size) {
  if (d.fleet.absorb_repeat(frame, size)) return true;
  return d.fleet.post(run, frame, size);
}

// Queues the job of a cue (99, or the meter's acknowledgement of a frame of ours): it gets no
// reply and the meter never repeats it, so it has room of its own in the list.
void post_cue(DispatchContext& d, FleetWorker::Run run, const uint8_t* frame, size_t size) {
  if (!d.fleet.absorb_repeat(frame, size)) d.fleet.post_cue(run, frame, size);
}

void set_state_4(DispatchContext& d, const uint8_t* frame, size_t size) {
  d.state_sys_proc.store(kNormal);
  post_cue(d, job_dtg_address, frame, size);
}

// Authentication with the authority is wanted: state 2, count 0, a fresh series.
void authentication_wanted(DispatchContext& d) {
  molit_authentication_wanted(d.molit_ctx);
}

// A new identity or driver (57, 60) or the meter's own request (97): the driver is
// authenticated afresh, and no employee number confirmed for an earlier driver may reach the
// meter or the reports.
void new_driver_authentication(DispatchContext& d) {
  d.bEmployeeAuth.store(0);
  authentication_wanted(d);
}

void on_time_and_flag(DispatchContext& d, const uint8_t* frame, size_t size) {  // message 03
  const bool time_flag = frame[kFlag03Offset] == '1';
  FleetWorker::Run job = nullptr;
  if (!time_flag) {
    job = job_log_request;
  } else if (d.state_sys_proc.load() == kNormal) {
    job = job_reboot;
  }
  // Its work must not be lost: with the job list (or the keeper's, which sets the time the DTG
  // records carry, in its turn behind the 70s before it) full the message gets no reply and the
  // meter repeats it. Only this thread adds jobs and frames to keep, so room seen here is still
  // there after the ACK, which goes out first.
  const bool absorbed = job != nullptr && d.fleet.absorb_repeat(frame, size);
  if (job != nullptr && !absorbed && d.fleet.full()) return;
  if (time_flag && d.keeper.full()) return;
  d.link.sendACKMETER(frame);
  if (time_flag) d.keeper.post(d, frame, size);
  if (job != nullptr && !absorbed) d.fleet.post(job, frame, size);
}

void on_file_ready(DispatchContext& d, const uint8_t* frame, size_t size) {  // message 14
  post_job(d, job_file_ready, frame, size);
}

void on_file_data(DispatchContext& d, const uint8_t* frame, size_t size) {  // message 15
  if (decode_counted_data(d.line_decode, frame, size) < 0) {
    d.link.sendNAKMETER(frame);
    return;
  }
  post_job(d, job_file_data, frame, size);
}

void on_identity(DispatchContext& d, const uint8_t* frame, size_t) {  // message 57
  {
    std::lock_guard lock(d.meterinfo.mutex);
    std::memcpy(&d.meterinfo.value, frame + kIdentityFrameOffset, kIdentitySize);
    std::memcpy(d.meterinfo.value.employee_num, d.meterinfo.value.driver_num,
                sizeof d.meterinfo.value.driver_num);
  }
  molit_identity_known(d.molit_ctx);
  new_driver_authentication(d);
  d.link.sendRequestMETER(kReqIdentityReceived);
}

void on_status(DispatchContext& d, const uint8_t* frame, size_t size) {  // message 58
  if (d.fleet.absorb_repeat(frame, size)) {
    d.link.sendACKMETER(frame);  // its status query is already under way
    return;
  }
  if (d.fleet.full()) return;  // no reply: the meter repeats it
  {
    std::lock_guard lock(d.status.mutex);
    std::memcpy(&d.status.value, frame + kStatusFrameOffset, sizeof d.status.value);
  }
  d.link.sendACKMETER(frame);
  d.state_sys_proc.store(kUpdating);
  d.update_progress.note();
  d.fleet.post(job_status, frame, size);
}

void on_driver_number(DispatchContext& d, const uint8_t* frame, size_t size) {  // message 59
  if (d.status.copy().fw_version[2] == 'G') {
    {
      std::lock_guard lock(d.meterinfo.mutex);
      std::memcpy(d.meterinfo.value.driver_num, frame + kDriverNumOffset, 4);
    }
    d.link.sendACKMETER(frame);
    return;
  }
  if (d.fleet.absorb_repeat(frame, size) || d.fleet.full()) return;
  {
    std::lock_guard lock(d.meterinfo.mutex);
    std::memcpy(d.meterinfo.value.employee_num, frame + kDriverNumOffset, 4);
  }
  d.fleet.post(job_driver_check, frame, size);
}

void on_driver_code(DispatchContext& d, const uint8_t* frame, size_t) {  // message 60
  {
    std::lock_guard lock(d.meterinfo.mutex);
    MeterInfo& m = d.meterinfo.value;
    std::memcpy(m.driver_code, frame + kDriverCodeOffset, sizeof m.driver_code);
    const uint8_t* num = frame + kDriverCodeOffset + sizeof m.driver_code;                // 46-49
    if (!digit_like(num, 4)) num = frame + kDriverCodeOffset + sizeof m.driver_code - 4;  // 42-45
    std::memcpy(m.driver_num, num, sizeof m.driver_num);
  }
  d.link.sendACKMETER(frame);
  new_driver_authentication(d);
}

// The segment flag opens a new segment.
bool opens_segment(const uint8_t* segment) {
  return segment[0] == 'S' && segment[1] == '-';
}

// A record the spool takes within the group's bound: it is open (or keeps nothing) and has room
// for it beside the group's records before it.
bool spool_admits(DispatchContext& d, const KeptGroup& g, const spool::Batch& b) {
  if (!d.spool.configured()) return true;
  return d.spool.opened() && d.spool.fits(g.bytes + b.record_size());
}

// The frame's record goes into the group's write and it is acknowledged once that is synced.
void write_with_group(KeptGroup& g, KeptFrame& f) {
  f.written = true;
  f.answer = KeptFrame::Answer::kAck;
  g.bytes += f.batch.record_size();
}

// Message 70, on the keeper.
void keep_dtg_rows(DispatchContext& d, KeptGroup& g, KeptFrame& f) {
  const uint8_t* frame = f.frame;
  const size_t size = f.size;
  int32_t rows = strdec(reinterpret_cast<const char*>(frame + kDtgRowCountOffset), 2);
  if (rows < 0 ||
      kDtgRowsOffset + kDtgRowSize * static_cast<size_t>(rows) + kChecksumWidth + 1 != size) {
    f.answer = KeptFrame::Answer::kNak;
    return;
  }
  // The spool first: a folder opened for this group has put back what it holds (held rows, trip
  // header, block sequence number, queued blocks) before this frame is worked out from them.
  if (!g.spool_ready) return;  // no reply: the meter repeats it
  if (is_repeat(d.dispatch.last_70, frame, size) || spool_repeat(d, 70, frame, size)) {
    f.answer = KeptFrame::Answer::kAck;
    return;
  }
  const uint8_t* segment = frame + kDtgSegmentOffset;
  uint16_t vdr_blk = dtg_block_rows(d.dtg_ctx);

  // The frame's outcome is worked out first, into the spool record: the blocks it closes (whole,
  // with their sequence numbers) and the rows it leaves held. Nothing in memory changes until
  // that record is on the medium.
  spool::Batch& b = f.batch;
  b.begin(dtg::kBlockType, frame, size, d.block_seq);
  DtgInfo trip = d.dtginfo;
  uint32_t seq = d.block_seq;
  const MeterInfo identity = d.meterinfo.copy();
  const uint8_t* frame_rows = frame + kDtgRowsOffset;
  size_t held = d.dtgdata_count;         // rows of dtgdata still held, before the frame's own
  size_t first = 0;                      // the frame's first row not yet in a block
  auto close_block = [&](size_t upto) {  // held rows and the frame's rows [first, upto)
    size_t n = upto - first;
    uint8_t* out = b.add_item(spool::kBlock, dtg::block_size(held + n));
    dtg_build_block(out, seq, identity, trip, reinterpret_cast<const uint8_t*>(d.dtgdata), held,
                    frame_rows + kDtgRowSize * first, n);
    seq = (seq + 1) % dtg::kSeqModulus;
    held = 0;
    first = upto;
  };
  const bool opens = opens_segment(segment);
  if (opens && held > 0) close_block(0);  // the unfinished segment's rows are kept, as a block
  if (opens || held <= 29) {
    std::memcpy(trip.head_data, frame + kDtgHeadOffset, sizeof trip.head_data);
    std::memcpy(trip.segment_flag, segment, sizeof trip.segment_flag);
  }
  for (size_t i = 0; i < static_cast<size_t>(rows); ++i) {
    size_t count = held + (i + 1 - first);
    if ((vdr_blk != 0 && count >= vdr_blk) || count >= kDtgRows) close_block(i + 1);
  }
  if (segment[1] == 'E') {
    trip.segment_flag[1] = 'E';
    close_block(static_cast<size_t>(rows));
  }
  const size_t tail = static_cast<size_t>(rows) - first;  // the frame's rows left held
  if (held + tail > 0) {
    b.add_held(reinterpret_cast<const uint8_t*>(&trip), frame_rows + kDtgRowSize * first, tail);
  }
  // Acknowledged only when every block it closes has a free slot beside those the group's frames
  // before it close; otherwise nothing is stored and the meter sends it again.
  const size_t room = dtg_queue_room(d.dtg_ctx);
  if (b.items() + g.blocks > room) return;
  b.set_counter(seq);
  if (!spool_admits(d, g, b)) return;  // full or not writable: no reply, it is repeated
  write_with_group(g, f);
  g.blocks += b.items();

  // Its effect on the rows held reaches memory now, for the frames behind it in the group; the
  // group puts it back if its write fails. Its blocks are queued once the record is synced.
  remember(d.dispatch.last_70, frame, size);
  d.spool_last[dtg::kBlockType] = spool::digest_of(frame, size);
  d.block_seq = seq;
  d.dtginfo = trip;
  if (tail > 0) {
    std::memcpy(d.dtgdata[held], frame_rows + kDtgRowSize * first, kDtgRowSize * tail);
  }
  d.dtgdata_count = static_cast<uint16_t>(held + tail);
}

void apply_dtg_rows(DispatchContext& d, const KeptFrame& f) {
  const spool::Batch& b = f.batch;
  for (size_t k = 0; k < b.items(); ++k) {
    dtg_enqueue_block(d.dtg_ctx, b.item(k), b.item_size(k), f.first_id == 0 ? 0 : f.first_id + k);
  }
}

// True when `frame` is a message 71 taken before and still remembered (before a restart too,
// while the spool keeps its held acknowledgement).
bool taken_before(const DispatchState& s, const uint8_t* frame, size_t size) {
  if (std::any_of(s.taken_71.begin(), s.taken_71.end(),
                  [&](const std::vector<uint8_t>& t) { return is_repeat(t, frame, size); })) {
    return true;
  }
  if (s.restored_71.empty()) return false;
  const spool::Digest dg = spool::digest_of(frame, size);
  return std::find(s.restored_71.begin(), s.restored_71.end(), dg) != s.restored_71.end();
}

// An authority report as the spool keeps it: kind, trip number, text.
void add_authority_item(spool::Batch& b, int kind, int trip, const std::string& text) {
  uint8_t* p = b.add_item(spool::kAuthorityReport, spool::kAuthorityReportHead + text.size());
  p[0] = static_cast<uint8_t>(kind);
  spool::put32(p + 1, static_cast<uint32_t>(trip));
  std::memcpy(p + spool::kAuthorityReportHead, text.data(), text.size());
}

// A drive-event request as the spool keeps it: kind, then the request's path and query. The
// address (drive_event_api_base, "http://host:port") is left out: after a restart the request
// goes to the one configured then, as every other record kept does.
void add_drive_event_item(spool::Batch& b, int kind, const std::string& url) {
  std::string_view kept = url;
  if (size_t scheme = kept.find("://"); scheme != std::string_view::npos) {
    if (size_t path = kept.find('/', scheme + 3); path != std::string_view::npos) {
      kept.remove_prefix(path);
    }
  }
  uint8_t* p = b.add_item(spool::kDriveEvent, spool::kDriveEventHead + kept.size());
  p[0] = static_cast<uint8_t>(kind);
  std::memcpy(p + spool::kDriveEventHead, kept.data(), kept.size());
}

// A message's trip units as the spool keeps them: one item per run of records of one trip, with
// its trip number; `trips` gets the trip number of each item.
void add_trip_unit_items(spool::Batch& b, const uint8_t* area, size_t count,
                         std::vector<int>& trips) {
  for (size_t at = 0; at + kEventRecordSize <= count;) {
    const int n = trip_number(area + at);
    size_t end = at + kEventRecordSize;
    while (end + kEventRecordSize <= count && trip_number(area + end) == n) {
      end += kEventRecordSize;
    }
    uint8_t* p = b.add_item(spool::kTripUnits, spool::kTripUnitsHead + (end - at));
    spool::put32(p, static_cast<uint32_t>(n));
    std::memcpy(p + spool::kTripUnitsHead, area + at, end - at);
    trips.push_back(n);
    at = end;
  }
}

// Message 71, on the keeper: the work-out. A 71 taken has its trip units written and its
// documents built; they are synced with the group, and queued once that is done. The spool was
// tried for the group first (keep_begin): a folder opened now has put back what it holds
// (queued reports, held acknowledgements and their messages' digests) before this message is
// looked at.
void keep_event_records(DispatchContext& d, KeptGroup& g, KeptFrame& f) {
  const uint8_t* frame = f.frame;
  const size_t size = f.size;
  DispatchState::Taken71& t = d.dispatch.taken;
  t.taken = false;
  if (taken_before(d.dispatch, frame, size)) {
    // Already acted on. If its acknowledgement is still held back it goes out in its turn (now,
    // if its reports have all left); otherwise the meter missed it and gets it now.
    f.answer = KeptFrame::Answer::kRepeat71;
    return;
  }
  int n = decode_counted_data(d.dispatch.decode_buff, frame, size);
  if (n < 0) {
    f.answer = KeptFrame::Answer::kNak;
    return;
  }
  // Read once: only this thread moves the state away from 1 and 3, and what is built from a
  // state 4 that the sender turns into 3 or 1 meanwhile must be what the room check counted.
  int state = d.state_molit_proc.load();
  if (state == kMolitWanted) return;  // refused: no reply, the meter repeats

  DispatchState& s = d.dispatch;
  std::fill(std::begin(s.area_count), std::end(s.area_count), 0);
  for (size_t at = 0; at + kEventRecordSize <= static_cast<size_t>(n); at += kEventRecordSize) {
    int area;
    switch (s.decode_buff[at + 3]) {
      case 3:
        area = kPowerArea;
        break;
      case 5:
        area = kButtonArea;
        break;
      case 6:
        area = kDriveArea;
        break;
      case 7:
        area = kTripUnitArea;
        break;
      case 8:
        area = kTripEndArea;
        break;
      default:
        continue;  // type 4 and unknown types are not reported
    }
    std::memcpy(s.areas[area] + s.area_count[area], s.decode_buff + at, kEventRecordSize);
    s.area_count[area] += kEventRecordSize;
  }
  const uint8_t* power = s.areas[kPowerArea];
  const uint8_t* button = s.areas[kButtonArea];
  const uint8_t* drive = s.areas[kDriveArea];
  const uint16_t* len = s.area_count;
  // Reports are built while the driver is authenticated and while the authentication is given
  // up for want of a network (they wait for the next acceptance); only a refusal stops them.
  bool reporting = state == kMolitAuthed || state == kMolitGivenUp;
  bool all_empty = std::all_of(std::begin(s.area_count), std::end(s.area_count),
                               [](uint16_t c) { return c == 0; });

  // Room before acceptance: the message is taken only when both queues have a free slot for
  // every report and request it makes, and its acknowledgement a place among those held, so a
  // queued slot is never overwritten and nothing is dropped half-way. Every legal message fits
  // an emptied queue beside the report in flight (molit.h, tacho.h), so none waits for ever.
  size_t molit_need = reporting ? molit_reports_for(state, len[kPowerArea], button,
                                                    len[kButtonArea], len[kTripEndArea])
                                : 0;
  size_t tacho_need = tacho_requests_for(3, power, len[kPowerArea]) +
                      tacho_requests_for(5, button, len[kButtonArea]) +
                      tacho_requests_for(6, drive, len[kDriveArea]);
  auto refuse = [&s] { std::fill(std::begin(s.area_count), std::end(s.area_count), 0); };
  // A message with records to report is kept in the spool.
  if (!all_empty && !g.spool_ready) {
    refuse();
    return;
  }
  if (molit_need > molit_queue_room(d.molit_ctx) || tacho_need > tacho_queue_room(d.tacho_ctx) ||
      (!all_empty && !d.held71.room())) {
    refuse();
    return;  // no reply: the meter repeats it once the queues have room
  }

  // The trip records go to their files first, and the trip documents are built, before
  // anything is queued: a file that cannot be written or read refuses the whole message and
  // puts the files back, so the meter's repeat finds everything as it was. They are synced
  // with the group's records (keep_write); a failed sync puts them back too.
  std::optional<TripWriter>& trips = t.trips;
  trips.reset();
  if (reporting && (len[kTripUnitArea] > 0 || len[kTripEndArea] > 0)) {
    trips.emplace(d.molit_ctx);
    if ((len[kTripUnitArea] > 0 &&
         trips->write_biz_message(s.areas[kTripUnitArea], len[kTripUnitArea]) < 0) ||
        (len[kTripEndArea] > 0 &&
         !trips->make_biz_message(s.areas[kTripEndArea], len[kTripEndArea]))) {
      trips->rollback();
      trips.reset();
      d.file_faults.failed(OwnFile::kTrip);
      refuse();
      return;
    }
  }
  // The authority documents are built before anything is queued too: one that cannot be built
  // (memory ran out) refuses the message as a file would.
  std::vector<std::string>& power_docs = t.power_docs;
  std::vector<std::string>& button_docs = t.button_docs;
  power_docs.clear();
  button_docs.clear();
  if (reporting &&
      (!molit_documents(d.molit_ctx, kPowerReport, power, len[kPowerArea], power_docs) ||
       !molit_documents(d.molit_ctx, kButtonReport, button, len[kButtonArea], button_docs))) {
    trips.reset();  // puts the files back
    refuse();
    return;
  }

  t.power_req = tacho_requests(d.tacho_ctx, 3, power, len[kPowerArea]);
  t.button_req = tacho_requests(d.tacho_ctx, 5, button, len[kButtonArea]);
  t.drive_req = tacho_requests(d.tacho_ctx, 6, drive, len[kDriveArea]);
  const size_t trip_docs = trips ? trips->documents().size() : 0;
  const bool units = trips && len[kTripUnitArea] > 0;
  t.unit_trips.clear();
  t.units_spooled = false;

  // Everything the message's acknowledgement waits for is kept before any of it is queued: each
  // report and request, and the held acknowledgement itself, so that after a sudden end the
  // reports not yet delivered go out once and the meter's repeat is known. Items take ids in the
  // order they are added, which is the order they are queued in.
  const bool keep = t.power_req.size() + power_docs.size() + t.button_req.size() +
                            button_docs.size() + t.drive_req.size() + trip_docs >
                        0 ||
                    units;
  if (keep && d.spool.configured()) {
    spool::Batch& b = f.batch;
    b.begin(71, frame, size, d.block_seq);
    // The trip units first, so that at start-up they are in their files before the documents
    // that count on them are put back.
    if (units) add_trip_unit_items(b, s.areas[kTripUnitArea], len[kTripUnitArea], t.unit_trips);
    for (const std::string& url : t.power_req) add_drive_event_item(b, 3, url);
    for (const std::string& doc : power_docs) add_authority_item(b, kPowerReport, -1, doc);
    for (const std::string& url : t.button_req) add_drive_event_item(b, 5, url);
    for (const std::string& doc : button_docs) add_authority_item(b, kButtonReport, -1, doc);
    for (const std::string& url : t.drive_req) add_drive_event_item(b, 6, url);
    for (size_t k = 0; k < trip_docs; ++k) {
      add_authority_item(b, kTripReport, trips->document_trip(k), trips->documents()[k]);
    }
    uint8_t* held = b.add_item(spool::kHeldAck, spool::kHeldAckSize);
    std::memcpy(held, frame, kDataOffset);
    const spool::Digest dg = spool::digest_of(frame, size);
    spool::put32(held + kDataOffset, dg.size);
    spool::put32(held + kDataOffset + 4, dg.crc);
    // The trip document of a very long trip can pass what one record may hold: such a message is
    // held in memory only, as without a spool (its trip file keeps the units, and the meter's
    // repeat after a restart builds the document again).
    const uint64_t limit = std::min<uint64_t>(spool::kHeaderSize + spool::kMaxPayload,
                                              uint64_t{d.config.spool_max_kib} * 1024 / 4);
    if (b.record_size() <= limit) {
      if (!spool_admits(d, g, b)) {
        trips.reset();  // puts the files back
        refuse();
        return;  // full or not writable: no reply, the meter repeats it
      }
      // With the group's records; its answer is its own (apply_event_records). Its trip units
      // are on the medium with them: the trip files need no sync of their own.
      f.written = true;
      t.units_spooled = units;
      g.bytes += b.record_size();
    } else {
      t.unit_trips.clear();  // held in memory only: the trip files are synced (keep_write)
    }
  }
  t.taken = true;
  t.all_empty = all_empty;
}

// Message 71, once its group is on the medium: its reports are queued, its acknowledgement sent
// or held back.
void apply_event_records(DispatchContext& d, const KeptFrame& f) {
  const uint8_t* frame = f.frame;
  const size_t size = f.size;
  DispatchState& s = d.dispatch;
  DispatchState::Taken71& t = s.taken;
  std::optional<TripWriter>& trips = t.trips;
  const bool all_empty = t.all_empty;
  t.taken = false;

  uint64_t next_id = f.first_id;
  auto take_id = [&] { return f.first_id == 0 ? 0 : next_id++; };

  for (int trip : t.unit_trips) {
    const uint64_t id = take_id();
    if (trips) trips->kept_units(trip, id);
  }

  for (const std::string& url : t.power_req) tacho_enqueue(d.tacho_ctx, 3, url, take_id());
  for (const std::string& doc : t.power_docs) {
    gen_molit_message(d.molit_ctx, kPowerReport, doc.data(), doc.size(), -1, take_id());
  }
  for (const std::string& url : t.button_req) tacho_enqueue(d.tacho_ctx, 5, url, take_id());
  for (const std::string& doc : t.button_docs) {
    gen_molit_message(d.molit_ctx, kButtonReport, doc.data(), doc.size(), -1, take_id());
  }
  for (const std::string& url : t.drive_req) tacho_enqueue(d.tacho_ctx, 6, url, take_id());
  if (trips) {
    const size_t trip_docs = trips->documents().size();
    const uint64_t trips_first = f.first_id == 0 ? 0 : next_id;
    next_id += trip_docs;
    trips->commit(trips_first);
    trips.reset();
  }

  if (all_empty) {
    // Nothing to report: answered at once. An acknowledgement still held for an earlier
    // message stays held until its own reports are done.
    d.link.sendACKMETER(frame);
    return;
  }
  // Remembered, so that the meter's repeat of it (held, or its acknowledgement lost) is
  // answered without acting on it again; every held one is among those remembered.
  if (s.taken_71.size() >= kRemembered71) s.taken_71.pop_front();
  s.taken_71.emplace_back(frame, frame + size);
  // Held back until the reports made from these records, and everything queued before them,
  // have left their queues. Stored only now that every report is queued, so no sender can
  // release it before the reports exist; checked once here, after every builder has run.
  d.held71.hold(frame, take_id());
  d.held71.recheck();
}

void on_acknowledgement(DispatchContext& d, const uint8_t* frame, size_t size) {  // message 80
  int acked = strdec(reinterpret_cast<const char*>(frame + kAckedCodeOffset), kCodeWidth);
  switch (acked) {
    case 16:
    case 18:
    case 42:
      d.link.clear_timer();
      break;
    default:
      break;
  }
  switch (acked) {
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 24:
      post_cue(d, job_acknowledged, frame, size);
      break;
    case 20:
    case 22:
      set_state_4(d, frame, size);
      break;
    default:
      break;
  }
}

void on_file_done(DispatchContext& d, const uint8_t* frame, size_t size) {  // message 16
  post_job(d, job_file_done, frame, size);
}

// Messages 44 and 22: the report or notice is kept in the spool, then acknowledged, then sent
// by the notice sender until its exchange completes. On the keeper.
void keep_notice(DispatchContext& d, KeptGroup& g, KeptFrame& f, uint8_t code) {
  const uint8_t* frame = f.frame;
  const size_t size = f.size;
  if (!g.spool_ready) return;  // what a folder opened for the group holds is queued first
  if (spool_repeat(d, code, frame, size)) {
    f.answer = KeptFrame::Answer::kAck;  // kept already; the meter missed the acknowledgement
    return;
  }
  // No reply when the group's notices fill the list: the meter repeats it.
  if (d.notices.size() + g.notices >= Notices::kCapacity) return;
  spool::Batch& b = f.batch;
  b.begin(code, frame, size, d.block_seq);
  std::memcpy(b.add_item(spool::kReport, size), frame, size);
  if (!spool_admits(d, g, b)) return;
  write_with_group(g, f);
  ++g.notices;
  d.spool_last[code] = spool::digest_of(frame, size);
}

void apply_notice(DispatchContext& d, const KeptFrame& f, uint8_t code) {
  Notices::Notice n;
  n.code = code;
  n.spool_id = f.first_id;
  if (code == 44) n.error_no = strdec(reinterpret_cast<const char*>(f.frame + kDataOffset), 2);
  // Room was checked by the work-out, after the spool put back what it held, and only the keeper
  // pushes. Should the push fail all the same, the notice is not lost: it stays waiting in the
  // spool and is sent after the next start.
  if (!d.notices.push(n)) {
    std::printf("notice %02u kept for the next start: its queue is full\n", code);
    std::fflush(stdout);
  }
}

// The frames whose record is kept before their answer, and the time of a 03, which the DTG
// records carry: handed to the keeper in order. A full list gets no reply; the meter repeats.
void to_keeper(DispatchContext& d, const uint8_t* frame, size_t size) {
  d.keeper.post(d, frame, size);
}

void on_refusal(DispatchContext& d, const uint8_t*, size_t) {
  d.link.shorten_timer();
}  // message 81
void on_auth_wanted(DispatchContext& d, const uint8_t*, size_t) {
  new_driver_authentication(d);
}  // 97
void on_update_over(DispatchContext& d, const uint8_t* frame, size_t size) {
  set_state_4(d, frame, size);
}  // 99

struct Message {
  int code;
  size_t last_offset;  // last frame offset the message reads; a shorter frame is refused
  void (*act)(DispatchContext& d, const uint8_t* frame, size_t size);
};

constexpr Message kMessages[] = {
    {3, last_of(kFlag03Offset, 1), on_time_and_flag},
    {14, last_of(kFileSizeOffset, kFileSizeWidth), on_file_ready},
    {15, 0, on_file_data},
    {16, 0, on_file_done},
    {22, 0, to_keeper},
    {44, last_of(kDataOffset, kErrorNumberWidth), to_keeper},
    {57, last_of(kIdentityFrameOffset, kIdentitySize), on_identity},
    {58, last_of(kStatusFrameOffset, sizeof(AppMeterInfo)), on_status},
    {59, last_of(kDriverNumOffset, kDriverNumWidth), on_driver_number},
    {60, last_of(kDriverCodeOffset, kDriverCodeWidth + kDriverNumWidth), on_driver_code},
    {70, last_of(kDtgRowCountOffset, kDtgRowCountWidth), to_keeper},
    {71, 0, to_keeper},
    {80, last_of(kAckedCodeOffset, kCodeWidth), on_acknowledgement},
    {81, 0, on_refusal},
    {97, 0, on_auth_wanted},
    {99, 0, on_update_over},
};

}  // namespace

void dispatch_frame(DispatchContext& d, const uint8_t* frame, size_t size) {
  int code = strdec(reinterpret_cast<const char*>(frame + kCodeOffset), kCodeWidth);
  for (const Message& m : kMessages) {
    if (m.code != code) continue;
    // Frames too short for the fields their message reads are refused before anything is
    // stored; an acknowledgement from the meter is never answered.
    if (size < m.last_offset + 1 + kChecksumWidth + 1) {
      if (code != 80) d.link.sendNAKMETER(frame);
      return;
    }
    m.act(d, frame, size);
    return;
  }
  d.link.sendACKMETER(frame);  // unlisted or malformed code
}

}  // namespace appmeter

namespace appmeter {

using namespace frame;

void keep_begin(DispatchContext& d, KeptGroup& g) {
  g = KeptGroup{};
  // A folder not yet opened (or one that failed, in its interval) is tried before anything is
  // worked out, so that what it holds is back in memory first, and before the state is noted.
  g.spool_ready = d.spool_gate.ready();
  DispatchState::Before& b = d.dispatch.before;
  b.dtginfo = d.dtginfo;
  b.dtgdata_count = d.dtgdata_count;
  b.seq = d.block_seq;
  const auto* rows = reinterpret_cast<const uint8_t*>(d.dtgdata);
  b.rows.assign(rows, rows + kDtgRowSize * d.dtgdata_count);
  b.last_70 = d.dispatch.last_70;
  b.spool_last = d.spool_last;
}

void keep_work_out(DispatchContext& d, KeptGroup& g, KeptFrame& f) {
  f.answer = KeptFrame::Answer::kNone;
  f.written = false;
  f.first_id = 0;
  switch (strdec(reinterpret_cast<const char*>(f.frame + kCodeOffset), kCodeWidth)) {
    case 3:  // the time the trip header carries from now on; the 03 was answered at once
      std::memcpy(d.dtginfo.event_time, f.frame + kTimeOffset, kTimeWidth);
      std::memcpy(g.event_time_value, f.frame + kTimeOffset, kTimeWidth);
      g.event_time = true;
      break;
    case 22:
      keep_notice(d, g, f, 22);
      break;
    case 44:
      keep_notice(d, g, f, 44);
      break;
    case 70:
      keep_dtg_rows(d, g, f);
      break;
    case 71:
      keep_event_records(d, g, f);
      break;
    default:
      break;
  }
}

bool keep_write(DispatchContext& d, KeptGroup&, KeptFrame* const* frames, size_t count) {
  std::optional<TripWriter>& trips = d.dispatch.taken.trips;
  // Units the spool keeps are on the medium with the group's records (one sync for all); the
  // trip files are written again from them at start-up.
  if (trips && !d.dispatch.taken.units_spooled) {
    if (!trips->sync()) {
      d.file_faults.failed(OwnFile::kTrip);
      return false;
    }
    d.file_faults.succeeded(OwnFile::kTrip);
  }
  std::array<spool::Batch*, Keeper::kFrames> batches{};
  std::array<uint64_t, Keeper::kFrames> ids{};
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (frames[i]->written) batches[n++] = &frames[i]->batch;
  }
  if (n == 0) return true;
  if (!d.spool_gate.commit(batches.data(), n, ids.data())) return false;
  for (size_t i = 0, k = 0; i < count; ++i) {
    if (frames[i]->written) frames[i]->first_id = ids[k++];
  }
  return true;
}

void keep_rollback(DispatchContext& d, KeptGroup& g) {
  const DispatchState::Before& b = d.dispatch.before;
  d.dtginfo = b.dtginfo;
  // A 03 was answered: its time stands, whatever became of the records around it.
  if (g.event_time) std::memcpy(d.dtginfo.event_time, g.event_time_value, kTimeWidth);
  d.dtgdata_count = b.dtgdata_count;
  d.block_seq = b.seq;
  if (!b.rows.empty()) std::memcpy(d.dtgdata, b.rows.data(), b.rows.size());
  d.dispatch.last_70 = b.last_70;
  d.spool_last = b.spool_last;
  DispatchState::Taken71& t = d.dispatch.taken;
  t.taken = false;
  t.trips.reset();  // puts the trip files back
}

void keep_apply(DispatchContext& d, KeptFrame& f, uint32_t copies) {
  const int code = strdec(reinterpret_cast<const char*>(f.frame + kCodeOffset), kCodeWidth);
  if (code == 71 && d.dispatch.taken.taken) {
    apply_event_records(d, f);
    // The meter's repeats while it waited: answered as a repeat after it was taken would be.
    for (uint32_t c = 1; c < copies; ++c) {
      if (d.dispatch.taken.all_empty) {
        d.link.sendACKMETER(f.frame);
      } else if (!d.held71.answer_repeat(f.frame)) {
        d.held71.recheck();
      }
    }
    return;
  }
  for (uint32_t c = 0; c < copies; ++c) {
    switch (f.answer) {
      case KeptFrame::Answer::kNone:
        break;
      case KeptFrame::Answer::kAck:
        d.link.sendACKMETER(f.frame);
        break;
      case KeptFrame::Answer::kNak:
        d.link.sendNAKMETER(f.frame);
        break;
      case KeptFrame::Answer::kRepeat71:
        // Held: it goes out in its turn, now if its reports have all left.
        if (!d.held71.answer_repeat(f.frame)) d.held71.recheck();
        break;
    }
  }
  if (!f.written) return;
  if (code == 70) {
    apply_dtg_rows(d, f);
  } else {
    apply_notice(d, f, static_cast<uint8_t>(code));
  }
}

}  // namespace appmeter
