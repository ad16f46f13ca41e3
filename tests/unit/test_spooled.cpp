// The daemon with its spool, in-process: what the meter was told was received survives a stop
// (a fresh daemon on the same folder is a restart), a full or unwritable spool answers nothing,
// and error reports and log notices are kept until their exchange completes.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "metersim/metersim.h"
#include "sync_log.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace appmeter {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Codes = std::vector<std::string>;

std::string rows_of(int n, char fill) {
  return std::string(static_cast<size_t>(68 * n), fill);
}

// Data of a message 70: header fields to offset 47, segment flag, row count, rows.
std::string dtg_data(const std::string& segment, int n, char fill) {
  char count[3];
  std::snprintf(count, sizeof count, "%02d", n);
  return "20261222101010T00001" + std::string(14, '0') + segment + count + rows_of(n, fill);
}

class Spooled : public ::testing::Test {
 protected:
  Spooled() { start(); }

  // A fresh daemon on the same spool folder: what a restart finds.
  void start(std::function<void(Config&)> change = {}) {
    d_.reset();
    Config c;
    c.serial_device = line_.slave_path();
    c.app_server_base = server_.base_url();
    c.temp_dir = dir_.path().string();
    c.phone_number_file = (dir_ / "phone_number").string();
    c.spool_dir = (dir_ / "spool").string();
    if (change) change(c);
    d_.emplace(c);
    d_->link.reopen_line();
    std::memcpy(d_->phone.number, "01212345678", 12);
    d_->phone.valid = true;
    open_spool(*d_);
  }
  Daemon& d() { return *d_; }

  Codes feed(const metersim::Bytes& frame) {
    for (uint8_t b : frame) ProcAPPMeter(d(), b);
    metersim::FrameParser parser;
    Codes out;
    for (const auto& f : parser.feed(line_.drain(30ms))) out.push_back(f.code);
    return out;
  }
  Codes send(std::string_view code, const std::string& data) {
    return feed(metersim::build_frame(code, seq_++, data));
  }
  void use_vdr_blk(uint16_t vdr_blk) {
    std::lock_guard lock(d().dtg.config_mutex);
    std::memcpy(d().dtg.config.host, "10.0.0.1", 9);
    d().dtg.config.port = 4000;
    d().dtg.config.vdr_blk = vdr_blk;
  }
  // The head block, taken as the uploader takes a delivered one (or, with `deliver` false, as a
  // stop loses the queue in memory).
  std::string take_block(bool deliver = true) {
    auto& q = d().dtg.dtg_msg_q;
    EXPECT_FALSE(q.empty());
    if (q.empty()) return "";
    std::string b(reinterpret_cast<const char*>(q.head().msg), q.head().msg_len);
    if (deliver) d().spool.delivered(q.head().spool_id);
    q.pop();
    return b;
  }
  // The interval before a failed folder is tried again is over (it is seconds long).
  void retry_at_once() { d().spool_retry_at = {}; }
  Codes send71(uint32_t seq, const std::vector<metersim::Bytes>& records) {
    return feed(metersim::build_frame("71", seq, metersim::event_data(records), true));
  }
  // The head of a report queue leaves it delivered, as its sender takes it.
  template <typename Queue>
  void deliver_head(Queue& q) {
    ASSERT_FALSE(q.empty());
    d().spool.delivered(q.head().spool_id);
    q.pop();
  }
  // The spool opened again with `syncs` making its syncs (a fresh start's folder: nothing is
  // held yet).
  void watch_syncs(spool::Syncer& syncs) {
    spool::Spool::Options o;
    o.dir = d().config.spool_dir;
    o.max_bytes = static_cast<uint64_t>(d().config.spool_max_kib) * 1024;
    o.syncer = &syncs;
    d().spool.configure(o);
    spool::Replayed r;
    ASSERT_TRUE(d().spool.open_folder(r));
    ASSERT_TRUE(d().spool.open());
  }
  std::string tacho_head_url() {
    auto& q = d().tacho.tacho_msg_q;
    return q.empty() ? "" : std::string(q.head().url, q.head().length);
  }
  std::string held_rows() const {
    return std::string(reinterpret_cast<const char*>(d_->dtgdata), 68u * d_->dtgdata_count);
  }

