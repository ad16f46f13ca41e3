// Durable creation and removal of the daemon's own files and folders.

#include "util/durable.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/unique_file.h"

namespace appmeter {

namespace {

UniqueFd open_folder(const std::string& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string parent_of(const std::string& dir) {
  std::string p = dir;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

bool sync_folder(const SyncCalls& s, const std::string& dir) {
  UniqueFd fd = open_folder(dir);
  return fd && s.fsync(fd.get()) == 0;
}

bool make_durable_folder(const SyncCalls& s, const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (!sync_folder(s, parent_of(dir))) {
      ::rmdir(dir.c_str());  // made again, and synced, by the next try
      return false;
    }
  } else if (errno != EEXIST) {
    return false;
  }
  UniqueFd fd = open_folder(dir);
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool remove_durably(const SyncCalls& s, const std::string& dir, const std::string& name) {
  UniqueFd fd = open_folder(dir);
  if (!fd) return false;
  if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
  return s.fsync(fd.get()) == 0;
}

}  // namespace appmeter
