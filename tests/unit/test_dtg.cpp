// DTG upload: blocks byte for byte, the queue, the settings file, the channel allocation against
// a stand-in collection service, and the uploader through outages and error statuses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace appmeter {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLine;
using test_support::TempDir;

std::string digits(uint32_t v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*u", width, v);
  return buf;
}

// A DTG block as the collection service expects it, written out from the layout table.
std::string fixture_block(uint32_t seq, const std::string& identity59, const std::string& head20,
                          const std::string& time14, const std::string& segment,
                          const std::vector<std::string>& rows) {
  std::string b = "70";                                          // 0..1 type
  b += digits(static_cast<uint32_t>(39 + 68 * rows.size()), 6);  // 2..7 body length
  b += digits(seq, 6);                                           // 8..13 sequence
  b += identity59;                                               // 14..72
  b += head20;                                                   // 73..92
  b += time14;                                                   // 93..106
  b += segment;                                                  // 107..108
  b += digits(static_cast<uint32_t>(rows.size()), 3);            // 109..111
  for (const auto& r : rows) b += r;                             // 112..
  return b;
}

std::string row(int i) {
  std::string r(68, static_cast<char>('a' + i % 26));
  std::memcpy(r.data(), digits(static_cast<uint32_t>(i), 4).data(), 4);
  r[10] = '\0';  // text fields may hold zero bytes; they are sent all the same
  return r;
}

// A loopback address of this process's own, so that tests running at once do not share the
// fixed allocation port.
std::string own_loopback() {
  static std::atomic<int> n{0};
  unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(20 + n++) + "." + std::to_string((pid >> 8) & 0xff) + "." +
         std::to_string(pid & 0xff);
}

std::string settings_image(const char* host, int32_t port, uint16_t vdr_blk, uint16_t row_vdr,
                           const char* reserved = "RESERVED") {
  std::string s(36, '\0');
  std::memcpy(s.data(), host, std::strlen(host));
  for (int i = 0; i < 4; ++i)
    s[20 + i] = static_cast<char>((static_cast<uint32_t>(port) >> (8 * i)) & 0xff);
  s[24] = static_cast<char>(vdr_blk & 0xff);
  s[25] = static_cast<char>(vdr_blk >> 8);
  s[26] = static_cast<char>(row_vdr & 0xff);
  s[27] = static_cast<char>(row_vdr >> 8);
  std::memcpy(s.data() + 28, reserved, 8);
  return s;
}

class DtgTest : public ::testing::Test {
 protected:
  DtgTest() : host_(own_loopback()), d_(make_config()) {}

  Config make_config() {
    Config c;
    c.serial_device = line_.slave_path();
    c.settings_file = settings_path();
    c.authority_host = host_;
    c.temp_dir = dir_.path().string();
    c.phone_number_file = (dir_ / "phone_number").string();
    return c;
  }
  std::string settings_path() const { return (dir_ / "appmeter.ini").string(); }

  // Queues a block of `rows` rows from the current records.
  void queue_rows(int rows) {
    for (int i = 0; i < rows; ++i) std::memcpy(d_.dtgdata[i], row(i).data(), 68);
    d_.dtgdata_count = static_cast<uint16_t>(rows);
    ASSERT_EQ(gen_collection_message(d_, 70), 0);
  }
  std::string take_block() {
    auto& q = d_.dtg.dtg_msg_q;
    EXPECT_FALSE(q.empty());
    std::string b(reinterpret_cast<const char*>(q.head().msg), q.head().msg_len);
    q.pop();
    return b;
  }
  void use_channel(const std::string& host, int port, uint16_t vdr_blk = 0) {
    std::lock_guard lock(d_.dtg.config_mutex);
    d_.dtg.config = {};
    std::memcpy(d_.dtg.config.host, host.data(), host.size());
    d_.dtg.config.port = port;
    d_.dtg.config.vdr_blk = vdr_blk;
  }

  TempDir dir_;
  CapturedLine line_;
  std::string host_;
  Daemon d_;
};

// ---- Blocks.

