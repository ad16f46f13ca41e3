// The simulated meter: the meter's side of the serial line on the master side of a
// pseudo-terminal. The daemon opens the slave side as its serial device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metersim/frame.h"
#include "metersim/messages.h"

namespace metersim {

// One frame that passed the line, either way, stamped when it was written or read.
struct Record {
  std::chrono::steady_clock::time_point when;
  Direction dir;
  Frame frame;
};

// What the meter made of the tables the daemon sends in blocks ("19" city, "24" toll). Blocks
// are taken in order: block '0' starts a table (dropping an unfinished one), each further block
// must carry the next number and the same header, and the table is installed when its bytes
// reach the total of the header. The frame of the last block taken arriving again byte for byte
// (a repeat, same sequence number) is ignored.
struct TableLoad {
  Bytes table;                      // the table last installed; empty before the first
  std::vector<size_t> block_sizes;  // sizes (unescaped) of that table's blocks, in order
  size_t blocks = 0;                // blocks taken, every table together; repeats not counted
  size_t tables = 0;                // tables installed
  size_t repeats = 0;               // blocks ignored as repeats
  size_t refused = 0;  // blocks out of order, with another header, past the total or malformed
};

// A file the daemon sent the meter ("14" file ready, "15" blocks, "16" done), as the meter took
// it. A "14" starts a new file (dropping an unfinished one); blocks and the done message with no
// file begun are ignored; the frame of the last block arriving again byte for byte (a resend,
// same sequence number) is not appended twice.
struct ReceivedFile {
  std::string name;             // as announced, trailing spaces removed
  uint32_t announced_size = 0;  // the 8 digits of the "14"; 0 when they are not digits
  Bytes data;                   // the blocks unescaped, in order
  size_t blocks = 0;            // blocks taken; resends not counted
  bool complete = false;        // its "16" has come
};

// Owns a descriptor; closes it (once) when destroyed or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The meter. Construction opens the line and starts the reader thread; every public member is
// safe to call from any thread, including from a handler running on the reader thread (except
// the destructor). Frames from the daemon are recorded, installed (the data frames), acknowledged
// and handed to handlers on the reader thread, in the order they arrive.
class Meter {
 public:
  // Opens a pseudo-terminal pair (raw mode on both sides, master non-blocking, both
  // close-on-exec) and starts the reader thread on the master. The simulator keeps the slave open
  // as well, so the line never hangs up while the daemon has it closed. If link_path is
  // non-empty, a symlink at that path points to the slave device (an existing file there is
  // replaced; the link is removed on destruction). Throws std::system_error on failure.
  explicit Meter(std::string link_path = "");
  // Ends the task thread (a wait for the daemon inside a task gives up at once), stops the
  // reader thread, closes the line and removes the symlink. Never call it from a handler or a
  // task.
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // The symlink if one was asked for, else the slave device (e.g. /dev/pts/7).
  const std::string& slave_path() const;
  // The slave device itself.
  const std::string& device_path() const { return device_path_; }

  // --- Sending. Each frame is written whole under one lock, so frames never interleave. ---

  // Builds a frame with the next own sequence number and writes it; returns the number used.
  // `data` is given raw and escaped when `escaped` is true.
  uint32_t send(std::string_view code, std::string_view data, bool escaped = false);
  uint32_t send(std::string_view code, std::span<const uint8_t> data, bool escaped = false);
  // ACK "80" / NAK "81" for a frame from the daemon; returns the sequence number used.
  uint32_t send_ack(const Frame& acked);
  uint32_t send_nak(const Frame& acked);
  // Exactly these bytes (no sequence number is taken).
  void send_raw(std::span<const uint8_t> bytes);
  // The bytes in pieces of the given sizes with `gap` between them; what the sizes leave over
  // goes last. Nothing else is written in between.
  void send_split(std::span<const uint8_t> bytes, std::span<const size_t> pieces,
                  std::chrono::milliseconds gap);
  // The same frame with a wrong, still uppercase hex checksum.
  Bytes corrupt_checksum(Bytes frame);
  // A frame built with the next own sequence number without sending it (the number is used up).
  Bytes make_frame(std::string_view code, std::span<const uint8_t> data, bool escaped = false);
  Bytes make_frame(std::string_view code, std::string_view data, bool escaped = false);
  uint32_t next_seq() const;
  void set_next_seq(uint32_t seq);
  // Writes that did not complete within about two seconds or failed (the line closed or full).
  size_t write_failures() const { return write_failures_.load(); }

  // --- Behaviour ---

