// A stdio file that closes itself, the one way the daemon opens a file of its own, and the one
// way it writes a buffer whole to a descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <utility>

namespace appmeter {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// A file descriptor that closes itself; movable, so that a list can own several.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens one of the daemon's own files (trip files, the settings file): `flags` as for open(2),
// with O_NOFOLLOW and O_CLOEXEC added, so that a symbolic link in the file's place is never
// followed; a file it creates is 0600 (readable by the daemon's user only). `mode` is the
// stdio mode matching `flags`. Empty when the file cannot be opened.
inline UniqueFile open_own_file(const char* path, int flags, const char* mode) {
  int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return UniqueFile();
  UniqueFile f(::fdopen(fd, mode));
  if (!f) ::close(fd);
  return f;
}

// Writes all `n` bytes, going on after a short write or an interrupted call. False when the
// descriptor takes no more (an error, or a write of nothing).
inline bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace appmeter