  test_support::TempDir dir_;
  testbed::Service server_;
  test_support::CapturedLine line_;
  std::optional<Daemon> d_;
  uint32_t seq_ = 300;
};

TEST_F(Spooled, DtgQueueAndHeldRowsSurviveAStopWithTheirBytesAndSequence) {
  use_vdr_blk(10);
  EXPECT_EQ(send("70", dtg_data("S-", 25, 'a')), Codes{"80"});  // two blocks, five rows held
  EXPECT_EQ(send("70", dtg_data("--", 3, 'b')), Codes{"80"});   // eight held
  std::vector<std::string> before = {take_block(false), take_block(false)};

  start();  // the daemon stopped without delivering anything
  EXPECT_EQ(d().dtg.dtg_msg_q.size(), 2u);
  EXPECT_EQ(take_block(), before[0]);
  EXPECT_EQ(take_block(), before[1]);
  EXPECT_EQ(before[0].substr(8, 6), "000000");
  EXPECT_EQ(before[1].substr(8, 6), "000001");
  EXPECT_EQ(held_rows(), rows_of(5, 'a') + rows_of(3, 'b'));
  EXPECT_EQ(std::string(d().dtginfo.segment_flag, 2), "--");
  EXPECT_EQ(d().spool.stats().replayed, 10u);  // two blocks and eight rows

  // The sequence goes on where it was; the held rows close with the segment.
  use_vdr_blk(10);
  EXPECT_EQ(send("70", dtg_data("-E", 0, 'c')), Codes{"80"});
  std::string last = take_block();
  EXPECT_EQ(last.substr(8, 6), "000002");
  EXPECT_EQ(last.substr(107, 5), "-E008");
  EXPECT_EQ(last.substr(112), rows_of(5, 'a') + rows_of(3, 'b'));

  // Delivered blocks do not come back.
  start();
  EXPECT_TRUE(d().dtg.dtg_msg_q.empty());
  EXPECT_EQ(d().dtgdata_count, 0);
  EXPECT_EQ(d().dtg.seqNumDTG, 3u);
}

TEST_F(Spooled, RowsHeldWhenASegmentOpensAreClosedAsABlockCountedInTheRoomCheck) {
  EXPECT_EQ(send("70", dtg_data("S-", 10, 'a')), Codes{"80"});
  EXPECT_EQ(send("70", dtg_data("S-", 2, 'e')), Codes{"80"});
  ASSERT_EQ(d().dtg.dtg_msg_q.size(), 1u);
  std::string closed = take_block();
  EXPECT_EQ(closed.substr(107, 5), "S-010");  // the unfinished segment's own header
  EXPECT_EQ(closed.substr(112), rows_of(10, 'a'));
  EXPECT_EQ(held_rows(), rows_of(2, 'e'));

  // With no free slot the block cannot be closed: no reply, nothing changes.
  uint16_t held = d().dtgdata_count;
  d().dtgdata_count = 0;
  while (d().dtg.dtg_msg_q.free_slots() > 0) ASSERT_EQ(gen_collection_message(d(), 70), 0);
  d().dtgdata_count = held;
  EXPECT_EQ(send("70", dtg_data("S-", 1, 'f')), Codes{});
  EXPECT_EQ(held_rows(), rows_of(2, 'e'));
}

TEST_F(Spooled, ARepeatAfterARestartIsAnsweredButNotKeptTwice) {
  metersim::Bytes rows = metersim::build_frame("70", 7, dtg_data("--", 3, 'r'));
  metersim::Bytes error = metersim::build_frame("44", 8, "07");
  server_.set_outage(true);
  EXPECT_EQ(feed(rows), Codes{"80"});
  EXPECT_EQ(feed(error), Codes{"80"});
  start();  // the acknowledgements were lost with the power; the meter repeats both
  EXPECT_EQ(feed(rows), Codes{"80"});
  EXPECT_EQ(feed(error), Codes{"80"});
  EXPECT_EQ(held_rows(), rows_of(3, 'r'));
  EXPECT_EQ(d().notices.size(), 1u);
  // A new report with the same number is another report.
  EXPECT_EQ(send("44", "07"), Codes{"80"});
  EXPECT_EQ(d().notices.size(), 2u);
}