  // On by default: ACK "80" every data frame (14, 15, 16, 17, 18, 19, 24, 42) and request frame
  // (12, 13, 20, 21, 22, 31, 32, 33, 41, 43) from the daemon, and NAK "81" any frame from the
  // daemon whose checksum fails. An 80 or 81 is never answered.
  void set_auto_ack(bool on);
  // While on, no automatic ACK or NAK at all (handlers still run).
  void set_withhold_acks(bool on);
  // Scripted answer for frames from the daemon with this code, called on the reader thread after
  // the automatic ACK (if any). Replaces an earlier handler for the same code; an empty function
  // removes it.
  void on(std::string_view code, std::function<void(Meter&, const Frame&)> handler);
  // Runs `task` on the meter's task thread (started on first use), after every task started
  // before it. For what a handler must not do on the reader thread: anything that waits for the
  // daemon's answers, such as send_file(). An exception from a task is printed and dropped.
  void start_task(std::function<void(Meter&)> task);
  // True while a task is queued or running.
  bool task_pending() const;

  // --- Files ---

  // Sends a file to the daemon the way the meter hands over its log: "14" (data: the name
  // left-aligned in 32 spaces, then the size as 8 digits), then the bytes in "15" blocks of at
  // most 3072 (escaped), then "16", each frame after the daemon's ACK of the one before. A NAK
  // "81" of a frame gets that frame again, byte for byte, about a second later, at most three
  // times (the daemon NAKs the "16" when it could not pass the file on). Every answer may take
  // up to step_timeout. True when the "16" was acknowledged. Call it from a scenario thread or a
  // task, never from a handler (it throws std::logic_error on the reader thread).
  bool send_file(std::string_view name, std::span<const uint8_t> bytes,
                 std::chrono::milliseconds step_timeout);
  // The log file the meter holds and hands over on the daemon's request 21; by default
  // kDefaultLogName with default_log_text().
  void set_log_file(std::string name, Bytes bytes);
  std::string log_file_name() const;
  Bytes log_file() const;
  // The file the daemon sent last, complete or not; nothing before the first "14".
  std::optional<ReceivedFile> file_from_daemon() const;
  // How many files from the daemon were complete.
  size_t files_from_daemon() const;
  // How often a complete file from the daemon was the meter's own firmware image: named
  // "<fw_version>_<release>.bin" with the meter's fw_version, a release of 1 to 7 characters,
  // and as many bytes as announced. Installing it makes the release (space padded to 7) the
  // status's fw_release.
  size_t firmware_installs() const;

  // --- The meter's own state ---

  // Identity (57) and status (58) that the meter reports; both start as the defaults of
  // messages.h. The status changes as data frames from the daemon are installed.
  Identity identity() const;
  Status status() const;
  void set_identity(Identity id);
  void set_status(Status st);
  // On by default: every data frame from the daemon with a good checksum and length field is
  // installed before it is acknowledged (whatever the acknowledgement settings), so the next
  // status block reports what it carried:
  //   "17" car_version; "18" fare_version, fare_name, vfare_use; a complete "19" table
  //   city_version, city_name; a complete "24" table toll_id, toll_version; "42" is kept; a
  //   complete firmware image ("14" to "16") fw_release.
  // Files from the daemon are taken (file_from_daemon()) whether this is on or not; only the
  // firmware install depends on it. The daemon's "14" says 0038 in its length field for its 40
  // data bytes; that frame counts as well formed.
  // A frame of the wrong size for its code is refused (refused_installs()).
  void set_install(bool on);
  // The data of the last "17", "18" and "42" installed (189, 300, 23 bytes); empty before.
  Bytes vehicle_data() const;
  Bytes fare_table() const;
  Bytes employee_info() const;
  // The city and toll tables last installed, the blocks taken, and the rest of the story.
  Bytes city_table() const;
  Bytes toll_table() const;
  size_t city_blocks() const;
  size_t toll_blocks() const;
  TableLoad city_load() const;
  TableLoad toll_load() const;
  // How often each was installed: "17", "18", "42" frames; "19", "24" whole tables.
  size_t installed_count(std::string_view code) const;
  // "17", "18" and "42" frames of the wrong size (table blocks count in their TableLoad).
  size_t refused_installs() const;

  // --- Record ---

