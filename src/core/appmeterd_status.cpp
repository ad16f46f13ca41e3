// appmeterd-status: prints the daemon's status file for a person.
//   appmeterd-status [STATUS_FILE]      (default /run/appmeterd/status)
// Exits 0 when the file was read and is fresh, 1 when it is stale, 2 when it cannot be read.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/health.h"
#include "util/unique_file.h"

namespace {
constexpr char kDefaultStatusFile[] = "/run/appmeterd/status";
}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: appmeterd-status [STATUS_FILE]   (default %s)\n",
                 kDefaultStatusFile);
    return 2;
  }
  const char* path = argc == 2 ? argv[1] : kDefaultStatusFile;
  appmeter::UniqueFile f(std::fopen(path, "re"));
  if (!f) {
    std::fprintf(stderr, "appmeterd-status: %s: %s (is the daemon running?)\n", path,
                 std::strerror(errno));
    return 2;
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) text.append(buf, n);
  auto status = appmeter::parse_status(text);
  int64_t now = appmeter::wall_seconds();
  std::fputs(appmeter::describe_status(status, now).c_str(), stdout);
  return appmeter::status_fresh(status, now) ? 0 : 1;
}