TEST_F(Spooled, ErrorReportsAndLogNoticesAreKeptUntilTheirExchangeCompletes) {
  server_.set_outage(true);
  EXPECT_EQ(send("44", "07"), Codes{"80"});
  EXPECT_EQ(send("22", ""), Codes{"80"});
  // A failed attempt keeps the report at the head and asks for the jittered backoff (full
  // jitter: from a tenth of the first wait of 1 s up to it).
  auto wait = d().notices.step(d());
  EXPECT_GE(wait, 100ms);
  EXPECT_LE(wait, 1000ms);
  EXPECT_EQ(d().notices.size(), 2u);

  start();  // killed during the outage
  ASSERT_EQ(d().notices.size(), 2u);
  server_.set_outage(false);
  server_.clear_requests();
  server_.set_reply("/errorInfo", testbed::Reply{200, ""});
  server_.set_reply("/logfile", testbed::Reply{200, "{\"result\":\"ok\"}"});
  d().updateinfo.logfile_upload = 'Y';
  EXPECT_EQ(d().notices.step(d()), 0ms);
  EXPECT_EQ(d().notices.step(d()), 0ms);
  EXPECT_EQ(d().notices.size(), 0u);
  d().fleet.run_pending(d());  // the confirmed notice clears the flag on the fleet worker
  EXPECT_EQ(d().updateinfo.logfile_upload, 'N');
  auto errors = server_.requests("/errorInfo");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].query, "mdn=01212345678&error_no=7");
  EXPECT_EQ(server_.requests("/logfile").size(), 1u);

  start();  // delivered: nothing comes back
  EXPECT_EQ(d().notices.size(), 0u);
  EXPECT_EQ(d().spool.stats().waiting, 0u);
}

// A notice carries the board's number: until one has been read it waits, then goes with it.
TEST_F(Spooled, NoticesWaitForTheBoardsNumber) {
  server_.set_reply("/errorInfo", testbed::Reply{200, ""});
  {
    std::lock_guard lock(d().phone.mutex);
    std::memcpy(d().phone.number, "00000000000", 12);
    d().phone.valid = false;
  }
  EXPECT_EQ(send("44", "07"), Codes{"80"});
  EXPECT_GT(d().notices.step(d()), 0ms);
  EXPECT_TRUE(server_.requests("/errorInfo").empty());
  EXPECT_EQ(d().notices.size(), 1u);
  test_support::write_file(dir_ / "phone_number", "01299998888\n");
  ReadPhoneNumber(d());
  EXPECT_EQ(d().notices.step(d()), 0ms);
  auto errors = server_.requests("/errorInfo");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].query, "mdn=01299998888&error_no=7");
}

// The sender on its own thread, woken by each notice, while the intake thread keeps more.
TEST_F(Spooled, TheNoticeSenderDeliversEachOnceFromItsOwnThread) {
  server_.set_reply("/errorInfo", testbed::Reply{200, ""});
  std::jthread sender([this](std::stop_token stop) { d().notices.run(d(), stop); });
  for (int i = 1; i <= 12; ++i) {
    char no[3];
    std::snprintf(no, sizeof no, "%02d", i);
    EXPECT_EQ(send("44", no), Codes{"80"});
  }
  for (int i = 0; i < 1000 && server_.requests("/errorInfo").size() < 12; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  sender.request_stop();
  sender.join();
  auto got = server_.requests("/errorInfo");
  ASSERT_EQ(got.size(), 12u);
  for (int i = 1; i <= 12; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i - 1)].query,
              "mdn=01212345678&error_no=" + std::to_string(i));
  }
  EXPECT_EQ(d().spool.stats().waiting, 0u);
}

// The give-up rule itself (ten minutes and five attempts) is the retry policy's, tested there; here
// its span is shortened so that the fifth error gives the report up.
TEST_F(Spooled, AReportIsGivenUpOnlyAsTheReportSendersGiveOneUpAndIsSetAside) {
  server_.set_reply("/errorInfo", testbed::Reply{500, "no"});
  d().notices.retry().give_up_after = 0ms;
  EXPECT_EQ(send("44", "09"), Codes{"80"});
  for (int i = 0; i < HeadRetry::kMaxHttpErrors - 1; ++i) EXPECT_GT(d().notices.step(d()), 0ms);
  EXPECT_EQ(d().notices.size(), 1u);
  d().notices.step(d());  // the fifth HTTP error
  EXPECT_EQ(d().notices.size(), 0u);
  EXPECT_EQ(d().spool.stats().waiting, 0u);
  EXPECT_EQ(d().given_up.stats().items, 1u);
  EXPECT_EQ(test_support::read_file(dir_ / "spool/given-up/00000001.fleet.errorInfo.target"),
            "/errorInfo?mdn=01212345678&error_no=9");
  start();
  EXPECT_EQ(d().notices.size(), 0u);
  EXPECT_EQ(d().given_up.stats().items, 1u);  // counted again after the restart
}

