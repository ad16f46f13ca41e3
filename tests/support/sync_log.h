// Sync calls for a daemon under test: each records what it synced (the path of the descriptor)
// and, while `failing` is set, fails as a medium that cannot write would.
#pragma once

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "util/durable.h"

namespace test_support {

class SyncLog {
 public:
  // Puts the recording calls in place of the real ones; the log starts empty.
  static appmeter::SyncCalls calls() {
    std::lock_guard lock(mutex());
    log().clear();
    failing().store(false);
    return {&data, &all};
  }
  // "fdatasync <path>" and "fsync <path>", in the order they were made.
  static std::vector<std::string> entries() {
    std::lock_guard lock(mutex());
    return log();
  }
  static std::atomic<bool>& failing() {
    static std::atomic<bool> f{false};
    return f;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& log() {
    static std::vector<std::string> l;
    return l;
  }
  static int record(const char* what, int fd, int (*real)(int)) {
    char path[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    {
      std::lock_guard lock(mutex());
      log().push_back(std::string(what) + " " + std::string(path, n > 0 ? n : 0));
    }
    return failing().load() ? -1 : real(fd);
  }
  static int data(int fd) { return record("fdatasync", fd, ::fdatasync); }
  static int all(int fd) { return record("fsync", fd, ::fsync); }
};

}  // namespace test_support
