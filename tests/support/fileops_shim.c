// A file layer slipped under a process with LD_PRELOAD, for tests of what survives a power cut
// and of a slow or failing medium. It interposes the C library's file calls; settings come from
// the environment, read once at start-up:
//
//   FILEOPS_LOG=PATH      record, into PATH, every change made to the files and folders under
//                         FILEOPS_ROOTS and every write to FILEOPS_LINE (format below)
//   FILEOPS_ROOTS=A:B     the folders recorded (absolute paths, as the process names them)
//   FILEOPS_LINE=PATH     a device whose writes are recorded too (the serial line: the moment
//                         an acknowledgement went out)
//   FILEOPS_SYNC_DELAY_MS=N  every fsync/fdatasync of the process waits N ms first (a slow
//                         medium); the wait holds no lock, so other threads go on meanwhile
//   FILEOPS_FAIL_SYNC=PATH   while a file exists at PATH, the next fsync/fdatasync of a file
//                         or folder under FILEOPS_ROOTS (of any, without FILEOPS_ROOTS) fails
//                         with EIO and removes it: a test makes one sync fail by creating it
//
// Only the process that loaded the shim first acts: it marks itself in FILEOPS_OWNER, so the
// programs it starts (which inherit the environment) pass every call straight through.
//
// The log is a run of records, each a text line and, for W and L, the bytes written right
// after it. `t` is CLOCK_MONOTONIC in nanoseconds (the clock of std::chrono::steady_clock):
//   N t PARENT NAME INO DIR   a file (DIR 0) or folder (DIR 1) was created in folder PARENT
//   W t INO OFFSET LEN        LEN bytes written at OFFSET (bytes follow)
//   T t INO LEN               the file was cut to LEN bytes
//   S t INO                   the file's data, or the folder's entries, reached the medium
//   U t PARENT NAME           the entry was removed
//   R t PARENT NAME PARENT2 NAME2   the entry was renamed
//   L t LEN                   LEN bytes were written to the line (bytes follow)
//   F t INO                   a sync was failed on purpose (nothing reached the medium)
// Numbers are decimal; INO and PARENT are inode numbers. Records of one process are in the
// order the calls took effect: a recorded file call and its record are made under one lock (so
// recording serialises them, syncs included); a line write is recorded once it has returned.
//
// A copy of a recorded descriptor (dup, dup2, dup3, fcntl F_DUPFD/F_DUPFD_CLOEXEC) is the same
// file: a sync through it is recorded as one of the file. Not seen: writes through stdio (glibc's
// FILE calls its own internal write), mmap, and calls on descriptors the process got by other
// means than the calls here (inherited, received over a socket).

// The build asks for 64-bit offsets everywhere; here both the plain and the 64 names are defined.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kNone = 0, kFile = 1, kFolder = 2, kLine = 3 };
enum { kMaxFds = 4096, kMaxRoots = 8 };

struct Tracked {
  int kind;
  dev_t dev;
  ino_t ino;
  char* path;  // absolute, as the process named it (folders only: names are resolved in it)
};

static struct Tracked g_fds[kMaxFds];
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_active;  // this process records, slows or fails
static int g_log = -1;
static char* g_roots[kMaxRoots];
static int g_root_count;
static char* g_line;
static long g_delay_ms;
static char* g_fail_flag;

// The next definitions of the interposed calls.
static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static int (*real_ftruncate)(int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_close)(int);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_mkdirat)(int, const char*, mode_t);
static int (*real_unlink)(const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_rmdir)(const char*);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);

