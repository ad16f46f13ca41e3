// What the whole-process benchmarks share: a daemon's folder, configuration and process, its
// status file and /proc figures, the meter's side of a message up to its acknowledgement, a
// shift's event records with what each service should get from them, and the reading of what
// the services took. Each program keeps only its own scenario.

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "metersim/dtg_rows.h"
#include "metersim/metersim.h"
#include "testbed/testbed.h"

namespace bench {

using metersim::Bytes;
using Clock = std::chrono::steady_clock;

// ---- A daemon's folder, configuration and process.

// A new folder `base`/appmeterd-`name`-XXXXXX; empty (with the reason printed) when it cannot be
// made.
std::filesystem::path make_temp_dir(const std::string& name, const std::string& base = "/tmp");

// The daemon's configuration file. The defaults point every other service and program at
// something harmless; a key left empty (status_file, ca_file) is not written.
struct DaemonConfig {
  std::string app_server_base;
  std::string firmware_server_base = "http://127.0.0.1:1";
  std::string authority_host;
  std::string appmeter_id = "1234567890";
  std::string drive_event_api_base = "http://127.0.0.1:1";
  std::string serial_device;
  std::string phone_number_file, settings_file, temp_dir, home_dir, status_file;
  std::string wget_program = "/bin/false", unzip_program = "/bin/false";
  std::string ca_file;

  // Every file and folder of the daemon in `dir` (temp_dir and home_dir are `dir` itself).
  static DaemonConfig in_folder(const std::filesystem::path& dir);
  std::string text() const;
  void write(const std::filesystem::path& file) const;
};

// The stand-in services one daemon talks to and its meter: the fleet server, the authority
// (HTTPS, with a CA of our own made in `dir`/ca) on a loopback address of this process's own
// (127.`address`.PID: their ports are fixed), the drive-event API beside them, the simulated
// meter.
struct Stand {
  Stand(const std::filesystem::path& dir, int address);
  // A daemon in `dir` that talks to them all.
  DaemonConfig config(const std::filesystem::path& dir) const;
  // Writes that configuration to `dir`/appmeterd.conf and starts `exe` on it, its output in
  // `dir`/appmeterd.out, up to an authenticated driver: start_to_driver().
  pid_t start_daemon(const std::string& exe, const std::filesystem::path& dir);

