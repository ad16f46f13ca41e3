// The daemon with its spool, in-process: what the meter was told was received survives a stop
// (a fresh daemon on the same folder is a restart), a full or unwritable spool answers nothing,
// and error reports and log notices are kept until their exchange completes.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "captured_line.h"
#include "core/daemon.h"
#include "metersim/metersim.h"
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
    std::memcpy(d_->phone_number, "01212345678", 12);
    d_->phone_valid = true;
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
    std::lock_guard lock(d().phone_mutex);
    std::memcpy(d().phone_number, "00000000000", 12);
    d().phone_valid = false;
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
  EXPECT_EQ(send("70", dtg_data("S-", 2, 'a')), Codes{});
  EXPECT_EQ(send("44", "07"), Codes{});
  EXPECT_EQ(send("22", ""), Codes{});
  EXPECT_EQ(send("05", "20261222101010"), Codes{"80"});  // everything else works on
  EXPECT_EQ(d().dtgdata_count, 0);
  EXPECT_EQ(d().notices.size(), 0u);
  EXPECT_FALSE(d().spool.stats().writable);

  fs::remove(dir_ / "blocked");
  fs::create_directory(dir_ / "blocked");
  EXPECT_EQ(send("70", dtg_data("S-", 2, 'a')), Codes{"80"});
  EXPECT_EQ(d().dtgdata_count, 2);
  EXPECT_TRUE(d().spool.stats().writable);
  std::string console = out.text();
  size_t first = console.find("spool write error!\n");
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find("spool write error!", first + 1), std::string::npos) << "said twice";
}

}  // namespace
}  // namespace appmeter
