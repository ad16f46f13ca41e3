// The set-aside area of given-up items: one durable file per item, bounded, oldest first.

#include "spool/set_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "util/unique_file.h"

namespace appmeter::spool {

namespace {

// A folder of our own, opened without following a symbolic link: the daemon's user's, narrowed
// to 0700 when wider. -1 when it is anything else.
int open_own_dir(int at, const char* path) {
  int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes folder `name` in the folder open at `at` (0700) unless it is there; a folder made here
// is synced into `at`, so that it survives a power cut with what is put in it.
bool make_dir_durable(int at, const char* name) {
  if (::mkdirat(at, name, 0700) == 0) return ::fsync(at) == 0;
  return errno == EEXIST;
}

// A path's folder and last name: "/home/root/spool/" gives "/home/root" and "spool".
std::pair<std::string, std::string> split_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

SetAside::~SetAside() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void SetAside::configure(Options options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
  configured_ = true;
}

bool SetAside::open() {
  std::lock_guard lock(mutex_);
  return open_locked();
}

bool SetAside::open_locked() {
  if (!configured_) return false;
  if (dir_fd_ >= 0) return true;
  // The spool folder, made durable in its own parent when it is made here.
  auto [home_path, parent_name] = split_path(options_.parent);
  UniqueFd home(::open(home_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home || parent_name.empty() || parent_name == "/" ||
      !make_dir_durable(home.get(), parent_name.c_str())) {
    return false;
  }
  UniqueFd parent(open_own_dir(home.get(), parent_name.c_str()));
  if (!parent || !make_dir_durable(parent.get(), kSetAsideFolder)) return false;
  int fd = open_own_dir(parent.get(), kSetAsideFolder);
  if (fd < 0) return false;

  // What it holds, oldest first; a file being written at a cut is not an item.
  std::vector<Item> found;
  int list_fd = ::dup(fd);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(fd);
    return false;
  }
  bool removed = false;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    uint64_t number = 0;
    std::string label;
    struct stat st;
    if (name.ends_with(kTempSuffix) &&
        parse_set_aside_name(name.substr(0, name.size() - (sizeof kTempSuffix - 1)), number,
                             label)) {
      removed = ::unlinkat(fd, e->d_name, 0) == 0 || removed;
    } else if (parse_set_aside_name(name, number, label) &&
               ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      found.push_back({number, std::string(name), static_cast<uint64_t>(st.st_size)});
    }
    errno = 0;
  }
  bool listed = errno == 0;
  ::closedir(dir);
  if (!listed) {
    ::close(fd);
    return false;
  }
  if (removed) ::fsync(fd);
  std::sort(found.begin(), found.end(),
            [](const Item& a, const Item& b) { return a.number < b.number; });
  items_.assign(found.begin(), found.end());
  bytes_ = 0;
  for (const Item& it : items_) bytes_ += it.bytes;
  next_number_ = items_.empty() ? 1 : items_.back().number + 1;
  dir_fd_ = fd;
  return true;
}

bool SetAside::drop_oldest_locked() {
  const Item& oldest = items_.front();
  if (::unlinkat(dir_fd_, oldest.name.c_str(), 0) != 0 && errno != ENOENT) return false;
  bytes_ -= oldest.bytes;
  items_.pop_front();
  ++dropped_;
  return true;
}

void SetAside::close_locked() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

bool SetAside::put(std::string_view label, const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  if (!label_ok(label) || !open_locked()) return false;
  const uint64_t number = next_number_;
  const std::string name = set_aside_name(number, label);
  const std::string temp = name + kTempSuffix;
  ::unlinkat(dir_fd_, temp.c_str(), 0);
  int fd =
      ::openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && (size == 0 || write_all(fd, data, size)) && ::fdatasync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::renameat(dir_fd_, temp.c_str(), dir_fd_, name.c_str()) == 0;
  if (!ok) {
    // Nothing of it is left, and nothing older was dropped for it. The folder is opened afresh
    // at the next item (it may have been replaced meanwhile).
    ::unlinkat(dir_fd_, temp.c_str(), 0);
    close_locked();
    return false;
  }
  items_.push_back({number, name, size});
  bytes_ += size;
  next_number_ = number + 1;
  // Then the oldest go, until the bound holds again (the newest always stays). A cut before the
  // folder's sync leaves one item too many, which the next item's drop takes.
  while (items_.size() > 1 && (items_.size() > options_.max_items || bytes_ > options_.max_bytes) &&
         drop_oldest_locked()) {
  }
  // The new entry, and the deletions, reach the medium with the folder. Should that fail, the
  // item counts as not set aside (its sender keeps what it can), though its file may remain.
  if (::fsync(dir_fd_) != 0) {
    close_locked();
    return false;
  }
  return true;
}

SetAsideStats SetAside::stats() const {
  std::lock_guard lock(mutex_);
  SetAsideStats s;
  s.items = items_.size();
  s.bytes = bytes_;
  s.dropped = dropped_;
  s.configured = configured_;
  return s;
}

}  // namespace appmeter::spool
