// The spool on its own: records that survive a power cut at any byte, damage skipped and
// counted, segments that go once delivered, and a folder that is never followed or shared.

#include "spool/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "spool/crc32c.h"
#include "spool/spool_log.h"
#include "test_support.h"

namespace appmeter::spool {
namespace {

namespace fs = std::filesystem;
using Folder = std::map<std::string, std::string>;

Folder read_folder(const fs::path& dir) {
  Folder f;
  for (const auto& e : fs::directory_iterator(dir)) {
    f[e.path().filename().string()] = test_support::read_file(e.path());
  }
  return f;
}

void write_folder(const fs::path& dir, const Folder& f) {
  fs::remove_all(dir);
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  for (const auto& [name, bytes] : f) test_support::write_file(dir / name, bytes);
}

const std::string kTrip(36, 't');

// What a replay gives back, in a form easy to compare.
struct State {
  std::vector<std::string> items;  // bytes of every waiting item, in order
  std::string held;                // held rows
  bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& os, const State& s) {
  os << "items:";
  for (const auto& i : s.items) os << " [" << i << "]";
  return os << " held: [" << s.held << "]";
}

State state_of(const Replayed& r) {
  State s;
  for (const auto& i : r.items) s.items.emplace_back(i.bytes.begin(), i.bytes.end());
  s.held.assign(r.held_rows.begin(), r.held_rows.end());
  return s;
}

class SpoolTest : public ::testing::Test {
 protected:
  fs::path dir() const { return dir_ / "spool"; }
  void open(Spool& s, Replayed& r, uint64_t max = 1 << 20, uint64_t segment = 0,
            const fs::path& where = {}) {
    s.configure({where.empty() ? dir().string() : where.string(), max, segment});
    ASSERT_TRUE(s.open_folder(r));
  }
  // A frame of code 44 whose item is `text`.
  static uint64_t report(Spool& s, const std::string& text) {
    Batch b;
    b.begin(44, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
    std::memcpy(b.add_item(kReport, text.size()), text.data(), text.size());
    uint64_t id = 0;
    EXPECT_TRUE(s.commit(b, id));
    return id;
  }
  // A 70 whose rows stay held (`rows` is a multiple of 68 bytes).
  static void held(Spool& s, const std::string& rows, uint32_t counter = 0) {
    Batch b;
    b.begin(70, reinterpret_cast<const uint8_t*>(rows.data()), rows.size(), counter);
    b.add_held(reinterpret_cast<const uint8_t*>(kTrip.data()),
               reinterpret_cast<const uint8_t*>(rows.data()), rows.size() / kRowSize);
    uint64_t id;
    EXPECT_TRUE(s.commit(b, id));
  }
  // A 70 that closes a block holding everything held.
  static uint64_t block(Spool& s, const std::string& bytes, uint32_t counter = 0) {
    Batch b;
    b.begin(70, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), counter);
    std::memcpy(b.add_item(kBlock, bytes.size()), bytes.data(), bytes.size());
    uint64_t id = 0;
    EXPECT_TRUE(s.commit(b, id));
    return id;
  }

