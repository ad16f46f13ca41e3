// The child-process runner: argument vectors without a shell, no inherited descriptors, exit
// status, input on a pipe, and the time bound.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test_support.h"
#include "util/process.h"

namespace appmeter {
namespace {

using namespace std::chrono;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(Runner, ArgumentsArePassedExactlyAndNeverInterpreted) {
  TempDir dir;
  std::string args =
      script(dir, "args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$OUT\"\n");
  setenv("OUT", (dir / "out").c_str(), 1);
  const std::string hostile = "$(touch " + (dir / "pwned").string() + "); `id` | ; & *";
  ProgramResult r = run_program({args, hostile, "", "two words"}, seconds(5));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(read_file(dir / "out"), "[" + hostile + "]\n[]\n[two words]\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(Runner, ExitStatusInputAndMissingPrograms) {
  TempDir dir;
  std::string seven = script(dir, "seven.sh", "exit 7\n");
  std::string copy = script(dir, "copy.sh", "cat > \"$1\"\n");
  ProgramResult r = run_program({seven}, seconds(5));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_FALSE(r.ok());

  EXPECT_TRUE(run_program({copy, (dir / "in").string()}, seconds(5), "secret = \"x\"\n").ok());
  EXPECT_EQ(read_file(dir / "in"), "secret = \"x\"\n");

  EXPECT_FALSE(run_program({(dir / "no-such-program").string()}, seconds(5)).started);
  EXPECT_FALSE(run_program({}, seconds(5)).started);
  EXPECT_TRUE(run_program({"true"}, seconds(5)).ok());  // looked up on PATH
}

// A child that exits without reading its input breaks the pipe under the write; the caller
// lives on and reads the child's own outcome, with SIGPIPE at its default disposition.
TEST(Runner, AChildThatDoesNotReadItsInputLeavesTheCallerAlive) {
  struct sigaction deflt = {}, old_action = {};
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &deflt, &old_action);
  const std::string input(1 << 20, 'x');  // more than a pipe holds: the write meets the exit
  ProgramResult ok = run_program({"true"}, seconds(5), input);
  ProgramResult failed = run_program({"false"}, seconds(5), input);
  sigaction(SIGPIPE, &old_action, nullptr);
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(failed.started);
  EXPECT_FALSE(failed.ok());
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left waiting for the caller";
}

TEST(Runner, NoDescriptorLeaksIntoTheChild) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  ASSERT_GE(dup2(fds[0], 57), 0);
  std::string list = script(dir, "fds.sh", "ls /proc/$$/fd > \"$1\"\n");
  ASSERT_TRUE(run_program({list, (dir / "fds").string()}, seconds(5)).ok());
  std::string seen = read_file(dir / "fds");
  EXPECT_EQ(seen.find("57\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(std::to_string(fds[1]) + "\n"), std::string::npos) << seen;
  close(57);
  close(fds[0]);
  close(fds[1]);
}

TEST(Runner, AHungChildIsEndedWithinItsBound) {
  TempDir dir;
  std::string stubborn = script(dir, "stubborn.sh", "trap '' TERM\nwhile :; do sleep 1; done\n");
  auto start = steady_clock::now();
  ProgramResult r = run_program({"sleep", "30"}, milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(steady_clock::now() - start, seconds(2));

  start = steady_clock::now();  // ignores SIGTERM: SIGKILL two seconds later
  r = run_program({stubborn}, milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace appmeter
