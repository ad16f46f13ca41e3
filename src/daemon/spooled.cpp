// The daemon and its spool: opening it at start-up, putting back what it kept, and keeping the
// record of each frame before its acknowledgement leaves.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "daemon/daemon.h"
#include "dtg/dtg.h"
#include "link/meter_format.h"
#include "link/meter_frame.h"
#include "util/util.h"

namespace appmeter {

namespace {

constexpr uint64_t kMinSetAsideBytes = 64 * 1024;

// Opens the folder and restores what it holds; true when it was read (it may still not be
// writable: then commits try to start a segment in it).
bool try_open(Daemon& d) {
  spool::Replayed r;
  if (!d.spool.open_folder(r)) {
    d.file_faults.failed(OwnFile::kSpool);
    d.spool_retry_at = std::chrono::steady_clock::now() + d.spool_retry_interval;
    return false;
  }
  if (d.spool.open()) {
    d.file_faults.succeeded(OwnFile::kSpool);
  } else {
    d.file_faults.failed(OwnFile::kSpool);
    d.spool_retry_at = std::chrono::steady_clock::now() + d.spool_retry_interval;
  }
  restore_spool(d, r);
  return true;
}

// Puts one item back in its queue; false when it cannot be (it is then given up).
bool restore_item(Daemon& d, const spool::Replayed::Item& item) {
  const std::vector<uint8_t>& b = item.bytes;
  switch (item.kind) {
    case spool::kBlock:
      if (b.size() > dtg::kMaxBlockSize || d.dtg.dtg_msg_q.full()) return false;
      dtg_enqueue_block(d, b.data(), b.size(), item.id);
      return true;
    case spool::kReport: {
      if (b.size() < frame::kDataOffset) return false;
      Notices::Notice n;
      n.code = item.code;
      n.spool_id = item.id;
      if (item.code == 44 && b.size() >= frame::kDataOffset + 2) {
        n.error_no = strdec(reinterpret_cast<const char*>(b.data() + frame::kDataOffset), 2);
      }
      return d.notices.push(n);
    }
    case spool::kAuthorityReport: {
      // Built for a driver the authority accepted before the end: it goes once a driver is
      // accepted again (or at once, as any queued report, in states 1 and 3).
      const int kind = b[0];
      const int trip = static_cast<int32_t>(spool::get32(b.data() + 1));
      const char* text = reinterpret_cast<const char*>(b.data() + spool::kAuthorityReportHead);
      const size_t length = b.size() - spool::kAuthorityReportHead;
      if (kind < kPowerReport || kind > kTripReport || d.molit.molit_msg_q.full()) return false;
      if (!gen_molit_message(d, kind, text, length, kind == kTripReport ? trip : -1, item.id)) {
        return false;
      }
      if (kind == kTripReport && trip >= 0) trip_report_restored(d, trip);
      return true;
    }
    case spool::kDriveEvent: {
      // Kept as its path and query: it goes to the address configured now. (A whole URL, as
      // a build before this one kept it, goes as it is.)
      std::string url(reinterpret_cast<const char*>(b.data() + spool::kDriveEventHead),
                      b.size() - spool::kDriveEventHead);
      if (!url.empty() && url.front() == '/') url.insert(0, d.config.drive_event_api_base);
      return tacho_enqueue(d, b[0], url, item.id);
    }
    case spool::kTripUnits:
      // Written into its file again already (restore_trip_units).
      if (b.size() < spool::kTripUnitsHead) return false;
      trip_units_restored(d, static_cast<int32_t>(spool::get32(b.data())), item.id);
      return true;
    case spool::kHeldAck: {
      // Held again behind the reports put back before it: it goes out once they have left, and
      // the meter's repeat of its message is answered in its turn, never acted on again.
      if (!d.held71.room()) return false;
      d.held71.hold(b.data(), item.id);
      d.dispatch.restored_71.push_back({spool::get32(b.data() + frame::kDataOffset),
                                        spool::get32(b.data() + frame::kDataOffset + 4)});
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void open_spool(Daemon& d) {
  spool::Spool::Options o;
  o.dir = d.config.spool_dir;
  o.max_bytes = static_cast<uint64_t>(d.config.spool_max_kib) * 1024;
  o.syncer = &d.spool_syncs;
  // The set-aside area of given-up items, beside the segments: an eighth of the spool's bound.
  spool::SetAside::Options g;
  g.parent = d.config.spool_dir;
  g.max_bytes = std::max<uint64_t>(kMinSetAsideBytes, o.max_bytes / 8);
  d.spool.configure(std::move(o));
  d.given_up.configure(std::move(g));
  try_open(d);
  d.given_up.open();  // counts what it holds; tried again at the first item given up
}

void restore_spool(Daemon& d, spool::Replayed& r) {
  d.spool_last = r.last_frames;
  if (r.has_counter) d.dtg.seqNumDTG = r.counter % dtg::kSeqModulus;
  // Rows held for a block, with the trip header they were held under.
  if (r.trip_fields.size() == spool::kTripFieldsSize) {
    std::memcpy(&d.dtginfo, r.trip_fields.data(), spool::kTripFieldsSize);
  }
  size_t rows = std::min(r.held_rows.size() / kDtgRowSize, kDtgRows - 1);
  if (rows > 0) std::memcpy(d.dtgdata, r.held_rows.data(), rows * kDtgRowSize);
  d.dtgdata_count = static_cast<uint16_t>(rows);
  // Trip units first: every trip file is whole, and on the medium, before anything is answered.
  std::vector<const spool::Replayed::Item*> units;
  for (const spool::Replayed::Item& item : r.items) {
    if (item.kind == spool::kTripUnits) units.push_back(&item);
  }
  if (restore_trip_units(d, units)) {
    if (!units.empty()) d.file_faults.succeeded(OwnFile::kTrip);
  } else {
    d.file_faults.failed(OwnFile::kTrip);
  }
  // Blocks, notices and the reports of messages 71 in the order they were kept. Each was
  // admitted only with room in its queue, so they fit; one more can appear only through a
  // damaged delivery mark, and is set aside (as the spool keeps it) rather than left to pin the
  // spool; when even that fails it stays in the spool for the next start.
  for (const spool::Replayed::Item& item : r.items) {
    if (restore_item(d, item)) continue;
    const std::string label = "unrestored.kind" + std::to_string(int{item.kind});
    if (d.given_up.put(label, item.bytes.data(), item.bytes.size())) d.spool.delivered(item.id);
  }
}

bool spool_ready(Daemon& d) {
  if (!d.spool.configured()) return true;
  if (d.spool.open()) {
    d.spool_was_writable = true;
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  // One failure of a folder that was being written is tried again at once: a medium that works
  // costs one frame's repeat for it, and one that keeps failing is tried once per interval.
  const bool failed_once = std::exchange(d.spool_was_writable, false);
  if (now < d.spool_retry_at && !failed_once) return false;
  d.spool_retry_at = now + d.spool_retry_interval;
  // Read once: a folder read but not writable is not read again, its commits try a segment.
  return d.spool.opened() || try_open(d);
}

bool spool_commit(Daemon& d, spool::Batch* const* batches, size_t count, uint64_t* first_ids) {
  for (size_t k = 0; k < count; ++k) first_ids[k] = 0;
  if (!d.spool.configured()) return true;
  if (!d.spool.opened()) return false;  // spool_ready opens it, before the group is worked out
  size_t bytes = 0;
  for (size_t k = 0; k < count; ++k) bytes += batches[k]->record_size();
  if (!d.spool.fits(bytes)) return false;  // full: no reply, as a full queue
  if (!d.spool.commit(batches, count, first_ids)) {
    d.file_faults.failed(OwnFile::kSpool);
    d.spool_retry_at = std::chrono::steady_clock::now() + d.spool_retry_interval;
    return false;
  }
  d.file_faults.succeeded(OwnFile::kSpool);
  return true;
}

bool Daemon::KeeperSpool::ready() {
  return spool_ready(d);
}

bool Daemon::KeeperSpool::commit(spool::Batch* const* batches, size_t count, uint64_t* first_ids) {
  return spool_commit(d, batches, count, first_ids);
}

}  // namespace appmeter