  test_support::TempDir dir_;
};

std::string row(char c) {
  return std::string(kRowSize, c);
}

// After every step of a shift, the power is cut: everything not synced is lost, and the next
// record is cut at every byte offset (and, as some file systems leave it, followed by zeros).
// Replay gives back exactly what was synced before the cut, in order.
TEST_F(SpoolTest, PowerCutAtEveryByteOfTheNextRecordReplaysExactlyWhatWasSynced) {
  struct Step {
    const char* legend;
    char what;  // 'r' report, 'h' held rows, 'b' block, 'd' delivered (item index), 'x' roll
    std::string bytes;
    size_t done = 0;
  } steps[] = {
      {"error report", 'r', "E07"},
      {"rows held", 'h', row('a') + row('b')},
      {"more rows held", 'h', row('c')},
      {"block closes them", 'b', "BLOCK-abc"},
      {"log notice", 'r', "N22"},
      {"block delivered", 'd', "", 1},
      {"rows held again", 'h', row('d')},
      {"report delivered", 'd', "", 0},
      {"report in a new segment", 'r', std::string(200, 'z')},
  };
  Spool s;
  Replayed r;
  // Small segments: the last steps start new ones and drop the delivered old ones.
  open(s, r, 1 << 20, 256);
  State model;
  std::vector<uint64_t> ids;
  std::vector<std::string> item_bytes;
  Folder synced = read_folder(dir());
  size_t cuts = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.legend);
    State next = model;
    switch (st.what) {
      case 'r':
        ids.push_back(report(s, st.bytes));
        item_bytes.push_back(st.bytes);
        next.items.push_back(st.bytes);
        break;
      case 'h':
        held(s, st.bytes);
        next.held += st.bytes;
        break;
      case 'b':
        ids.push_back(block(s, st.bytes));
        item_bytes.push_back(st.bytes);
        next.items.push_back(st.bytes);
        next.held.clear();
        break;
      case 'd':
        s.delivered(ids[st.done]);
        ASSERT_TRUE(s.sync());
        std::erase(next.items, item_bytes[st.done]);
        break;
    }
    Folder after = read_folder(dir());
    // Every file the step wrote to, cut at every offset of what it added.
    for (const auto& [name, bytes] : after) {
      std::string before = synced.count(name) ? synced[name] : "";
      if (bytes.size() <= before.size()) continue;
      for (size_t cut = 0; cut < bytes.size() - before.size(); ++cut) {
        for (bool zeros : {false, true}) {
          // Zeros that happen to be the rest of the record make it whole, not cut.
          if (zeros && bytes.find_first_not_of('\0', before.size() + cut) == std::string::npos) {
            continue;
          }
          Folder f = synced;
          f[name] = bytes.substr(0, before.size() + cut) + (zeros ? std::string(512, '\0') : "");
          fs::path where = dir_ / "cut";
          write_folder(where, f);
          Spool again;
          Replayed got;
          again.configure({where.string(), 1 << 20, 256});
          ASSERT_TRUE(again.open_folder(got));
          ASSERT_EQ(state_of(got), model)
              << name << " cut at byte " << cut << " of " << bytes.size() - before.size();
          EXPECT_EQ(got.corrupt, 0u);
          ++cuts;
        }
      }
    }
    model = next;
    synced = after;
    // And the whole step replays as the step left it.
    Spool again;
    Replayed got;
    fs::path where = dir_ / "whole";
    write_folder(where, after);
    again.configure({where.string(), 1 << 20, 256});
    ASSERT_TRUE(again.open_folder(got));
    EXPECT_EQ(state_of(got), model);
  }
  EXPECT_GT(cuts, 1000u);
  // The delivered block and report took their first segment with them.
  EXPECT_FALSE(fs::exists(dir() / "00000001.log"));
}

// leveldb-style helpers that damage a written record on purpose.
void increment_byte(std::string& seg, size_t at, int delta = 1) {
  seg[at] = static_cast<char>(seg[at] + delta);
}
void fix_checksum(std::string& seg, size_t record) {
  uint32_t length = get32(reinterpret_cast<const uint8_t*>(seg.data() + record + kLengthOffset));
  uint32_t crc = crc32c(seg.data() + record + kTypeOffset, 1 + length);
  put32(reinterpret_cast<uint8_t*>(seg.data() + record + kChecksumOffset), crc);
}