// A report that cannot be set aside (the area's place is taken by a file) is not lost: the spool
// keeps it, and the restart sends it again.
TEST_F(Spooled, AReportThatCannotBeSetAsideStaysInTheSpool) {
  std::filesystem::remove(dir_ / "spool/given-up");  // made empty by the first start
  test_support::write_file(dir_ / "spool/given-up", "not a folder");
  start();
  server_.set_reply("/errorInfo", testbed::Reply{500, "no"});
  d().notices.retry().give_up_after = 0ms;
  EXPECT_EQ(send("44", "09"), Codes{"80"});
  for (int i = 0; i < HeadRetry::kMaxHttpErrors; ++i) d().notices.step(d());
  EXPECT_EQ(d().notices.size(), 0u);
  EXPECT_EQ(d().given_up.stats().items, 0u);
  EXPECT_EQ(d().spool.stats().waiting, 1u);
  server_.set_reply("/errorInfo", testbed::Reply{200, "{}"});
  start();
  ASSERT_EQ(d().notices.size(), 1u);
  EXPECT_EQ(d().notices.step(d()), 0ms);
  EXPECT_EQ(server_.requests("/errorInfo").back().query, "mdn=01212345678&error_no=9");
  EXPECT_EQ(d().spool.stats().waiting, 0u);
}

TEST_F(Spooled, AFullSpoolAnswersNothingAndTakesTheRepeatOnceThereIsRoom) {
  start([](Config& c) { c.spool_max_kib = 64; });
  // Each frame closes one block of 99 rows, about 7 KB: the spool fills before the queue.
  std::vector<metersim::Bytes> frames;
  for (char fill = 'a'; fill < 'a' + 19; ++fill) {
    frames.push_back(metersim::build_frame("70", seq_++, dtg_data("-E", 99, fill)));
  }
  size_t taken = 0;
  while (taken < frames.size() && feed(frames[taken]) == Codes{"80"}) ++taken;
  ASSERT_LT(taken, 18u) << "the spool never filled";
  EXPECT_GT(taken, 4u);
  EXPECT_EQ(d().dtg.dtg_msg_q.size(), taken);
  EXPECT_EQ(d().dtg.seqNumDTG, taken);  // nothing of the refused frame was kept
  EXPECT_LE(d().spool.stats().bytes, 64u * 1024);
  // The repeat is refused as long as there is no room.
  EXPECT_EQ(feed(frames[taken]), Codes{});
  // Deliveries free the oldest segments; the meter's repeat is then taken.
  for (int i = 0; i < 4; ++i) take_block();
  EXPECT_EQ(feed(frames[taken]), Codes{"80"});
  EXPECT_EQ(d().dtg.dtg_msg_q.size(), taken - 4 + 1);
}

TEST_F(Spooled, AFolderThatCannotBeWrittenIsSaidOnceAndFramesWaitForIt) {
  test_support::CapturedOutput out(1, dir_ / "console");
  test_support::write_file(dir_ / "blocked", "a file where the folder should be\n");
  start([this](Config& c) { c.spool_dir = (dir_ / "blocked" / "spool").string(); });
  retry_at_once();
  EXPECT_EQ(send("70", dtg_data("S-", 2, 'a')), Codes{});
  EXPECT_EQ(send("44", "07"), Codes{});
  EXPECT_EQ(send("22", ""), Codes{});
  EXPECT_EQ(send("05", "20261222101010"), Codes{"80"});  // everything else works on
  EXPECT_EQ(d().dtgdata_count, 0);
  EXPECT_EQ(d().notices.size(), 0u);
  EXPECT_FALSE(d().spool.stats().writable);

  fs::remove(dir_ / "blocked");
  fs::create_directory(dir_ / "blocked");
  retry_at_once();
  EXPECT_EQ(send("70", dtg_data("S-", 2, 'a')), Codes{"80"});
  EXPECT_EQ(d().dtgdata_count, 2);
  EXPECT_TRUE(d().spool.stats().writable);
  std::string console = out.text();
  size_t first = console.find("spool write error!\n");
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find("spool write error!", first + 1), std::string::npos) << "said twice";
}

