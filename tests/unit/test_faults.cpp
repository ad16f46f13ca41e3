// Faults injected where the daemon meets its machine: memory that runs out in the reply buffer
// and the JSON layer, the daemon's files on a full disk or with a folder in their place, a
// serial line that stops reading or goes away, and child programs that die or flood. Each
// outcome is tested: no crash, nothing the meter was told is done is lost, and one console line
// where a field engineer would look. The fault table in docs/hardening.md names these tests.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "dtg/dtg.h"
#include "link/file.h"
#include "link/uart.h"
#include "metersim/metersim.h"
#include "molit/molit.h"
#include "net/http.h"
#include "net/json.h"
#include "test_support.h"
#include "util/process.h"

// An allocation the allocator cannot satisfy returns null under the sanitizers too, as it does
// in service, instead of ending the test program.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace appmeter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using metersim::Bytes;
using test_support::CapturedLine;
using test_support::CapturedOutput;
using test_support::read_file;
using test_support::TempDir;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- Memory.

TEST(Faults, AReplyBufferThatCannotGrowEndsTheTransferHoldingNothing) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // More than any address space holds. With 64 bits it stays below half the range, which
  // valgrind would take for a negative size and report instead of failing the allocation.
  constexpr size_t kHuge = sizeof(size_t) >= 8 ? kMax / 4 : kMax - 16;
  const char piece[] = "{\"status\":";
  struct Case {
    const char* legend;
    size_t size, nmemb;  // what the transfer says it hands over (its bytes are never read)
  } cases[] = {
      {"a piece no allocator can hold: the reallocation fails for real", 1, kHuge},
      {"a piece whose sum with the bytes held wraps around", 1, kMax - 9},
      {"a size and count whose product wraps around", 2, kMax / 2 + 1},
  };
  for (const Case& t : cases) {
    TempDir dir;
    reply_buffer buf;
    buf.data = static_cast<char*>(std::calloc(1, 1));
    ASSERT_EQ(curl_callback(const_cast<char*>(piece), 1, sizeof piece - 1, &buf), sizeof piece - 1);
    std::string said;
    {
      CapturedOutput err(2, dir / "stderr");
      EXPECT_EQ(curl_callback(const_cast<char*>(piece), t.size, t.nmemb, &buf), 0u) << t.legend;
      said = err.text();
    }
    EXPECT_EQ(buf.data, nullptr) << t.legend;  // released, not leaked: the memory checkers see
    EXPECT_EQ(buf.size, 0u) << t.legend;
    EXPECT_EQ(count_of(said, "ERROR: Failed to expand buffer in curl_callback"), 1u) << t.legend;
  }
}

// cJSON's allocator, failing from the n-th allocation on.
struct FailingJsonMemory {
  static inline int left = -1;  // allocations still granted; -1: all
  static void* allocate(size_t n) {
    if (left == 0) return nullptr;
    if (left > 0) --left;
    return std::malloc(n);
  }
  explicit FailingJsonMemory(int granted) {
    left = granted;
    cJSON_Hooks hooks{allocate, std::free};
    cJSON_InitHooks(&hooks);
  }
  ~FailingJsonMemory() {
    cJSON_InitHooks(nullptr);
    left = -1;
  }
};

TEST(Faults, RepliesParsedWithoutMemoryAreFailuresNeverRefusals) {
  HttpReply accepted;
  accepted.outcome = HttpReply::Outcome::kDone;
  accepted.status = 200;
  const char body[] = "{\"status\":1,\"message\":\"ok\",\"mdn\":\"01212345678\"}";
  accepted.body.reset(strdup(body));
  accepted.size = sizeof body - 1;
  bool reached_success = false;
  for (int granted = 0; granted < 40 && !reached_success; ++granted) {
    FailingJsonMemory memory(granted);
    AuthOutcome auth = molit_auth_reply(accepted);
    Delivery delivery = molit_delivery(accepted);
    // Out of memory the reply says nothing: tried again, never taken as the authority's "no". A
    // report's reply that cannot be parsed counts as an error of the service, like one that is
    // no JSON at all (the parser cannot tell them apart): retried, dropped only after five.
    EXPECT_TRUE(auth == AuthOutcome::kFailed || auth == AuthOutcome::kAccepted) << granted;
    EXPECT_TRUE(delivery == Delivery::kHttpError || delivery == Delivery::kDelivered) << granted;
    reached_success = auth == AuthOutcome::kAccepted && delivery == Delivery::kDelivered;
  }
  EXPECT_TRUE(reached_success);
}

