// The simulated meter on a pseudo-terminal: writer, reader thread, automatic acknowledgements,
// scripted answers and the record of every frame.

#include "metersim/meter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

namespace metersim {
namespace {

// Opens a pseudo-terminal, plays the meter's side of the line and records the frames of both
// directions. A reader thread parses what the daemon sends; it records a frame, updates the stored
// state, acknowledges and then calls the handler, in that order. Work that waits for an answer
// belongs on the task thread or a caller's own thread, since only the reader delivers frames.
// Sending and sequence numbers share tx_mutex_, and a sent frame is recorded while it is held, so
// tx_mutex_ comes before records_mutex_ and must not be taken the other way round.
constexpr auto kWriteDeadline = std::chrono::seconds(2);
// pause() looks at closing_ between slices, so this is about the longest a pausing task holds up
// the destructor.
constexpr auto kPauseSlice = std::chrono::milliseconds(20);
constexpr size_t kReadChunk = 8192;

// Codes from the daemon that the meter acknowledges: its data frames and its request frames.
const std::set<std::string, std::less<>> kAcknowledged = {
    "14", "15", "16", "17", "18", "19", "24", "42",               // data frames
    "12", "13", "20", "21", "22", "31", "32", "33", "41", "43"};  // request frames

// Reads errno, so it has to follow the failed call directly, before another call can overwrite it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), std::string("metersim: ") + what);
}

void make_raw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) fail("tcgetattr");
  // Turns off echo, line editing and newline translation, which would send frame bytes back or
  // alter them.
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  // On a pseudo-terminal the speed is only a stored setting and does not slow the bytes down.
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) fail("tcsetattr");
}

// Writes every byte or gives up when the deadline passes; the descriptor is non-blocking.
bool write_all(int fd, std::span<const uint8_t> bytes) {
  // One deadline covers the whole buffer; progress on a part of it does not extend the time.
  auto deadline = std::chrono::steady_clock::now() + kWriteDeadline;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the terminal's buffer is full because the other end is not reading; that case
    // goes on to wait for room.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked before poll(), because a negative timeout would make it wait without limit. A
    // remainder below one millisecond counts as 0 and ends the attempt.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    // A poll() that times out is no special case: the loop tries one more write and then finds no
    // time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

std::string wall_clock_stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  return buf;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// A negative number stands for no descriptor. The old descriptor is closed first, so the new one
// must not be the same.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Meter::Meter(std::string link_path) : link_path_(std::move(link_path)) {
  // posix_openpt with O_CLOEXEC rather than openpty, so no descriptor is ever without
  // close-on-exec while another thread may be starting a program.
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_) fail("posix_openpt");
  // Both calls have to succeed before the slave side can be opened.
  if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) fail("grantpt/unlockpt");
  char name[128];
  if (::ptsname_r(master_.get(), name, sizeof name) != 0) fail("ptsname_r");
  device_path_ = name;
  // Holding the slave open ourselves keeps the master from reporting a hang-up whenever the daemon
  // closes the device, so the daemon can come and go.
  slave_hold_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!slave_hold_) fail("open slave");
  make_raw(slave_hold_.get());
  make_raw(master_.get());
  int flags = ::fcntl(master_.get(), F_GETFL);
  // write_all() depends on this: a blocking write() to a full terminal would ignore its deadline.
  if (flags < 0 || ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");

  // The reader polls this next to the master; a write to it ends a poll that has no timeout.
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) fail("eventfd");

  if (!link_path_.empty()) {
    std::error_code ec;
    // create_symlink fails on an existing name, so whatever stands there goes first. Its own
    // result overwrites `ec`, and only that one is checked.
    std::filesystem::remove(link_path_, ec);
    std::filesystem::create_symlink(device_path_, link_path_, ec);
    if (ec) throw std::system_error(ec, "metersim: symlink " + link_path_);
  }
  // Started last, once the descriptors it polls are open. A throw further up therefore leaves no
  // running thread behind, whose std::thread would end the process on destruction.
  reader_ = std::thread([this] { reader_loop(); });
}