TEST_F(DtgTest, BlocksMatchTheLayoutByteForByte) {
  const std::string identity =
      "KMHSIM00000000001"
      "01"
      "12\xB0\xA1"
      "1234    "
      "1234567890"
      "#########123456789";
  std::memcpy(&d_.meterinfo.value, (identity + "0001" + "0001").data(), 67);
  std::memcpy(d_.dtginfo.head_data, "20261222101010T00001", 20);
  std::memcpy(d_.dtginfo.event_time, "20261222100000", 14);
  std::memcpy(d_.dtginfo.segment_flag, "-E", 2);
  std::memcpy(d_.dtginfo.row_count, "xyz", 3);  // never sent: the count takes its place

  struct Case {
    const char* legend;
    int rows;
    size_t size;
  } cases[] = {{"no rows", 0, 112}, {"30 rows", 30, 2152}, {"300 rows", 300, 20512}};
  uint32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    std::vector<std::string> rows;
    for (int i = 0; i < c.rows; ++i) rows.push_back(row(i));
    queue_rows(c.rows);
    std::string got = take_block();
    ASSERT_EQ(got.size(), c.size);
    EXPECT_EQ(got,
              fixture_block(seq++, identity, "20261222101010T00001", "20261222100000", "-E", rows));
    EXPECT_EQ(d_.dtgdata_count, c.rows);  // the builder leaves the rows to the dispatcher
  }
}

TEST_F(DtgTest, StartUpIdentityIsSpacesAndSequenceWraps) {
  init_dtg(d_);
  queue_rows(0);
  std::string first = take_block();
  EXPECT_EQ(first.substr(8, 6), "000000");
  EXPECT_EQ(first.substr(14, 59), std::string(59, ' '));
  EXPECT_EQ(first.substr(107, 2), "S-");
  queue_rows(0);
  EXPECT_EQ(take_block().substr(8, 6), "000001");

  d_.dtg.seqNumDTG = 999999;
  queue_rows(1);
  EXPECT_EQ(take_block().substr(8, 6), "999999");
  queue_rows(1);
  EXPECT_EQ(take_block().substr(8, 6), "000000");
}

TEST_F(DtgTest, FullQueueIsNeverOverwritten) {
  for (int i = 0; i < 19; ++i) queue_rows(1);
  EXPECT_EQ(dtg_queue_full(d_), 1);
  EXPECT_EQ(gen_collection_message(d_, 70), -1);
  EXPECT_EQ(d_.dtg.seqNumDTG, 19u);  // no number spent on a block that was not queued
  EXPECT_EQ(take_block().substr(8, 6), "000000");
  EXPECT_EQ(dtg_queue_full(d_), 0);
  queue_rows(1);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(take_block().substr(8, 6), digits(i, 6));
  EXPECT_TRUE(d_.dtg.dtg_msg_q.empty());
}

// ---- Message 70 and the room it needs.

class DtgDispatch : public DtgTest {
 protected:
  DtgDispatch() { d_.link.reopen_line(); }
  std::vector<std::string> send70(const std::string& segment, int rows, char fill) {
    std::vector<std::string> r(static_cast<size_t>(rows), std::string(68, fill));
    auto data = metersim::dtg_message_data("20261222101010T00001", segment, r);
    metersim::Bytes frame =
        metersim::build_frame("70", seq_++, std::string(data.begin(), data.end()));
    for (uint8_t b : frame) ProcAPPMeter(d_, b);
    metersim::FrameParser parser;
    std::vector<std::string> codes;
    for (const auto& f : parser.feed(line_.drain(30ms))) codes.push_back(f.code);
    return codes;
  }
  uint32_t seq_ = 200;
};

TEST_F(DtgDispatch, AcknowledgedOnlyWhenEveryBlockItClosesHasRoom) {
  use_channel("10.0.0.1", 4000, 10);
  for (int i = 0; i < 18; ++i) queue_rows(0);  // one slot left
  ASSERT_EQ(dtg_queue_room(d_), 1u);
  d_.dtgdata_count = 0;

  // 25 rows with blocks of 10 close two blocks: no reply, nothing stored.
  EXPECT_TRUE(send70("S-", 25, 'a').empty());
  EXPECT_EQ(d_.dtgdata_count, 0);
  EXPECT_EQ(dtg_queue_room(d_), 1u);
  // 5 rows and a segment end close one: acknowledged and queued.
  EXPECT_EQ(send70("-E", 5, 'b'), std::vector<std::string>{"80"});
  EXPECT_EQ(dtg_queue_room(d_), 0u);
  // A queue with no room still takes rows that close no block.
  EXPECT_EQ(send70("S-", 3, 'c'), std::vector<std::string>{"80"});
  EXPECT_EQ(d_.dtgdata_count, 3);

  for (int i = 0; i < 18; ++i) take_block();
  std::string last = take_block();
  EXPECT_EQ(last.substr(109, 3), "005");
  EXPECT_EQ(last.substr(107, 2), "-E");
}

