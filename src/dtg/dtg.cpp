// DTG upload: the channel allocation and its settings file, the block builder and the uploader.

#include "dtg/dtg.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/file_faults.h"
#include "core/health.h"
#include "core/trace.h"
#include "core/version.h"
#include "core/worker.h"
#include "link/meter_frame.h"
#include "net/http.h"
#include "spool/set_aside.h"
#include "spool/spool.h"
#include "util/unique_file.h"
#include "util/util.h"

namespace appmeter {

namespace {

using namespace std::chrono_literals;

constexpr long kAllocTimeoutSeconds = 20;
constexpr long kUploadTimeoutSeconds = 10;
constexpr auto kIdle = 1s;

// A descriptor that closes itself; close() reports the result of closing it on purpose.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Four decimal numbers 0..255, each of one to three digits, joined by dots; nothing else.
bool dotted_ipv4(const char* s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *s++ != '.') return false;
    int digits = 0, value = 0;
    while (*s >= '0' && *s <= '9' && digits < 3) {
      value = value * 10 + (*s++ - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
  }
  return *s == '\0';
}

bool vdr_blk_ok(int32_t v) {
  return v == 0 || (v >= dtg::kMinVdrBlk && v <= dtg::kMaxVdrBlk);
}

// A stored record passes when each field is unset (zero) or an accepted value.
bool record_ok(const dtg::ChannelConfig& c) {
  return (c.host[0] == '\0' || dotted_ipv4(c.host)) && c.port >= 0 && c.port <= dtg::kMaxPort &&
         vdr_blk_ok(c.vdr_blk);
}

// The decimal number at the start of a token value (leading spaces and a sign allowed).
int32_t token_number(const char* value) {
  return strdec(value, static_cast<int>(std::min<size_t>(std::strlen(value), 11)));
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void store_channel(DtgContext& d, const dtg::ChannelConfig& c) {
  std::lock_guard lock(d.dtg.config_mutex);
  d.dtg.config = c;
}

}  // namespace

// ---- Start-up and the settings file.

void init_dtg(DtgContext& d) {
  {
    std::lock_guard lock(d.meterinfo.mutex);
    std::memset(&d.meterinfo.value, ' ', sizeof d.meterinfo.value);
  }
  d.dtgdata_count = 0;
  char now[15];
  currdatetime_str(now);
  std::memcpy(d.dtginfo.event_time, now, sizeof d.dtginfo.event_time);
  std::memcpy(d.dtginfo.segment_flag, "S-", sizeof d.dtginfo.segment_flag);
}

void ReadConfig(DtgContext& d) {
  uint8_t image[dtg::kSettingsSize] = {};
  dtg::ChannelConfig c;
  UniqueFile f = open_own_file(d.config.settings_file.c_str(), O_RDONLY, "rb");
  if (f && std::fread(image, 1, sizeof image, f.get()) == sizeof image) {
    c = dtg::decode_settings(image);
    c.host[dtg::kHostSize - 1] = '\0';
    if (!record_ok(c)) c = dtg::ChannelConfig{};
  }
  store_channel(d, c);
}

bool WriteConfig(DtgContext& d, const dtg::ChannelConfig& config) {
  const std::string& path = d.config.settings_file;
  const std::string temp = path + ".new";
  uint8_t image[dtg::kSettingsSize];
  dtg::encode_settings(config, image);

  // A fresh file each time: whatever stood at the temporary name (a left-over, a symbolic link)
  // is removed, never written through, and the file is the daemon's user's alone.
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  bool ok = write_all(fd.get(), image, sizeof image) && ::fsync(fd.get()) == 0;
  ok = fd.close() && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.get() >= 0 && ::fsync(dir.get()) == 0 && dir.close();
}

// ---- Allocation.

bool apply_allocation(DtgContext& d, const char* answer) {
  std::lock_guard update(d.dtg.update_mutex);
  const dtg::ChannelConfig old = d.dtg.channel();
  dtg::ChannelConfig work = old;
  char value[kTokenValueSize];

  // Each field is taken only when it passes its check; a failing one keeps its old value.
  if (get_token(answer, "c=IN IP4", value) != 0 && dotted_ipv4(value)) {
    std::memset(work.host, 0, sizeof work.host);
    std::memcpy(work.host, value, std::strlen(value));  // at most 15 characters
  }
  if (get_token(answer, "m=application", value) != 0) {
    int32_t port = token_number(value);
    if (port >= dtg::kMinPort && port <= dtg::kMaxPort) work.port = port;
  }
  if (get_token(answer, "a=vdr-blk:", value) != 0) {
    int32_t blk = token_number(value);
    if (vdr_blk_ok(blk)) work.vdr_blk = static_cast<uint16_t>(blk);
  }
  if (get_token(answer, "a=row-vdr:", value) != 0) {
    work.row_vdr = static_cast<uint16_t>(token_number(value));
  }

  if (dtg::same_settings(work, old)) return false;
  store_channel(d, work);
  // A failed write leaves the old file; the record in memory is used meanwhile and the file is
  // written again with the next change.
  if (WriteConfig(d, work)) {
    d.file_faults.succeeded(OwnFile::kSettings);
  } else {
    d.file_faults.failed(OwnFile::kSettings);
  }
  return true;
}

int get_derpersion_message(DtgContext& d) {
  char phone[12];
  d.phone.copy(phone);
  HttpRequest req;
  req.url = "http://" + d.config.authority_host + ":30000/mobile/cs-alloc";
  req.headers = {
      "Host: " + d.config.authority_host, std::string("User-Agent: Q7/v") + kVersion,
      std::string("x-oid: ") + phone,     "Connection: close",
      "Accept: application/sdp",
  };
  req.timeout_seconds = kAllocTimeoutSeconds;
  req.observer = &d.trace;
  HttpReply reply = http_exchange(req);
  d.health.record(Service::kDtg, http_outcome(reply.done(), reply.status));
  if (!reply.done()) return -1;
  apply_allocation(d, reply.text());
  return 0;
}

// ---- Blocks and the queue.

int dtg_queue_full(DtgContext& d) {
  return d.dtg.dtg_msg_q.full() ? 1 : 0;
}

uint16_t dtg_block_rows(DtgContext& d) {
  return d.dtg.channel().vdr_blk;
}

size_t dtg_queue_room(DtgContext& d) {
  return d.dtg.dtg_msg_q.free_slots();
}

void gen_collection_header(DtgContext& d, int32_t type, uint8_t* dst, uint32_t body_length) {
  char* out = reinterpret_cast<char*>(dst);
  decstr(out + dtg::kTypeOffset, static_cast<uint32_t>(type), dtg::kTypeWidth, 0);
  decstr(out + dtg::kBodyLengthOffset, body_length, dtg::kBodyLengthWidth, 0);
  decstr(out + dtg::kSeqOffset, d.dtg.seqNumDTG, dtg::kSeqWidth, 0);
  d.dtg.seqNumDTG = (d.dtg.seqNumDTG + 1) % dtg::kSeqModulus;
  MeterInfo m = d.meterinfo.copy();
  std::memcpy(dst + dtg::kIdentityOffset, &m, dtg::kIdentitySize);
}

size_t dtg_build_block(uint8_t* out, uint32_t seq, const MeterInfo& identity, const DtgInfo& trip,
                       const uint8_t* rows_a, size_t na, const uint8_t* rows_b, size_t nb) {
  size_t rows = na + nb;
  char* text = reinterpret_cast<char*>(out);
  uint32_t body_length = static_cast<uint32_t>(dtg::kTripHeaderSize + dtg::kRowSize * rows);
  decstr(text + dtg::kTypeOffset, static_cast<uint32_t>(dtg::kBlockType), dtg::kTypeWidth, 0);
  decstr(text + dtg::kBodyLengthOffset, body_length, dtg::kBodyLengthWidth, 0);
  decstr(text + dtg::kSeqOffset, seq, dtg::kSeqWidth, 0);
  std::memcpy(out + dtg::kIdentityOffset, &identity, dtg::kIdentitySize);
  uint8_t* body = out + dtg::kHeaderSize;
  std::memcpy(body, &trip, dtg::kTripFieldsSize);
  decstr(reinterpret_cast<char*>(body + dtg::kTripFieldsSize), static_cast<uint32_t>(rows),
         dtg::kRowCountWidth, 0);
  if (na > 0) std::memcpy(body + dtg::kTripHeaderSize, rows_a, dtg::kRowSize * na);
  if (nb > 0)
    std::memcpy(body + dtg::kTripHeaderSize + dtg::kRowSize * na, rows_b, dtg::kRowSize * nb);
  return dtg::kHeaderSize + body_length;
}

void dtg_enqueue_block(DtgContext& d, const uint8_t* block, size_t size, uint64_t spool_id) {
  auto& q = d.dtg.dtg_msg_q;
  DtgMsg& slot = q.next_slot();
  slot.msg_type = dtg::kBlockType;
  std::memcpy(slot.msg, block, size);
  slot.msg_len = static_cast<uint16_t>(size);
  slot.spool_id = spool_id;
  q.publish();  // the slot is complete before the uploader can see it
}

int gen_collection_message(DtgContext& d, int32_t type) {
  auto& q = d.dtg.dtg_msg_q;
  // A full ring has no slot that is not still waiting to be sent.
  if (q.full()) return -1;
  size_t rows = std::min<size_t>(d.dtgdata_count, dtg::kMaxRows);
  DtgMsg& slot = q.next_slot();
  // Only the bytes of this block are written: a slot's pages stay untouched until a block that
  // long needs them.
  slot.msg_type = type;
  slot.msg_len = static_cast<uint16_t>(dtg_build_block(
      slot.msg, d.dtg.seqNumDTG, d.meterinfo.copy(), d.dtginfo, d.dtgdata[0], rows, nullptr, 0));
  if (type != dtg::kBlockType) {
    decstr(reinterpret_cast<char*>(slot.msg) + dtg::kTypeOffset, static_cast<uint32_t>(type),
           dtg::kTypeWidth, 0);
  }
  d.dtg.seqNumDTG = (d.dtg.seqNumDTG + 1) % dtg::kSeqModulus;
  slot.spool_id = 0;
  q.publish();  // the slot is complete before the uploader can see it
  return 0;
}

// ---- The uploader.

namespace {

// Posts one block; the outcome as the retry policy counts it.
Delivery post_block(DtgContext& d, const dtg::ChannelConfig& ch, const DtgMsg& m) {
  char phone[12];
  d.phone.copy(phone);
  std::string hostport = std::string(ch.host) + ":" + std::to_string(ch.port);
  HttpRequest req;
  req.url = "http://" + hostport;
  req.headers = {
      "Host: " + hostport,
      std::string("User-Agent: Q7/v") + kVersion,
      std::string("x-oid: ") + phone,
      "BodyType: taxi/dtg",
      "Connection: close",
      "Content-Type: application/x-vdrb",
      "Content-Length: " + std::to_string(m.msg_len),
      // Empty lines of these names keep libcurl from adding its own: the service gets these
      // seven headers and no others.
      "Accept:",
      "Expect:",
  };
  req.post = true;
  req.body.assign(reinterpret_cast<const char*>(m.msg), m.msg_len);
  req.timeout_seconds = kUploadTimeoutSeconds;
  req.session = &d.dtg.session;
  req.observer = &d.trace;
  HttpReply reply = http_exchange(req);
  switch (reply.outcome) {
    case HttpReply::Outcome::kNoHandle:
      return Delivery::kTransport;
    case HttpReply::Outcome::kFailed:
      std::printf("curl_easy_perform(dtgTASK) failed: %s\n", reply.error.c_str());
      std::fflush(stdout);
      return Delivery::kTransport;
    case HttpReply::Outcome::kDone:
      break;
  }
  if (reply.status >= 200 && reply.status <= 299) return Delivery::kDelivered;
  std::printf("curl_easy_perform(dtgTASK) failed: HTTP status %ld\n", reply.status);
  std::fflush(stdout);
  return http_error_delivery(reply.status);
}

}  // namespace

std::chrono::milliseconds dtg_upload_step(DtgContext& d) {
  Dtg& g = d.dtg;
  auto& q = g.dtg_msg_q;
  if (q.empty()) return kIdle;
  dtg::ChannelConfig ch = g.channel();  // one consistent host and port for this attempt
  if (!ch.usable()) {
    // Without a channel the blocks wait in the queue; in state 4 the uploader asks for one
    // itself, with backoff, instead of waiting for the meter's next cue. With nothing to send
    // it leaves the asking to the meter's cues (99, the end of the update phase).
    auto now = std::chrono::steady_clock::now();
    if (d.state_sys_proc.load() == kNormal && now >= g.next_alloc) {
      get_derpersion_message(d);
      if (g.channel().usable()) {
        g.alloc_backoff.reset();
        return 0ms;
      }
      g.next_alloc = std::chrono::steady_clock::now() + g.alloc_backoff.next();
    }
    return kIdle;
  }

  const DtgMsg& m = q.head();
  Delivery outcome = post_block(d, ch, m);
  d.health.record(Service::kDtg, outcome_of(outcome));
  std::chrono::milliseconds wait;
  bool leaves = g.retry.settle(outcome, wait);
  bool dropped = leaves && outcome != Delivery::kDelivered;
  if (leaves) {
    if (outcome == Delivery::kDelivered) {
      g.delivered.fetch_add(1);
      d.spool.delivered(m.spool_id);  // it is not replayed
    } else {
      // Given up: set aside on the medium, and only then no longer replayed. A block that could
      // not be set aside stays in the spool and is sent again after a restart.
      bool kept = d.given_up.put(spool::kLabelDtgBlock, m.msg, m.msg_len);
      std::printf("DTG block %.6s given up after %d HTTP errors in %lld s: %s\n",
                  reinterpret_cast<const char*>(m.msg + dtg::kSeqOffset), g.retry.given_up_errors(),
                  static_cast<long long>(g.retry.given_up_span().count()),
                  kept ? "set aside" : "kept in the spool");
      std::fflush(stdout);
      g.dropped.fetch_add(1);
      if (kept) d.spool.delivered(m.spool_id);
    }
    q.pop();  // the slot is no longer read
  }
  // A channel that keeps failing may have been moved: after the first dropped block, or a
  // minute of failures, whichever comes first, a new allocation is asked for (with backoff).
  auto now = std::chrono::steady_clock::now();
  if (outcome == Delivery::kDelivered) {
    g.failing_since.reset();
    g.alloc_backoff.reset();
  } else {
    if (!g.failing_since) g.failing_since = now;
    if ((dropped || now - *g.failing_since >= kReallocateAfter) && now >= g.next_alloc) {
      get_derpersion_message(d);
      g.next_alloc = std::chrono::steady_clock::now() + g.alloc_backoff.next();
      g.failing_since = std::chrono::steady_clock::now();
    }
  }
  // A drain after failures may be paced slower than the beat.
  return leaves ? std::max<std::chrono::milliseconds>(wait, kIdle) : wait;
}

namespace {

// A sent block's slot gives its pages back to the system: the ring's 480 KiB stay resident only
// for the blocks that wait. The slot just popped is the one at front, which the producer does not
// fill before this thread pops again; a slot is filled afresh (type, the block's bytes, length)
// before it is published, and its pages come back zeroed. Only pages wholly inside the slot are
// given back (all of them, the slots being page-aligned where the page is 4 KiB).
void release_slot_pages(DtgMsg& slot) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = reinterpret_cast<uintptr_t>(&slot);
  uintptr_t end = begin + sizeof slot;
  begin = (begin + page - 1) / page * page;
  end = end / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

void dtgTASK(DtgContext& d, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto& q = d.dtg.dtg_msg_q;
  Clock::time_point due = Clock::now() + kIdle;
  bool held = false;            // the head stayed after the last step: its wait is owed in full
  Clock::time_point gap_end{};  // a second after the last block left
  for (;;) {
    bool woken = q.wait_until(stop, due);
    if (stop.stop_requested()) return;
    // A block queued behind a head that is waiting (backoff, no channel yet) leaves no sooner.
    if (woken && held && Clock::now() < due) continue;
    uint32_t popped = q.popped();
    bool had_block = !q.empty();
    DtgMsg* head = had_block ? &q.head() : nullptr;
    std::chrono::milliseconds wait = dtg_upload_step(d);
    bool left = q.popped() != popped;
    held = had_block && !left;
    if (left) release_slot_pages(*head);
    // The collection service takes at most one block a second: after a block has left, the
    // next goes a second after that transfer ended (or later, as a paced drain after failures
    // asks), however many wait. An empty queue waits for the next block queued (which leaves at
    // once when the gap has passed), or for the beat.
    if (left) {
      gap_end = Clock::now() + std::max<std::chrono::milliseconds>(wait, kIdle);
      due = gap_end;
      held = true;
    } else {
      due = std::max(Clock::now() + wait, gap_end);
    }
  }
}

}  // namespace appmeter