static void* next_symbol(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

#define RESOLVE(var, name)         \
  do {                             \
    if (var == NULL) {             \
      void* p = next_symbol(name); \
      memcpy(&var, &p, sizeof p);  \
    }                              \
  } while (0)

static void resolve_all(void) {
  RESOLVE(real_open, "open");
  RESOLVE(real_openat, "openat");
  RESOLVE(real_write, "write");
  RESOLVE(real_pwrite, "pwrite");
  RESOLVE(real_writev, "writev");
  RESOLVE(real_ftruncate, "ftruncate");
  RESOLVE(real_fsync, "fsync");
  RESOLVE(real_fdatasync, "fdatasync");
  RESOLVE(real_close, "close");
  RESOLVE(real_mkdir, "mkdir");
  RESOLVE(real_mkdirat, "mkdirat");
  RESOLVE(real_unlink, "unlink");
  RESOLVE(real_unlinkat, "unlinkat");
  RESOLVE(real_rmdir, "rmdir");
  RESOLVE(real_rename, "rename");
  RESOLVE(real_renameat, "renameat");
  RESOLVE(real_renameat2, "renameat2");
  RESOLVE(real_dup, "dup");
  RESOLVE(real_dup2, "dup2");
  RESOLVE(real_dup3, "dup3");
  RESOLVE(real_fcntl, "fcntl");
  RESOLVE(real_fcntl64, "fcntl64");
  if (real_fcntl64 == NULL) real_fcntl64 = real_fcntl;
}

static void split_roots(const char* text) {
  char* copy = strdup(text);
  if (copy == NULL) return;
  for (char *save = NULL, *r = strtok_r(copy, ":", &save); r != NULL && g_root_count < kMaxRoots;
       r = strtok_r(NULL, ":", &save)) {
    size_t n = strlen(r);
    while (n > 1 && r[n - 1] == '/') r[--n] = '\0';
    g_roots[g_root_count++] = r;
  }
}

__attribute__((constructor)) static void fileops_start(void) {
  resolve_all();
  const char* owner = getenv("FILEOPS_OWNER");
  char me[32];
  snprintf(me, sizeof me, "%ld", (long)getpid());
  if (owner != NULL && strcmp(owner, me) != 0) return;  // a program the owner started
  setenv("FILEOPS_OWNER", me, 1);
  g_active = 1;
  const char* log = getenv("FILEOPS_LOG");
  const char* roots = getenv("FILEOPS_ROOTS");
  const char* line = getenv("FILEOPS_LINE");
  const char* delay = getenv("FILEOPS_SYNC_DELAY_MS");
  const char* fail = getenv("FILEOPS_FAIL_SYNC");
  if (log != NULL && *log != '\0') {
    g_log = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (roots != NULL) split_roots(roots);
  if (line != NULL && *line != '\0') g_line = strdup(line);
  if (delay != NULL) g_delay_ms = strtol(delay, NULL, 10);
  if (fail != NULL && *fail != '\0') g_fail_flag = strdup(fail);
}

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Writes one record: the header line, then `n` bytes of `data` (if any). Called under g_lock.
static void put_record(const char* header, const void* data, size_t n) {
  if (g_log < 0) return;
  struct iovec v[2] = {{(void*)header, strlen(header)}, {(void*)data, n}};
  if (real_writev(g_log, v, n > 0 ? 2 : 1) < 0) {
    // Nothing to be done: the reader finds the log short.
  }
}

// Descriptors under the roots (and the line) are followed: to record them, or to fail their syncs.
static int tracking(void) {
  return g_active && (g_root_count > 0 || g_line != NULL);
}

static int under_root(const char* abs) {
  for (int i = 0; i < g_root_count; ++i) {
    size_t n = strlen(g_roots[i]);
    if (strncmp(abs, g_roots[i], n) == 0 && (abs[n] == '/' || abs[n] == '\0')) return 1;
  }
  return 0;
}

// The absolute path of `path` as seen from folder descriptor `dirfd`, into `out`; 0 when it
// cannot be known (a relative name in a folder not tracked).
static int absolute(int dirfd, const char* path, char* out, size_t size) {
  if (path == NULL) return 0;
  if (path[0] == '/') return snprintf(out, size, "%s", path) < (int)size;
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == NULL) return 0;
    return snprintf(out, size, "%s/%s", cwd, path) < (int)size;
  }
  if (dirfd < 0 || dirfd >= kMaxFds || g_fds[dirfd].kind != kFolder) return 0;
  return snprintf(out, size, "%s/%s", g_fds[dirfd].path, path) < (int)size;
}

// Splits `abs` into its folder's inode and its last name; 0 when the folder cannot be read.
static int parent_of(const char* abs, ino_t* parent, const char** name) {
  const char* slash = strrchr(abs, '/');
  if (slash == NULL) return 0;
  char dir[PATH_MAX];
  size_t n = (size_t)(slash - abs);
  if (n == 0) n = 1;
  if (n >= sizeof dir) return 0;
  memcpy(dir, abs, n);
  dir[n] = '\0';
  struct stat st;
  if (stat(dir, &st) != 0) return 0;
  *parent = st.st_ino;
  *name = slash + 1;
  return 1;
}