// Stops tasks, then the reader, then closes the descriptors and removes the link. It joins both
// threads, so it must not run on either of them, that is, from a handler or a task.
Meter::~Meter() {
  // The task thread first: a task may be waiting for frames that only the reader delivers.
  std::thread tasks;
  {
    std::lock_guard lk(tasks_mutex_);
    closing_ = true;
    // Moved out so that the join happens without tasks_mutex_, which task_loop() needs in order to
    // finish.
    tasks = std::move(task_thread_);
  }
  tasks_cv_.notify_all();
  {
    // With the mutex held, a waiter is either already asleep and gets the notice, or has yet to
    // check closing_. Without it the notice could fall between that check and the wait and be
    // lost.
    std::lock_guard lk(records_mutex_);
    received_cv_.notify_all();
  }
  if (tasks.joinable()) tasks.join();

  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  // Not joinable when close_line() has joined the reader earlier.
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lk(tx_mutex_);
    master_.reset();
    slave_hold_.reset();
  }
  if (!link_path_.empty()) {
    // Remove the link only while it is still ours; someone may have replaced it meanwhile.
    std::error_code ec;
    if (std::filesystem::is_symlink(link_path_, ec) &&
        std::filesystem::read_symlink(link_path_, ec) == device_path_) {
      std::filesystem::remove(link_path_, ec);
    }
  }
}

const std::string& Meter::slave_path() const {
  return link_path_.empty() ? device_path_ : link_path_;
}

// The caller holds tx_mutex_. When next_seq_ is kSeqModulus - 1, that number is returned and the
// next one is 0.
uint32_t Meter::take_seq_locked() {
  uint32_t seq = next_seq_;
  next_seq_ = (next_seq_ + 1) % kSeqModulus;
  return seq;
}

uint32_t Meter::send(std::string_view code, std::string_view data, bool escaped) {
  return send(code,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
              escaped);
}

uint32_t Meter::send(std::string_view code, std::span<const uint8_t> data, bool escaped) {
  // Number and write fall under one lock, so frames sent this way leave in the order of their
  // numbers.
  std::lock_guard lk(tx_mutex_);
  uint32_t seq = take_seq_locked();
  // The result is not passed on: a failed write still uses up its number and shows only in
  // write_failures_.
  write_locked(build_frame(code, seq, data, escaped));
  return seq;
}

// An acknowledgement takes a number of its own from the counter that data frames use. "80" accepts
// a frame; "81", sent by send_nak(), refuses it.
uint32_t Meter::send_ack(const Frame& acked) {
  std::lock_guard lk(tx_mutex_);
  uint32_t seq = take_seq_locked();
  write_locked(build_ack("80", seq, acked));
  return seq;
}

uint32_t Meter::send_nak(const Frame& acked) {
  std::lock_guard lk(tx_mutex_);
  uint32_t seq = take_seq_locked();
  write_locked(build_ack("81", seq, acked));
  return seq;
}

void Meter::send_raw(std::span<const uint8_t> bytes) {
  std::lock_guard lk(tx_mutex_);
  write_locked(bytes);
}

// Writes the pieces with `gap` between them and any rest as a last piece: 10 bytes with pieces {3,
// 4} go out as 3, 4 and 3, with two pauses.
void Meter::send_split(std::span<const uint8_t> bytes, std::span<const size_t> pieces,
                       std::chrono::milliseconds gap) {
  // The lock is held across the pauses so that no other frame lands inside this one.
  std::lock_guard lk(tx_mutex_);
  size_t done = 0;
  for (size_t piece : pieces) {
    if (done >= bytes.size()) break;
    size_t n = std::min(piece, bytes.size() - done);
    if (done > 0) std::this_thread::sleep_for(gap);
    write_locked(bytes.subspan(done, n));
    done += n;
  }
  if (done < bytes.size()) {
    if (done > 0) std::this_thread::sleep_for(gap);
    write_locked(bytes.subspan(done));
  }
}

Bytes Meter::corrupt_checksum(Bytes frame) {
  return with_bad_checksum(std::move(frame));
}

// Takes a sequence number although nothing is written, so a frame sent before the result gets a
// later number yet arrives first. The bytes can be sent repeatedly under the same number, as
// send_and_await_ack() does.
Bytes Meter::make_frame(std::string_view code, std::span<const uint8_t> data, bool escaped) {
  std::lock_guard lk(tx_mutex_);
  return build_frame(code, take_seq_locked(), data, escaped);
}