TEST_F(SpoolTest, DamageInMidLogIsSkippedAndCountedAndTheRestReplays) {
  struct Case {
    const char* legend;
    size_t at;  // offset inside the third report's record
    bool fix;   // recompute the checksum after the change
    const char* reason;
  } cases[] = {
      {"a byte in the middle of the payload", kHeaderSize + 30, false, "checksum mismatch"},
      {"the length field", kLengthOffset, false, "checksum mismatch"},
      {"the length field, far too large", kLengthOffset + 3, false, "record length too large"},
      {"the checksum itself", kChecksumOffset + 1, false, "checksum mismatch"},
      {"the type, checksum fixed", kTypeOffset, true, "unknown record type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    fs::remove_all(dir());
    std::vector<std::string> texts = {"first", "second", "third-report", "fourth", "fifth"};
    std::vector<size_t> offsets;
    {
      Spool s;
      Replayed r;
      open(s, r);
      for (const auto& t : texts) {
        offsets.push_back(fs::file_size(dir() / "00000001.log"));
        report(s, t);
      }
    }
    std::string seg = test_support::read_file(dir() / "00000001.log");
    size_t third = offsets[2];
    // A large step for the top byte of the length and for the type (one step up from a frame
    // record is a valid type).
    increment_byte(seg, third + c.at, c.at == kLengthOffset + 3 || c.at == kTypeOffset ? 0x40 : 1);
    if (c.fix) fix_checksum(seg, third);
    test_support::write_file(dir() / "00000001.log", seg);

    Spool s;
    Replayed r;
    open(s, r);
    State want{{"first", "second", "fourth", "fifth"}, ""};
    EXPECT_EQ(state_of(r), want);
    EXPECT_EQ(r.corrupt, 1u);
    ASSERT_EQ(r.drops.size(), 1u);
    EXPECT_EQ(r.drops[0].offset, third);
    EXPECT_EQ(r.drops[0].bytes, offsets[3] - third);
    EXPECT_STREQ(r.drops[0].reason, c.reason);
    EXPECT_EQ(s.stats().corrupt, 1u);
  }
}

TEST_F(SpoolTest, TornTailIsCutOffAndAppendingGoesOnInAFreshSegment) {
  {
    Spool s;
    Replayed r;
    open(s, r);
    report(s, "kept");
    report(s, "torn");
  }
  std::string seg = test_support::read_file(dir() / "00000001.log");
  test_support::write_file(dir() / "00000001.log", seg.substr(0, seg.size() - 3));
  Spool s;
  Replayed r;
  open(s, r);
  EXPECT_EQ(state_of(r), (State{{"kept"}, ""}));
  EXPECT_EQ(r.corrupt, 0u);
  EXPECT_GT(r.torn_bytes, 0u);
  EXPECT_EQ(fs::file_size(dir() / "00000001.log"), seg.size() - r.torn_bytes - 3);
  EXPECT_TRUE(fs::exists(dir() / "00000002.log"));
  report(s, "after");
  Spool again;
  Replayed r2;
  open(again, r2);
  EXPECT_EQ(state_of(r2), (State{{"kept", "after"}, ""}));
}

TEST_F(SpoolTest, IdsCounterAndLastFramesContinueAcrossOpenings) {
  uint64_t first;
  {
    Spool s;
    Replayed r;
    open(s, r);
    first = report(s, "one");
    held(s, row('r'), 41);
    s.delivered(first);
  }
  Spool s;
  Replayed r;
  open(s, r);
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.has_counter);
  EXPECT_EQ(r.counter, 41u);
  EXPECT_EQ(r.trip_fields, std::vector<uint8_t>(kTrip.begin(), kTrip.end()));
  std::string rows = row('r');
  EXPECT_EQ(r.last_frames[70], digest_of(reinterpret_cast<const uint8_t*>(rows.data()), 68));
  EXPECT_GT(report(s, "two"), first);
  EXPECT_EQ(s.stats().replayed, 1u);  // the held row
}

TEST_F(SpoolTest, BoundRefusesWhatWouldPassItAndDeliveredSegmentsMakeRoom) {
  Spool s;
  Replayed r;
  open(s, r, 2048, 1024);
  std::vector<uint64_t> ids;
  std::string big(300, 'x');
  while (s.fits(big.size() + kHeaderSize + kFrameHeadSize + kEntryHeadSize)) {
    ids.push_back(report(s, big));
  }
  EXPECT_GE(ids.size(), 5u);
  EXPECT_LE(s.stats().bytes, 2048u);
  EXPECT_EQ(s.stats().waiting, ids.size());
  for (uint64_t id : ids) s.delivered(id);
  EXPECT_TRUE(s.fits(600));
  EXPECT_LT(s.stats().bytes, 1024u);
  EXPECT_EQ(s.stats().waiting, 0u);
}

TEST_F(SpoolTest, FolderIsMadePrivateAndNeverFollowedThroughALink) {
  Spool s;
  Replayed r;
  open(s, r);
  struct stat st;
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir() / "00000001.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "link");
  Spool linked;
  Replayed r2;
  linked.configure({(dir_ / "link").string(), 1 << 20, 0});
  EXPECT_FALSE(linked.open_folder(r2));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  uint64_t id = 1;
  Batch b;
  b.begin(44, nullptr, 0, 0);
  EXPECT_FALSE(linked.commit(b, id));
  EXPECT_FALSE(linked.stats().writable);
}

