// The on-disk spool: everything the meter was told was received, kept until it is delivered,
// so that no acknowledged record is lost to a power cut, a watchdog or a crash. An append-only
// log of records in bounded segment files (layout: spool_format.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "spool/spool_format.h"
#include "spool/spool_log.h"

namespace appmeter::spool {

// A frame by its size and CRC-32C: the meter's repeat of a frame whose acknowledgement was lost
// carries the same bytes, its sequence number included.
struct Digest {
  uint32_t size = 0;
  uint32_t crc = 0;
  bool operator==(const Digest&) const = default;
};
Digest digest_of(const uint8_t* frame, size_t size);

// What one acknowledged frame leaves to be kept: built by its owner, then committed whole. A
// batch is reused from frame to frame, so it allocates only while it grows.
class Batch {
 public:
  // Starts a batch for the frame with message code `code`; `counter` is the owner's counter as
  // it stands after the frame.
  void begin(uint8_t code, const uint8_t* frame, size_t size, uint32_t counter);
  // DTG rows now held for a block: the 36 trip header bytes and `rows` rows of 68 bytes.
  void add_held(const uint8_t* trip_fields, const uint8_t* rows, size_t rows_count);
  // An item (a DTG block, or a report's frame): room for `size` bytes that the caller fills at
  // the pointer returned, valid until the batch changes again. Items take ids in order.
  uint8_t* add_item(EntryKind kind, size_t size);
  void set_counter(uint32_t counter);

  // Items added so far; the bytes and size of the k-th.
  size_t items() const { return items_.size(); }
  const uint8_t* item(size_t k) const { return buf_.data() + items_[k].first; }
  size_t item_size(size_t k) const { return items_[k].second; }
  // Bytes the record takes in the spool, header included.
  size_t record_size() const { return buf_.size(); }