class JsonMemoryDispatch : public ::testing::Test {
 protected:
  JsonMemoryDispatch() : d_(make_config()) {
    d_.link.reopen_line();
    std::memcpy(d_.phone.number, "01212345678", 12);
    std::memcpy(d_.meterinfo.value.driver_code, "#########123456789", 18);
    std::memcpy(d_.meterinfo.value.car_type, "01", 2);
    d_.state_molit_proc.store(kMolitAuthed);
  }
  Config make_config() {
    Config c;
    c.serial_device = line_.slave_path();
    c.temp_dir = dir_.path().string();
    c.appmeter_id = "1234567890";
    c.drive_event_api_base = "http://127.0.0.1:1";
    return c;
  }
  std::vector<metersim::Frame> send71(const std::vector<Bytes>& records, uint32_t seq) {
    Bytes f = metersim::build_frame("71", seq, metersim::event_data(records), true);
    for (uint8_t b : f) ProcAPPMeter(d_, b);
    metersim::FrameParser parser;
    return parser.feed(line_.drain(milliseconds(20)));
  }
  TempDir dir_;
  CapturedLine line_;
  Daemon d_;
};

TEST_F(JsonMemoryDispatch, AMessageWhoseDocumentsCannotBeBuiltIsRefusedAndTakenWholeLater) {
  metersim::PowerRecord power;
  power.daily_seq = 4;
  metersim::ButtonRecord button;
  button.button = 1;
  metersim::TripUnitRecord unit;
  unit.trip_no = 9;
  metersim::TripEndRecord end;
  end.trip_no = 9;
  const std::vector<Bytes> records = {metersim::record(power), metersim::record(button),
                                      metersim::record(unit), metersim::record(end)};
  // What the documents are with memory to spare, from a daemon in the same state.
  std::vector<std::string> expected;
  {
    TempDir other;
    Config c = make_config();
    c.temp_dir = other.path().string();
    c.serial_device = "/nonexistent/tty";  // its answers go nowhere
    Daemon ref(c);
    std::memcpy(ref.phone.number, d_.phone.number, 12);
    ref.meterinfo.value = d_.meterinfo.value;
    ref.state_molit_proc.store(kMolitAuthed);
    Bytes f = metersim::build_frame("71", 1, metersim::event_data(records), true);
    for (uint8_t b : f) ProcAPPMeter(ref, b);
    for (; !ref.molit.molit_msg_q.empty(); ref.molit.molit_msg_q.pop()) {
      expected.push_back(ref.molit.molit_msg_q.head().body);
    }
  }
  ASSERT_EQ(expected.size(), 3u);

  int refused = 0;
  bool taken = false;
  for (int granted = 0; granted < 400 && !taken; ++granted) {
    std::vector<metersim::Frame> answer;
    {
      CapturedOutput out(1, dir_ / "console");  // "trip file error!" the first time
      FailingJsonMemory memory(granted);
      answer = send71(records, 7);  // the meter repeats the same frame until it is taken
    }
    taken = d_.held71.ACK71_Buff[0] != 0;
    if (!taken) {
      ++refused;
      EXPECT_TRUE(answer.empty()) << granted;  // no reply: the meter repeats it
      EXPECT_TRUE(d_.molit.molit_msg_q.empty()) << granted;
      EXPECT_TRUE(d_.tacho.tacho_msg_q.empty()) << granted;
      EXPECT_FALSE(fs::exists(dir_ / "biz_9.dat")) << granted;  // put back: it was not there
    }
  }
  ASSERT_TRUE(taken);
  EXPECT_GT(refused, 3);  // the early failures were met, not skipped
  std::vector<std::string> got;
  for (; !d_.molit.molit_msg_q.empty(); d_.molit.molit_msg_q.pop()) {
    got.push_back(d_.molit.molit_msg_q.head().body);
  }
  EXPECT_EQ(got, expected);  // whole, once, in order: nothing of the refused tries shows
}

