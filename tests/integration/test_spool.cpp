// The spool end to end: the daemon process acknowledges DTG rows and an error report while their
// services are down, is killed with SIGKILL, and after a restart everything arrives once and in
// order; a full spool leaves the meter's frame unanswered until there is room for its repeat.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/health.h"
#include "daemon_process.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback address of this test's own: the allocation port is fixed.
std::string own_loopback(int n) {
  unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(100 + n) + "." + std::to_string((pid >> 8) & 0xff) + "." +
         std::to_string(pid & 0xff);
}

std::string rows_of(int n, char fill) {
  return std::string(static_cast<size_t>(68 * n), fill);
}

std::string dtg_data(const std::string& segment, int n, char fill) {
  char count[3];
  std::snprintf(count, sizeof count, "%02d", n);
  return "20261222101010T00001" + std::string(14, '0') + segment + count + rows_of(n, fill);
}

class SpoolEndToEnd : public ::testing::Test {
 protected:
  explicit SpoolEndToEnd(int n = 0) : host_(own_loopback(n)), dtg_(host_) {}

  void write_config(const std::map<std::string, std::string>& more = {}, char vdr_blk = 10) {
    test_support::write_file(dir_ / "phone_number", "01212345678");
    // A channel already allocated: blocks of `vdr_blk` rows to the stand-in upload server.
    std::string image(36, '\0');
    std::memcpy(image.data(), host_.data(), host_.size());
    int port = dtg_.upload().port();
    for (int i = 0; i < 4; ++i) image[20 + i] = static_cast<char>((port >> (8 * i)) & 0xff);
    image[24] = vdr_blk;
    test_support::write_file(dir_ / "appmeter.ini", image);
    std::map<std::string, std::string> keys = {{"serial_device", meter_.slave_path()},
                                               {"authority_host", host_},
                                               {"app_server_base", fleet_.base_url()}};
    for (const auto& [k, v] : more) keys[k] = v;
    test_support::write_file(dir_ / "appmeterd.conf", test_support::test_config(dir_.path(), keys));
  }
  // Starts the daemon and waits until it has opened the line (it empties the line's input as it
  // opens it): its first prompt, request 12, shows it.
  void start() {
    size_t since = meter_.received_count();
    daemon_.emplace(dir_ / "appmeterd.conf");
    ASSERT_TRUE(meter_.wait_for_code("12", 10s, since).has_value());
  }
  void kill() { daemon_.reset(); }  // SIGKILL, then waited for

  // Sends a frame and waits for the daemon's ACK of it; false when none came.
  bool acknowledged(const metersim::Bytes& frame, std::chrono::milliseconds timeout = 3s) {
    size_t since = meter_.received_count();
    meter_.send_raw(frame);
    std::string seq(frame.begin() + 7, frame.begin() + 13);
    return meter_
        .wait_for(
            [&](const metersim::Frame& f) {
              return f.code == "80" &&
                     f.acked_code() == std::string(frame.begin() + 1, frame.begin() + 3) &&
                     f.acked_seq() == seq;
            },
            timeout, since)
        .has_value();
  }

  test_support::TempDir dir_;
  std::string host_;
  metersim::Meter meter_;
  testbed::DtgCollection dtg_;
  testbed::FleetServer fleet_;
  std::optional<test_support::DaemonProcess> daemon_;
};

TEST_F(SpoolEndToEnd, WhatWasAcknowledgedDuringAnOutageArrivesOnceAndInOrderAfterASigkill) {
  write_config();
  dtg_.upload().set_outage(true);
  fleet_.set_outage(true);
  start();
  // 15 + 7 + 3 rows: two blocks of 10 closed, five rows held; an error report.
  ASSERT_TRUE(acknowledged(meter_.make_frame("70", dtg_data("S-", 15, 'a'))));
  ASSERT_TRUE(acknowledged(meter_.make_frame("70", dtg_data("--", 7, 'b'))));
  ASSERT_TRUE(acknowledged(meter_.make_frame("70", dtg_data("--", 3, 'c'))));
  ASSERT_TRUE(acknowledged(meter_.make_frame("44", "07")));
  ASSERT_TRUE(daemon_->wait_for_output("curl_easy_perform(dtgTASK) failed: ", 10s));
  kill();

  dtg_.upload().set_outage(false);
  fleet_.set_outage(false);
  fleet_.clear_requests();
  start();
  // The rows held at the kill close with their segment's end.
  ASSERT_TRUE(acknowledged(meter_.make_frame("70", dtg_data("-E", 0, 'd'))));
  auto blocks = dtg_.wait_for_blocks(3, 30s);
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_TRUE(fleet_.wait_for_request(testbed::FleetServer::kErrorPath, 30s).has_value());
  std::this_thread::sleep_for(1500ms);  // anything sent twice would arrive meanwhile
  blocks = dtg_.blocks();
  ASSERT_EQ(blocks.size(), 3u) << "a block arrived twice";
  std::string rows;
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].substr(8, 6), "00000" + std::to_string(i));
    rows += blocks[i].substr(112);
  }
  EXPECT_EQ(rows, rows_of(10, 'a') + rows_of(5, 'a') + rows_of(5, 'b') + rows_of(2, 'b') +
                      rows_of(3, 'c'));
  EXPECT_EQ(blocks[2].substr(107, 5), "-E005");
  auto errors = fleet_.requests(testbed::FleetServer::kErrorPath);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].query, "mdn=01212345678&error_no=7");

  auto status = appmeter::parse_status(test_support::read_file(dir_ / "status"));
  EXPECT_EQ(status["spool_replayed"], "8");  // two blocks, five rows, one report
  EXPECT_EQ(status["spool_corrupt"], "0");
}