 private:
  friend class Spool;
  std::vector<uint8_t> buf_;                      // a whole record: header, then payload
  std::vector<std::pair<size_t, size_t>> items_;  // offset in buf_ and size of each item
  bool has_block_ = false;                        // a block supersedes the held entries before
  uint32_t held_tail_ = 0;                        // held entries after the last block
};

// What start-up gets back from the spool: everything acknowledged and not yet delivered.
struct Replayed {
  struct Item {
    uint64_t id = 0;
    uint8_t code = 0;  // the message code of the frame that left it
    EntryKind kind = kBlock;
    std::vector<uint8_t> bytes;
  };
  std::vector<Item> items;           // in the order they were committed
  std::vector<uint8_t> trip_fields;  // 36 bytes, or empty: no rows held
  std::vector<uint8_t> held_rows;    // 68 bytes per row, in order
  bool has_counter = false;
  uint32_t counter = 0;                   // the owner's counter as last committed
  std::map<uint8_t, Digest> last_frames;  // per message code, the last frame committed
  uint16_t version = 0;                   // the highest format version of the segments read
  uint64_t records = 0;                   // good records read
  uint64_t unknown = 0;                   // entries of kinds this build does not know, skipped
  uint64_t corrupt = 0;                   // damaged stretches skipped in mid-log
  uint64_t dropped_bytes = 0;             // bytes skipped, torn tails included
  uint64_t torn_bytes = 0;                // bytes cut off at the end of the newest segment
  std::vector<Drop> drops;                // every drop, with its reason
};

// Figures for the status file.
struct Stats {
  uint64_t bytes = 0;     // on the medium now
  uint64_t limit = 0;     // the bound
  uint64_t waiting = 0;   // items not yet delivered, and held entries not yet in a block
  uint64_t replayed = 0;  // items and held rows replayed at the last opening
  uint64_t corrupt = 0;   // damaged records skipped at the last opening
  uint64_t unknown = 0;   // entries of unknown kinds (a later build's) skipped at the last opening
  bool writable = false;  // the last write reached the medium
  bool configured = false;
};

// How the spool makes what it wrote durable. The default calls the system; a test passes its own
// (Options::syncer) to record the calls or to make one fail.
class Syncer {
 public:
  virtual ~Syncer() = default;
  // fdatasync of a segment: its data on the medium.
  virtual int data_sync(int fd);
  // fsync of a folder: the entries of the files and folders made or deleted in it.
  virtual int folder_sync(int fd);
};

// The spool of one folder. Every member may be called from any thread; one mutex guards all,
// and is held across the writes and the sync of a commit (a delivery mark waits that long).
class Spool {
 public:
  struct Options {
    std::string dir;                   // created 0700 if missing; never through a symlink
    uint64_t max_bytes = 8192 * 1024;  // the bound on the folder's segments
    // A segment is closed once it would pass this; 0: an eighth of max_bytes, at least 16 KiB
    // and at most 1 MiB. A record longer than a segment gets one of its own.
    uint64_t segment_bytes = 0;
    Syncer* syncer = nullptr;  // not owned, outlives the spool; nullptr: the system's calls
  };

  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Sets the folder and the bound; nothing touches the disk yet. A spool never configured (a
  // daemon built by a test without start-up) keeps nothing: commit() succeeds with id 0.
  void configure(Options options);
  bool configured() const;
  // open_folder() has read the folder.
  bool opened() const;
  // Opened, and the last write reached the medium.
  bool open() const;

  // Opens the folder (creating it 0700 when missing, and syncing its entry in its parent), reads
  // every segment into `out`, cuts a
  // torn tail off the newest, deletes the segments that hold nothing undelivered and starts a
  // fresh segment. False when the folder cannot be used: nothing is read then, and open_folder
  // may be tried again later. A folder read in which no segment can be started is opened but
  // not writable (open() false): it is not read again, and each commit tries to start one.
  bool open_folder(Replayed& out);

  // True when a record of `record_size` bytes fits in the bound. To make room, the oldest
  // segments give up what they still hold: copied forward into the newest (its items keep their
  // ids), synced, and only then deleted, as long as each copy is at most half its segment.
  bool fits(size_t record_size);

  // Writes the batch as one record and syncs it (fdatasync; the folder too when a segment was
  // started): the one sync of its frame. On success its items have the ids first_id,
  // first_id + 1, ... On failure nothing of it counts: it is cut off again, and false returned.
  bool commit(Batch& batch, uint64_t& first_id);
  // As commit(), for the records of several frames at once, in order, with one sync (group
  // commit): all of them count, or none. first_ids[k]: the id of the k-th batch's first item.
  bool commit(Batch* const* batches, size_t count, uint64_t* first_ids);

  // The item is delivered or given up: a mark is written (not synced: a lost mark means one
  // delivery more after a power cut, never one less), and segments that hold nothing waiting
  // any more are deleted. Id 0 (not spooled) is ignored.
  void delivered(uint64_t id);

  // Syncs what is written (the marks since the last commit).
  bool sync();

  // Syncs the delivery marks written since the last sync, at most once a second: a power cut
  // then sends again at most what was delivered in the last second or so. The sync is made
  // outside the spool's lock, but it waits on the medium: for a thread that may (the
  // supervisor's beat), never the intake thread. True when nothing was due or the sync worked.
  bool sync_marks_if_due(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  static constexpr std::chrono::milliseconds kMarksSyncInterval{1000};
  // Syncs the delivery marks written since the last sync now, outside the lock as above: before
  // an acknowledgement that waited for deliveries goes out, so that after the meter has it a
  // power cut sends none of them again. True when nothing was unsynced or the sync worked.
  bool sync_marks();

  Stats stats() const;

 private:
  struct Segment {
    uint64_t number = 0;
    uint64_t bytes = 0;
    uint32_t live = 0;  // items not yet delivered
    uint32_t held = 0;  // held entries not yet superseded by a block
    uint64_t base = 0;  // bytes of its start record: a segment of this size holds nothing
  };

  bool open_dir_locked();
  bool start_segment_locked();
  bool write_locked(const uint8_t* p, size_t n);
  bool sync_active_locked();
  bool sync_marks_at(std::chrono::steady_clock::time_point now, bool when_due);
  bool carry_oldest_locked();
  bool read_segment_locked(uint64_t number, std::vector<uint8_t>& out);
  bool held_set_locked(std::vector<uint8_t>& trip, std::vector<uint8_t>& rows, bool& any);
  void collect_locked();
  void close_active_locked();
  uint64_t used_locked() const;
  void replay_record_locked(Segment& seg, const Record& r, Replayed& out,
                            std::map<uint64_t, Replayed::Item>& waiting);
  void reset_locked();

  mutable std::mutex mutex_;
  std::mutex marks_sync_mutex_;  // held across a sync of the marks outside mutex_; taken first
  Options options_;              // guarded by mutex_, set once by configure()
  bool configured_ = false;
  bool opened_ = false;  // open_folder() has read the folder
  int dir_fd_ = -1;
  int active_fd_ = -1;                            // the newest segment, open for appending
  std::deque<Segment> segments_;                  // oldest first; back() is the active one
  std::unordered_map<uint64_t, uint64_t> where_;  // item id -> segment number, while waiting
  uint64_t next_number_ = 1;                      // of the next segment to start
  uint64_t next_id_ = 1;
  uint32_t counter_ = 0;
  std::map<uint8_t, Digest> last_frames_;  // written into every start record
  Syncer* sync_ = nullptr;
  bool marks_unsynced_ = false;  // a delivery mark is written and not yet synced
  std::chrono::steady_clock::time_point marks_synced_at_{};
  bool writable_ = false;
  uint64_t replayed_ = 0;
  uint64_t corrupt_ = 0;
  uint64_t unknown_ = 0;
};

}  // namespace appmeter::spool
