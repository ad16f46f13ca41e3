// The daemon and its spool: opening it at start-up, putting back what it kept, and keeping the
// record of each frame before its acknowledgement leaves.

#include <algorithm>
#include <cstring>

#include "core/daemon.h"
#include "dtg/dtg.h"
#include "meter/meter_format.h"
#include "meter/meter_frame.h"
#include "util/util.h"

namespace appmeter {

namespace {

// Opens the folder and restores what it holds; true when the spool can be written.
bool try_open(Daemon& d) {
  spool::Replayed r;
  if (!d.spool.open_folder(r)) {
    d.file_faults.failed(OwnFile::kSpool);
    return false;
  }
  d.file_faults.succeeded(OwnFile::kSpool);
  restore_spool(d, r);
  return true;
}

}  // namespace

void open_spool(Daemon& d) {
  spool::Spool::Options o;
  o.dir = d.config.spool_dir;
  o.max_bytes = static_cast<uint64_t>(d.config.spool_max_kib) * 1024;
  d.spool.configure(std::move(o));
  try_open(d);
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
  // Blocks and notices in the order they were kept. Each was admitted only with room in its
  // queue, so they fit; one more can appear only through a damaged delivery mark, and is given
  // up rather than left to pin the spool.
  for (const spool::Replayed::Item& item : r.items) {
    if (item.kind == spool::kBlock) {
      if (item.bytes.size() <= dtg::kMaxBlockSize && !d.dtg.dtg_msg_q.full()) {
        dtg_enqueue_block(d, item.bytes.data(), item.bytes.size(), item.id);
        continue;
      }
    } else if (item.bytes.size() >= frame::kDataOffset) {
      Notices::Notice n;
      n.code = item.code;
      n.spool_id = item.id;
      if (item.code == 44 && item.bytes.size() >= frame::kDataOffset + 2) {
        n.error_no =
            strdec(reinterpret_cast<const char*>(item.bytes.data() + frame::kDataOffset), 2);
      }
      if (d.notices.push(n)) continue;
    }
    d.spool.delivered(item.id);
  }
}

bool spool_ready(Daemon& d) {
  // A folder that could not be opened is tried again with every group of frames.
  return !d.spool.configured() || d.spool.opened() || try_open(d);
}

bool spool_commit(Daemon& d, spool::Batch* const* batches, size_t count, uint64_t* first_ids) {
  for (size_t k = 0; k < count; ++k) first_ids[k] = 0;
  if (!d.spool.configured()) return true;
  if (!spool_ready(d)) return false;
  size_t bytes = 0;
  for (size_t k = 0; k < count; ++k) bytes += batches[k]->record_size();
  if (!d.spool.fits(bytes)) return false;  // full: no reply, as a full queue
  if (!d.spool.commit(batches, count, first_ids)) {
    d.file_faults.failed(OwnFile::kSpool);
    return false;
  }
  d.file_faults.succeeded(OwnFile::kSpool);
  return true;
}

bool spool_repeat(Daemon& d, uint8_t code, const uint8_t* frame, size_t size) {
  auto it = d.spool_last.find(code);
  return it != d.spool_last.end() && it->second == spool::digest_of(frame, size);
}

}  // namespace appmeter