static void forget(int fd) {
  if (fd < 0 || fd >= kMaxFds) return;
  free(g_fds[fd].path);
  memset(&g_fds[fd], 0, sizeof g_fds[fd]);
}

// The tracked kind of `fd`, checked against the descriptor itself: a number closed behind the
// shim's back (fclose) and reused for something else is forgotten.
static int kind_of(int fd) {
  if (fd < 0 || fd >= kMaxFds || g_fds[fd].kind == kNone) return kNone;
  if (g_fds[fd].kind == kLine) return kLine;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_ino != g_fds[fd].ino || st.st_dev != g_fds[fd].dev) {
    forget(fd);
    return kNone;
  }
  return g_fds[fd].kind;
}

static int open_tracked(int dirfd, const char* path, int flags, mode_t mode) {
  char abs[PATH_MAX];
  if (!g_active || !absolute(dirfd, path, abs, sizeof abs)) {
    int fd = real_openat(dirfd, path, flags, mode);
    if (fd >= 0 && fd < kMaxFds && g_fds[fd].kind != kNone) {
      pthread_mutex_lock(&g_lock);
      forget(fd);
      pthread_mutex_unlock(&g_lock);
    }
    return fd;
  }
  int line = g_line != NULL && strcmp(abs, g_line) == 0;
  int rooted = tracking() && under_root(abs);
  pthread_mutex_lock(&g_lock);
  struct stat before;
  int existed = rooted && lstat(abs, &before) == 0;
  int fd = real_openat(dirfd, path, flags, mode);
  int saved = errno;
  if (fd >= 0 && fd < kMaxFds) {
    forget(fd);
    struct stat st;
    if (line) {
      g_fds[fd].kind = kLine;
    } else if (rooted && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      g_fds[fd].kind = S_ISDIR(st.st_mode) ? kFolder : kFile;
      g_fds[fd].dev = st.st_dev;
      g_fds[fd].ino = st.st_ino;
      g_fds[fd].path = strdup(abs);
      char rec[PATH_MAX + 128];
      ino_t parent;
      const char* name;
      if (!existed && parent_of(abs, &parent, &name)) {
        snprintf(rec, sizeof rec, "N %lld %llu %s %llu %d\n", now_ns(), (unsigned long long)parent,
                 name, (unsigned long long)st.st_ino, S_ISDIR(st.st_mode) ? 1 : 0);
        put_record(rec, NULL, 0);
      } else if (existed && (flags & O_TRUNC) && S_ISREG(st.st_mode)) {
        snprintf(rec, sizeof rec, "T %lld %llu 0\n", now_ns(), (unsigned long long)st.st_ino);
        put_record(rec, NULL, 0);
      }
    }
  }
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  resolve_all();
  return open_tracked(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  resolve_all();
  return open_tracked(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  resolve_all();
  return open_tracked(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  resolve_all();
  return open_tracked(dirfd, path, flags | O_LARGEFILE, mode);
}

// The fortified forms (_FORTIFY_SOURCE) of an open without a mode.
int __open_2(const char* path, int flags) {
  resolve_all();
  return open_tracked(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  resolve_all();
  return open_tracked(AT_FDCWD, path, flags | O_LARGEFILE, 0);
}
int __openat_2(int dirfd, const char* path, int flags) {
  resolve_all();
  return open_tracked(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  resolve_all();
  return open_tracked(dirfd, path, flags | O_LARGEFILE, 0);
}

int creat(const char* path, mode_t mode) {
  resolve_all();
  return open_tracked(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  resolve_all();
  return open_tracked(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, mode);
}

// Records bytes that went to `fd` at `offset` (-1: where the descriptor stood). Under g_lock.
static void record_write(int fd, int kind, const struct iovec* v, int count, ssize_t done,
                         off_t offset) {
  if (done <= 0) return;
  char rec[128];
  if (kind == kLine) {
    snprintf(rec, sizeof rec, "L %lld %lld\n", now_ns(), (long long)done);
  } else {
    if (offset < 0) offset = lseek(fd, 0, SEEK_CUR) - done;  // O_APPEND too: the end it reached
    snprintf(rec, sizeof rec, "W %lld %llu %lld %lld\n", now_ns(),
             (unsigned long long)g_fds[fd].ino, (long long)offset, (long long)done);
  }
  if (count == 1) {
    put_record(rec, v[0].iov_base, (size_t)done);
    return;
  }
  char* all = malloc((size_t)done);
  if (all == NULL) return;
  size_t at = 0;
  for (int i = 0; i < count && at < (size_t)done; ++i) {
    size_t n = v[i].iov_len < (size_t)done - at ? v[i].iov_len : (size_t)done - at;
    memcpy(all + at, v[i].iov_base, n);
    at += n;
  }
  put_record(rec, all, at);
  free(all);
}

ssize_t write(int fd, const void* buf, size_t n) {
  resolve_all();
  if (!tracking() || fd < 0 || fd >= kMaxFds || g_fds[fd].kind == kNone) {
    return real_write(fd, buf, n);
  }
  if (g_fds[fd].kind == kLine) {
    // The line is written outside the lock (a sync under way must not hold the meter's answer
    // back) and recorded after: every sync that returned before this write is already recorded.
    ssize_t w = real_write(fd, buf, n);
    int saved = errno;
    struct iovec v = {(void*)buf, n};
    pthread_mutex_lock(&g_lock);
    record_write(fd, kLine, &v, 1, w, -1);
    pthread_mutex_unlock(&g_lock);
    errno = saved;
    return w;
  }
  pthread_mutex_lock(&g_lock);
  int kind = kind_of(fd);
  if (kind == kNone || kind == kFolder) {
    pthread_mutex_unlock(&g_lock);
    return real_write(fd, buf, n);
  }
  ssize_t w = real_write(fd, buf, n);
  int saved = errno;
  struct iovec v = {(void*)buf, n};
  record_write(fd, kind, &v, 1, w, -1);
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return w;
}

static ssize_t pwrite_tracked(int fd, const void* buf, size_t n, off_t offset) {
  if (!tracking() || fd < 0 || fd >= kMaxFds || g_fds[fd].kind == kNone) {
    return real_pwrite(fd, buf, n, offset);
  }
  pthread_mutex_lock(&g_lock);
  int kind = kind_of(fd);
  ssize_t w = real_pwrite(fd, buf, n, offset);
  int saved = errno;
  if (kind == kFile || kind == kLine) {
    struct iovec v = {(void*)buf, n};
    record_write(fd, kind, &v, 1, w, offset);
  }
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return w;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  resolve_all();
  return pwrite_tracked(fd, buf, n, offset);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  resolve_all();
  return pwrite_tracked(fd, buf, n, offset);
}

ssize_t writev(int fd, const struct iovec* v, int count) {
  resolve_all();
  if (!tracking() || fd < 0 || fd >= kMaxFds || g_fds[fd].kind == kNone) {
    return real_writev(fd, v, count);
  }
  pthread_mutex_lock(&g_lock);
  int kind = kind_of(fd);
  ssize_t w = real_writev(fd, v, count);
  int saved = errno;
  if (kind == kFile || kind == kLine) record_write(fd, kind, v, count, w, -1);
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return w;
}

static int ftruncate_tracked(int fd, off_t length) {
  if (!tracking() || fd < 0 || fd >= kMaxFds || g_fds[fd].kind == kNone) {
    return real_ftruncate(fd, length);
  }
  pthread_mutex_lock(&g_lock);
  int kind = kind_of(fd);
  int r = real_ftruncate(fd, length);
  int saved = errno;
  if (r == 0 && kind == kFile) {
    char rec[128];
    snprintf(rec, sizeof rec, "T %lld %llu %lld\n", now_ns(), (unsigned long long)g_fds[fd].ino,
             (long long)length);
    put_record(rec, NULL, 0);
  }
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return r;
}

int ftruncate(int fd, off_t length) {
  resolve_all();
  return ftruncate_tracked(fd, length);
}
int ftruncate64(int fd, off_t length) {
  resolve_all();
  return ftruncate_tracked(fd, length);
}

// fsync and fdatasync: slowed, failed on demand, recorded.
static int sync_tracked(int fd, int (*real)(int)) {
  if (!g_active) return real(fd);
  if (g_delay_ms > 0) {
    struct timespec d = {g_delay_ms / 1000, (g_delay_ms % 1000) * 1000000L};
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
  }
  pthread_mutex_lock(&g_lock);
  int kind = tracking() ? kind_of(fd) : kNone;
  int may_fail = g_root_count == 0 || kind == kFile || kind == kFolder;
  if (g_fail_flag != NULL && may_fail && real_unlink(g_fail_flag) == 0) {
    if (kind == kFile || kind == kFolder) {
      char rec[128];
      snprintf(rec, sizeof rec, "F %lld %llu\n", now_ns(), (unsigned long long)g_fds[fd].ino);
      put_record(rec, NULL, 0);
    }
    pthread_mutex_unlock(&g_lock);
    errno = EIO;
    return -1;
  }
  int r = real(fd);
  int saved = errno;
  if (r == 0 && (kind == kFile || kind == kFolder)) {
    char rec[128];
    snprintf(rec, sizeof rec, "S %lld %llu\n", now_ns(), (unsigned long long)g_fds[fd].ino);
    put_record(rec, NULL, 0);
  }
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return r;
}

int fsync(int fd) {
  resolve_all();
  return sync_tracked(fd, real_fsync);
}
int fdatasync(int fd) {
  resolve_all();
  return sync_tracked(fd, real_fdatasync);
}

// Copies of a descriptor: the new number stands for what the old one stands for (or, if that is
// nothing recorded, for nothing: a number reused).
static void copied(int from, int to) {
  if (to < 0 || to >= kMaxFds || to == from) return;
  forget(to);
  if (from < 0 || from >= kMaxFds || g_fds[from].kind == kNone) return;
  g_fds[to] = g_fds[from];
  if (g_fds[from].path != NULL) g_fds[to].path = strdup(g_fds[from].path);
}

int dup(int fd) {
  resolve_all();
  if (!g_active) return real_dup(fd);
  pthread_mutex_lock(&g_lock);
  int r = real_dup(fd);
  int saved = errno;
  copied(fd, r);
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return r;
}

int dup2(int fd, int to) {
  resolve_all();
  if (!g_active) return real_dup2(fd, to);
  pthread_mutex_lock(&g_lock);
  int r = real_dup2(fd, to);
  int saved = errno;
  copied(fd, r);
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return r;
}

int dup3(int fd, int to, int flags) {
  resolve_all();
  if (!g_active) return real_dup3(fd, to, flags);
  pthread_mutex_lock(&g_lock);
  int r = real_dup3(fd, to, flags);
  int saved = errno;
  copied(fd, r);
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return r;
}

// fcntl's third argument, whatever the command, is passed on as one word (as the C library's own
// wrapper reads it).
static int fcntl_tracked(int (*real)(int, int, ...), int fd, int cmd, void* arg) {
  if (!g_active || (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC)) return real(fd, cmd, arg);
  pthread_mutex_lock(&g_lock);
  int r = real(fd, cmd, arg);
  int saved = errno;
  copied(fd, r);
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return r;
}

int fcntl(int fd, int cmd, ...) {
  resolve_all();
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_tracked(real_fcntl, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  resolve_all();
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_tracked(real_fcntl64, fd, cmd, arg);
}

int close(int fd) {
  resolve_all();
  if (fd >= 0 && fd < kMaxFds && g_fds[fd].kind != kNone) {
    pthread_mutex_lock(&g_lock);
    forget(fd);
    pthread_mutex_unlock(&g_lock);
  }
  return real_close(fd);
}

static int mkdir_tracked(int dirfd, const char* path, mode_t mode) {
  char abs[PATH_MAX];
  if (!tracking() || !absolute(dirfd, path, abs, sizeof abs) || !under_root(abs)) {
    return dirfd == AT_FDCWD ? real_mkdir(path, mode) : real_mkdirat(dirfd, path, mode);
  }
  pthread_mutex_lock(&g_lock);
  int r = dirfd == AT_FDCWD ? real_mkdir(path, mode) : real_mkdirat(dirfd, path, mode);
  int saved = errno;
  struct stat st;
  ino_t parent;
  const char* name;
  if (r == 0 && lstat(abs, &st) == 0 && parent_of(abs, &parent, &name)) {
    char rec[PATH_MAX + 128];
    snprintf(rec, sizeof rec, "N %lld %llu %s %llu 1\n", now_ns(), (unsigned long long)parent, name,
             (unsigned long long)st.st_ino);
    put_record(rec, NULL, 0);
  }
  pthread_mutex_unlock(&g_lock);
  errno = saved;
  return r;
}

int mkdir(const char* path, mode_t mode) {
  resolve_all();
  return mkdir_tracked(AT_FDCWD, path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  resolve_all();
  return mkdir_tracked(dirfd, path, mode);
}

// unlink, unlinkat and rmdir: `how` 0 unlink(path), 1 unlinkat, 2 rmdir(path).
static int remove_tracked(int how, int dirfd, const char* path, int flags) {
  char abs[PATH_MAX];
  int known =
      tracking() && absolute(how == 1 ? dirfd : AT_FDCWD, path, abs, sizeof abs) && under_root(abs);
  if (known) pthread_mutex_lock(&g_lock);
  ino_t parent = 0;
  const char* name = NULL;
  int have_parent = known && parent_of(abs, &parent, &name);
  int r = how == 0   ? real_unlink(path)
          : how == 1 ? real_unlinkat(dirfd, path, flags)
                     : real_rmdir(path);
  int saved = errno;
  if (known) {
    if (r == 0 && have_parent) {
      char rec[PATH_MAX + 128];
      snprintf(rec, sizeof rec, "U %lld %llu %s\n", now_ns(), (unsigned long long)parent, name);
      put_record(rec, NULL, 0);
    }
    pthread_mutex_unlock(&g_lock);
  }
  errno = saved;
  return r;
}

int unlink(const char* path) {
  resolve_all();
  return remove_tracked(0, AT_FDCWD, path, 0);
}
int unlinkat(int dirfd, const char* path, int flags) {
  resolve_all();
  return remove_tracked(1, dirfd, path, flags);
}
int rmdir(const char* path) {
  resolve_all();
  return remove_tracked(2, AT_FDCWD, path, 0);
}

// rename, renameat and renameat2 (`flags` -1: renameat without flags, -2: rename).
static int rename_tracked(int olddir, const char* oldpath, int newdir, const char* newpath,
                          long flags) {
  char a[PATH_MAX], b[PATH_MAX];
  int known = tracking() && absolute(olddir, oldpath, a, sizeof a) &&
              absolute(newdir, newpath, b, sizeof b) && (under_root(a) || under_root(b));
  if (known) pthread_mutex_lock(&g_lock);
  ino_t pa = 0, pb = 0;
  const char *na = NULL, *nb = NULL;
  int have = known && parent_of(a, &pa, &na) && parent_of(b, &pb, &nb);
  int r = flags == -2   ? real_rename(oldpath, newpath)
          : flags == -1 ? real_renameat(olddir, oldpath, newdir, newpath)
                        : real_renameat2(olddir, oldpath, newdir, newpath, (unsigned)flags);
  int saved = errno;
  if (known) {
    if (r == 0 && have) {
      char rec[2 * PATH_MAX + 128];
      snprintf(rec, sizeof rec, "R %lld %llu %s %llu %s\n", now_ns(), (unsigned long long)pa, na,
               (unsigned long long)pb, nb);
      put_record(rec, NULL, 0);
    }
    pthread_mutex_unlock(&g_lock);
  }
  errno = saved;
  return r;
}

int rename(const char* oldpath, const char* newpath) {
  resolve_all();
  return rename_tracked(AT_FDCWD, oldpath, AT_FDCWD, newpath, -2);
}
int renameat(int olddir, const char* oldpath, int newdir, const char* newpath) {
  resolve_all();
  return rename_tracked(olddir, oldpath, newdir, newpath, -1);
}
int renameat2(int olddir, const char* oldpath, int newdir, const char* newpath, unsigned flags) {
  resolve_all();
  return rename_tracked(olddir, oldpath, newdir, newpath, (long)flags);
}