// A folder that opens late, inside the 70 that finds it usable again: the blocks it holds are
// put back first and counted against the queue's room, so a full queue refuses the frame instead
// of being written past full.
TEST_F(Spooled, AFolderThatOpensLateFillsTheQueueBeforeTheFramesRoomIsCounted) {
  use_vdr_blk(10);
  for (char fill = 'a'; fill < 'a' + 19; ++fill) {
    ASSERT_EQ(send("70", dtg_data("-E", 1, fill)), Codes{"80"});
  }
  ASSERT_TRUE(d().dtg.dtg_msg_q.full());
  fs::rename(dir_ / "spool", dir_ / "spool.aside");
  test_support::write_file(dir_ / "spool", "not a folder\n");
  start();
  use_vdr_blk(10);
  const metersim::Bytes last = metersim::build_frame("70", seq_++, dtg_data("-E", 1, 'z'));
  EXPECT_EQ(feed(last), Codes{});
  EXPECT_TRUE(d().dtg.dtg_msg_q.empty());
  fs::remove(dir_ / "spool");
  fs::rename(dir_ / "spool.aside", dir_ / "spool");
  retry_at_once();
  EXPECT_EQ(feed(last), Codes{}) << "taken with the queue full";
  EXPECT_EQ(d().dtg.dtg_msg_q.size(), 19u);
  EXPECT_EQ(d().dtg.seqNumDTG, 19u);
  take_block();
  EXPECT_EQ(feed(last), Codes{"80"});  // the repeat is taken once a block has left
  EXPECT_EQ(d().dtg.dtg_msg_q.size(), 19u);
}

// The spool's data syncs, counted; the next `fail` of them fail.
struct CountedSyncs : spool::Syncer {
  int data_sync(int fd) override {
    ++data;
    if (fail > 0) {
      --fail;
      errno = EIO;
      return -1;
    }
    return ::fdatasync(fd);
  }
  int data = 0;
  int fail = 0;
};

// One failed sync of a folder that was being written costs only that frame: its repeat is tried
// at once. A folder that fails again is tried no sooner than its interval, not at every frame.
TEST_F(Spooled, AWriteThatFailsOnceIsTriedAgainAtOnceAndOneThatFailsAgainWaitsItsInterval) {
  CountedSyncs syncs;
  watch_syncs(syncs);
  EXPECT_EQ(send("44", "01"), Codes{"80"});
  syncs.fail = 1;
  const metersim::Bytes second = metersim::build_frame("44", seq_++, "02");
  EXPECT_EQ(feed(second), Codes{});
  EXPECT_EQ(feed(second), Codes{"80"}) << "one failed sync held the folder for its interval";
  EXPECT_TRUE(d().spool.stats().writable);

  syncs.fail = 2;
  const metersim::Bytes third = metersim::build_frame("44", seq_++, "03");
  EXPECT_EQ(feed(third), Codes{});
  EXPECT_EQ(feed(third), Codes{});  // tried at once, and failed again
  const int tried = syncs.data;
  EXPECT_EQ(feed(third), Codes{});
  EXPECT_EQ(syncs.data, tried) << "a folder that keeps failing was tried at the next frame";
  retry_at_once();
  EXPECT_EQ(feed(third), Codes{"80"});
  EXPECT_EQ(d().notices.size(), 3u);  // each kept once
}

// The deliveries a held acknowledgement waited for are synced before it goes out: once the meter
// has it, a power cut sends none of them again (their marks are otherwise synced within a second).
TEST_F(Spooled, AHeldAcknowledgementGoesOutOnlyOnceTheMarksOfItsReportsAreSynced) {
  CountedSyncs syncs;
  watch_syncs(syncs);
  d().state_molit_proc.store(kMolitAuthed);
  metersim::PowerRecord a;
  EXPECT_EQ(send71(940, {metersim::record(a)}), Codes{});  // held for its two reports
  deliver_head(d().tacho.tacho_msg_q);
  EXPECT_FALSE(d().held71.recheck());
  deliver_head(d().molit.molit_msg_q);
  const int before = syncs.data;
  EXPECT_TRUE(d().held71.recheck());
  EXPECT_EQ(syncs.data, before + 1) << "sent before the marks it waited for were synced";
  EXPECT_EQ(feed({}), Codes{"80"});
}