TEST_F(SpoolTest, WithoutAFolderNothingIsKeptAndEveryCommitSucceeds) {
  Spool s;  // never configured
  Batch b;
  b.begin(44, nullptr, 0, 0);
  b.add_item(kReport, 3);
  uint64_t id = 7;
  EXPECT_TRUE(s.fits(1 << 30));
  EXPECT_TRUE(s.commit(b, id));
  EXPECT_EQ(id, 0u);
  s.delivered(0);
}

}  // namespace
}  // namespace appmeter::spool

namespace appmeter::spool {
namespace {

// A full spool whose oldest item still waits frees nothing by starting segments: refusing the
// same frame again and again adds no file.
TEST_F(SpoolTest, ARefusedRecordNeverAddsASegment) {
  Spool s;
  Replayed r;
  open(s, r, 2048, 1024);
  std::string big(300, 'x');
  std::vector<uint64_t> ids;
  while (s.fits(big.size() + kHeaderSize + kFrameHeadSize + kEntryHeadSize)) {
    ids.push_back(report(s, big));
  }
  // All delivered but the oldest; the first refusal copies it forward and deletes what it
  // pinned, and no refusal after it adds a file.
  for (size_t i = 1; i < ids.size(); ++i) s.delivered(ids[i]);
  size_t before = read_folder(dir()).size();
  EXPECT_FALSE(s.fits(1900));
  size_t files = read_folder(dir()).size();
  EXPECT_LE(files, before);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(s.fits(1900));
  EXPECT_EQ(read_folder(dir()).size(), files);
  EXPECT_LE(s.stats().bytes, 2048u);
}

}  // namespace
}  // namespace appmeter::spool