// A 70 is taken only when every block it closes has a slot: the edges of that count.
TEST_F(DtgDispatch, AClosingMessageWithoutRoomIsLeftForTheRepeat) {
  struct Case {
    const char* legend;
    uint16_t vdr_blk;
    uint16_t held;  // rows held before the message
    size_t room;    // free slots
    const char* segment;
    int rows;
    bool taken;
  } cases[] = {
      {"a segment end with no free slot", 0, 0, 0, "-E", 0, false},
      {"a segment end at the last free slot", 0, 0, 1, "-E", 0, true},
      {"rows reaching the row limit exactly, no free slot", 10, 5, 0, "--", 5, false},
      {"rows reaching the row limit exactly at the last slot", 10, 5, 1, "--", 5, true},
      {"one row short of the row limit, no free slot", 10, 5, 0, "--", 4, true},
      {"the row limit and a segment end, one free slot", 10, 5, 1, "-E", 5, false},
      {"the store's 300 rows exactly, no free slot", 0, 299, 0, "--", 1, false},
      {"the store's 300 rows exactly at the last slot", 0, 299, 1, "--", 1, true},
      {"a new segment with rows held, no free slot", 0, 5, 0, "S-", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    use_channel("10.0.0.1", 4000, c.vdr_blk);
    while (!d_.dtg.dtg_msg_q.empty()) d_.dtg.dtg_msg_q.pop();
    d_.dtgdata_count = 0;
    while (dtg_queue_room(d_) > c.room) queue_rows(0);
    d_.dtgdata_count = c.held;
    size_t queued = d_.dtg.dtg_msg_q.size();
    auto reply = send70(c.segment, c.rows, 'x');
    EXPECT_EQ(reply, c.taken ? std::vector<std::string>{"80"} : std::vector<std::string>{});
    if (!c.taken) {
      EXPECT_EQ(d_.dtg.dtg_msg_q.size(), queued);
      EXPECT_EQ(d_.dtgdata_count, c.held);
    }
  }
}

TEST_F(DtgDispatch, RowLimitComesFromTheChannel) {
  use_channel("10.0.0.1", 4000, 30);
  EXPECT_EQ(send70("S-", 65, 'a'), std::vector<std::string>{"80"});
  EXPECT_EQ(d_.dtg.dtg_msg_q.size(), 2u);
  EXPECT_EQ(d_.dtgdata_count, 5);
  EXPECT_EQ(take_block().substr(109, 3), "030");
  EXPECT_EQ(take_block().substr(109, 3), "030");
}

// ---- The settings file.

TEST_F(DtgTest, SettingsFileIsLoadedOnlyWhenWholeAndValid) {
  const std::string good = settings_image("10.20.30.40", 40000, 30, 10);
  struct Case {
    const char* legend;
    std::string file;  // empty: no file
    bool loaded;
    std::string host;
    uint16_t vdr_blk = 30;  // when loaded
  } cases[] = {
      {"no file", "", false, ""},
      {"35 bytes", good.substr(0, 35), false, ""},
      {"36 bytes", good, true, "10.20.30.40"},
      {"40 bytes: the first 36", good + "tail", true, "10.20.30.40"},
      {"36 'A' bytes: unterminated host", std::string(36, 'A'), false, ""},
      {"last host byte set: terminator forced",
       [&] {
         std::string s = good;
         s[19] = 'Z';
         return s;
       }(),
       true, "10.20.30.40"},
      {"host not an address", settings_image("taxi.example", 40000, 30, 10), false, ""},
      {"vdr_blk 1", settings_image("10.20.30.40", 40000, 1, 10), false, ""},
      {"vdr_blk 9", settings_image("10.20.30.40", 40000, 9, 10), false, ""},
      {"vdr_blk 10, the least", settings_image("10.20.30.40", 40000, 10, 10), true, "10.20.30.40",
       10},
      {"vdr_blk 300, the most", settings_image("10.20.30.40", 40000, 300, 10), true, "10.20.30.40",
       300},
      {"vdr_blk 301", settings_image("10.20.30.40", 40000, 301, 10), false, ""},
      {"port 70000", settings_image("10.20.30.40", 70000, 30, 10), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    std::filesystem::remove(settings_path());
    if (!c.file.empty()) test_support::write_file(settings_path(), c.file);
    use_channel("1.1.1.1", 1, 10);  // something to be replaced
    ReadConfig(d_);
    dtg::ChannelConfig got = d_.dtg.channel();
    EXPECT_EQ(std::string(got.host), c.host);
    EXPECT_EQ(got.host[19], '\0');
    if (c.loaded) {
      EXPECT_EQ(got.port, 40000);
      EXPECT_EQ(got.vdr_blk, c.vdr_blk);
      EXPECT_EQ(got.row_vdr, 10);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.reserved), 8), "RESERVED");
    } else {
      uint8_t image[36];
      dtg::encode_settings(got, image);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(image), 36), std::string(36, '\0'));
    }
  }
}

