// The field trace's recorders and its writer thread.

#include "core/trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/health.h"
#include "core/trace_format.h"
#include "core/version.h"
#include "util/util.h"

namespace appmeter {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kWritePiece = 4096;

int64_t monotonic_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

void put32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

uint32_t get32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

std::string file_name(uint64_t number) {
  char name[40];
  std::snprintf(name, sizeof name, "%s%06llu", trace::kFilePrefix,
                static_cast<unsigned long long>(number));
  return name;
}

// The number of a trace file's name, or 0 for any other name.
uint64_t file_number(const char* name) {
  size_t prefix = std::strlen(trace::kFilePrefix);
  if (std::strncmp(name, trace::kFilePrefix, prefix) != 0 || name[prefix] == '\0') return 0;
  uint64_t n = 0;
  for (const char* p = name + prefix; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > UINT64_MAX / 10 - 10) return 0;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
  }
  return n;
}

}  // namespace

// ---- Buffer form of a record: kind length (1 byte), kind, time (8 bytes), field count (4),
// then each field as its length (4) and bytes. Native byte order: it never leaves the process.

Trace::Trace(const Config& config, size_t buffer_bytes)
    : config_(config), buffer_bytes_(buffer_bytes) {
  // Every setting the configuration calls a secret, as it is and as a query string carries it.
  for (const std::string* s : {&config.authority_key, &config.log_ftp_password}) {
    if (s->empty()) continue;
    secrets_.push_back(*s);
    EncodedText encoded = URLencode(s->c_str());
    if (encoded && *s != encoded.get()) secrets_.emplace_back(encoded.get());
  }
}

Trace::~Trace() {
  if (writer_.joinable()) {
    writer_.request_stop();
    wake_.notify_all();
    writer_.join();
  }
}

void Trace::start() {
  if (config_.trace_dir.empty() || writer_.joinable()) return;
  look_at_switch();
  writer_ = std::jthread([this](std::stop_token stop) { writer_loop(stop); });
}

void Trace::push(std::string_view kind, std::initializer_list<std::string_view> fields) {
  size_t need = 1 + kind.size() + 8 + 4;
  for (std::string_view f : fields) need += 4 + f.size();
  int64_t now = monotonic_micros();
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() + need > buffer_bytes_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    was_empty = pending_.empty();
    pending_ += static_cast<char>(kind.size());
    pending_ += kind;
    char t[8];
    std::memcpy(t, &now, 8);
    pending_.append(t, 8);
    put32(pending_, static_cast<uint32_t>(fields.size()));
    for (std::string_view f : fields) {
      put32(pending_, static_cast<uint32_t>(f.size()));
      pending_ += f;
    }
    ++pushed_;
  }
  if (was_empty) wake_.notify_one();
}

void Trace::frame_in(const uint8_t* frame, size_t size) {
  if (!on()) return;
  push(trace::kKindRx, {std::string_view(reinterpret_cast<const char*>(frame), size)});
}

void Trace::frame_out(const uint8_t* frame, size_t size) {
  if (!on()) return;
  push(trace::kKindTx, {std::string_view(reinterpret_cast<const char*>(frame), size)});
}

void Trace::exchanged(const HttpRequest& request, const HttpReply& reply,
                      std::chrono::microseconds took) {
  if (!on()) return;
  const char* outcome = reply.outcome == HttpReply::Outcome::kDone     ? "done"
                        : reply.outcome == HttpReply::Outcome::kFailed ? "failed"
                                                                       : "nohandle";
  std::string status = std::to_string(reply.status);
  std::string micros = std::to_string(took.count());
  push(trace::kKindHttp,
       {request.post ? "POST" : "GET", request.url, joined(request.headers), request.body, outcome,
        status, micros, std::string_view(reply.text(), reply.size), reply.error});
}

void Trace::program(const std::vector<std::string>& argv, const std::string& input,
                    const ProgramResult& result, std::chrono::microseconds took) {
  if (!on()) return;
  std::string in = input.empty() ? "" : "<" + std::to_string(input.size()) + " bytes, masked>";
  std::string exit = std::to_string(result.started ? result.exit_status : -1);
  std::string micros = std::to_string(took.count());
  push(trace::kKindProg,
       {joined(argv), in, exit,
        result.timed_out ? "timeout" : (result.started ? "" : "not started"), micros});
}

void Trace::note(std::string_view key, std::string_view value) {
  {
    std::lock_guard lock(mutex_);
    std::string& kept = notes_[std::string(key)];
    if (kept == value) return;  // told again: nothing new
    kept = std::string(value);
  }
  if (!on()) return;
  push(trace::kKindNote, {key, value});
}