// A drive-event request is kept without its address: after a restart it goes to the drive-event
// API configured then (the setting changed meanwhile), as every other record kept does. A whole
// URL, as a build before this one kept it, goes as it is.
TEST_F(Spooled, AKeptDriveEventRequestGoesToTheAddressConfiguredAtTheRestart) {
  start([](Config& c) { c.drive_event_api_base = "http://10.0.0.1:8080"; });
  d().state_molit_proc.store(kMolitAuthed);
  metersim::PowerRecord a;
  EXPECT_EQ(send71(950, {metersim::record(a)}), Codes{});
  const std::string sent = tacho_head_url();
  ASSERT_EQ(sent.rfind("http://10.0.0.1:8080/AppMeterApi/", 0), 0u) << sent;

  start([](Config& c) { c.drive_event_api_base = "http://10.0.0.2:9090"; });
  ASSERT_EQ(d().tacho.tacho_msg_q.size(), 1u);
  EXPECT_EQ(tacho_head_url(), "http://10.0.0.2:9090" + sent.substr(sent.find("/AppMeterApi/")));

  // A whole URL kept: sent to where it names.
  fs::remove_all(dir_ / "spool");
  start();
  const std::string whole = "http://10.0.0.3:7070/AppMeterApi/power-event?mdn=01212345678";
  spool::Batch b;
  const uint8_t frame[1] = {0};
  b.begin(71, frame, sizeof frame, 0);
  uint8_t* p = b.add_item(spool::kDriveEvent, spool::kDriveEventHead + whole.size());
  p[0] = 3;
  std::memcpy(p + spool::kDriveEventHead, whole.data(), whole.size());
  uint64_t id = 0;
  ASSERT_TRUE(d().spool.commit(b, id));
  start([](Config& c) { c.drive_event_api_base = "http://10.0.0.2:9090"; });
  EXPECT_EQ(tacho_head_url(), whole);
}

// A medium that takes no more bytes (a file-size limit of 0 stands in for it): the folder is read
// once, what it holds is put back and delivered, and a frame that needs the spool tries it again
// only once the retry interval has passed.
TEST_F(Spooled, AFolderReadButNotWritableIsReadOnceAndTriedAgainAfterItsInterval) {
  EXPECT_EQ(send("44", "07"), Codes{"80"});
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit none = old_limit;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  start();  // no segment can be started
  Codes full = send("44", "08");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(full, Codes{});
  EXPECT_EQ(d().notices.size(), 1u) << "what the folder holds was not put back";
  EXPECT_FALSE(d().spool.stats().writable);
  // The medium takes bytes again, but the folder failed a moment ago: not tried yet.
  EXPECT_EQ(send("44", "08"), Codes{});
  retry_at_once();
  EXPECT_EQ(send("44", "08"), Codes{"80"});
  EXPECT_EQ(d().notices.size(), 2u) << "the folder was read again";
  EXPECT_TRUE(d().spool.stats().writable);
}

// Trip units are kept in the spool's folder, not in temp_dir (often a RAM disk): the folder they
// are in is made at start-up, a message's units are on the medium with its spool record (its one
// sync: the trip file's own data and entry wait), and a trip file removed once its document has
// left goes with a sync of its folder.
TEST_F(Spooled, TripFilesAreKeptBesideTheSpoolAndRemovedWithTheirFolderSynced) {
  const std::string spool = fs::canonical(dir_ / "spool").string();
  const std::string trips = spool + "/trips";
  EXPECT_TRUE(fs::is_directory(trips));
  d().syncs = test_support::SyncLog::calls();
  d().state_molit_proc.store(kMolitAuthed);
  metersim::TripUnitRecord u;
  u.trip_no = 8;
  EXPECT_EQ(send71(900, {metersim::record(u)}), Codes{"80"});
  EXPECT_TRUE(fs::exists(trips + "/biz_8.dat"));
  EXPECT_FALSE(fs::exists(dir_ / "biz_8.dat"));
  EXPECT_EQ(test_support::SyncLog::entries(), (Codes{"fdatasync " + spool + "/00000001.log"}));

  metersim::TripEndRecord e;
  e.trip_no = 8;
  EXPECT_EQ(send71(901, {metersim::record(e)}), Codes{});  // held for its document
  ASSERT_EQ(d().molit.molit_msg_q.size(), 1u);
  test_support::SyncLog::calls();
  trip_report_left(d(), 8);
  EXPECT_FALSE(fs::exists(trips + "/biz_8.dat"));
  EXPECT_EQ(test_support::SyncLog::entries(), Codes{"fsync " + trips});
  d().syncs = {};
}

