// The keeper on its own thread: the line is answered while a group is on its way to the medium,
// a group is kept with one write or not at all, and the meter's repeats of a frame that waits
// are answered once each and kept once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "metersim/metersim.h"
#include "sync_log.h"
#include "test_support.h"

namespace appmeter {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Answers = std::vector<std::string>;  // "<code> <acked code> <acked sequence number>"

// Data of a message 70: header fields to offset 47, segment flag, row count, rows.
std::string dtg_data(const std::string& segment, int n, char fill) {
  char count[3];
  std::snprintf(count, sizeof count, "%02d", n);
  return "20261222101010T00001" + std::string(14, '0') + segment + count +
         std::string(static_cast<size_t>(68 * n), fill);
}

// Holds the keeper before it writes a group, as a slow medium would, until let go.
class Gate {
 public:
  // Keeper thread: counts the group, and waits while held.
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` groups have reached the gate.
  void wait_entered(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return entered_ >= n; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
};

class KeeperThread : public ::testing::Test {
 protected:
  KeeperThread() { start(); }
  ~KeeperThread() override { stop(); }

  void start() {
    Config c;
    c.serial_device = line_.slave_path();
    c.app_server_base = "http://127.0.0.1:1";
    c.temp_dir = dir_.path().string();
    c.phone_number_file = (dir_ / "phone_number").string();
    c.spool_dir = (dir_ / "spool").string();
    d_.emplace(c);
    d_->spool_retry_interval = std::chrono::milliseconds(0);  // a failed medium is tried at once
    d_->link.reopen_line();
    open_spool(*d_);
    d_->keeper.use_thread();
    d_->keeper.before_write = [this] {
      if (before_write_) before_write_();
      gate_.pass();
    };
    keeper_ = std::jthread([this](std::stop_token st) { d_->keeper.run(*d_, st); });
  }
  void stop() {
    gate_.release();
    keeper_ = std::jthread();  // joins
    d_.reset();
  }
  Daemon& d() { return *d_; }

  metersim::Bytes frame(std::string_view code, const std::string& data) {
    return metersim::build_frame(code, seq_++, data);
  }
  void feed(const metersim::Bytes& f) {
    for (uint8_t b : f) ProcAPPMeter(d(), b);
  }
  // What the daemon answered within `wait` of the first byte.
  Answers answers(std::chrono::milliseconds wait = 100ms) {
    metersim::FrameParser parser;
    Answers out;
    for (const auto& f : parser.feed(line_.drain(wait))) {
      out.push_back(f.code + " " + f.acked_code() + " " + f.acked_seq());
    }
    return out;
  }
  static std::string ack(std::string_view code, uint32_t seq) {
    char s[7];
    std::snprintf(s, sizeof s, "%06u", seq);
    return "80 " + std::string(code) + " " + s;
  }
  // Waits until the keeper has answered every frame listed.
  void settle() {
    for (int i = 0; i < 5000 && d().keeper.listed() > 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(d().keeper.listed(), 0u);
  }

  test_support::TempDir dir_;
  test_support::CapturedLine line_;
  std::optional<Daemon> d_;
  Gate gate_;
  std::function<void()> before_write_;  // keeper thread, before the gate
  std::jthread keeper_;
  uint32_t seq_ = 500;
};

TEST_F(KeeperThread, AFrameThatNeedsNoSyncIsAnsweredWhileA70Waits) {
  gate_.hold();
  const uint32_t rows_seq = seq_;
  feed(frame("70", dtg_data("S-", 3, 'a')));
  gate_.wait_entered(1);  // its group is worked out; its write waits
  const uint32_t time_seq = seq_;
  feed(frame("05", "20261222101010"));
  EXPECT_EQ(answers(), Answers{ack("05", time_seq)}) << "the line waited for the medium";
  EXPECT_EQ(d().dtg.dtg_msg_q.size(), 0u);

  gate_.release();
  EXPECT_EQ(answers(2000ms), Answers{ack("70", rows_seq)});
  settle();
  EXPECT_EQ(d().dtgdata_count, 3);
}

// A write that fails for the whole group (the file may not grow: EFBIG, as a full medium)
// answers none of its frames and leaves memory as it was; the meter's repeats are then kept,
// once, and a restart finds each of them once.
TEST_F(KeeperThread, AFailedGroupAnswersNoneOfItsFramesAndLosesNothing) {
  gate_.hold();
  const metersim::Bytes first = frame("22", "");
  const metersim::Bytes rows = frame("70", dtg_data("S-", 4, 'b'));
  const metersim::Bytes error = frame("44", "07");
  feed(first);
  gate_.wait_entered(1);
  feed(rows);
  feed(error);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  before_write_ = [&] {
    if (d().keeper.groups() != 1) return;
    // The second group: no file may grow from here on.
    struct rlimit none = before;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  };
  const uint32_t seq_before = d().dtg.seqNumDTG;
  gate_.release();
  gate_.wait_entered(2);
  settle();
  ::setrlimit(RLIMIT_FSIZE, &before);
  before_write_ = nullptr;
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(answers(), Answers{ack("22", 500)}) << "a frame of the failed group was answered";
  EXPECT_EQ(d().keeper.groups(), 2u) << "the 70 and the 44 were not one group";
  EXPECT_EQ(d().dtgdata_count, 0);
  EXPECT_EQ(d().dtg.seqNumDTG, seq_before);
  EXPECT_EQ(d().notices.size(), 1u);  // the 22's
  EXPECT_FALSE(d().spool.stats().writable);

  // The meter repeats them; the medium takes them now.
  feed(rows);
  feed(error);
  EXPECT_EQ(answers(2000ms).size(), 2u);
  settle();
  EXPECT_EQ(d().dtgdata_count, 4);
  EXPECT_EQ(d().notices.size(), 2u);

  stop();
  start();  // a restart on the same folder: each kept once
  EXPECT_EQ(d().dtgdata_count, 4);
  EXPECT_EQ(d().notices.size(), 2u);
}

// A 71's trip units are kept with its group's records: a medium that refuses the group's sync
// answers none of it and puts the trip file back; the repeats are then kept, the 70 and the 71
// together.
TEST_F(KeeperThread, ATripFileThatCannotBeSyncedAnswersNoneOfItsGroup) {
  d().state_molit_proc.store(kMolitAuthed);
  std::vector<metersim::Bytes> units;
  for (uint16_t idx = 0; idx < 2; ++idx) {
    metersim::TripUnitRecord u;
    u.trip_no = 42;
    u.unit_idx = idx;
    units.push_back(metersim::record(u));
  }
  gate_.hold();
  feed(frame("22", ""));
  gate_.wait_entered(1);
  const metersim::Bytes rows = frame("70", dtg_data("S-", 2, 'e'));
  const metersim::Bytes trip =
      metersim::build_frame("71", seq_++, metersim::event_data(units), true);
  feed(rows);
  feed(trip);
  before_write_ = [this] {
    if (d().keeper.groups() != 1) return;
    d().syncs.fdatasync = [](int) { return -1; };  // the medium refuses the group's data
  };
  gate_.release();
  gate_.wait_entered(2);
  settle();
  before_write_ = nullptr;
  d().syncs = SyncCalls{};
  const fs::path file = dir_ / "spool" / "trips" / "biz_42.dat";
  EXPECT_EQ(answers(), Answers{ack("22", 500)});
  EXPECT_EQ(d().dtgdata_count, 0);
  EXPECT_TRUE(!fs::exists(file) || fs::file_size(file) == 0) << "the units stayed";

  // The repeats come while another 22's group waits at the gate, so that the keeper finds both
  // listed when it next takes a group, however slowly they are fed.
  gate_.hold();
  feed(frame("22", ""));
  gate_.wait_entered(3);
  feed(rows);
  feed(trip);
  ASSERT_EQ(d().keeper.listed(), 3u);
  gate_.release();
  EXPECT_EQ(answers(2000ms), (Answers{ack("22", 503), ack("70", 501), ack("71", 502)}));
  settle();
  EXPECT_EQ(d().keeper.groups(), 4u) << "the repeated 70 and 71 were not one group";
  EXPECT_EQ(d().dtgdata_count, 2);
  EXPECT_EQ(fs::file_size(file), 2u * 64);
}

// A 70, a 44 and a 71 with a trip's first units that come while a sync runs are one group, on
// the medium with one sync: the units are in the 71's spool record, the trip file waits.
TEST_F(KeeperThread, AGroupWithTripUnitsCostsOneSync) {
  d().state_molit_proc.store(kMolitAuthed);
  std::vector<metersim::Bytes> units;
  for (uint16_t idx = 0; idx < 3; ++idx) {
    metersim::TripUnitRecord u;
    u.trip_no = 43;
    u.unit_idx = idx;
    units.push_back(metersim::record(u));
  }
  d().syncs = test_support::SyncLog::calls();
  gate_.hold();
  feed(frame("22", ""));
  gate_.wait_entered(1);
  feed(frame("70", dtg_data("S-", 2, 'f')));
  feed(frame("44", "07"));
  feed(metersim::build_frame("71", seq_++, metersim::event_data(units), true));
  before_write_ = [this] {
    if (d().keeper.groups() == 1) test_support::SyncLog::calls();  // the second group's alone
  };
  gate_.release();
  gate_.wait_entered(2);
  settle();
  before_write_ = nullptr;
  EXPECT_EQ(answers(), (Answers{ack("22", 500), ack("70", 501), ack("44", 502), ack("71", 503)}));
  EXPECT_EQ(d().keeper.groups(), 2u);
  const std::vector<std::string> syncs = test_support::SyncLog::entries();
  d().syncs = SyncCalls{};
  ASSERT_EQ(syncs.size(), 1u) << ::testing::PrintToString(syncs);
  EXPECT_EQ(syncs[0].rfind("fdatasync ", 0), 0u) << syncs[0];
  EXPECT_NE(syncs[0].find(".log"), std::string::npos) << syncs[0];
  EXPECT_EQ(fs::file_size(dir_ / "spool" / "trips" / "biz_43.dat"), 3u * 64);
}

TEST_F(KeeperThread, RepeatsOfAWaitingFrameAreAnsweredOnceEachAndKeptOnce) {
  gate_.hold();
  const metersim::Bytes first = frame("22", "");
  const metersim::Bytes rows = frame("70", dtg_data("S-", 5, 'c'));
  const metersim::Bytes error = frame("44", "07");
  feed(first);
  gate_.wait_entered(1);
  feed(first);  // its group is in hand, not yet answered: a repeat all the same
  feed(rows);
  feed(rows);
  feed(error);
  feed(rows);
  EXPECT_EQ(d().keeper.listed(), 3u);
  EXPECT_EQ(answers(), Answers{});
  gate_.release();
  gate_.wait_entered(2);
  settle();
  EXPECT_EQ(answers(), (Answers{ack("22", 500), ack("22", 500), ack("70", 501), ack("70", 501),
                                ack("70", 501), ack("44", 502)}));
  EXPECT_EQ(d().keeper.groups(), 2u);
  EXPECT_EQ(d().dtgdata_count, 5);
  EXPECT_EQ(d().notices.size(), 2u);
  // After its answer a repeat is listed anew and answered from what was kept.
  feed(rows);
  EXPECT_EQ(answers(2000ms), Answers{ack("70", 501)});
  settle();
  EXPECT_EQ(d().dtgdata_count, 5);
}

TEST_F(KeeperThread, AFullListAnswersNothingAndTheMeterRepeatsIt) {
  gate_.hold();
  feed(frame("22", ""));
  gate_.wait_entered(1);
  for (size_t i = 1; i < Keeper::kFrames; ++i) feed(frame("44", "07"));
  ASSERT_TRUE(d().keeper.full());
  const metersim::Bytes beyond = frame("44", "08");
  feed(beyond);
  // A 03 sets the time the DTG records carry, through the keeper: it waits for room too.
  feed(frame("03", "202612221010101"));
  EXPECT_EQ(answers(), Answers{});
  gate_.release();
  settle();
  EXPECT_EQ(answers().size(), Keeper::kFrames);
  EXPECT_EQ(d().notices.size(), Keeper::kFrames);
  feed(beyond);
  EXPECT_EQ(answers(2000ms).size(), 1u);
}

}  // namespace
}  // namespace appmeter