// ---- Allocation against the stand-in service.

class DtgAlloc : public DtgTest {
 protected:
  DtgAlloc() : dtg_(host_) {
    test_support::write_file(settings_path(), settings_image("10.1.2.3", 4000, 50, 5));
    ReadConfig(d_);
    std::memcpy(d_.phone.number, "01212345678", 12);
  }
  struct stat file_stat() const {
    struct stat st {};
    ::stat(settings_path().c_str(), &st);
    return st;
  }
  testbed::DtgCollection dtg_;
};

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

TEST_F(DtgAlloc, RequestCarriesItsHeadersInOrder) {
  dtg_.set_answer("v=0\r\n");
  ASSERT_EQ(get_derpersion_message(d_), 0);
  auto r = dtg_.alloc().wait_for_request(testbed::DtgCollection::kAllocPath, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->header_lines, (HeaderLines{{"Host", host_},
                                          {"User-Agent", "Q7/v230718D"},
                                          {"x-oid", "01212345678"},
                                          {"Connection", "close"},
                                          {"Accept", "application/sdp"}}));
}

TEST_F(DtgAlloc, AnswerFieldsAreCheckedBeforeTheyAreKept) {
  const std::string full =
      "v=0\r\nc=IN IP4 192.168.7.8\r\nm=application 40000 TCP vdrb\r\n"
      "a=vdr-blk:30\r\na=row-vdr:10\r\n";
  struct Case {
    const char* legend;
    std::string answer;
    std::string host;
    int32_t port;
    uint16_t vdr_blk, row_vdr;
  } cases[] = {
      {"all four lines", full, "192.168.7.8", 40000, 30, 10},
      {"lines in another order, space after the colon",
       "a=row-vdr:11\r\na=vdr-blk: 40\r\nm=application 40001\r\nc=IN IP4 192.168.7.9\r\n",
       "192.168.7.9", 40001, 40, 11},
      {"only the media line", "m=application 41000 TCP\r\n", "10.1.2.3", 41000, 50, 5},
      {"upper-case A= not recognised", "A=vdr-blk:30\r\nA=row-vdr:10\r\n", "10.1.2.3", 4000, 50, 5},
      {"no lines at all: an error page", "<html>503</html>", "10.1.2.3", 4000, 50, 5},
      {"20-character host", "c=IN IP4 192.168.100.100.1234\r\n", "10.1.2.3", 4000, 50, 5},
      {"host name instead of an address", "c=IN IP4 evil.example\r\n", "10.1.2.3", 4000, 50, 5},
      {"number above 255", "c=IN IP4 10.1.2.256\r\n", "10.1.2.3", 4000, 50, 5},
      {"three numbers", "c=IN IP4 10.1.2\r\n", "10.1.2.3", 4000, 50, 5},
      {"port 0", "m=application 0 TCP\r\n", "10.1.2.3", 4000, 50, 5},
      {"port 70000", "m=application 70000 TCP\r\n", "10.1.2.3", 4000, 50, 5},
      {"vdr_blk 1", "a=vdr-blk:1\r\n", "10.1.2.3", 4000, 50, 5},
      {"vdr_blk 9", "a=vdr-blk:9\r\n", "10.1.2.3", 4000, 50, 5},
      {"vdr_blk 10, the least", "a=vdr-blk:10\r\n", "10.1.2.3", 4000, 10, 5},
      {"vdr_blk 300, the most", "a=vdr-blk:300\r\n", "10.1.2.3", 4000, 300, 5},
      {"vdr_blk 301", "a=vdr-blk:301\r\n", "10.1.2.3", 4000, 50, 5},
      {"vdr_blk 0: no limit of its own", "a=vdr-blk:0\r\n", "10.1.2.3", 4000, 0, 5},
      {"one good, one bad field", "c=IN IP4 999.1.1.1\r\nm=application 4242\r\n", "10.1.2.3", 4242,
       50, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    test_support::write_file(settings_path(), settings_image("10.1.2.3", 4000, 50, 5));
    ReadConfig(d_);
    dtg_.set_answer(c.answer);
    ASSERT_EQ(get_derpersion_message(d_), 0);
    dtg::ChannelConfig got = d_.dtg.channel();
    EXPECT_EQ(std::string(got.host), c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.vdr_blk, c.vdr_blk);
    EXPECT_EQ(got.row_vdr, c.row_vdr);
    // The file is the record in memory, reserved bytes included, and loads back as it.
    uint8_t image[36];
    dtg::encode_settings(got, image);
    EXPECT_EQ(test_support::read_file(settings_path()),
              std::string(reinterpret_cast<char*>(image), 36));
    ReadConfig(d_);
    EXPECT_EQ(d_.dtg.channel().vdr_blk, c.vdr_blk);
    EXPECT_EQ(d_.dtg.channel().port, c.port);
  }
}

TEST_F(DtgAlloc, UnchangedAnswerLeavesTheFileUntouched) {
  dtg_.set_answer(testbed::DtgCollection::sdp_answer("192.168.7.8", 40000, 30, 10));
  ASSERT_EQ(get_derpersion_message(d_), 0);
  struct stat before = file_stat();
  ASSERT_EQ(before.st_size, 36);
  std::this_thread::sleep_for(20ms);  // a rewrite would show in the modification time
  ASSERT_EQ(get_derpersion_message(d_), 0);
  struct stat after = file_stat();
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(DtgAlloc, FailedWriteKeepsTheOldFileAndIsRetriedAtTheNextChange) {
  const std::string old_file = test_support::read_file(settings_path());
  // The temporary file cannot be made: a folder stands in its place.
  std::filesystem::create_directory(settings_path() + ".new");
  dtg_.set_answer(testbed::DtgCollection::sdp_answer("192.168.7.8", 40000, 30, 10));
  ASSERT_EQ(get_derpersion_message(d_), 0);
  EXPECT_EQ(d_.dtg.channel().port, 40000);  // used meanwhile
  EXPECT_EQ(test_support::read_file(settings_path()), old_file);

  std::filesystem::remove(settings_path() + ".new");
  dtg_.set_answer(testbed::DtgCollection::sdp_answer("192.168.7.8", 40002, 30, 10));
  ASSERT_EQ(get_derpersion_message(d_), 0);
  ReadConfig(d_);
  EXPECT_EQ(d_.dtg.channel().port, 40002);
  EXPECT_EQ(std::string(d_.dtg.channel().host), "192.168.7.8");
}

TEST_F(DtgAlloc, FailedTransferChangesNothing) {
  const std::string old_file = test_support::read_file(settings_path());
  dtg_.alloc().set_outage(true);
  EXPECT_EQ(get_derpersion_message(d_), -1);
  EXPECT_EQ(d_.dtg.channel().port, 4000);
  EXPECT_EQ(test_support::read_file(settings_path()), old_file);
}

// ---- The uploader, one step at a time (the waits it asks for are not slept here).

class DtgUpload : public DtgAlloc {
 protected:
  DtgUpload() { use_channel(host_, dtg_.upload().port()); }
  void queue_blocks(int n) {
    for (int i = 0; i < n; ++i) {
      uint32_t seq = d_.dtg.seqNumDTG;
      queue_rows(i % 3);
      std::vector<std::string> rows;
      for (int r = 0; r < i % 3; ++r) rows.push_back(row(r));
      expected_.push_back(fixture_block(seq, std::string(59, ' '),
                                        std::string(d_.dtginfo.head_data, 20),
                                        std::string(d_.dtginfo.event_time, 14), "S-", rows));
    }
  }
  std::vector<std::string> expected_;
};

TEST_F(DtgUpload, PostCarriesTheBlockAndExactlyItsHeadersInOrder) {
  queue_rows(300);
  std::string block(reinterpret_cast<const char*>(d_.dtg.dtg_msg_q.head().msg), 20512);
  dtg_upload_step(d_);
  auto r = dtg_.upload().wait_for_request("/", 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->header_lines,
            (HeaderLines{{"Host", host_ + ":" + std::to_string(dtg_.upload().port())},
                         {"User-Agent", "Q7/v230718D"},
                         {"x-oid", "01212345678"},
                         {"BodyType", "taxi/dtg"},
                         {"Connection", "close"},
                         {"Content-Type", "application/x-vdrb"},
                         {"Content-Length", "20512"}}));
  EXPECT_TRUE(r->body == block);  // zero bytes included
  EXPECT_EQ(dtg_.blocks().size(), 1u);
  EXPECT_TRUE(d_.dtg.dtg_msg_q.empty());
}

TEST_F(DtgUpload, OutageKeepsEveryBlockInOrder) {
  queue_blocks(4);
  dtg_.upload().set_outage(true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(dtg_upload_step(d_), 0ms);
    EXPECT_EQ(d_.dtg.dtg_msg_q.size(), 4u);  // the block stays at the head
  }
  dtg_.upload().set_outage(false);
  for (int i = 0; i < 6; ++i) dtg_upload_step(d_);
  EXPECT_EQ(dtg_.blocks(), expected_);  // each once, in sequence order
  EXPECT_EQ(d_.dtg.dropped.load(), 0u);
}

// The uploader is woken by a block queued into an empty queue, but the collection service takes
// at most one block a second: blocks waiting behind one another leave a second apart.
TEST_F(DtgUpload, TheUploaderLeavesAtOnceButSendsAtMostOneBlockASecond) {
  d_.workers.emplace_back([this](std::stop_token) { dtgTASK(d_, d_.stop.get_token()); });
  std::this_thread::sleep_for(50ms);  // the uploader waits on an empty queue
  auto queued = std::chrono::steady_clock::now();
  queue_blocks(3);
  ASSERT_EQ(dtg_.wait_for_blocks(3, 10s).size(), 3u);
  std::vector<testbed::Request> r = dtg_.upload().requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_LT(r[0].when - queued, 900ms);  // not held to the one-second beat
  for (size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i].when - r[i - 1].when, 1s);
  EXPECT_EQ(dtg_.blocks(), expected_);
}

// The give-up rule itself (ten minutes and five attempts) is the retry policy's, tested there; here
// its span is shortened so that five errors give the block up.
TEST_F(DtgUpload, ErrorStatusIsRetriedThenGivenUpAndSetAside) {
  test_support::TempDir spool;
  d_.given_up.configure({.parent = (spool / "spool").string()});
  d_.dtg.retry.give_up_after = 0ms;
  queue_blocks(3);
  dtg_.fail_uploads(4, 503);  // four errors, then the first block gets through
  for (int i = 0; i < 4; ++i) EXPECT_GT(dtg_upload_step(d_), 0ms);
  dtg_upload_step(d_);
  ASSERT_EQ(dtg_.blocks().size(), 1u);
  EXPECT_EQ(dtg_.blocks()[0], expected_[0]);

  dtg_.fail_uploads(5, 500);  // five errors: the second block is given up
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) dtg_upload_step(d_);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("DTG block 000001 given up after 5 HTTP errors in 0 s: set aside\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(d_.dtg.dropped.load(), 1u);
  // Set aside on the medium, byte for byte as it was posted.
  EXPECT_EQ(d_.given_up.stats().items, 1u);
  EXPECT_EQ(test_support::read_file(spool / "spool/given-up/00000001.dtg.block"), expected_[1]);
  dtg_upload_step(d_);
  EXPECT_EQ(dtg_.blocks(), (std::vector<std::string>{expected_[0], expected_[2]}));
}

TEST_F(DtgUpload, WithoutAChannelBlocksWaitWhileTheUploaderAsksForOne) {
  std::filesystem::remove(settings_path());
  ReadConfig(d_);  // first boot: no settings file
  ASSERT_FALSE(d_.dtg.channel().usable());
  queue_blocks(2);

  // Not yet in state 4: no allocation is asked for, nothing is sent or dropped.
  dtg_upload_step(d_);
  EXPECT_EQ(dtg_.alloc().request_count(), 0u);
  d_.state_sys_proc.store(kNormal);

  dtg_.alloc().set_outage(true);
  dtg_upload_step(d_);
  EXPECT_EQ(d_.dtg.dtg_msg_q.size(), 2u);
  auto wait = d_.dtg.next_alloc - std::chrono::steady_clock::now();
  EXPECT_GE(wait, 400ms);  // drawn between a tenth of the first wait of 5 s and 5 s
  EXPECT_LE(wait, 5s);
  dtg_upload_step(d_);  // before the wait is over nothing is asked
  dtg_.alloc().set_outage(false);
  dtg_upload_step(d_);
  EXPECT_EQ(dtg_.alloc().request_count(), 0u);

  d_.dtg.next_alloc = {};  // the wait is over
  dtg_.set_answer(testbed::DtgCollection::sdp_answer(host_, dtg_.upload().port(), 30, 10));
  dtg_upload_step(d_);
  EXPECT_EQ(dtg_.alloc().request_count(), 1u);
  EXPECT_EQ(d_.dtg.channel().port, dtg_.upload().port());
  dtg_upload_step(d_);
  dtg_upload_step(d_);
  EXPECT_EQ(dtg_.blocks(), expected_);
  EXPECT_EQ(test_support::read_file(settings_path()).size(), 36u);
}

// The cues that ask for an allocation (99, the meter's acknowledgement of request 20 or 22) get
// no reply and are never repeated: a job list full of other work keeps them all the same.
TEST_F(DtgAlloc, CuesForAnAllocationAreKeptWhenTheJobListIsFull) {
  d_.link.reopen_line();
  const metersim::Bytes filler = metersim::build_frame("05", 1, "20261222120000");
  for (size_t i = 0; i < FleetWorker::kJobs; ++i) {
    ASSERT_TRUE(d_.fleet.post([](DispatchContext&, const uint8_t*, size_t) {}, filler.data(),
                              filler.size()));
  }
  ASSERT_TRUE(d_.fleet.full());
  uint32_t seq = 600;
  for (const std::string& data : {std::string(), std::string("20261222120000000123") + "20",
                                  std::string("20261222120000000124") + "22"}) {
    for (uint8_t b : metersim::build_frame(data.empty() ? "99" : "80", seq++, data)) {
      ProcAPPMeter(d_, b);
    }
  }
  EXPECT_TRUE(line_.drain(30ms).empty()) << "cues are not answered";
  d_.fleet.run_pending(d_);
  EXPECT_EQ(dtg_.alloc().request_count(testbed::DtgCollection::kAllocPath), 3u);
}

// ---- A shift end to end: message 99 in, rows over the line, blocks out through an outage.

TEST_F(DtgAlloc, ShiftReachesTheCollectionServiceOnceAndInOrder) {
  std::filesystem::remove(settings_path());
  ReadConfig(d_);  // first boot
  d_.link.reopen_line();
  d_.workers.emplace_back([this](std::stop_token) { dtgTASK(d_, d_.stop.get_token()); });
  dtg_.upload().set_outage(true);

  uint32_t seq = 300;
  auto send = [&](std::string_view code, const metersim::Bytes& data) {
    metersim::Bytes f = metersim::build_frame(code, seq++, std::string(data.begin(), data.end()));
    for (uint8_t b : f) ProcAPPMeter(d_, b);
    d_.fleet.run_pending(d_);  // the fleet worker's jobs (the allocation), on this thread
    metersim::FrameParser parser;
    return parser.feed(line_.drain(30ms));
  };
  send("99", {});  // the update phase is over: state 4 and the allocation (blocks of 30)
  ASSERT_EQ(d_.dtg.channel().vdr_blk, 30);

  metersim::DtgShift shift;
  shift.segment_rows = {45, 70, 7};
  std::vector<std::string> rows;
  for (const auto& m : metersim::dtg_shift(shift)) {
    auto answers = send("70", m.data);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, "80");
    rows.insert(rows.end(), m.rows.begin(), m.rows.end());
  }
  // 30+15, 30+30+10, 7 rows.
  const size_t kBlocks = 6;
  std::this_thread::sleep_for(1500ms);  // the service is down for a while
  dtg_.upload().set_outage(false);
  auto blocks = dtg_.wait_for_blocks(kBlocks, 30s);
  ASSERT_EQ(blocks.size(), kBlocks);

  std::string all_rows;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string& b = blocks[i];
    EXPECT_EQ(b.substr(8, 6), digits(static_cast<uint32_t>(i), 6));
    size_t n = std::stoul(b.substr(109, 3));
    EXPECT_LE(n, 30u);
    EXPECT_EQ(b.size(), 112 + 68 * n);
    EXPECT_EQ(b.substr(2, 6), digits(static_cast<uint32_t>(39 + 68 * n), 6));
    all_rows += b.substr(112);
  }
  std::string sent;
  for (const auto& r : rows) sent += r;
  EXPECT_EQ(all_rows, sent);
  EXPECT_EQ(blocks[1].substr(107, 2), "-E");
  EXPECT_EQ(blocks[4].substr(107, 2), "-E");
  EXPECT_EQ(blocks[5].substr(107, 2), "-E");
  EXPECT_EQ(dtg_.blocks().size(), kBlocks);  // none twice
  EXPECT_EQ(test_support::read_file(settings_path()).size(), 36u);
}

}  // namespace
}  // namespace appmeter

