// A stdio file that closes itself, and the one way the daemon opens a file of its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace appmeter {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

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

}  // namespace appmeter