Bytes Meter::make_frame(std::string_view code, std::string_view data, bool escaped) {
  return make_frame(
      code, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      escaped);
}

uint32_t Meter::next_seq() const {
  std::lock_guard lk(tx_mutex_);
  return next_seq_;
}

void Meter::set_next_seq(uint32_t seq) {
  std::lock_guard lk(tx_mutex_);
  next_seq_ = seq % kSeqModulus;
}

// The caller holds tx_mutex_. The bytes pass through tx_parser_, so a frame written in pieces by
// send_split() is recorded once, with the piece that completes it.
bool Meter::write_locked(std::span<const uint8_t> bytes) {
  // A frame is recorded before its last byte leaves: the daemon may answer it before write()
  // returns here, and the record must show the frame ahead of its answer.
  for (const Frame& f : tx_parser_.feed(bytes)) record(Direction::to_daemon, f);
  // A closed line counts as a failed write, so sending after close_line() is recorded and counted
  // but does not throw.
  if (!master_ || !write_all(master_.get(), bytes)) {
    ++write_failures_;
    return false;
  }
  return true;
}

void Meter::set_auto_ack(bool on) {
  auto_ack_ = on;
}
void Meter::set_withhold_acks(bool on) {
  withhold_ = on;
}

// An empty handler removes the entry; a new one replaces the old. It may be called from within a
// handler, since no lock on the table is held while one runs.
void Meter::on(std::string_view code, std::function<void(Meter&, const Frame&)> handler) {
  std::lock_guard lk(handlers_mutex_);
  if (handler) {
    handlers_.insert_or_assign(std::string(code), std::move(handler));
  } else if (auto it = handlers_.find(code); it != handlers_.end()) {
    handlers_.erase(it);
  }
}

// Tasks run one at a time, in the order queued, on a thread created at first use. Once the
// destructor has begun, new tasks are dropped.
void Meter::start_task(std::function<void(Meter&)> task) {
  std::lock_guard lk(tasks_mutex_);
  if (closing_ || !task) return;
  tasks_.push_back(std::move(task));
  if (!task_thread_.joinable()) task_thread_ = std::thread([this] { task_loop(); });
  tasks_cv_.notify_one();
}

bool Meter::task_pending() const {
  std::lock_guard lk(tasks_mutex_);
  // A running task has already left the queue, so the queue alone would not show it.
  return task_running_ || !tasks_.empty();
}

void Meter::task_loop() {
  std::unique_lock lk(tasks_mutex_);
  for (;;) {
    tasks_cv_.wait(lk, [this] { return closing_ || !tasks_.empty(); });
    // Tasks still queued at this point are dropped without being run.
    if (closing_) return;
    std::function<void(Meter&)> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Set under the same lock as the pop, so task_pending() cannot find the queue empty and the
    // flag still unset.
    task_running_ = true;
    lk.unlock();
    // An exception that left the thread function would end the whole process. The lock is free
    // here, so the task may queue further tasks.
    try {
      task(*this);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "metersim: task failed: %s\n", e.what());
    }
    lk.lock();
    task_running_ = false;
  }
}

// Returns true after the full time and false as soon as the meter is closing, which tells the
// caller to give up.
bool Meter::pause(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!closing_) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kPauseSlice));
  }
  return false;
}

// Resends only after a refusal ("81"), never after silence, so the frame goes out at most
// kNakResends + 1 times. False means a timeout, a closing meter or a last refusal.
bool Meter::send_and_await_ack(const Bytes& frame, std::chrono::milliseconds timeout) {
  // The frame is parsed back to get the sequence number and code that its acknowledgement has to
  // name.
  const Frame sent = parse_frame(frame);
  for (int resends = 0;; ++resends) {
    // Looked for from here on: the answer cannot come before the frame has gone out.
    const size_t since = received_count();
    send_raw(frame);
    std::optional<Frame> answer = wait_for(
        [&sent](const Frame& f) {
          // Both number and code must match, so an acknowledgement of some other frame in flight
          // is passed over.
          return (f.code == "80" || f.code == "81") && f.acked_seq() == sent.seq &&
                 f.acked_code() == sent.code;
        },
        timeout, since);
    if (!answer) return false;
    if (answer->code == "80") return true;
    // The count is tested first, so no pause follows the last refusal.
    if (resends == kNakResends || !pause(kNakResendGap)) return false;
  }
}