  const std::string host;
  testbed::TestCa ca;
  testbed::FleetServer fleet;
  testbed::Authority authority;
  testbed::DriveEventApi drive;
  metersim::Meter meter;
};

// Starts `exe CONFIG` with stdin from /dev/null and stdout and stderr to `out` (emptied first,
// or appended to), nothing else of this process open in it. -1 when it could not start.
pid_t spawn_daemon(const std::string& exe, const std::string& config, const std::string& out,
                   bool append = false);
// SIGKILL and reap (nothing for a pid that is not one).
void kill_daemon(pid_t pid);
// The end of a run: the daemon killed, its folder removed; returns `code`.
int end_run(pid_t pid, const std::filesystem::path& dir, int code);

// ---- What the daemon shows of itself.

// The status file as key -> value; empty when missing.
std::map<std::string, std::string> read_status(const std::filesystem::path& path);
// The status of daemon `pid`, written after wall-clock second `since`, shows nothing left to
// deliver: nothing waiting in the spool and every queue empty.
bool drained(const std::map<std::string, std::string>& status, pid_t pid, int64_t since);
// A `field` of /proc/PID/status in KiB (VmRSS, RssAnon); -1 when unreadable.
long proc_kib(pid_t pid, const std::string& field);
// The process's open descriptors; -1 when unreadable.
int open_fds(pid_t pid);

// ---- The meter's side of a message.

// The sequence number a frame carries.
std::string frame_seq(const Bytes& frame);
// Sends `frame` once and waits for the ACK (80) of its code and sequence number: milliseconds
// from sending to the ACK, or nothing when none came within `timeout`.
std::optional<double> send_for_ack(metersim::Meter& meter, const Bytes& frame,
                                   std::chrono::milliseconds timeout);

struct Acked {
  std::string seq;
  double ack_us = -1;  // -1: never acknowledged
  int repeats = 0;
};
// Sends a message and repeats it byte for byte while unanswered (as the meter does), timed to
// its acknowledgement; gives up after `give_up`.
Acked send_until_acked(metersim::Meter& meter, const std::string& code, const Bytes& data,
                       bool escaped, std::chrono::milliseconds repeat_after,
                       std::chrono::milliseconds give_up);

// Normal operation and an authenticated driver: the identity (57) until the daemon answers 13,
// then the end of the update phase (99), which also makes it ask for its DTG channel; waits for
// the driver's authentication (32) and for the channel's allocation to settle. Empty when done,
// else what went wrong.
std::string reach_authenticated_driver(metersim::Meter& meter);

// spawn_daemon(), then reach_authenticated_driver(): the daemon's pid, or -1 (the reason
// printed, the daemon ended) when it did not start or get there.
pid_t start_to_driver(const std::string& exe, const std::string& config, const std::string& out,
                      metersim::Meter& meter);

// The records of one message that makes reports: `buttons` button records (an authority report
// and a drive-event request each; daily numbers from `first_daily_seq` on), then `drives` drive
// records (a drive-event request each). Event times step a second from `t`.
std::vector<Bytes> buttons_and_drives(int buttons, int drives, uint32_t& t,
                                      uint16_t first_daily_seq);

// ---- A shift's event records and what each service should get from them.

enum class Service { kDriveEvents, kAuthority };
// A request or report a service should get once: its path and the record's event time.
struct Due {
  Service to;
  std::string_view path;
  uint32_t event_time;
};

// A shift of messages 71 in a plausible mix: power on and off at the shift's ends, a drive
// record a minute, door signals, and trips: the hired button, the trip units as the fare steps
// up (most messages of a trip hold units only), the drive records between them, then the unit
// that ends the trip with its trip-end record and the paid button. Event times step 7 s a record
// from `start`.
class ShiftMix {
 public:
  ShiftMix(uint32_t start, unsigned seed) : t_(start), rng_(seed) {}

  // The records of the next message. What they should make at each service is added to `due`;
  // a trip's end adds its end time (local_time_14) -> the trip units it holds to `trip_units`.
  std::vector<Bytes> next(std::vector<Due>& due, std::map<std::string, size_t>& trip_units);

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  uint32_t tick() { return t_ += 7; }
  Bytes power(uint8_t state);
  Bytes button(uint8_t b);
  Bytes drive();
  Bytes unit();
  Bytes trip_end();

  uint32_t t_;
  std::mt19937 rng_;
  std::vector<Due>* due_ = nullptr;
  std::map<std::string, size_t>* trip_units_made_ = nullptr;
  size_t messages_ = 0;
  bool in_trip_ = false;
  uint16_t trip_ = 1, unit_ = 0, trip_units_ = 0, daily_ = 0;
  uint32_t fare_ = 0;
};

// Counts the DTG blocks a run of messages 70 closes: one at every "-E" and one every `vdr_blk`
// rows of a segment.
class BlockCount {
 public:
  explicit BlockCount(int vdr_blk) : vdr_blk_(static_cast<size_t>(vdr_blk)) {}
  // Adds a message; the blocks closed so far.
  size_t add(const metersim::DtgMessage& m);
  size_t blocks() const { return blocks_; }

 private:
  size_t vdr_blk_, held_ = 0, blocks_ = 0;
};

// ---- Reading what the services took.

// An event time as the services write it: YYYYMMDDhhmmss, local time.
std::string local_time_14(uint32_t t);
// A DTG block's sequence number: six digits.
std::string seq6(uint32_t seq);
// The text of a string member `name` at or after `from` in a printed JSON document.
std::string json_text(const std::string& body, const std::string& name, size_t from = 0);
size_t occurrences(const std::string& text, const std::string& what);

struct Spread {
  double median = 0, p99 = 0, max = 0;
};
Spread spread(std::vector<double> v);

}  // namespace bench
