// The daemon process keeps its status file, and appmeterd-status prints it for a person.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "captured_line.h"
#include "core/health.h"
#include "daemon_process.h"
#include "metersim/metersim.h"
#include "spool/set_aside.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::CapturedLine;
using test_support::DaemonProcess;
using test_support::read_file;
using test_support::TempDir;
using test_support::test_config;
using test_support::write_file;

// The status once `key` shows `value`, or what it showed last after `timeout`.
std::map<std::string, std::string> wait_for(const std::filesystem::path& file,
                                            const std::string& key, const std::string& value,
                                            std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::map<std::string, std::string> m;
  do {
    m = appmeter::parse_status(read_file(file));
    if (m[key] == value) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return m;
}

// Runs appmeterd-status on `file`; its output, and its exit status in `status`.
std::string run_status_command(const std::filesystem::path& file, int& status) {
  std::string command = std::string(APPMETERD_TEST_EMULATOR) + " " + APPMETERD_STATUS_PATH + " " +
                        file.string() + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = p != nullptr ? WEXITSTATUS(::pclose(p)) : -1;
  return out;
}

TEST(DaemonStatus, TheDaemonWritesItAndItFollowsTheLine) {
  TempDir dir;
  CapturedLine line;
  write_file(dir / "appmeterd.conf",
             test_config(dir.path(), {{"serial_device", line.slave_path()}}));
  DaemonProcess daemon(dir / "appmeterd.conf");
  // No telephone number yet: waiting in state 1, the line open.
  auto m = wait_for(dir / "status", "meter_line", "open", 5s);
  EXPECT_EQ(m["system_state"], "1");
  EXPECT_EQ(m["service.fleet.state"], "idle");

  // A good frame from the meter is counted with its ACK at the next rewrite (every few seconds).
  metersim::Bytes f = metersim::build_frame("05", 1, "20261222000000");
  line.write(std::string(f.begin(), f.end()));
  ASSERT_FALSE(line.frames(2s).empty());
  m = wait_for(dir / "status", "meter_frames_in", "1",
               std::chrono::seconds(appmeter::kStatusEverySeconds + 2));
  EXPECT_EQ(m["meter_frames_in"], "1");
  EXPECT_EQ(m["meter_frames_out"], "1");

  int status = -1;
  std::string out = run_status_command(dir / "status", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("waiting for the telephone number"), std::string::npos) << out;
  EXPECT_NE(out.find("frames in 1, out 1"), std::string::npos) << out;
  EXPECT_NE(out.find("fleet         idle"), std::string::npos) << out;
}

// Items given up before a restart are counted from the medium, and the command lists them; the
// files it names are the export.
TEST(DaemonStatus, ItemsSetAsideAreCountedAndListed) {
  TempDir dir;
  {
    appmeter::spool::SetAside area;
    area.configure({.parent = (dir / "spool").string()});
    const std::string block(112, '0'), report = "{\"n\":1}";
    ASSERT_TRUE(area.put(appmeter::spool::kLabelDtgBlock,
                         reinterpret_cast<const uint8_t*>(block.data()), block.size()));
    ASSERT_TRUE(area.put(appmeter::spool::kLabelButtonReport,
                         reinterpret_cast<const uint8_t*>(report.data()), report.size()));
  }
  CapturedLine line;
  write_file(dir / "appmeterd.conf",
             test_config(dir.path(), {{"serial_device", line.slave_path()}}));
  DaemonProcess daemon(dir / "appmeterd.conf");
  auto m = wait_for(dir / "status", "spool_given_up", "2", 5s);
  EXPECT_EQ(m["spool_given_up"], "2");
  EXPECT_EQ(m["spool_given_up_dropped"], "0");
  int status = -1;
  std::string out = run_status_command(dir / "status", status);
  EXPECT_NE(out.find("given up    2 set aside on the medium"), std::string::npos) << out;

  const fs::path area = dir / "spool" / appmeter::spool::kSetAsideFolder;
  out = run_status_command("--given-up " + area.string(), status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(
      out.find("   112 bytes  dtg.block                " + area.string() + "/00000001.dtg.block\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("     7 bytes  authority.btn.json       " + area.string() +
                     "/00000002.authority.btn.json\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("2 given up and set aside, 119 bytes, in " + area.string() + "\n"),
            std::string::npos)
      << out;
  out = run_status_command("--given-up " + (dir / "nothing").string(), status);
  EXPECT_EQ(status, 2) << out;
}

TEST(DaemonStatus, TheCommandSaysWhenThereIsNoFile) {
  TempDir dir;
  int status = -1;
  std::string out = run_status_command(dir / "status", status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("is the daemon running?"), std::string::npos) << out;
}

// A whole status file as the daemon writes it, stamped `written`.
std::string status_text(int64_t written) {
  appmeter::StatusReport r;
  r.written = written;
  r.started = written - 600;
  r.pid = 42;
  r.system_state = 4;
  r.authority_state = 3;
  r.queues = {{"authority", 0, 24}};
  return appmeter::format_status(r);
}

// `text` with the line of `key` and every line after it cut off.
std::string cut_before(const std::string& text, const std::string& key) {
  return text.substr(0, text.find("\n" + key + "=") + 1);
}

// What appmeterd-status is given, its exit status and a part of what it says. Exit status 2
// comes with one line and nothing else.
TEST(DaemonStatus, TheCommandTellsFreshStaleAndUnreadableFiles) {
  std::string good = status_text(appmeter::wall_seconds());
  std::string other_format = good;
  other_format.replace(other_format.find("format=1"), 8, "format=2");
  // kStamped: a whole file written `stamped` seconds from the moment the case runs.
  enum Kind { kStamped, kFile, kNothing, kDirectory, kFifo };
  struct Case {
    const char* legend;
    Kind kind;
    int64_t stamped;
    std::string text;
    int exit_status;
    const char* says;
  } cases[] = {
      {"fresh: written a second ago", kStamped, -1, "", 0, "4 normal operation"},
      {"stale: written a minute ago", kStamped, -60, "", 1, "STALE"},
      {"written an hour ahead of the clock", kStamped, 3600, "", 1,
       "min in the future)  NOT FRESH: written in the future (clock went back?)"},
      {"written a few seconds ahead of the clock", kStamped, 8, "", 1, "clock went back?"},
      {"no file", kNothing, 0, "", 2, "No such file or directory (is the daemon running?)"},
      {"a directory", kDirectory, 0, "", 2, "a directory, not a status file"},
      {"a FIFO", kFifo, 0, "", 2, "not a regular file"},
      {"empty", kFile, 0, "", 2, "empty: not a status file"},
      {"cut inside a line", kFile, 0, good.substr(0, good.size() - 3), 2,
       "truncated: its last line has no end"},
      {"cut after a whole line", kFile, 0, cut_before(good, "meter_frames_in"), 2,
       "truncated: no \"meter_frames_in\" line"},
      {"cut before the last service", kFile, 0, cut_before(good, "service.dtg.state"), 2,
       "truncated: no \"service.dtg.state\" line"},
      {"another format", kFile, 0, other_format, 2,
       "unknown format \"2\" (this appmeterd-status reads format 1)"},
      {"an unprintable format", kFile, 0, "format=\x1b[2J and a long tail\n", 2,
       "unknown format \"?[2J and a long ...\""},
      {"no format line", kFile, 0, "[Unit]\nDescription=something else\n", 2,
       "not a status file: no \"format\" line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    TempDir dir;
    fs::path path = dir / "status";
    switch (c.kind) {
      case kStamped:
        write_file(path, status_text(appmeter::wall_seconds() + c.stamped));
        break;
      case kFile:
        write_file(path, c.text);
        break;
      case kNothing:
        break;
      case kDirectory:
        fs::create_directory(path);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    }
    int status = -1;
    std::string out = run_status_command(path, status);
    EXPECT_EQ(status, c.exit_status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    if (c.exit_status == 2) {
      EXPECT_EQ(out.rfind("appmeterd-status: " + path.string() + ": ", 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      EXPECT_EQ(out.back(), '\n') << out;
    }
  }
}

}  // namespace