// Sends "14", the blocks as "15" and then "16", each only after the one before was accepted. 7000
// bytes go out as blocks of 3072, 3072 and 856; an empty file gives just "14" and "16".
// `step_timeout` applies to each attempt, not to the whole file.
bool Meter::send_file(std::string_view name, std::span<const uint8_t> bytes,
                      std::chrono::milliseconds step_timeout) {
  // A handler that wants to send a file does it through start_task(), which leaves the reader free
  // to deliver the acknowledgements.
  if (std::this_thread::get_id() == reader_id_.load()) {
    throw std::logic_error("metersim: send_file() on the reader thread would wait for itself");
  }
  if (!send_and_await_ack(make_frame("14", file_ready_data(name, bytes.size())), step_timeout)) {
    return false;
  }
  for (size_t done = 0; done < bytes.size(); done += kMaxBlockSize) {
    auto block = bytes.subspan(done, std::min(kMaxBlockSize, bytes.size() - done));
    // The block is measured before escaping, so the data on the line can be longer than
    // kMaxBlockSize.
    if (!send_and_await_ack(make_frame("15", block, true), step_timeout)) return false;
  }
  return send_and_await_ack(make_frame("16", std::string_view{}), step_timeout);
}

void Meter::record(Direction dir, const Frame& f) {
  std::lock_guard lk(records_mutex_);
  records_.push_back(Record{std::chrono::steady_clock::now(), dir, f});
  if (dir == Direction::from_daemon) {
    // The daemon's frames are kept in a second list, so an index for the wait functions counts
    // these alone.
    received_.push_back(f);
    received_cv_.notify_all();
  }
  // Printed under the lock, so the lines come out in the order of the records.
  if (trace_) {
    std::fprintf(trace_, "%s %s %s\n", wall_clock_stamp().c_str(),
                 dir == Direction::to_daemon ? "M->D" : "D->M", describe(f, dir).c_str());
    std::fflush(trace_);
  }
}

std::vector<Record> Meter::records() const {
  std::lock_guard lk(records_mutex_);
  return records_;
}

std::vector<Frame> Meter::received() const {
  std::lock_guard lk(records_mutex_);
  return received_;
}

std::vector<Frame> Meter::received(std::string_view code) const {
  std::lock_guard lk(records_mutex_);
  std::vector<Frame> out;
  for (const Frame& f : received_) {
    if (f.code == code) out.push_back(f);
  }
  return out;
}

// Read this before provoking an answer and pass it as `since_index`; an answer that arrives before
// the wait begins is then still found.
size_t Meter::received_count() const {
  std::lock_guard lk(records_mutex_);
  return received_.size();
}

// `pred` runs with records_mutex_ held, so it must be quick and must not call methods that take
// this lock, such as received(). The result is a position in the list of received frames.
std::optional<size_t> Meter::wait_for_index(std::function<bool(const Frame&)> pred,
                                            std::chrono::milliseconds timeout, size_t since_index) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(records_mutex_);
  size_t next = since_index;
  for (;;) {
    // `next` keeps its place between wake-ups, so a frame already turned down is not tested again.
    for (; next < received_.size(); ++next) {
      if (pred(received_[next])) return next;
    }
    if (closing_) return std::nullopt;
    if (received_cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      // A frame may have come in just as the deadline passed, so the new ones get a last look.
      for (; next < received_.size(); ++next) {
        if (pred(received_[next])) return next;
      }
      return std::nullopt;
    }
    // clear_records() may have shrunk the list under us.
    if (next > received_.size()) next = received_.size();
  }
}

std::optional<Frame> Meter::wait_for(std::function<bool(const Frame&)> pred,
                                     std::chrono::milliseconds timeout, size_t since_index) {
  std::optional<size_t> i = wait_for_index(std::move(pred), timeout, since_index);
  if (!i) return std::nullopt;
  // The wait gave up the lock on returning, so it is taken again to copy the frame out.
  std::lock_guard lk(records_mutex_);
  // clear_records() between the two locks leaves nothing to return.
  if (*i >= received_.size()) return std::nullopt;
  return received_[*i];
}

