// appmeterd-status: prints the daemon's status file for a person.
//   appmeterd-status [STATUS_FILE]      (default /run/appmeterd/status)
// Exits 0 when the file was read and is fresh; 1 when it is stale or written in the future (the
// clock went back); 2, with one line saying why, when it cannot be read as a status file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/health.h"
#include "util/unique_file.h"

namespace {

constexpr char kDefaultStatusFile[] = "/run/appmeterd/status";

int unreadable(const char* path, const std::string& why) {
  std::fprintf(stderr, "appmeterd-status: %s: %s\n", path, why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: appmeterd-status [STATUS_FILE]   (default %s)\n",
                 kDefaultStatusFile);
    return 2;
  }
  const char* path = argc == 2 ? argv[1] : kDefaultStatusFile;
  // Non-blocking, so that a FIFO in the file's place does not wait for a writer.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return unreadable(path, std::string(std::strerror(errno)) + " (is the daemon running?)");
  }
  appmeter::UniqueFile f(::fdopen(fd, "r"));
  if (!f) {
    int error = errno;
    ::close(fd);
    return unreadable(path, std::strerror(error));
  }
  // A folder opens for reading too; a FIFO or a device is no file the daemon wrote.
  struct stat st {};
  if (::fstat(::fileno(f.get()), &st) != 0) return unreadable(path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return unreadable(path, "a directory, not a status file");
  if (!S_ISREG(st.st_mode)) return unreadable(path, "not a regular file, not a status file");
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) text.append(buf, n);
  if (std::ferror(f.get())) {
    return unreadable(path, std::string("cannot be read: ") + std::strerror(errno));
  }
  if (std::string why = appmeter::status_file_problem(text); !why.empty()) {
    return unreadable(path, why);
  }
  auto status = appmeter::parse_status(text);
  int64_t now = appmeter::wall_seconds();
  std::fputs(appmeter::describe_status(status, now).c_str(), stdout);
  return appmeter::status_fresh(status, now) ? 0 : 1;
}