Trace::Stats Trace::stats() const {
  Stats s;
  s.configured = !config_.trace_dir.empty();
  s.on = on();
  s.bytes = bytes_.load(std::memory_order_relaxed);
  s.dropped = dropped_.load(std::memory_order_relaxed);
  return s;
}

void Trace::flush() {
  if (!writer_.joinable()) return;
  std::unique_lock lock(mutex_);
  uint64_t target = pushed_;
  wake_.notify_one();
  drained_.wait(lock, [&] { return written_ >= target; });
}

// ---- The writer thread.

void Trace::writer_loop(std::stop_token stop) {
  std::string batch;
  auto next_switch = Clock::now() + kSwitchEvery;
  for (;;) {
    bool stopping;
    uint64_t batch_end;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, stop, next_switch, [&] { return !pending_.empty(); });
      stopping = stop.stop_requested();
      if (!pending_.empty() && !stopping) {
        // A moment for more to come, so that records are written together.
        wake_.wait_for(lock, stop, kBatchWait, [] { return false; });
      }
      batch.clear();
      batch.swap(pending_);  // the buffer keeps the capacity the batch had
      batch_end = pushed_;
    }
    write_records(batch);
    {
      std::lock_guard lock(mutex_);
      written_ = batch_end;  // what came since the swap waits for the next batch
    }
    drained_.notify_all();
    if (!stopping && Clock::now() >= next_switch) {
      look_at_switch();
      next_switch = Clock::now() + kSwitchEvery;
    }
    if (stopping) break;
  }
  if (file_fd_) switch_off();
}

void Trace::mask(std::string& text) const {
  for (const std::string& s : secrets_) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), trace::kMask);
      at += std::strlen(trace::kMask);
    }
  }
}

void Trace::write_records(const std::string& batch) {
  std::string text;
  size_t at = 0;
  while (at < batch.size()) {
    size_t kind_size = static_cast<uint8_t>(batch[at]);
    std::string_view kind(batch.data() + at + 1, kind_size);
    at += 1 + kind_size;
    int64_t micros;
    std::memcpy(&micros, batch.data() + at, 8);
    at += 8;
    uint32_t count = get32(batch.data() + at);
    at += 4;
    text += std::to_string(micros);
    text += '\t';
    text += kind;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = get32(batch.data() + at);
      at += 4;
      std::string field(batch.data() + at, n);
      at += n;
      mask(field);
      text += '\t';
      trace::escape_into(text, field);
    }
    text += '\n';
    // Written in pieces, so that a file ends near its share of the bound.
    if (text.size() >= kWritePiece) {
      write_text(text);
      text.clear();
    }
  }
  uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped != dropped_written_ && file_fd_) {
    text += std::to_string(monotonic_micros()) + "\t" + std::string(trace::kKindDropped) + "\t" +
            std::to_string(dropped - dropped_written_) + "\n";
    dropped_written_ = dropped;
  }
  if (!text.empty()) write_text(text);
}

void Trace::write_text(const std::string& text) {
  if (!file_fd_ || files_.empty()) return;  // switched off meanwhile: nothing is kept
  uint64_t share =
      std::max<uint64_t>(uint64_t{config_.trace_max_kib} * 1024 / kFilesInBound, 16 * 1024);
  if (files_.back().bytes > 0 && files_.back().bytes + text.size() > share && !start_file()) {
    switch_off();
    return;
  }
  if (!write_all(file_fd_.get(), text.data(), text.size())) {
    switch_off();  // a medium that takes no more: capture ends, the daemon goes on
    return;
  }
  files_.back().bytes += text.size();
  // The bound: whole old files go, never the one being written.
  uint64_t total = 0;
  for (const File& f : files_) total += f.bytes;
  while (files_.size() > 1 && total > uint64_t{config_.trace_max_kib} * 1024) {
    ::unlinkat(dir_fd_.get(), file_name(files_.front().number).c_str(), 0);
    total -= files_.front().bytes;
    files_.pop_front();
  }
  bytes_.store(total, std::memory_order_relaxed);
}