// A message 71 whose acknowledgement is held across a sudden end: its reports and the held
// acknowledgement are kept; after the restart the reports not yet delivered go out once, and the
// meter's repeat is answered once they have left, never acted on again.
TEST_F(Spooled, AHeldMessage71AcrossARestartIsAnsweredOnceItsRemainingReportsLeave) {
  struct Case {
    const char* legend;
    int delivered;  // of its two authority reports, before the end
  } cases[] = {{"one of two delivered", 1}, {"both delivered, the ACK not yet sent", 2}};
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "spool");
    start();
    d().state_molit_proc.store(kMolitAuthed);
    metersim::PowerRecord a, b;
    a.event_time = 0x11111111;
    b.event_time = 0x22222222;
    const std::vector<metersim::Bytes> records = {metersim::record(a), metersim::record(b)};
    EXPECT_EQ(send71(910, records), Codes{}) << c.legend;
    ASSERT_EQ(d().molit.molit_msg_q.size(), 2u);
    ASSERT_EQ(d().tacho.tacho_msg_q.size(), 2u);
    deliver_head(d().tacho.tacho_msg_q);
    deliver_head(d().tacho.tacho_msg_q);
    const std::string first = d().molit.molit_msg_q.head().body;
    for (int i = 0; i < c.delivered; ++i) deliver_head(d().molit.molit_msg_q);

    start();  // ended before the acknowledgement went out
    EXPECT_EQ(d().tacho.tacho_msg_q.size(), 0u) << c.legend;
    EXPECT_EQ(d().molit.molit_msg_q.size(), static_cast<size_t>(2 - c.delivered)) << c.legend;
    EXPECT_EQ(d().held71.held_count(), 1u) << c.legend;
    // The meter repeats the message: nothing is built or queued again.
    d().state_molit_proc.store(kMolitAuthed);
    Codes answered = send71(910, records);
    EXPECT_EQ(d().molit.molit_msg_q.size(), static_cast<size_t>(2 - c.delivered)) << c.legend;
    EXPECT_EQ(d().tacho.tacho_msg_q.size(), 0u) << c.legend;
    if (c.delivered == 2) {
      EXPECT_EQ(answered, Codes{"80"}) << c.legend;
    } else {
      EXPECT_EQ(answered, Codes{}) << c.legend;
      EXPECT_NE(d().molit.molit_msg_q.head().body, first) << c.legend << ": delivered twice";
      deliver_head(d().molit.molit_msg_q);
      EXPECT_TRUE(d().held71.recheck()) << c.legend;
      EXPECT_EQ(feed({}), Codes{"80"}) << c.legend;
    }
    EXPECT_EQ(d().held71.held_count(), 0u) << c.legend;
    start();  // the acknowledgement went out: nothing of the message is left
    EXPECT_TRUE(d().molit.molit_msg_q.empty()) << c.legend;
    EXPECT_EQ(d().held71.held_count(), 0u) << c.legend;
  }
}

