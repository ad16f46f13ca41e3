// The field trace: both sides of the meter line and every network exchange and child program,
// captured on the board while switched on, into bounded rotating files (core/trace_format.h).
// Off by default; it never delays the thread that records: a record goes into a bounded buffer
// in memory, a writer thread of its own puts it in the files, and a record that does not fit is
// dropped and counted, never waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "net/http.h"
#include "util/process.h"
#include "util/unique_file.h"

namespace appmeter {

class Trace final : public HttpObserver {
 public:
  // Records waiting in memory for the writer: bytes at most. A record that does not fit is
  // dropped and counted.
  static constexpr size_t kDefaultBufferBytes = 64 * 1024;
  // How often the writer looks for the switch file; how long records wait to be written together.
  static constexpr std::chrono::milliseconds kSwitchEvery{1000};
  static constexpr std::chrono::milliseconds kBatchWait{50};
  // One file holds a quarter of trace_max_kib: the bound is kept by deleting whole old files.
  static constexpr uint32_t kFilesInBound = 4;

  explicit Trace(const Config& config, size_t buffer_bytes = kDefaultBufferBytes);
  ~Trace();  // stops the writer after it has written what it holds
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Start-up: when trace_dir is set, looks at the switch once (so that capture catches the
  // first frame when the switch is already there) and starts the writer thread. Nothing runs
  // without it.
  void start();

  // True while capture is on. Every recorder returns at once while it is off.
  bool on() const { return on_.load(std::memory_order_relaxed); }

  // Any thread; they never wait for the medium. `frame`: STX..ETX.
  void frame_in(const uint8_t* frame, size_t size);
  void frame_out(const uint8_t* frame, size_t size);
  void exchanged(const HttpRequest& request, const HttpReply& reply,
                 std::chrono::microseconds took) override;
  void program(const std::vector<std::string>& argv, const std::string& input,
               const ProgramResult& result, std::chrono::microseconds took);
  void note(std::string_view key, std::string_view value);

  struct Stats {
    bool configured = false;  // trace_dir is set
    bool on = false;
    uint64_t bytes = 0;    // in the trace files now
    uint64_t dropped = 0;  // records dropped since start-up for a full buffer
  };
  Stats stats() const;

  // Waits until the writer has put every record recorded so far in the files (tests, tools).
  void flush();

 private:
  void push(std::string_view kind, std::initializer_list<std::string_view> fields);
  void writer_loop(std::stop_token stop);
  // Writer thread only.
  void look_at_switch();
  bool open_folder();
  bool start_file();
  void write_records(const std::string& batch);
  void write_text(const std::string& text);
  void switch_off();
  void mask(std::string& text) const;

  const Config config_;  // a copy: the trace may outlive the configuration it was given
  const size_t buffer_bytes_;
  std::vector<std::string> secrets_;  // constant after construction: what never reaches a file

  std::atomic<bool> on_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> bytes_{0};

  // ---- Guarded by mutex_: the records waiting, in the buffer's own form (kind, time, fields,
  // each with its length), and the writer's progress for flush().
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;  // records arrived in an empty buffer
  std::condition_variable drained_;   // the writer wrote a batch
  std::string pending_;
  std::map<std::string, std::string> notes_;  // the latest of each, repeated in every new file
  uint64_t pushed_ = 0;
  uint64_t written_ = 0;

  // ---- Writer thread only (start() before it runs).
  UniqueFd dir_fd_;
  UniqueFd file_fd_;
  struct File {
    uint64_t number;
    uint64_t bytes;
  };
  std::deque<File> files_;  // oldest first; the last one is being written while on
  uint64_t next_number_ = 1;
  uint64_t dropped_written_ = 0;

  std::jthread writer_;  // last: started once everything above exists
};

// Runs a child program as run_program does and records it in the trace: its arguments and
// outcome; what went to its standard input only as a length (it may hold a secret).
ProgramResult run_traced(Trace& trace, const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit, const std::string& input = "",
                         bool keep_output = false);

}  // namespace appmeter