bool Trace::open_folder() {
  if (dir_fd_) return true;
  const char* dir = config_.trace_dir.c_str();
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
  // As the spool's: never through a symbolic link, and only a folder of our own, closed to others.
  UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)) {
    return false;
  }
  // The files already there count against the bound; new ones are numbered after them.
  files_.clear();
  int scan = ::dup(fd.get());
  if (DIR* d = scan >= 0 ? ::fdopendir(scan) : nullptr) {
    std::map<uint64_t, uint64_t> found;
    while (dirent* e = ::readdir(d)) {
      uint64_t n = file_number(e->d_name);
      struct stat fs;
      if (n == 0 || ::fstatat(fd.get(), e->d_name, &fs, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(fs.st_mode)) {
        continue;
      }
      found[n] = static_cast<uint64_t>(fs.st_size);
    }
    ::closedir(d);
    for (auto [n, size] : found) {
      files_.push_back({n, size});
      next_number_ = n + 1;
    }
  } else if (scan >= 0) {
    ::close(scan);
  }
  dir_fd_ = std::move(fd);
  return true;
}

bool Trace::start_file() {
  file_fd_.reset();
  for (int tries = 0; tries < 16; ++tries) {
    uint64_t number = next_number_++;
    int fd = ::openat(dir_fd_.get(), file_name(number).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;  // not ours to reuse
    if (fd < 0) return false;
    file_fd_ = UniqueFd(fd);
    files_.push_back({number, 0});
    break;
  }
  if (!file_fd_) return false;
  // Each file stands alone: what it needs to be read and replayed comes first.
  std::string head = std::to_string(monotonic_micros()) + "\t" + std::string(trace::kKindTrace);
  auto field = [&head](std::string_view v) {
    head += '\t';
    trace::escape_into(head, v);
  };
  field(std::to_string(trace::kFormat));
  field(std::to_string(wall_seconds()));
  field(kVersion);
  const Config& c = config_;
  for (auto [key, value] : std::initializer_list<std::pair<const char*, const std::string*>>{
           {"app_server_base", &c.app_server_base},
           {"firmware_server_base", &c.firmware_server_base},
           {"drive_event_api_base", &c.drive_event_api_base},
           {"authority_host", &c.authority_host},
           {"log_ftp_url", &c.log_ftp_url},
           {"log_ftp_user", &c.log_ftp_user},
           {"appmeter_id", &c.appmeter_id},
           {"wget_program", &c.wget_program},
           {"unzip_program", &c.unzip_program},
           {"curl_program", &c.curl_program},
           {"reboot_program", &c.reboot_program}}) {
    field(std::string(key) + "=" + *value);
  }
  head += '\n';
  std::map<std::string, std::string> notes;
  {
    std::lock_guard lock(mutex_);
    notes = notes_;
  }
  for (const auto& [key, value] : notes) {
    head += std::to_string(monotonic_micros()) + "\t" + std::string(trace::kKindNote);
    field(key);
    field(value);
    head += '\n';
  }
  mask(head);
  if (!write_all(file_fd_.get(), head.data(), head.size())) return false;
  files_.back().bytes = head.size();
  return true;
}

void Trace::switch_off() {
  if (file_fd_) {
    std::string off =
        std::to_string(monotonic_micros()) + "\t" + std::string(trace::kKindOff) + "\n";
    if (write_all(file_fd_.get(), off.data(), off.size()) && !files_.empty()) {
      files_.back().bytes += off.size();
    }
  }
  file_fd_.reset();
  on_.store(false, std::memory_order_relaxed);
  uint64_t total = 0;
  for (const File& f : files_) total += f.bytes;
  bytes_.store(total, std::memory_order_relaxed);
}

void Trace::look_at_switch() {
  // The folder is made only when asked for: one look at the switch a second costs nothing else.
  bool wanted = false;
  struct stat st;
  const std::string path = config_.trace_dir + "/" + trace::kSwitchFile;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && open_folder()) {
    wanted = ::fstatat(dir_fd_.get(), trace::kSwitchFile, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISREG(st.st_mode);
  }
  if (wanted == on()) {
    if (!wanted) dir_fd_.reset();  // a folder made again later is opened and checked afresh
    return;
  }
  if (!wanted) {
    switch_off();
    dir_fd_.reset();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pending_.reserve(buffer_bytes_);
  }
  if (start_file()) {
    dropped_written_ = dropped_.load(std::memory_order_relaxed);
    on_.store(true, std::memory_order_relaxed);
  } else {
    file_fd_.reset();
  }
}

ProgramResult run_traced(Trace& trace, const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit, const std::string& input,
                         bool keep_output) {
  auto started = Clock::now();
  ProgramResult r = run_program(argv, limit, input, keep_output);
  trace.program(argv, input, r,
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
  return r;
}

}  // namespace appmeter
