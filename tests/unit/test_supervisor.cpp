// The supervisor's telephone-number rules, one tick at a time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "test_support.h"

namespace appmeter {
namespace {

using test_support::TempDir;

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() : d_(make_config()) { d_.link.reopen_line(); }
  Config make_config() {
    Config c;
    c.serial_device = line_.slave_path();
    c.phone_number_file = (dir_ / "phone_number").string();
    return c;
  }
  void file(const std::string& content) {
    test_support::write_file(dir_ / "phone_number", content);
  }
  std::string number() {
    char n[12];
    d_.phone.copy(n);
    return n;
  }

  TempDir dir_;
  test_support::CapturedLine line_;
  Daemon d_;
};

TEST_F(Supervisor, OnlyElevenDigitsBeginning012AreAccepted) {
  struct Case {
    const char* legend;
    std::string content;  // "" with missing = true: no file
    bool missing;
    int state;
  } cases[] = {
      {"missing file", "", true, kWaitPhone},
      {"ten digits", "0121234567", false, kWaitPhone},
      {"begins 010", "01012345678", false, kWaitPhone},
      {"a NUL among the eleven bytes",
       std::string("01212\0"
                   "45678",
                   11),
       false, kWaitPhone},
      {"a letter among the digits", "0121234567x", false, kWaitPhone},
      {"valid, with a line end after it", "01212345678\n", false, kPrompting},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_ / "phone_number");
    if (!c.missing) file(c.content);
    public_tick(d_);
    EXPECT_EQ(d_.state_sys_proc.load(), c.state) << c.legend;
    EXPECT_EQ(number(), c.state == kPrompting ? "01212345678" : "00000000000") << c.legend;
  }
}

TEST_F(Supervisor, PromptsEveryOtherTickUntilTheStatusArrives) {
  file("01299998888");
  public_tick(d_);
  ASSERT_EQ(d_.state_sys_proc.load(), kPrompting);
  std::vector<std::string> seqs;
  for (int tick = 1; tick <= 6; ++tick) {
    public_tick(d_);
    auto frames = line_.frames(std::chrono::milliseconds(tick % 2 == 0 ? 200 : 10));
    if (tick % 2 == 0) {
      ASSERT_EQ(frames.size(), 1u) << "tick " << tick;
      EXPECT_EQ(frames[0].substr(1, 6), "120014");
      seqs.push_back(frames[0].substr(7, 6));
    } else {
      EXPECT_TRUE(frames.empty()) << "tick " << tick;
    }
  }
  EXPECT_EQ(seqs, (std::vector<std::string>{"000000", "000001", "000002"}));
  d_.state_sys_proc.store(kUpdating);  // the dispatcher stored the meter's status
  d_.update_progress.note();
  for (int tick = 0; tick < 4; ++tick) public_tick(d_);
  EXPECT_TRUE(line_.frames(std::chrono::milliseconds(20)).empty());
}

// Opens the FIFO at `path` for writing once a reader has it open (up to five seconds); -1 if none
// comes.
int open_when_read(const std::filesystem::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(Supervisor, StatusBeforeTheNumberIsNeverOverwrittenAndTheFileIsStillRead) {
  // The dispatcher stores state 3 while a tick that saw state 1 is still reading the file: the
  // file is a FIFO, so the tick waits in its read until the test has stored the state and
  // written the number. Moving to state 2 then would lose the meter's status.
  ASSERT_EQ(d_.state_sys_proc.load(), kWaitPhone);
  ASSERT_EQ(::mkfifo((dir_ / "phone_number").c_str(), 0600), 0);
  std::thread tick([this] { public_tick(d_); });
  int fd = open_when_read(dir_ / "phone_number");
  d_.state_sys_proc.store(kUpdating);  // the meter's status came meanwhile
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, "01211112222", 11), 11);
    ::close(fd);
  }
  tick.join();
  ASSERT_GE(fd, 0) << "the tick never opened the file";
  EXPECT_EQ(d_.state_sys_proc.load(), kUpdating);
  EXPECT_EQ(number(), "01211112222");

  // Already in state 3 with no number held: the file is still read, the state stays.
  Daemon d(make_config());
  std::filesystem::remove(dir_ / "phone_number");
  file("01233334444");
  d.state_sys_proc.store(kUpdating);
  public_tick(d);
  EXPECT_EQ(d.state_sys_proc.load(), kUpdating);
  char n[12];
  d.phone.copy(n);
  EXPECT_STREQ(n, "01233334444");
}

}  // namespace
}  // namespace appmeter