// ---- The daemon's files.

// A file-size limit, with SIGXFSZ ignored, makes every write past it fail as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action_);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
  }

 private:
  struct rlimit old_ {};
  struct sigaction old_action_ {};
};

TEST_F(JsonMemoryDispatch, TripFilesOnAFullDiskRefuseTheMessageAndSaySoOnce) {
  auto unit = [](uint16_t idx) {
    metersim::TripUnitRecord u;
    u.trip_no = 5;
    u.unit_idx = idx;
    return metersim::record(u);
  };
  auto first = send71({unit(0), unit(1)}, 1);  // 128 bytes in biz_5.dat, no report yet
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].code, "80");
  std::vector<std::vector<metersim::Frame>> answers;
  std::string said;
  {
    CapturedOutput out(1, dir_ / "console");
    FileSizeLimit limit(150);  // room for a torn part of the third record only
    answers.push_back(send71({unit(2)}, 2));
    answers.push_back(send71({unit(2)}, 2));  // the meter's repeat meets the same full disk
    said = out.text();
  }
  for (const auto& a : answers) EXPECT_TRUE(a.empty());
  EXPECT_EQ(fs::file_size(dir_ / "biz_5.dat"), 128u);  // put back as it was
  EXPECT_EQ(said, "trip file error!\n");               // once, not at every repeat

  metersim::TripEndRecord end;
  end.trip_no = 5;
  {
    CapturedOutput out(1, dir_ / "console2");
    send71({unit(2), metersim::record(end)}, 2);  // room again: the repeat is taken whole
    said = out.text();
  }
  ASSERT_FALSE(d_.molit.molit_msg_q.empty());
  EXPECT_EQ(count_of(d_.molit.molit_msg_q.head().body, "\"idx\""), 3u);
  EXPECT_EQ(said, "");
}

TEST(Faults, TheSettingsFileThatCannotBeWrittenKeepsItsOldContents) {
  TempDir dir;
  Config c;
  c.serial_device = "/nonexistent/tty";
  c.settings_file = (dir / "appmeter.ini").string();
  Daemon d(c);
  ASSERT_TRUE(apply_allocation(d, "c=IN IP4 10.0.0.1\r\nm=application 4000 TCP\r\n"));
  const std::string good = read_file(c.settings_file);
  ASSERT_EQ(good.size(), dtg::kSettingsSize);

  struct Case {
    const char* legend;
    const char* answer;
    std::function<void()> fault, clear;
  } cases[] = {
      {"a full disk", "m=application 4001 TCP\r\n", [] {}, [] {}},
      {"a folder where the file is renamed to", "m=application 4002 TCP\r\n",
       [&] {
         fs::remove(c.settings_file);
         fs::create_directories(dir / "appmeter.ini" / "in-the-way");
       },
       [&] { fs::remove_all(dir / "appmeter.ini"); }},
  };
  for (const Case& t : cases) {
    t.fault();
    std::string said;
    {
      CapturedOutput out(1, dir / "console");
      std::unique_ptr<FileSizeLimit> limit;
      if (std::string(t.legend) == "a full disk")
        limit = std::make_unique<FileSizeLimit>(30);           // of 36 bytes
      EXPECT_TRUE(apply_allocation(d, t.answer)) << t.legend;  // used from memory meanwhile
      said = out.text();
    }
    EXPECT_EQ(said, "settings file write error!\n") << t.legend;
    EXPECT_FALSE(fs::exists(c.settings_file + ".new")) << t.legend;
    if (std::string(t.legend) == "a full disk") {
      // The old file is still there, whole: not cut, not deleted.
      ASSERT_TRUE(fs::is_regular_file(c.settings_file)) << t.legend;
      EXPECT_EQ(read_file(c.settings_file), good) << t.legend;
    } else {
      // What stands in the file's place is left as it was.
      EXPECT_TRUE(fs::is_directory(dir / "appmeter.ini" / "in-the-way")) << t.legend;
    }
    t.clear();
    // The next change writes the file again, and a later failure is said again.
    EXPECT_TRUE(apply_allocation(d, "m=application 4100 TCP\r\n"));
    ReadConfig(d);
    EXPECT_EQ(d.dtg.channel().port, 4100) << t.legend;
    EXPECT_TRUE(apply_allocation(d, "m=application 4000 TCP\r\n"));
  }
}

