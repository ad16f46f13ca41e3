// appmeterd-status: prints the daemon's status file for a person, or lists the items the daemon
// gave up and set aside.
//   appmeterd-status [STATUS_FILE]             (default /run/appmeterd/status)
//   appmeterd-status --given-up [FOLDER]       (default /home/root/spool/given-up)
// Exits 0 when the file was read and is fresh; 1 when it is stale or written in the future (the
// clock went back); 2, with one line saying why, when it cannot be read as a status file. With
// --given-up: 0 when the folder was listed (one line per item, oldest first, then a count), 2
// when it cannot be read.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/health.h"
#include "spool/set_aside.h"
#include "util/unique_file.h"

namespace {

constexpr char kDefaultStatusFile[] = "/run/appmeterd/status";
// The set-aside area of the default spool folder (spool_dir: "spool" inside home_dir).
constexpr char kDefaultGivenUp[] = "/home/root/spool/given-up";

int unreadable(const char* path, const std::string& why) {
  std::fprintf(stderr, "appmeterd-status: %s: %s\n", path, why.c_str());
  return 2;
}

// Lists the set-aside area at `path`: number, when it was set aside, bytes, label and file name
// of every item, oldest first. The files themselves are the export: each holds the item's bytes
// as its sender sent them.
int list_given_up(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unreadable(path, std::strerror(errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return unreadable(path, std::strerror(error));
  }
  struct Item {
    uint64_t number;
    std::string label, name;
    long long bytes;
    int64_t when;
  };
  std::vector<Item> items;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    uint64_t number = 0;
    std::string label;
    struct stat st {};
    if (appmeter::spool::parse_set_aside_name(e->d_name, number, label) &&
        ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      items.push_back({number, label, e->d_name, static_cast<long long>(st.st_size),
                       static_cast<int64_t>(st.st_mtime)});
    }
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) return unreadable(path, std::string("cannot be read: ") + std::strerror(error));
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.number < b.number; });
  long long bytes = 0;
  for (const Item& it : items) {
    std::printf("%8llu  %s UTC  %6lld bytes  %-24s %s/%s\n",
                static_cast<unsigned long long>(it.number), appmeter::utc_text(it.when).c_str(),
                it.bytes, it.label.c_str(), path, it.name.c_str());
    bytes += it.bytes;
  }
  std::printf("%zu given up and set aside, %lld bytes, in %s\n", items.size(), bytes, path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--given-up") == 0 && argc <= 3) {
    return list_given_up(argc == 3 ? argv[2] : kDefaultGivenUp);
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr,
                 "usage: appmeterd-status [STATUS_FILE]   (default %s)\n"
                 "       appmeterd-status --given-up [FOLDER]   (default %s)\n",
                 kDefaultStatusFile, kDefaultGivenUp);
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