namespace appmeter::spool {
namespace {

// The medium's syncs, watched: the folders synced, the size each file had at its last data sync
// (what a power cut leaves of it), and syncs that fail on demand.
class WatchedSyncs : public Syncer {
 public:
  int data_sync(int fd) override {
    if (fail_data > 0) {
      --fail_data;
      errno = EIO;
      return -1;
    }
    int rc = ::fdatasync(fd);
    struct stat st;
    if (rc == 0 && ::fstat(fd, &st) == 0) synced_size[st.st_ino] = st.st_size;
    ++data_syncs;
    if (after_data_sync) after_data_sync();
    return rc;
  }
  int folder_sync(int fd) override {
    if (fail_folder > 0) {
      --fail_folder;
      errno = EIO;
      return -1;
    }
    int rc = ::fsync(fd);
    struct stat st;
    if (rc == 0 && ::fstat(fd, &st) == 0) folders.push_back(st.st_ino);
    if (after_folder_sync) after_folder_sync();
    return rc;
  }
  // A power cut: every file in `dir` keeps what its last data sync covered.
  void cut(const fs::path& dir) const {
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st;
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      auto it = synced_size.find(st.st_ino);
      fs::resize_file(e.path(), it == synced_size.end() ? 0 : static_cast<uintmax_t>(it->second));
    }
  }
  static ino_t inode(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  int fail_data = 0;
  int fail_folder = 0;
  int data_syncs = 0;
  std::vector<ino_t> folders;
  std::map<ino_t, off_t> synced_size;
  std::function<void()> after_data_sync;
  std::function<void()> after_folder_sync;
};

class SpoolSyncTest : public SpoolTest {
 protected:
  void open_watched(Spool& s, Replayed& r, uint64_t max = 1 << 20, uint64_t segment = 0) {
    s.configure({dir().string(), max, segment, &syncs_});
    ASSERT_TRUE(s.open_folder(r));
  }
  Replayed reopen() {
    Spool s;
    Replayed r;
    s.configure({dir().string(), 1 << 20, 0});
    EXPECT_TRUE(s.open_folder(r));
    return r;
  }
  WatchedSyncs syncs_;
};

const size_t kBig = 300;
size_t report_record(size_t text) {
  return kHeaderSize + kFrameHeadSize + kEntryHeadSize + text;
}
// A report's text of kBig bytes, its own for every n (a frame like the last is a repeat).
std::string big_text(size_t n) {
  std::string t = std::to_string(n);
  t.resize(kBig, 'x');
  return t;
}

// One report the server never takes sits in the oldest segment; everything behind it is
// delivered. The bound is not pinned by it: it is copied forward (its id kept), its segment
// and the settled ones behind it deleted, and the next frame fits.
TEST_F(SpoolSyncTest, AWaitingRecordIsCopiedForwardSoThatItPinsNothing) {
  Spool s;
  Replayed r;
  open_watched(s, r, 2048, 1024);
  std::vector<uint64_t> ids;
  ids.push_back(report(s, "waits-for-ever"));
  while (s.fits(report_record(kBig))) ids.push_back(report(s, big_text(ids.size())));
  ASSERT_TRUE(fs::exists(dir() / "00000002.log"));
  for (size_t i = 1; i < ids.size(); ++i) s.delivered(ids[i]);
  // The folder is synced once the old segments are gone.
  bool deleted_then_synced = false;
  syncs_.after_folder_sync = [&] {
    deleted_then_synced = deleted_then_synced || !fs::exists(dir() / "00000001.log");
  };
  EXPECT_TRUE(s.fits(report_record(kBig)));
  EXPECT_FALSE(fs::exists(dir() / "00000001.log"));
  EXPECT_TRUE(deleted_then_synced);
  EXPECT_LE(s.stats().bytes, 1024u);
  EXPECT_EQ(s.stats().waiting, 1u);
  uint64_t next = report(s, big_text(0));
  Replayed again = reopen();
  EXPECT_EQ(state_of(again), (State{{"waits-for-ever", big_text(0)}, ""}));
  ASSERT_EQ(again.items.size(), 2u);
  EXPECT_EQ(again.items[0].id, ids[0]);
  EXPECT_EQ(again.items[0].code, 44);
  EXPECT_EQ(again.items[1].id, next);
}

// The copy forward is synced before the old segment is deleted. A cut between the two leaves
// both copies: replay takes each item once, and the held rows (copied as one set) once, in
// their order; and it stays so across the openings after.
TEST_F(SpoolSyncTest, ACutBetweenTheCopyForwardAndTheDeleteReplaysEachRecordOnce) {
  Spool s;
  Replayed r;
  open_watched(s, r, 4096, 1024);
  uint64_t waiting = report(s, "waits");
  held(s, row('a'));
  std::vector<uint64_t> ids;
  while (s.fits(report_record(kBig))) {
    ids.push_back(report(s, big_text(ids.size())));
    if (ids.size() == 4) held(s, row('b'));  // more rows held, in a later segment
  }
  for (uint64_t id : ids) s.delivered(id);
  // The folder as it stands after each data sync while the old segment is still there.
  Folder at_cut;
  syncs_.after_data_sync = [&] {
    if (fs::exists(dir() / "00000001.log")) at_cut = read_folder(dir());
  };
  EXPECT_TRUE(s.fits(report_record(kBig)));
  syncs_.after_data_sync = nullptr;
  EXPECT_FALSE(fs::exists(dir() / "00000001.log"));
  ASSERT_TRUE(at_cut.count("00000001.log"));
  State want{{"waits"}, row('a') + row('b')};
  EXPECT_EQ(state_of(reopen()), want);

  write_folder(dir(), at_cut);
  for (int opening = 0; opening < 3; ++opening) {
    SCOPED_TRACE(opening);
    Replayed got = reopen();
    EXPECT_EQ(state_of(got), want);
    ASSERT_EQ(got.items.size(), 1u);
    EXPECT_EQ(got.items[0].id, waiting);
    EXPECT_EQ(got.corrupt, 0u);
  }
  EXPECT_FALSE(fs::exists(dir() / "00000001.log"));
}

// The start record carries the last frame of each code: after two quick restarts (the first
// deletes the settled segment that held the frame) a repeat of it is still recognised.
TEST_F(SpoolSyncTest, TheLastFramesSurviveTwoRestarts) {
  std::string frame = "44-frame-E07";
  {
    Spool s;
    Replayed r;
    open(s, r);
    s.delivered(report(s, frame));
  }
  reopen();
  EXPECT_FALSE(fs::exists(dir() / "00000001.log"));
  Replayed r = reopen();
  EXPECT_EQ(r.last_frames[44],
            digest_of(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  EXPECT_EQ(r.version, kFormatVersion);
}

// A folder written by a later build: a start record of a later version with fields this build
// does not know, and a frame with entries of kinds it does not know, an item among them. They
// are skipped and counted, not taken as damage; the reports beside them replay, with the ids the
// later build gave them.
TEST_F(SpoolSyncTest, ALaterBuildsFolderIsReadSkippingWhatThisBuildDoesNotKnow) {
  std::vector<uint8_t> seg;
  std::vector<uint8_t> start(kStartDigestsOffset + 7, 0xEE);
  put64(start.data() + kStartIdOffset, 5);
  put32(start.data() + kStartCounterOffset, 9);
  put16(start.data() + kStartVersionOffset, kFormatVersion + 1);
  start[kStartDigestCountOffset] = 0;
  encode_record(seg, kStart, start.data(), start.size());
  std::vector<uint8_t> frame(kFrameHeadSize, 0);
  put64(frame.data() + kFirstIdOffset, 5);
  put32(frame.data() + kCounterOffset, 10);
  frame[kCodeOffset] = 44;
  auto entry = [&](uint8_t kind, const std::string& body) {
    frame.push_back(kind);
    frame.resize(frame.size() + 4);
    put32(frame.data() + frame.size() - 4, static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
  };
  entry(kReport, "first");   // id 5
  entry(0xF0, "later");      // id 6: an item of a later build (kinds from 0x80 on take an id)
  entry(0x20, "state");      // no id: a later build's other entry
  entry(kReport, "second");  // id 7
  encode_record(seg, kFrame, frame.data(), frame.size());
  fs::create_directory(dir());
  fs::permissions(dir(), fs::perms::owner_all);
  test_support::write_file(dir() / "00000001.log", std::string(seg.begin(), seg.end()));

  Spool s;
  Replayed r;
  open(s, r);
  EXPECT_EQ(state_of(r), (State{{"first", "second"}, ""}));
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].id, 5u);
  EXPECT_EQ(r.items[1].id, 7u);
  EXPECT_EQ(r.unknown, 2u);
  EXPECT_EQ(r.corrupt, 0u);
  EXPECT_EQ(r.counter, 10u);
  EXPECT_EQ(r.version, kFormatVersion + 1);
  EXPECT_EQ(s.stats().unknown, 2u);
  EXPECT_EQ(s.stats().corrupt, 0u);
  s.delivered(7);
  EXPECT_GT(report(s, "third"), 7u);
  EXPECT_EQ(state_of(reopen()), (State{{"first", "third"}, ""}));
}

// The spool folder's own entry is synced in its parent: a power cut after the first run's
// records would otherwise find no folder at all.
TEST_F(SpoolSyncTest, TheFolderMadeIsSyncedInItsParent) {
  ASSERT_FALSE(fs::exists(dir()));
  Spool s;
  Replayed r;
  open_watched(s, r);
  ino_t parent = WatchedSyncs::inode(dir_.path());
  EXPECT_NE(std::find(syncs_.folders.begin(), syncs_.folders.end(), parent), syncs_.folders.end());
  EXPECT_NE(std::find(syncs_.folders.begin(), syncs_.folders.end(), WatchedSyncs::inode(dir())),
            syncs_.folders.end());
}

// Delivery marks are synced without waiting for the next frame, at most once a second; a cut
// then keeps every mark synced.
TEST_F(SpoolSyncTest, DeliveryMarksAreSyncedAtMostOnceASecond) {
  Spool s;
  Replayed r;
  open_watched(s, r);
  uint64_t a = report(s, "a");
  uint64_t b = report(s, "b");
  report(s, "c");
  auto t0 = std::chrono::steady_clock::now();
  int syncs = syncs_.data_syncs;
  EXPECT_TRUE(s.sync_marks_if_due(t0));  // nothing to sync
  EXPECT_EQ(syncs_.data_syncs, syncs);
  s.delivered(a);
  EXPECT_TRUE(s.sync_marks_if_due(t0));
  EXPECT_EQ(syncs_.data_syncs, syncs + 1);
  s.delivered(b);
  EXPECT_TRUE(s.sync_marks_if_due(t0 + std::chrono::milliseconds(500)));
  EXPECT_EQ(syncs_.data_syncs, syncs + 1);  // within the second: not yet
  EXPECT_TRUE(s.sync_marks_if_due(t0 + Spool::kMarksSyncInterval));
  EXPECT_EQ(syncs_.data_syncs, syncs + 2);
  syncs_.cut(dir());
  EXPECT_EQ(state_of(reopen()), (State{{"c"}, ""}));
}

// The beat syncs the marks on its own thread while frames are committed and delivered, and
// segments come and go under it: what replays is what was left waiting.
TEST_F(SpoolSyncTest, MarksAreSyncedFromAnotherThreadWhileFramesComeAndGo) {
  Spool s;
  Replayed r;
  open(s, r, 1 << 20, 512);
  std::atomic<bool> done{false};
  std::thread beat([&] {
    auto t = std::chrono::steady_clock::now();
    while (!done) {
      t += Spool::kMarksSyncInterval;  // a second a turn, without waiting for it
      EXPECT_TRUE(s.sync_marks_if_due(t));
    }
  });
  for (size_t i = 0; i < 60; ++i) {
    uint64_t id = report(s, big_text(i));
    if (i % 3 != 0) s.delivered(id);
  }
  done = true;
  beat.join();
  State want;
  for (size_t i = 0; i < 60; i += 3) want.items.push_back(big_text(i));
  EXPECT_EQ(state_of(reopen()), want);
}

// A new segment that cannot be made leaves the one being written open: the marks written after
// it are kept, and the item they settle is not sent again after a restart.
TEST_F(SpoolSyncTest, MarksWrittenAfterAFailedNewSegmentAreKept) {
  Spool s;
  Replayed r;
  open_watched(s, r, 1 << 20, 256);
  uint64_t a = report(s, std::string(200, 'a'));
  syncs_.fail_folder = 2;  // for a while no new segment's entry can be synced
  Batch b;
  std::string text(200, 'b');
  b.begin(44, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
  std::memcpy(b.add_item(kReport, text.size()), text.data(), text.size());
  uint64_t id = 1;
  EXPECT_FALSE(s.commit(b, id));
  EXPECT_EQ(id, 0u);
  s.delivered(a);
  EXPECT_TRUE(s.sync());
  syncs_.cut(dir());
  EXPECT_EQ(state_of(reopen()), State{});
}

// A commit whose sync fails counts for nothing: false, no id, nothing waiting, nothing replayed.
TEST_F(SpoolSyncTest, ACommitWhoseSyncFailsCountsForNothing) {
  Spool s;
  Replayed r;
  open_watched(s, r);
  syncs_.fail_data = 1;
  Batch b;
  b.begin(44, reinterpret_cast<const uint8_t*>("E07"), 3, 0);
  std::memcpy(b.add_item(kReport, 3), "E07", 3);
  uint64_t id = 1;
  EXPECT_FALSE(s.commit(b, id));
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(s.stats().waiting, 0u);
  EXPECT_FALSE(s.stats().writable);
  EXPECT_EQ(state_of(reopen()), State{});
}

// A segment that holds only rows held for a block is kept at every opening until a block holds
// them.
TEST_F(SpoolSyncTest, HeldRowsSurviveEveryOpening) {
  {
    Spool s;
    Replayed r;
    open(s, r);
    held(s, row('h'));
  }
  for (int opening = 0; opening < 3; ++opening) {
    SCOPED_TRACE(opening);
    EXPECT_EQ(state_of(reopen()), (State{{}, row('h')}));
  }
}

// A block that holds the held rows settles their segment, even when the block lies in a later
// one: once the block is delivered, both go.
TEST_F(SpoolSyncTest, ABlockInALaterSegmentSettlesTheHeldRowsSegment) {
  Spool s;
  Replayed r;
  open(s, r, 1 << 20, 256);
  held(s, row('h'));
  uint64_t id = block(s, std::string(200, 'B'));
  ASSERT_TRUE(fs::exists(dir() / "00000002.log"));
  s.delivered(id);
  EXPECT_FALSE(fs::exists(dir() / "00000001.log"));
  EXPECT_EQ(state_of(reopen()), State{});
}

// The bound is inclusive: a record that fills it exactly fits, one byte more does not.
TEST_F(SpoolSyncTest, ARecordThatFillsTheBoundExactlyFits) {
  Spool s;
  Replayed r;
  open(s, r, 4096, 4096);
  report(s, "waits");
  uint64_t left = 4096 - s.stats().bytes;
  EXPECT_TRUE(s.fits(left));
  EXPECT_FALSE(s.fits(left + 1));
}

}  // namespace
}  // namespace appmeter::spool
