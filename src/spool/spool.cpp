// The on-disk spool: its folder, its segments and their bookkeeping.

#include "spool/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "spool/crc32c.h"
#include "util/unique_file.h"

namespace appmeter::spool {

namespace {

constexpr uint64_t kMinSegment = 16 * 1024;
constexpr uint64_t kMaxSegment = 1024 * 1024;

std::string segment_name(uint64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "%08llu.log", static_cast<unsigned long long>(number));
  return name;
}

// The number of a segment's name, or 0 when the name is not one.
uint64_t segment_number(const char* name) {
  if (std::strlen(name) != kSegmentNameSize || std::strcmp(name + 8, ".log") != 0) return 0;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return n;
}

// A file of our own: a regular file owned by the daemon's user.
bool own_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool read_all(int fd, std::vector<uint8_t>& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// One entry of a frame or carry record.
struct Entry {
  uint8_t kind;  // an EntryKind, or a later build's kind
  const uint8_t* body;
  size_t size;
};

// The entries of a frame or carry record's payload, or false when they do not add up.
bool parse_entries(const uint8_t* p, size_t n, std::vector<Entry>& out) {
  out.clear();
  if (n < kFrameHeadSize) return false;
  size_t at = kFrameHeadSize;
  while (at < n) {
    if (n - at < kEntryHeadSize) return false;
    uint8_t kind = p[at];
    size_t size = get32(p + at + 1);
    at += kEntryHeadSize;
    if (kind == 0 || size > n - at) return false;
    switch (kind) {
      case kHeld:
        if (size < kTripFieldsSize || (size - kTripFieldsSize) % kRowSize != 0) return false;
        break;
      case kAuthorityReport:
        if (size < kAuthorityReportHead) return false;
        break;
      case kDriveEvent:
        if (size < kDriveEventHead) return false;
        break;
      case kHeldAck:
        if (size != kHeldAckSize) return false;
        break;
      default:  // a block, a report, or a kind of a later build: any size
        break;
    }
    out.push_back({kind, p + at, size});
    at += size;
  }
  return true;
}

// Appends a carry record of one entry to `out`: an item with its id, or (id 0) the held set.
void append_carry(std::vector<uint8_t>& out, uint64_t id, uint8_t code, uint32_t counter,
                  uint8_t kind, const uint8_t* body, size_t size, const uint8_t* more = nullptr,
                  size_t more_size = 0) {
  size_t at = out.size();
  size_t payload = kFrameHeadSize + kEntryHeadSize + size + more_size;
  out.resize(at + kHeaderSize + payload, 0);
  uint8_t* p = out.data() + at + kHeaderSize;
  put64(p + kFirstIdOffset, id);
  put32(p + kCounterOffset, counter);
  p[kCodeOffset] = code;
  p[kFrameHeadSize] = kind;
  put32(p + kFrameHeadSize + 1, static_cast<uint32_t>(size + more_size));
  if (size > 0) std::memcpy(p + kFrameHeadSize + kEntryHeadSize, body, size);
  if (more_size > 0) std::memcpy(p + kFrameHeadSize + kEntryHeadSize + size, more, more_size);
  seal_record(out.data() + at, kCarry, payload);
}

Syncer& system_syncer() {
  static Syncer s;
  return s;
}

}  // namespace

Digest digest_of(const uint8_t* frame, size_t size) {
  return {static_cast<uint32_t>(size), crc32c(frame, size)};
}

// ---- Batch.

void Batch::begin(uint8_t code, const uint8_t* frame, size_t size, uint32_t counter) {
  buf_.assign(kHeaderSize + kFrameHeadSize, 0);
  items_.clear();
  has_block_ = false;
  held_tail_ = 0;
  uint8_t* p = buf_.data() + kHeaderSize;
  Digest dg = digest_of(frame, size);
  put32(p + kDigestSizeOffset, dg.size);
  put32(p + kDigestCrcOffset, dg.crc);
  put32(p + kCounterOffset, counter);
  p[kCodeOffset] = code;
}

void Batch::set_counter(uint32_t counter) {
  put32(buf_.data() + kHeaderSize + kCounterOffset, counter);
}

void Batch::add_held(const uint8_t* trip_fields, const uint8_t* rows, size_t rows_count) {
  size_t size = kTripFieldsSize + kRowSize * rows_count;
  size_t at = buf_.size();
  buf_.resize(at + kEntryHeadSize + size);
  uint8_t* p = buf_.data() + at;
  p[0] = kHeld;
  put32(p + 1, static_cast<uint32_t>(size));
  std::memcpy(p + kEntryHeadSize, trip_fields, kTripFieldsSize);
  if (rows_count > 0)
    std::memcpy(p + kEntryHeadSize + kTripFieldsSize, rows, kRowSize * rows_count);
  ++held_tail_;
}

uint8_t* Batch::add_item(EntryKind kind, size_t size) {
  size_t at = buf_.size();
  buf_.resize(at + kEntryHeadSize + size);
  uint8_t* p = buf_.data() + at;
  p[0] = kind;
  put32(p + 1, static_cast<uint32_t>(size));
  items_.push_back({at + kEntryHeadSize, size});
  if (kind == kBlock) {
    has_block_ = true;
    held_tail_ = 0;
  }
  return p + kEntryHeadSize;
}

// ---- Spool.

int Syncer::data_sync(int fd) {
  return ::fdatasync(fd);
}
int Syncer::folder_sync(int fd) {
  return ::fsync(fd);
}

Spool::~Spool() {
  if (active_fd_ >= 0) ::close(active_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void Spool::configure(Options options) {
  std::lock_guard lock(mutex_);
  if (options.segment_bytes == 0) {
    options.segment_bytes = std::clamp(options.max_bytes / 8, kMinSegment, kMaxSegment);
  }
  sync_ = options.syncer != nullptr ? options.syncer : &system_syncer();
  options_ = std::move(options);
  configured_ = true;
}

bool Spool::configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

bool Spool::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool Spool::open() const {
  std::lock_guard lock(mutex_);
  return opened_ && writable_;
}

bool Spool::open_dir_locked() {
  if (dir_fd_ >= 0) return true;
  std::string path = options_.dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return false;
  // The folder's own entry reaches the medium before anything is kept in it: without it a power
  // cut loses the folder and every segment in it. Synced at every opening, not only after the
  // mkdir: the run that made it may have been cut before.
  if ((::mkdir(options_.dir.c_str(), 0700) != 0 && errno != EEXIST) ||
      sync_->folder_sync(parent_fd) != 0) {
    ::close(parent_fd);
    return false;
  }
  // Never through a symbolic link, and only a folder of our own.
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(parent_fd);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return false;
  }
  dir_fd_ = fd;
  return true;
}

void Spool::reset_locked() {
  close_active_locked();
  segments_.clear();
  where_.clear();
  opened_ = false;
  writable_ = false;
  marks_unsynced_ = false;
}

void Spool::close_active_locked() {
  if (active_fd_ >= 0) ::close(active_fd_);
  active_fd_ = -1;
}

uint64_t Spool::used_locked() const {
  uint64_t n = 0;
  for (const Segment& s : segments_) n += s.bytes;
  return n;
}

bool Spool::start_segment_locked() {
  size_t digests = std::min<size_t>(last_frames_.size(), 255);
  std::vector<uint8_t> start(kHeaderSize + kStartDigestsOffset + kStartDigestSize * digests, 0);
  uint8_t* p = start.data() + kHeaderSize;
  put64(p + kStartIdOffset, next_id_);
  put32(p + kStartCounterOffset, counter_);
  put16(p + kStartVersionOffset, kFormatVersion);
  p[kStartDigestCountOffset] = static_cast<uint8_t>(digests);
  uint8_t* q = p + kStartDigestsOffset;
  for (const auto& [code, dg] : last_frames_) {
    if (q == start.data() + start.size()) break;
    q[0] = code;
    put32(q + 1, dg.size);
    put32(q + 5, dg.crc);
    q += kStartDigestSize;
  }
  seal_record(start.data(), kStart, start.size() - kHeaderSize);
  for (int tries = 0; tries < 16; ++tries) {
    uint64_t number = next_number_++;
    std::string name = segment_name(number);
    int fd = ::openat(dir_fd_, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;  // not ours to reuse
    if (fd < 0) return false;
    // The segment exists, with its first record, on the medium before anything is kept in it.
    if (!write_all(fd, start.data(), start.size()) || sync_->data_sync(fd) != 0 ||
        sync_->folder_sync(dir_fd_) != 0) {
      ::close(fd);
      ::unlinkat(dir_fd_, name.c_str(), 0);
      return false;  // the segment being written stays: marks go on being written there
    }
    // Only now is the segment written so far closed, its marks synced first.
    if (active_fd_ >= 0) {
      if (marks_unsynced_) sync_->data_sync(active_fd_);
      ::close(active_fd_);
    }
    marks_unsynced_ = false;
    active_fd_ = fd;
    segments_.push_back({number, start.size(), 0, 0, start.size()});
    return true;
  }
  return false;
}

bool Spool::write_locked(const uint8_t* p, size_t n) {
  return active_fd_ >= 0 && write_all(active_fd_, p, n);
}

bool Spool::sync_active_locked() {
  if (active_fd_ < 0 || sync_->data_sync(active_fd_) != 0) return false;
  marks_unsynced_ = false;
  return true;
}

bool Spool::read_segment_locked(uint64_t number, std::vector<uint8_t>& out) {
  int fd = ::openat(dir_fd_, segment_name(number).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_all(fd, out);
  ::close(fd);
  return ok;
}

// The rows held now, read back from the segments that hold them, by the rules of replay.
bool Spool::held_set_locked(std::vector<uint8_t>& trip, std::vector<uint8_t>& rows, bool& any) {
  trip.clear();
  rows.clear();
  any = false;
  std::vector<uint8_t> data;
  std::vector<Entry> entries;
  for (const Segment& seg : segments_) {
    if (seg.held == 0) continue;
    if (!read_segment_locked(seg.number, data)) return false;
    LogReader reader(data.data(), data.size());
    Record r;
    while (reader.next(r)) {
      if ((r.type != kFrame && r.type != kCarry) || !parse_entries(r.payload, r.size, entries)) {
        continue;
      }
      for (const Entry& e : entries) {
        if (e.kind == kBlock && r.type == kFrame) {
          rows.clear();
          trip.clear();
          any = false;
        } else if (e.kind == kHeld) {
          if (r.type == kCarry) rows.clear();
          trip.assign(e.body, e.body + kTripFieldsSize);
          rows.insert(rows.end(), e.body + kTripFieldsSize, e.body + e.size);
          any = true;
        }
      }
    }
  }
  return true;
}

// Copies what the oldest segment still holds (its waiting items, and the held rows when it holds
// some) into the newest, and syncs it; the caller's collect_locked() then deletes the oldest.
// False when the copy would be more than half the segment or could not be made: nothing
// changed then.
bool Spool::carry_oldest_locked() {
  const uint64_t number = segments_.front().number;
  const uint32_t live = segments_.front().live;
  const bool with_held = segments_.front().held > 0;
  std::vector<uint8_t> carry;
  std::vector<uint64_t> ids;
  if (live > 0) {
    std::vector<uint8_t> data;
    if (!read_segment_locked(number, data)) return false;
    LogReader reader(data.data(), data.size());
    Record r;
    std::vector<Entry> entries;
    while (reader.next(r)) {
      if ((r.type != kFrame && r.type != kCarry) || !parse_entries(r.payload, r.size, entries)) {
        continue;
      }
      uint64_t id = get64(r.payload + kFirstIdOffset);
      for (const Entry& e : entries) {
        if (!takes_id(e.kind)) continue;
        uint64_t this_id = id++;
        auto w = where_.find(this_id);
        if (w == where_.end() || w->second != number ||
            std::find(ids.begin(), ids.end(), this_id) != ids.end()) {
          continue;
        }
        append_carry(carry, this_id, r.payload[kCodeOffset], counter_, e.kind, e.body, e.size);
        ids.push_back(this_id);
      }
    }
    if (ids.size() != live) return false;  // not all found: nothing is given up
  }
  if (with_held) {
    std::vector<uint8_t> trip, rows;
    bool any = false;
    if (!held_set_locked(trip, rows, any)) return false;
    if (any)
      append_carry(carry, 0, 0, counter_, kHeld, trip.data(), trip.size(), rows.data(),
                   rows.size());
  }
  // Only a segment that is at least half settled is worth its copy: what is written to free
  // room is never more than what it frees, and copying stops once that holds no more.
  if (2 * carry.size() > segments_.front().bytes) return false;
  if (!carry.empty()) {
    if (segments_.back().bytes + carry.size() > options_.segment_bytes &&
        segments_.back().bytes > segments_.back().base && !start_segment_locked()) {
      return false;
    }
    Segment& active = segments_.back();
    // Copy, sync, and only then delete: a cut in between leaves both copies, which replay takes
    // as one (the same ids).
    if (!write_locked(carry.data(), carry.size()) || !sync_active_locked()) {
      if (active_fd_ >= 0 && ::ftruncate(active_fd_, static_cast<off_t>(active.bytes)) != 0) {
        close_active_locked();
      }
      return false;
    }
    active.bytes += carry.size();
    for (uint64_t id : ids) where_[id] = active.number;
    active.live += static_cast<uint32_t>(ids.size());
    if (with_held) {
      for (Segment& s : segments_) s.held = 0;
      active.held = 1;
    }
  }
  segments_.front().live = 0;
  segments_.front().held = 0;
  return true;
}

void Spool::collect_locked() {
  bool removed = false;
  // Oldest first: a mark or a block that supersedes held rows always lies in a later segment
  // than what it settles, so a segment deleted never leaves an older one it settled behind.
  while (segments_.size() > 1 && segments_.front().live == 0 && segments_.front().held == 0) {
    ::unlinkat(dir_fd_, segment_name(segments_.front().number).c_str(), 0);
    segments_.pop_front();
    removed = true;
  }
  if (removed) sync_->folder_sync(dir_fd_);
}

void Spool::replay_record_locked(Segment& seg, const Record& r, Replayed& out,
                                 std::map<uint64_t, Replayed::Item>& waiting) {
  switch (r.type) {
    case kStart: {
      if (r.size < kStartPayloadSize) {
        ++out.corrupt;
        return;
      }
      next_id_ = std::max(next_id_, get64(r.payload + kStartIdOffset));
      counter_ = get32(r.payload + kStartCounterOffset);
      out.counter = counter_;
      out.has_counter = true;
      uint16_t version =
          r.size >= kStartVersionOffset + 2 ? get16(r.payload + kStartVersionOffset) : 1;
      out.version = std::max(out.version, version);
      // The last frames as they stood when the segment began: for codes no record read so far
      // names (the records before it, if any are left, are as new).
      if (r.size > kStartDigestCountOffset) {
        size_t n = r.payload[kStartDigestCountOffset];
        for (size_t i = 0; i < n && kStartDigestsOffset + (i + 1) * kStartDigestSize <= r.size;
             ++i) {
          const uint8_t* q = r.payload + kStartDigestsOffset + i * kStartDigestSize;
          out.last_frames.try_emplace(q[0], Digest{get32(q + 1), get32(q + 5)});
        }
      }
      return;
    }
    case kDone:
      for (size_t at = 0; at + kIdSize <= r.size; at += kIdSize) {
        uint64_t id = get64(r.payload + at);
        waiting.erase(id);
        auto it = where_.find(id);
        if (it == where_.end()) continue;
        for (Segment& s : segments_) {
          if (s.number == it->second && s.live > 0) --s.live;
        }
        where_.erase(it);
      }
      return;
    case kFrame:
    case kCarry:
      break;
  }
  std::vector<Entry> entries;
  if (!parse_entries(r.payload, r.size, entries)) {
    ++out.corrupt;
    return;
  }
  const bool carried = r.type == kCarry;
  uint8_t code = r.payload[kCodeOffset];
  if (!carried) {
    Digest dg{get32(r.payload + kDigestSizeOffset), get32(r.payload + kDigestCrcOffset)};
    // A frame committed twice in a row (a commit whose failure could not be cut off, then the
    // meter's repeat) is kept once.
    if (auto last = out.last_frames.find(code);
        last != out.last_frames.end() && last->second == dg) {
      return;
    }
    out.last_frames[code] = dg;
  }
  uint64_t id = get64(r.payload + kFirstIdOffset);
  counter_ = get32(r.payload + kCounterOffset);
  out.counter = counter_;
  out.has_counter = true;
  for (const Entry& e : entries) {
    if (e.kind == kHeld) {
      if (carried) {  // the whole held set as it stood: it replaces the rows before it
        out.held_rows.clear();
        for (Segment& s : segments_) s.held = 0;
      }
      out.trip_fields.assign(e.body, e.body + kTripFieldsSize);
      out.held_rows.insert(out.held_rows.end(), e.body + kTripFieldsSize, e.body + e.size);
      ++seg.held;
      continue;
    }
    if (!known_kind(e.kind)) {
      // A later build's entry: skipped and counted, and its id (if it is an item) still taken,
      // so that the items after it keep theirs.
      ++out.unknown;
      if (takes_id(e.kind)) {
        next_id_ = std::max(next_id_, id + 1);
        ++id;
      }
      continue;
    }
    if (e.kind == kBlock && !carried) {
      // The block holds every row held before it (a block carried forward holds older rows).
      out.held_rows.clear();
      out.trip_fields.clear();
      for (Segment& s : segments_) s.held = 0;
    }
    // An item already waiting is met again in its copy carried forward: one item, now here.
    if (auto w = where_.find(id); w != where_.end()) {
      for (Segment& s : segments_) {
        if (s.number == w->second && s.live > 0) --s.live;
      }
    }
    Replayed::Item item;
    item.id = id;
    item.code = code;
    item.kind = static_cast<EntryKind>(e.kind);
    item.bytes.assign(e.body, e.body + e.size);
    waiting[id] = std::move(item);
    where_[id] = seg.number;
    ++seg.live;
    next_id_ = std::max(next_id_, id + 1);
    ++id;
  }
}

bool Spool::open_folder(Replayed& out) {
  std::lock_guard lock(mutex_);
  out = Replayed{};
  if (!configured_) return false;
  reset_locked();
  if (!open_dir_locked()) return false;

  std::vector<uint64_t> numbers;
  {
    int fd = ::dup(dir_fd_);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::rewinddir(dir);
    // A folder that cannot be read to its end is not taken as one that holds less: replaying
    // part of it would start new segments beside records it never saw.
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      if (uint64_t n = segment_number(e->d_name); n != 0) numbers.push_back(n);
      errno = 0;
    }
    bool listed = errno == 0;
    ::closedir(dir);
    if (!listed) return false;
  }
  std::sort(numbers.begin(), numbers.end());
  next_number_ = numbers.empty() ? 1 : numbers.back() + 1;

  std::map<uint64_t, Replayed::Item> waiting;
  std::vector<uint8_t> data;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const bool newest = i + 1 == numbers.size();
    int fd = ::openat(dir_fd_, segment_name(numbers[i]).c_str(),
                      (newest ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && newest && (errno == EROFS || errno == EACCES)) {
      // A medium that cannot be written is still read: its torn tail stays (never appended to).
      fd = ::openat(dir_fd_, segment_name(numbers[i]).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) continue;
    if (!own_regular(fd) || !read_all(fd, data)) {
      ::close(fd);
      continue;  // not ours: left alone, never read or deleted
    }
    segments_.push_back({numbers[i], data.size(), 0, 0, 0});
    Segment& seg = segments_.back();
    LogReader reader(data.data(), data.size());
    Record r;
    while (reader.next(r)) {
      ++out.records;
      replay_record_locked(seg, r, out, waiting);
    }
    for (const Drop& d : reader.drops()) {
      out.drops.push_back(d);
      out.dropped_bytes += d.bytes;
      if (d.tail && newest) {
        out.torn_bytes += d.bytes;
      } else {
        ++out.corrupt;
      }
    }
    // A torn tail is cut off: the record being written at the cut was never acknowledged.
    if (newest && reader.good_end() < data.size() &&
        ::ftruncate(fd, static_cast<off_t>(reader.good_end())) == 0) {
      sync_->data_sync(fd);
      seg.bytes = reader.good_end();
    }
    ::close(fd);
  }
  for (auto& [id, item] : waiting) out.items.push_back(std::move(item));
  last_frames_ = out.last_frames;

  // Appending always starts in a fresh segment: nothing is ever written after a cut. When none
  // can be started (a medium that cannot be written), what was read stands and is not read
  // again: each commit tries to start one.
  const bool started = start_segment_locked();
  if (started) collect_locked();
  opened_ = true;
  writable_ = started;
  replayed_ = out.items.size() + out.held_rows.size() / kRowSize;
  corrupt_ = out.corrupt;
  unknown_ = out.unknown;
  return true;
}

bool Spool::fits(size_t record_size) {
  std::lock_guard lock(mutex_);
  if (!configured_) return true;
  auto room = [&] { return used_locked() + record_size <= options_.max_bytes; };
  if (room()) return true;
  if (!opened_ || segments_.empty()) return false;
  // What still waits in the oldest segments (a report the server does not take, say) is copied
  // forward, so that it does not pin every segment behind it.
  while (!room() && segments_.size() > 1 && carry_oldest_locked()) collect_locked();
  // When nothing at all is waiting, the newest segment is all that is left: start another, so
  // that it can go. (With anything waiting, segments go only as it is delivered: a new segment
  // would free nothing.)
  bool all_settled = std::all_of(segments_.begin(), segments_.end(),
                                 [](const Segment& s) { return s.live == 0 && s.held == 0; });
  if (!room() && all_settled && segments_.back().bytes > segments_.back().base) {
    if (start_segment_locked()) collect_locked();
  }
  return room();
}

bool Spool::commit(Batch& batch, uint64_t& first_id) {
  Batch* one = &batch;
  return commit(&one, 1, &first_id);
}

bool Spool::commit(Batch* const* batches, size_t count, uint64_t* first_ids) {
  std::lock_guard lock(mutex_);
  for (size_t k = 0; k < count; ++k) first_ids[k] = 0;
  if (!configured_) return true;
  if (!opened_) return false;
  if (dir_fd_ < 0 && !open_dir_locked()) return false;
  // The group's records go into one segment, so that one sync covers them all.
  size_t n = 0;
  for (size_t k = 0; k < count; ++k) n += batches[k]->buf_.size();
  if (active_fd_ < 0 || (segments_.back().bytes + n > options_.segment_bytes &&
                         segments_.back().bytes > segments_.back().base)) {
    if (!start_segment_locked()) {
      writable_ = false;
      return false;
    }
  }
  Segment& seg = segments_.back();
  bool written = true;
  uint64_t id = next_id_;
  for (size_t k = 0; k < count && written; ++k) {
    Batch& batch = *batches[k];
    put64(batch.buf_.data() + kHeaderSize + kFirstIdOffset, id);
    seal_record(batch.buf_.data(), kFrame, batch.buf_.size() - kHeaderSize);
    written = write_locked(batch.buf_.data(), batch.buf_.size());
    id += batch.items_.size();
  }
  if (!written || !sync_active_locked()) {
    // Nothing of it may count: cut it off, or leave the segment for a fresh one.
    if (::ftruncate(active_fd_, static_cast<off_t>(seg.bytes)) != 0) close_active_locked();
    writable_ = false;
    return false;
  }
  seg.bytes += n;
  for (size_t k = 0; k < count; ++k) {
    const Batch& batch = *batches[k];
    first_ids[k] = next_id_;
    for (size_t i = 0; i < batch.items_.size(); ++i) where_[next_id_ + i] = seg.number;
    next_id_ += batch.items_.size();
    seg.live += static_cast<uint32_t>(batch.items_.size());
    if (batch.has_block_) {
      for (Segment& s : segments_) s.held = 0;
    }
    seg.held += batch.held_tail_;
    const uint8_t* head = batch.buf_.data() + kHeaderSize;
    counter_ = get32(head + kCounterOffset);
    last_frames_[head[kCodeOffset]] = {get32(head + kDigestSizeOffset),
                                       get32(head + kDigestCrcOffset)};
  }
  writable_ = true;
  collect_locked();
  return true;
}

void Spool::delivered(uint64_t id) {
  std::lock_guard lock(mutex_);
  if (id == 0 || !configured_) return;
  auto it = where_.find(id);
  if (it == where_.end()) return;
  // A segment cut short by a failed commit is left: the mark goes into a fresh one.
  if (active_fd_ < 0 && opened_ && dir_fd_ >= 0) start_segment_locked();
  uint8_t mark[kHeaderSize + kIdSize];
  put64(mark + kHeaderSize, id);
  seal_record(mark, kDone, kIdSize);
  if (write_locked(mark, sizeof mark)) {
    segments_.back().bytes += sizeof mark;
    marks_unsynced_ = true;
  }
  for (Segment& s : segments_) {
    if (s.number == it->second && s.live > 0) --s.live;
  }
  where_.erase(it);
  collect_locked();
}

bool Spool::sync() {
  std::lock_guard lock(mutex_);
  if (!configured_ || active_fd_ < 0) return !configured_;
  return sync_active_locked();
}

bool Spool::sync_marks_if_due(std::chrono::steady_clock::time_point now) {
  return sync_marks_at(now, true);
}

bool Spool::sync_marks() {
  return sync_marks_at(std::chrono::steady_clock::now(), false);
}

bool Spool::sync_marks_at(std::chrono::steady_clock::time_point now, bool when_due) {
  // One such sync at a time: a mark the flag below no longer shows may still be on its way to
  // the medium in another thread's sync, and a caller that needs it there waits for that one.
  std::lock_guard syncing(marks_sync_mutex_);
  int fd = -1;
  Syncer* syncer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!marks_unsynced_ || active_fd_ < 0) return true;
    if (when_due && marks_synced_at_ != std::chrono::steady_clock::time_point{} &&
        now - marks_synced_at_ < kMarksSyncInterval) {
      return true;
    }
    // A copy of the descriptor: the segment may be closed meanwhile, its file stays open here.
    fd = ::fcntl(active_fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    syncer = sync_;
    marks_synced_at_ = now;
    marks_unsynced_ = false;  // a mark written from here on waits for the next sync
  }
  bool ok = syncer->data_sync(fd) == 0;
  ::close(fd);
  if (!ok) {
    std::lock_guard lock(mutex_);
    marks_unsynced_ = true;
  }
  return ok;
}

Stats Spool::stats() const {
  std::lock_guard lock(mutex_);
  Stats s;
  s.configured = configured_;
  s.limit = options_.max_bytes;
  s.bytes = used_locked();
  s.waiting = where_.size();
  for (const Segment& seg : segments_) s.waiting += seg.held;
  s.replayed = replayed_;
  s.corrupt = corrupt_;
  s.unknown = unknown_;
  s.writable = opened_ && writable_;
  return s;
}

}  // namespace appmeter::spool