// The document of a trip longer than a record may hold (here: more than the whole bound) is not
// kept in the spool: its message is held in memory, as without a spool, and answered once the
// document has left; the trip file keeps its units until then.
TEST_F(Spooled, ATripDocumentTooLargeToKeepIsHeldInMemoryAndAnswered) {
  start([](Config& c) { c.spool_max_kib = 64; });
  d().state_molit_proc.store(kMolitAuthed);
  uint32_t seq = 920;
  for (uint16_t first = 0; first < 160; first += 40) {
    std::vector<metersim::Bytes> units;
    for (uint16_t idx = first; idx < first + 40; ++idx) {
      metersim::TripUnitRecord u;
      u.trip_no = 3;
      u.unit_idx = idx;
      units.push_back(metersim::record(u));
    }
    ASSERT_EQ(send71(seq++, units), Codes{"80"});
  }
  metersim::TripEndRecord e;
  e.trip_no = 3;
  EXPECT_EQ(send71(seq, {metersim::record(e)}), Codes{});  // held for its document
  ASSERT_EQ(d().molit.molit_msg_q.size(), 1u);
  EXPECT_GT(d().molit.molit_msg_q.head().body.size(), 64u * 1024);
  // The spool keeps only the four messages' units, until the document has left.
  EXPECT_EQ(d().spool.stats().waiting, 4u);
  deliver_head(d().molit.molit_msg_q);
  EXPECT_TRUE(d().held71.recheck());
  EXPECT_EQ(feed({}), Codes{"80"});
  trip_report_left(d(), 3);
  EXPECT_EQ(d().spool.stats().waiting, 0u);
  EXPECT_FALSE(fs::exists(dir_ / "spool" / "trips" / "biz_3.dat"));
}

// A message's trip units are on the medium with its spool record only: the trip file's own
// writes may be lost to a power cut. Start-up writes them into the file again from the spool,
// whatever the cut left of it, and the trip document built after it holds them all; once that
// document has left, the spool no longer keeps them and a restart does not bring the file back.
TEST_F(Spooled, TripUnitsKeptOnlyInTheSpoolAreInTheirFileAgainAfterACut) {
  struct Case {
    const char* legend;
    long cut_to;  // bytes of the file the cut leaves; -1: the file is gone
  };
  const Case cases[] = {
      {"the file is gone", -1},
      {"the file is empty", 0},
      {"the file holds its first unit and half the next", 64 + 32},
      {"the file is whole", 3 * 64},
  };
  uint16_t trip = 20;
  for (const Case& c : cases) {
    start();
    d().state_molit_proc.store(kMolitAuthed);
    metersim::Bytes expected;
    std::vector<metersim::Bytes> first, second;
    for (uint16_t idx = 0; idx < 3; ++idx) {
      metersim::TripUnitRecord u;
      u.trip_no = trip;
      u.unit_idx = idx;
      u.sum_pay = 4811u + idx;
      (idx == 0 ? first : second).push_back(metersim::record(u));
      expected.insert(expected.end(), (idx == 0 ? first : second).back().begin(),
                      (idx == 0 ? first : second).back().end());
    }
    ASSERT_EQ(send71(seq_++, first), Codes{"80"}) << c.legend;
    ASSERT_EQ(send71(seq_++, second), Codes{"80"}) << c.legend;
    const fs::path file = dir_ / "spool" / "trips" / ("biz_" + std::to_string(trip) + ".dat");
    if (c.cut_to < 0) {
      fs::remove(file);
    } else {
      fs::resize_file(file, static_cast<uintmax_t>(c.cut_to));
    }

    start();  // the restart after the cut
    ASSERT_TRUE(fs::exists(file)) << c.legend;
    EXPECT_EQ(test_support::read_file(file.string()), std::string(expected.begin(), expected.end()))
        << c.legend;
    d().state_molit_proc.store(kMolitAuthed);
    metersim::TripEndRecord e;
    e.trip_no = trip;
    EXPECT_EQ(send71(seq_++, {metersim::record(e)}), Codes{}) << c.legend;
    ASSERT_EQ(d().molit.molit_msg_q.size(), 1u) << c.legend;
    const std::string doc = d().molit.molit_msg_q.head().body;
    for (const char* unit : {"\"sumPay\":\t4811", "\"sumPay\":\t4812", "\"sumPay\":\t4813"}) {
      EXPECT_NE(doc.find(unit), std::string::npos) << c.legend << ": " << unit << " in " << doc;
    }
    deliver_head(d().molit.molit_msg_q);
    trip_report_left(d(), trip);
    EXPECT_TRUE(d().held71.recheck()) << c.legend;
    EXPECT_EQ(feed({}), Codes{"80"}) << c.legend;
    EXPECT_EQ(d().spool.stats().waiting, 0u) << c.legend;

    start();
    EXPECT_FALSE(fs::exists(file)) << c.legend << ": the file came back";
    ++trip;
  }
}

}  // namespace
}  // namespace appmeter
