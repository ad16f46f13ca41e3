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
constexpr size_t kStartRecordSize = kHeaderSize + kStartPayloadSize;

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

// One entry of a frame record.
struct Entry {
  EntryKind kind;
  const uint8_t* body;
  size_t size;
};

// The entries of a frame record's payload, or false when they do not add up.
bool parse_entries(const uint8_t* p, size_t n, std::vector<Entry>& out) {
  out.clear();
  if (n < kFrameHeadSize) return false;
  size_t at = kFrameHeadSize;
  while (at < n) {
    if (n - at < kEntryHeadSize) return false;
    uint8_t kind = p[at];
    size_t size = get32(p + at + 1);
    at += kEntryHeadSize;
    if (size > n - at) return false;
    switch (kind) {
      case kHeld:
        if (size < kTripFieldsSize || (size - kTripFieldsSize) % kRowSize != 0) return false;
        break;
      case kBlock:
      case kReport:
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
      default:
        return false;
    }
    out.push_back({static_cast<EntryKind>(kind), p + at, size});
    at += size;
  }
  return true;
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

Spool::~Spool() {
  if (active_fd_ >= 0) ::close(active_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void Spool::configure(Options options) {
  std::lock_guard lock(mutex_);
  if (options.segment_bytes == 0) {
    options.segment_bytes = std::clamp(options.max_bytes / 8, kMinSegment, kMaxSegment);
  }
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
  const char* dir = options_.dir.c_str();
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
  // Never through a symbolic link, and only a folder of our own.
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
  close_active_locked();
  for (int tries = 0; tries < 16; ++tries) {
    uint64_t number = next_number_++;
    int fd = ::openat(dir_fd_, segment_name(number).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;  // not ours to reuse
    if (fd < 0) return false;
    uint8_t start[kStartRecordSize];
    put64(start + kHeaderSize, next_id_);
    put32(start + kHeaderSize + 8, counter_);
    seal_record(start, kStart, kStartPayloadSize);
    // The segment exists, with its first record, on the medium before anything is kept in it.
    if (!write_all(fd, start, sizeof start) || ::fdatasync(fd) != 0 || ::fsync(dir_fd_) != 0) {
      ::close(fd);
      ::unlinkat(dir_fd_, segment_name(number).c_str(), 0);
      return false;
    }
    active_fd_ = fd;
    segments_.push_back({number, sizeof start, 0, 0});
    return true;
  }
  return false;
}

bool Spool::write_locked(const uint8_t* p, size_t n) {
  return active_fd_ >= 0 && write_all(active_fd_, p, n);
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
  if (removed) ::fsync(dir_fd_);
}

void Spool::replay_record_locked(Segment& seg, const Record& r, Replayed& out,
                                 std::map<uint64_t, Replayed::Item>& waiting) {
  switch (r.type) {
    case kStart:
      if (r.size < kStartPayloadSize) {
        ++out.corrupt;
        return;
      }
      next_id_ = std::max(next_id_, get64(r.payload));
      counter_ = get32(r.payload + 8);
      out.counter = counter_;
      out.has_counter = true;
      return;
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
      break;
  }
  std::vector<Entry> entries;
  if (!parse_entries(r.payload, r.size, entries)) {
    ++out.corrupt;
    return;
  }
  uint8_t code = r.payload[kCodeOffset];
  Digest dg{get32(r.payload + kDigestSizeOffset), get32(r.payload + kDigestCrcOffset)};
  // A frame committed twice in a row (a commit whose failure could not be cut off, then the
  // meter's repeat) is kept once.
  if (auto last = out.last_frames.find(code); last != out.last_frames.end() && last->second == dg) {
    return;
  }
  out.last_frames[code] = dg;
  uint64_t id = get64(r.payload + kFirstIdOffset);
  counter_ = get32(r.payload + kCounterOffset);
  out.counter = counter_;
  out.has_counter = true;
  for (const Entry& e : entries) {
    if (e.kind == kHeld) {
      out.trip_fields.assign(e.body, e.body + kTripFieldsSize);
      out.held_rows.insert(out.held_rows.end(), e.body + kTripFieldsSize, e.body + e.size);
      ++seg.held;
      continue;
    }
    if (e.kind == kBlock) {
      // The block holds every row held before it.
      out.held_rows.clear();
      out.trip_fields.clear();
      for (Segment& s : segments_) s.held = 0;
    }
    Replayed::Item item;
    item.id = id;
    item.code = code;
    item.kind = e.kind;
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
    segments_.push_back({numbers[i], data.size(), 0, 0});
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
      ::fdatasync(fd);
      seg.bytes = reader.good_end();
    }
    ::close(fd);
  }
  for (auto& [id, item] : waiting) out.items.push_back(std::move(item));

  // Appending always starts in a fresh segment: nothing is ever written after a cut. When none
  // can be started (a medium that cannot be written), what was read stands and is not read
  // again: each commit tries to start one.
  const bool started = start_segment_locked();
  if (started) collect_locked();
  opened_ = true;
  writable_ = started;
  replayed_ = out.items.size() + out.held_rows.size() / kRowSize;
  corrupt_ = out.corrupt;
  return true;
}

bool Spool::fits(size_t record_size) {
  std::lock_guard lock(mutex_);
  if (!configured_) return true;
  if (used_locked() + record_size <= options_.max_bytes) return true;
  // When nothing at all is waiting, the newest segment is all that is left: start another, so
  // that it can go. (With anything waiting, segments go only as it is delivered: a new segment
  // would free nothing.)
  bool all_settled = std::all_of(segments_.begin(), segments_.end(),
                                 [](const Segment& s) { return s.live == 0 && s.held == 0; });
  if (opened_ && all_settled && !segments_.empty() && segments_.back().bytes > kStartRecordSize) {
    if (start_segment_locked()) collect_locked();
  }
  return used_locked() + record_size <= options_.max_bytes;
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
                         segments_.back().bytes > kStartRecordSize)) {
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
  if (!written || ::fdatasync(active_fd_) != 0) {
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
    counter_ = get32(batch.buf_.data() + kHeaderSize + kCounterOffset);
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
  uint8_t mark[kHeaderSize + kIdSize];
  put64(mark + kHeaderSize, id);
  seal_record(mark, kDone, kIdSize);
  if (write_locked(mark, sizeof mark)) segments_.back().bytes += sizeof mark;
  for (Segment& s : segments_) {
    if (s.number == it->second && s.live > 0) --s.live;
  }
  where_.erase(it);
  collect_locked();
}

bool Spool::sync() {
  std::lock_guard lock(mutex_);
  if (!configured_ || active_fd_ < 0) return !configured_;
  return ::fdatasync(active_fd_) == 0;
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
  s.writable = opened_ && writable_;
  return s;
}

}  // namespace appmeter::spool