std::optional<Frame> Meter::wait_for_code(std::string_view code, std::chrono::milliseconds timeout,
                                          size_t since_index) {
  std::string wanted(code);
  return wait_for([wanted](const Frame& f) { return f.code == wanted; }, timeout, since_index);
}

// Positions obtained earlier from received_count() no longer fit the list; take a new one before
// the next wait.
void Meter::clear_records() {
  std::lock_guard lk(records_mutex_);
  records_.clear();
  received_.clear();
}

void Meter::set_trace(std::FILE* out) {
  std::lock_guard lk(records_mutex_);
  // record() prints under the same lock, so once this returns the previous stream is no longer
  // written to.
  trace_ = out;
}

void Meter::close_line() {
  // Stop the reader first so it never polls a closed descriptor; from a handler the reader is
  // the caller and stops by itself after the handler returns.
  stopping_ = true;
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
  // Taken only after the join: the reader may need this lock to send an acknowledgement, and
  // holding it while joining could block both threads.
  std::lock_guard lk(tx_mutex_);
  master_.reset();
  slave_hold_.reset();
}

bool Meter::line_open() const {
  std::lock_guard lk(tx_mutex_);
  return static_cast<bool>(master_);
}

void Meter::reader_loop() {
  // send_file() compares against this to refuse a call from a handler.
  reader_id_ = std::this_thread::get_id();
  // Lives outside the loop so that a frame split over several reads can be put together.
  FrameParser parser;
  std::vector<uint8_t> buf(kReadChunk);
  int master_fd;
  {
    std::lock_guard lk(tx_mutex_);
    // One copy is enough: other threads close the master only after joining the reader, and a
    // handler that closes it sets stopping_, which ends the loop before the next poll.
    master_fd = master_.get();
  }
  while (!stopping_) {
    pollfd fds[2] = {{master_fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || stopping_) break;
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(master_fd, buf.data(), buf.size());
      if (n > 0) {
        auto frames = parser.feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        discarded_ = parser.discarded();
        for (const Frame& f : frames) {
          on_frame_from_daemon(f);
          // After a handler has closed the line, the remaining frames of this read are dropped.
          if (stopping_) break;
        }
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    }
    // Hang-up or error with nothing to read: the slave is held open, so this is transient; do not
    // spin on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Meter::on_frame_from_daemon(const Frame& f) {
  // Recorded first, so a thread in wait_for() can wake before the frame's contents are installed
  // or its acknowledgement is sent.
  record(Direction::from_daemon, f);
  // Installed before the acknowledgement goes out, so whoever sees the ACK sees the new state.
  const bool file_frame = f.code == "14" || f.code == "15" || f.code == "16";
  // The daemon's "14" states 38 for its 40 data bytes, so it is accepted by exactly that pair of
  // values even when length_ok is false.
  const bool daemon_file_ready =
      f.code == "14" && f.length_field == kDaemonFileReadyLength && f.data.size() == kFileReadySize;
  if (f.checksum_ok && (f.length_ok || daemon_file_ready)) {
    std::lock_guard lk(state_mutex_);
    // File frames are taken whatever install_ says; the flag governs the other frames only.
    if (file_frame) {
      take_file_frame_locked(f);
    } else if (install_) {
      install_locked(f);
    }
  }
  // Acknowledgements get no answer of their own, otherwise the two sides would keep acknowledging
  // each other.
  bool link_control = f.code == "80" || f.code == "81";
  if (auto_ack_ && !withhold_ && !link_control) {
    // A bad checksum is refused whatever the code, while an intact frame is accepted only if its
    // code is listed in kAcknowledged; others get no answer here.
    if (!f.checksum_ok) {
      send_nak(f);
    } else if (kAcknowledged.contains(f.code)) {
      send_ack(f);
    }
  }
  std::function<void(Meter&, const Frame&)> handler;
  {
    // The handler is copied so that it runs without this lock and can call on(), even to replace
    // or remove itself.
    std::lock_guard lk(handlers_mutex_);
    if (auto it = handlers_.find(f.code); it != handlers_.end()) handler = it->second;
  }
  if (!handler) return;
  try {
    // Runs on the reader thread, so no further frame is received until it returns. An exception is
    // reported and the reader carries on.
    handler(*this, f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "metersim: handler for %s failed: %s\n", f.code.c_str(), e.what());
  }
}

}  // namespace metersim