namespace appmeter {
namespace {

// A channel whose server keeps failing may have moved: the uploader asks for a new allocation
// after the first block it drops, or after a minute of failures, whichever comes first.
// Five errors drawn within a few seconds are far from ten minutes of them: the block stays first
// in line, and the spool keeps it.
TEST_F(DtgUpload, FiveQuickErrorsKeepTheBlock) {
  queue_blocks(1);
  dtg_.fail_uploads(5, 500);
  for (int i = 0; i < 5; ++i) EXPECT_GT(dtg_upload_step(d_), 0ms) << i;
  EXPECT_EQ(d_.dtg.dropped.load(), 0u);
  EXPECT_EQ(d_.dtg.dtg_msg_q.size(), 1u);
  dtg_upload_step(d_);
  EXPECT_EQ(dtg_.blocks(), expected_);
}

TEST_F(DtgUpload, AFailingChannelIsAskedForAgainAfterTheFirstDroppedBlock) {
  d_.dtg.retry.give_up_after = 0ms;  // five errors give a block up
  queue_blocks(2);
  dtg_.fail_uploads(5, 500);
  for (int i = 0; i < 4; ++i) dtg_upload_step(d_);
  EXPECT_TRUE(dtg_.alloc().requests().empty()) << "asked before any block was dropped";
  dtg_upload_step(d_);  // the fifth error drops the block
  EXPECT_EQ(d_.dtg.dropped.load(), 1u);
  EXPECT_EQ(dtg_.alloc().requests().size(), 1u);
  // The next failure waits for the allocation's backoff.
  dtg_.fail_uploads(5, 500);
  for (int i = 0; i < 5; ++i) dtg_upload_step(d_);
  EXPECT_EQ(d_.dtg.dropped.load(), 2u);
  EXPECT_EQ(dtg_.alloc().requests().size(), 1u);
}

TEST_F(DtgUpload, AChannelFailingForAMinuteIsAskedForAgain) {
  queue_blocks(1);
  dtg_.upload().set_outage(true);
  dtg_upload_step(d_);
  dtg_upload_step(d_);
  EXPECT_TRUE(dtg_.alloc().requests().empty());
  ASSERT_TRUE(d_.dtg.failing_since.has_value());
  // A minute of failures, without waiting one.
  d_.dtg.failing_since = std::chrono::steady_clock::now() - kReallocateAfter;
  dtg_upload_step(d_);
  EXPECT_EQ(dtg_.alloc().requests().size(), 1u);
  EXPECT_EQ(d_.dtg.dropped.load(), 0u);  // transport failures drop nothing
  dtg_.upload().set_outage(false);
}

}  // namespace
}  // namespace appmeter