TEST(Faults, AReceivedFileThatCannotBeCreatedIsRefusedAndSaidOnce) {
  TempDir dir;
  fs::create_directories(dir / "tmp" / "meter.log");  // a folder in the file's place
  Config c;
  c.serial_device = "/nonexistent/tty";
  c.temp_dir = (dir / "tmp").string();
  c.curl_program = "/bin/true";
  Daemon d(c);
  const uint8_t block[] = "log";
  std::string said;
  int first = 0, repeat = 0;
  {
    CapturedOutput out(1, dir / "console");
    DownloadFileRDY(d, "meter.log");
    DownloadFile(d, block, 3);
    first = DownloadFileDONE(d);
    repeat = DownloadFileDONE(d);
    DownloadFileRDY(d, "meter.log");  // the meter tries the whole file again
    DownloadFileDONE(d);
    said = out.text();
  }
  EXPECT_EQ(first, 1);  // its 16 is refused: the meter keeps the file
  EXPECT_EQ(repeat, 1);
  EXPECT_EQ(said, "received file write error!\n");

  fs::remove(dir / "tmp" / "meter.log");
  DownloadFileRDY(d, "meter.log");
  EXPECT_EQ(DownloadFile(d, block, 3), 0);
  EXPECT_EQ(DownloadFileDONE(d), 0);  // written whole and uploaded
}

// ---- The serial line.

TEST(Faults, ASerialLineThatStopsReadingOrClosesLosesTheFrameAndSaysWriteError) {
  TempDir dir;
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  Uart uart(name);
  ASSERT_TRUE(uart.Uart1Open());
  const std::vector<uint8_t> frame(256 * 1024, 'x');  // more than the line holds unread
  size_t stalled = 0, closed = 0;
  std::string said;
  {
    CapturedOutput out(1, dir / "console");
    stalled = uart.uart1_writestring(frame.data(), frame.size());  // nobody reads: the deadline
    ::close(master);                                               // the meter's side goes away
    closed = uart.uart1_writestring(frame.data(), 16);
    said = out.text();
  }
  EXPECT_LT(stalled, frame.size());
  EXPECT_LT(closed, 16u);
  EXPECT_EQ(said, "write error!\nwrite error!\n");  // one line per frame that did not leave
}

// ---- Child programs.

TEST(Faults, AChildThatDiesBySignalOrFloodsItsOutputIsJudgedAndEnded) {
  struct Case {
    const char* legend;
    std::vector<std::string> argv;
    milliseconds limit;
    bool ok, timed_out;
  } cases[] = {
      {"killed by a signal", {"/bin/sh", "-c", "kill -KILL $$"}, seconds(5), false, false},
      {"ended by SIGSEGV", {"/bin/sh", "-c", "kill -SEGV $$"}, seconds(5), false, false},
      {"floods its output, then ends",
       {"head", "-c", "50000000", "/dev/zero"},
       seconds(20),
       true,
       false},
      {"floods its output forever", {"yes"}, milliseconds(300), false, true},
  };
  // As in the daemon (its start-up ignores SIGPIPE): a child that dies before it reads its
  // input ends the write with EPIPE, not the writer.
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_action);
  for (const Case& t : cases) {
    ProgramResult r = run_program(t.argv, t.limit, "user = \"u:p\"\n");
    EXPECT_TRUE(r.started) << t.legend;
    EXPECT_EQ(r.ok(), t.ok) << t.legend;
    EXPECT_EQ(r.timed_out, t.timed_out) << t.legend;
    if (!t.ok) {
      EXPECT_NE(r.exit_status, 0) << t.legend;
    }
  }
  sigaction(SIGPIPE, &old_action, nullptr);
}

}  // namespace
}  // namespace appmeter