  std::vector<Record> records() const;
  std::vector<Frame> received() const;  // frames from the daemon, in order
  std::vector<Frame> received(std::string_view code) const;
  size_t received_count() const;
  // First frame from the daemon at index since_index or later in received() that satisfies pred,
  // waiting up to `timeout` for it to arrive (nothing at once while the meter is being destroyed).
  // pred runs under the record's lock and must not call back into the Meter.
  std::optional<Frame> wait_for(std::function<bool(const Frame&)> pred,
                                std::chrono::milliseconds timeout, size_t since_index = 0);
  std::optional<Frame> wait_for_code(std::string_view code, std::chrono::milliseconds timeout,
                                     size_t since_index = 0);
  // As wait_for, giving the frame's index in received().
  std::optional<size_t> wait_for_index(std::function<bool(const Frame&)> pred,
                                       std::chrono::milliseconds timeout, size_t since_index = 0);
  // Forgets every record; received() indices start again at 0.
  void clear_records();
  // Bytes from the daemon that were not part of any frame (noise, cut or overlong frames).
  size_t discarded_from_daemon() const { return discarded_.load(); }

  // Prints each frame both ways as it passes, one line each ("hh:mm:ss.mmm M->D ..." for the
  // meter's frames, "D->M" for the daemon's), to `out`; nullptr for silence.
  void set_trace(std::FILE* out);

  // Closes the master side now (and the simulator's hold on the slave): the daemon sees the
  // device go away. Later sends write nothing.
  void close_line();
  bool line_open() const;

 private:
  void reader_loop();
  void on_frame_from_daemon(const Frame& f);
  // Sends the frame and waits for the daemon's 80 or 81 naming it; a NAK gets the same bytes
  // again after kNakResendGap, at most kNakResends times. True on an ACK.
  bool send_and_await_ack(const Bytes& frame, std::chrono::milliseconds timeout);
  // Sleeps; false when the meter began to close meanwhile.
  bool pause(std::chrono::milliseconds d) const;
  static constexpr int kNakResends = 3;
  static constexpr std::chrono::milliseconds kNakResendGap{1000};
  // Writes bytes whole while holding tx_mutex_ and records the frames they complete.
  bool write_locked(std::span<const uint8_t> bytes);
  uint32_t take_seq_locked();
  void record(Direction dir, const Frame& f);

  // A table on its way in, and the last block taken (to recognise a repeat).
  struct TableInProgress {
    bool active = false;
    std::string header;  // the block header without its block number
    size_t total = 0;
    char next_block = '0';
    Bytes bytes;
    std::vector<size_t> sizes;
    Bytes last_frame;  // the last block's frame as it came, to recognise a repeat
  };
  // Both under state_mutex_.
  void install_locked(const Frame& f);
  void take_file_frame_locked(const Frame& f);
  void take_block_locked(const Frame& f, size_t header_size, TableLoad& load, TableInProgress& in);

  std::string link_path_;
  std::string device_path_;

  mutable std::mutex tx_mutex_;  // guards master_, slave_hold_, next_seq_, tx_parser_
  UniqueFd master_;
  UniqueFd slave_hold_;
  uint32_t next_seq_ = 0;
  FrameParser tx_parser_;
  std::atomic<size_t> write_failures_{0};

  UniqueFd wake_;  // eventfd that tells the reader thread to stop; constant after construction
  std::atomic<bool> stopping_{false};
  std::atomic<bool> auto_ack_{true};
  std::atomic<bool> withhold_{false};
  std::atomic<size_t> discarded_{0};

  mutable std::mutex handlers_mutex_;
  std::map<std::string, std::function<void(Meter&, const Frame&)>, std::less<>> handlers_;

  mutable std::mutex state_mutex_;  // guards everything down to city_in_ and toll_in_
  Identity identity_;
  Status status_;
  Bytes vehicle_data_, fare_table_, employee_info_;
  size_t vehicle_count_ = 0, fare_count_ = 0, employee_count_ = 0, refused_ = 0;
  TableLoad city_, toll_;
  TableInProgress city_in_, toll_in_;
  std::optional<ReceivedFile> file_in_;  // the last file from the daemon
  Bytes file_last_block_;                // the frame of its last block, to recognise a resend
  size_t files_complete_ = 0, firmware_installs_ = 0;
  std::string log_name_{kDefaultLogName};
  Bytes log_bytes_ = default_log_text();
  std::atomic<bool> install_{true};

  mutable std::mutex records_mutex_;  // guards records_, received_, trace_
  std::condition_variable received_cv_;
  std::vector<Record> records_;
  std::vector<Frame> received_;
  std::FILE* trace_ = nullptr;

  // Set by the destructor only: waits for the daemon give up, the task thread ends.
  std::atomic<bool> closing_{false};
  void task_loop();
  mutable std::mutex tasks_mutex_;  // guards tasks_, task_running_, task_thread_
  std::condition_variable tasks_cv_;
  std::deque<std::function<void(Meter&)>> tasks_;
  bool task_running_ = false;
  std::thread task_thread_;
  std::atomic<std::thread::id> reader_id_{};  // set by the reader thread itself

  std::thread reader_;  // last: started once everything above exists
};

}  // namespace metersim