class FullSpoolEndToEnd : public SpoolEndToEnd {
 protected:
  FullSpoolEndToEnd() : SpoolEndToEnd(1) {}
};

TEST_F(FullSpoolEndToEnd, NoReplyUntilThereIsRoomThenTheRepeatIsTaken) {
  write_config({{"spool_max_kib", "64"}}, 0);
  dtg_.upload().set_outage(true);
  start();
  // Blocks of 99 rows, about 7 KB each in the spool.
  size_t taken = 0;
  metersim::Bytes refused;
  for (char fill = 'a'; fill < 'a' + 18; ++fill) {
    metersim::Bytes f = meter_.make_frame("70", dtg_data("-E", 99, fill));
    if (!acknowledged(f, 1s)) {
      refused = f;
      break;
    }
    ++taken;
  }
  ASSERT_FALSE(refused.empty()) << "the spool never filled";
  EXPECT_GT(taken, 4u);
  dtg_.upload().set_outage(false);
  // The meter repeats the frame, byte for byte, until it is answered.
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) answered = acknowledged(refused, 1s);
  ASSERT_TRUE(answered);
  auto blocks = dtg_.wait_for_blocks(taken + 1, 120s);
  ASSERT_EQ(blocks.size(), taken + 1) << daemon_->output();
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].substr(112, 68), std::string(68, static_cast<char>('a' + i)));
  }
}

class LateSpoolEndToEnd : public SpoolEndToEnd {
 protected:
  LateSpoolEndToEnd() : SpoolEndToEnd(2) {}
};

// A folder that cannot be used at start-up (a file stands in its place) and is opened later by
// the meter's repeat of a 70: what it held (a block, held rows, the block sequence number) is
// put back before that frame is worked out, so its rows join the held ones and no number is
// used twice.
TEST_F(LateSpoolEndToEnd, WhatAFolderThatOpensLateHoldsIsPutBackBeforeTheFrameThatOpensIt) {
  write_config();
  dtg_.upload().set_outage(true);
  start();
  // One block of 10 rows closed (000000), five rows held.
  ASSERT_TRUE(acknowledged(meter_.make_frame("70", dtg_data("S-", 15, 'a'))));
  kill();

  fs::rename(dir_ / "spool", dir_ / "spool.aside");
  test_support::write_file(dir_ / "spool", "not a folder\n");
  start();
  ASSERT_TRUE(daemon_->wait_for_output("spool write error!", 10s));
  const metersim::Bytes rows = meter_.make_frame("70", dtg_data("--", 7, 'b'));
  EXPECT_FALSE(acknowledged(rows, 1s));
  fs::remove(dir_ / "spool");
  fs::rename(dir_ / "spool.aside", dir_ / "spool");
  dtg_.upload().set_outage(false);
  // The meter repeats the frame until it is answered: the folder is tried again within seconds.
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) answered = acknowledged(rows, 1s);
  ASSERT_TRUE(answered) << daemon_->output();
  ASSERT_TRUE(acknowledged(meter_.make_frame("70", dtg_data("-E", 0, 'c'))));

  auto blocks = dtg_.wait_for_blocks(3, 30s);
  ASSERT_EQ(blocks.size(), 3u) << daemon_->output();
  std::this_thread::sleep_for(1500ms);  // anything sent twice would arrive meanwhile
  blocks = dtg_.blocks();
  ASSERT_EQ(blocks.size(), 3u) << "a block arrived twice";
  std::string all;
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].substr(8, 6), "00000" + std::to_string(i));
    all += blocks[i].substr(112);
  }
  EXPECT_EQ(all, rows_of(10, 'a') + rows_of(5, 'a') + rows_of(5, 'b') + rows_of(2, 'b'));
  EXPECT_EQ(blocks[2].substr(107, 5), "-E002");
}

}  // namespace
