// DTG upload: the upload channel and its settings file, DTG blocks and the uploader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/records.h"
#include "core/retry.h"
#include "core/ring.h"
#include "core/shared.h"
#include "dtg/dtg_format.h"
#include "net/http.h"

namespace appmeter {

class FileFaults;
class Health;
class Trace;
struct Config;
namespace spool {
class SetAside;
class Spool;
}  // namespace spool

constexpr uint8_t kDtgSlots = 20;
// A channel whose uploads have failed this long is asked for again (as after a dropped block).
inline constexpr std::chrono::seconds kReallocateAfter{60};
constexpr size_t kDtgMsgSize = 20520;  // room for the largest block, 20,512 bytes
static_assert(kDtgMsgSize >= dtg::kMaxBlockSize);

// One queued DTG block. Page-aligned, so that the uploader can give a sent block's pages back
// whole without touching a neighbouring slot.
struct alignas(4096) DtgMsg {
  int32_t msg_type = 0;      // the block type (70); kept with the block, not sent
  uint8_t msg[kDtgMsgSize];  // the block from its first byte; only msg_len bytes are written
  uint16_t msg_len = 0;      // length of the block in bytes
  uint64_t spool_id = 0;     // its item in the spool, marked delivered when it leaves; 0: none
};

struct Dtg {
  // ---- Producer: the keeper (gen_collection_message in tests); consumer: dtgTASK. A queued
  // block is never overwritten: the producer fills a slot only while the ring is not full.
  SpscRing<DtgMsg, kDtgSlots> dtg_msg_q;

  // ---- Keeper thread only.
  uint32_t seqNumDTG = 0;  // sequence number of the next block, 0..999999

  // ---- Guarded by config_mutex: the upload channel, the image of the settings file. Written
  // by start-up (ReadConfig) and by allocation answers; read by the dispatcher (vdr_blk) and
  // the uploader. Every reader copies the whole record under the lock (channel()), so the
  // uploader always holds one consistent host and port.
  mutable std::mutex config_mutex;
  dtg::ChannelConfig config;
  dtg::ChannelConfig channel() const {
    std::lock_guard lock(config_mutex);
    return config;
  }

  // ---- Held by whoever applies an allocation answer (the fleet worker on the meter's cue, or
  // dtgTASK while no channel is known) from reading `config` until the settings file is written, so
  // that two answers never interleave and the file always ends with the record in memory. Taken
  // before config_mutex, never inside it.
  std::mutex update_mutex;

  // ---- dtgTASK only.
  // Blocks come evenly (a block of rows a minute or so), so their rate before an outage says
  // how many wait after it: a paced drain may space them up to 30 s apart.
  HeadRetry retry{std::chrono::seconds(1), std::chrono::seconds(60), std::chrono::seconds(30)};
  Backoff alloc_backoff{std::chrono::seconds(5), std::chrono::minutes(5)};
  std::chrono::steady_clock::time_point next_alloc{};  // earliest own allocation request
  // Start of the current run of failed uploads; unset while uploads succeed. A channel that
  // keeps failing for kReallocateAfter, or drops a block, is asked for again.
  std::optional<std::chrono::steady_clock::time_point> failing_since;
  HttpSession session;  // the uploader's kept transfer handle (block posts)

  // ---- Atomic, written by dtgTASK: blocks delivered and dropped since start-up.
  std::atomic<uint32_t> delivered{0};
  std::atomic<uint32_t> dropped{0};
};

// What the channel, the block builder and the uploader use: their own state, the trip header
// and rows held for a block, and the few services they need. The composition root builds it.
struct DtgContext {
  Dtg& dtg;
  // Keeper thread only (the intake thread before the threads start): the DTG trip header and
  // the rows held for the next block.
  DtgInfo& dtginfo;
  uint8_t (&dtgdata)[kDtgRows][kDtgRowSize];
  uint16_t& dtgdata_count;
  const Config& config;
  Health& health;
  Trace& trace;
  spool::Spool& spool;
  spool::SetAside& given_up;  // blocks given up
  FileFaults& file_faults;    // the settings file's notice
  Guarded<MeterInfo>& meterinfo;
  PhoneNumber& phone;
  const std::atomic<int>& state_sys_proc;
};

// Start-up step: the identity record all spaces, no DTG rows held, the DTG trip header stamped
// with the current time and "S-". The daemon's constructor leaves the same contents, so calling
// it again changes nothing but the time.
void init_dtg(DtgContext& d);

// Loads the channel from the settings file. A missing or short file (under 36 bytes), or a
// symbolic link in its place, gives an all-zero record; bytes past 36 are ignored. The host is
// always terminated at its last byte; a record whose host is not empty or an IPv4 address, whose
// port is outside 0..65535 or whose vdr_blk is neither 0 nor 10..300 is loaded as all zero.
// Prints nothing.
void ReadConfig(DtgContext& d);

// Saves the channel to the settings file: written to a fresh temporary file (0600, never
// through a symbolic link) in the same folder, flushed to the disk and renamed over the old file
// (a symbolic link at the file's name is replaced, never followed). Returns false when any step
// failed; the old file is then left as it was. Caller holds d.dtg.update_mutex.
bool WriteConfig(DtgContext& d, const dtg::ChannelConfig& config);

// One allocation request (blocking, up to 20 s) and the answer applied: each of host, port,
// vdr_blk and row_vdr whose line is present and whose value passes its check replaces the old
// one; the file is rewritten only when the record changed. Returns 0 when an answer arrived,
// -1 when the transfer failed (nothing changes then).
int get_derpersion_message(DtgContext& d);
// The answer part alone, for an answer text already received. Returns true when the record
// changed.
bool apply_allocation(DtgContext& d, const char* answer);

// 1 when the queue has no free slot, else 0.
int dtg_queue_full(DtgContext& d);
// Blocks that can still be queued.
size_t dtg_queue_room(DtgContext& d);
// Rows per block (the channel's vdr_blk; 0: blocks close only at a segment's end).
uint16_t dtg_block_rows(DtgContext& d);

// Writes the 73-byte block header at `dst` and advances the sequence number.
void gen_collection_header(DtgContext& d, int32_t type, uint8_t* dst, uint32_t body_length);
// Writes one block of type 70 at `out` (dtg::block_size(na + nb) bytes): the header with
// sequence number `seq` and the identity, the trip header fields of `trip`, the row count, then
// `na` rows at `rows_a` and `nb` rows at `rows_b`, 68 bytes each. Returns the block's size.
size_t dtg_build_block(uint8_t* out, uint32_t seq, const MeterInfo& identity, const DtgInfo& trip,
                       const uint8_t* rows_a, size_t na, const uint8_t* rows_b, size_t nb);
// Queues a block already built (`size` bytes) with its spool item. The caller has made sure of
// a free slot.
void dtg_enqueue_block(DtgContext& d, const uint8_t* block, size_t size, uint64_t spool_id);

// Builds one block from the identity record, the trip header and the first dtgdata_count rows,
// and queues it. Leaves dtgdata and dtgdata_count as they are. Returns 0, or -1 when the queue
// is full (nothing is built or overwritten then).
int gen_collection_message(DtgContext& d, int32_t type);

// One step of the uploader: asks for a channel when none is known (state 4, with backoff), or
// posts the block at the head of the queue. Returns how long to wait before the next step.
std::chrono::milliseconds dtg_upload_step(DtgContext& d);

// The DTG uploader thread.
void dtgTASK(DtgContext& d, std::stop_token stop);

}  // namespace appmeter
