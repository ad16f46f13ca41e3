// Child-process runner.

#include "util/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

extern char** environ;

namespace appmeter {

namespace {

// Waits up to `limit` for the child; true when it ended, with its wait status in `status`. A
// child that cannot be waited for (reaped elsewhere) ends with a status that is no success.
bool wait_child(pid_t pid, std::chrono::milliseconds limit, int& status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = -1;  // neither exited nor signalled: never read as exit status 0
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(nap);
    if (nap < std::chrono::milliseconds(50)) nap *= 2;
  }
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::string& input, bool keep_output) {
  ProgramResult result;
  if (argv.empty() || argv[0].empty()) return result;

  int in_pipe[2] = {-1, -1};
  if (!input.empty() && pipe2(in_pipe, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_pipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!keep_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Every descriptor is opened close-on-exec; this closes any that slipped through.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so that ending a hung child ends whatever it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (rc != 0) {
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    return result;
  }
  result.started = true;

  if (in_pipe[1] >= 0) {
    // Small inputs (credentials, a few lines) fit the pipe. A child that exits before reading
    // ends the write with EPIPE; SIGPIPE is blocked for this thread meanwhile and the one the
    // write raised is taken, so the caller lives whatever the process's disposition of it.
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    size_t done = 0;
    while (done < input.size()) {
      ssize_t w = write(in_pipe[1], input.data() + done, input.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EPIPE) broken = true;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    close(in_pipe[1]);
    if (broken && !was_pending) {
      const timespec now = {0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }

  int status = 0;
  if (!wait_child(pid, limit, status)) {
    result.timed_out = true;
    kill(-pid, SIGTERM);
    if (!wait_child(pid, std::chrono::seconds(2), status)) {
      kill(-pid, SIGKILL);
      wait_child(pid, std::chrono::seconds(5), status);
    }
    return result;
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace appmeter
