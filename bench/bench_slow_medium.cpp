// The line while the medium is slow: the whole daemon (its intake loop, keeper and workers) in
// this process, the simulated meter on a pseudo-terminal, and every fsync and fdatasync the
// daemon makes slowed by 0, 30 and 300 ms. This program defines both calls itself, so that they
// stand in for the C library's in the daemon's code (as an LD_PRELOAD shim would) and count.
//
//   bench_slow_medium [RUNS]   (default 8)
//
// Prints, for each delay:
// - "behind a 70": a 05 (which needs no sync) sent right behind a 70: the time from the 05 sent
//   to its answer, median and max over RUNS, and the 70's own answer time;
// - "group": a 70, a 44 and a 71 with trip units, sent while the sync of a 22 runs: the syncs and
//   the keeper's groups from the 22 sent to all four answered, and the answer times.

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "metersim/metersim.h"

namespace {

using namespace std::chrono;
using metersim::Bytes;

std::atomic<int> g_delay_ms{0};
std::atomic<uint64_t> g_syncs{0};

int slowed(const char* name, int fd) {
  using Call = int (*)(int);
  static Call real_fdatasync = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "fdatasync"));
  static Call real_fsync = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "fsync"));
  g_syncs.fetch_add(1);
  int ms = g_delay_ms.load();
  if (ms > 0) std::this_thread::sleep_for(milliseconds(ms));
  return name[1] == 'd' ? real_fdatasync(fd) : real_fsync(fd);
}

double ms_since(steady_clock::time_point t) {
  return duration<double, std::milli>(steady_clock::now() - t).count();
}

// Sends `frame` and waits for its ACK; the time it took in ms, or -1.
double answered(metersim::Meter& m, const Bytes& frame, size_t since, milliseconds timeout,
                steady_clock::time_point from) {
  std::string code(frame.begin() + 1, frame.begin() + 3);
  std::string seq(frame.begin() + 7, frame.begin() + 13);
  auto f = m.wait_for(
      [&](const metersim::Frame& a) {
        return a.code == "80" && a.acked_code() == code && a.acked_seq() == seq;
      },
      timeout, since);
  return f ? ms_since(from) : -1;
}

std::string dtg_data(int rows, uint64_t& next_row) {
  char count[3];
  std::snprintf(count, sizeof count, "%02d", rows);
  std::string data = "20261222101010T00001" + std::string(14, '0') + "--" + count;
  for (int i = 0; i < rows; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%010llu", static_cast<unsigned long long>(next_row++));
    data += id + std::string(58, 'r');
  }
  return data;
}

Bytes trip_units(uint16_t trip, uint16_t first, int n) {
  std::vector<Bytes> records;
  for (int i = 0; i < n; ++i) {
    metersim::TripUnitRecord u;
    u.trip_no = trip;
    u.unit_idx = static_cast<uint16_t>(first + i);
    u.sum_pay = 1000u + u.unit_idx;
    records.push_back(metersim::record(u));
  }
  return metersim::event_data(records);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

extern "C" int fdatasync(int fd) {
  return slowed("fdatasync", fd);
}
extern "C" int fsync(int fd) {
  return slowed("fsync", fd);
}

int main(int argc, char** argv) {
  using namespace appmeter;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 8;
  signal(SIGPIPE, SIG_IGN);
  char dir_template[] = "/tmp/appmeterd-slow-medium-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  metersim::Meter meter;
  Config c;
  c.app_server_base = "http://127.0.0.1:1";
  c.firmware_server_base = "http://127.0.0.1:1";
  c.drive_event_api_base = "http://127.0.0.1:1";
  c.log_ftp_url = "ftp://127.0.0.1:1/";
  c.authority_host = "127.0.0.1";
  c.appmeter_id = "1234567890";
  c.serial_device = meter.slave_path();
  c.phone_number_file = (dir / "phone_number").string();
  c.settings_file = (dir / "appmeter.ini").string();
  c.temp_dir = dir.string();
  c.home_dir = dir.string();
  c.status_file = (dir / "status").string();
  c.spool_dir = (dir / "spool").string();
  c.wget_program = c.unzip_program = c.curl_program = "/bin/false";
  c.reboot_program = "/bin/true";
  Daemon d(c);
  d.state_molit_proc.store(kMolitAuthed);  // trip units are written only for a known driver
  std::thread daemon([&] { run_daemon(d); });
  std::this_thread::sleep_for(milliseconds(300));  // start-up, the line opened

  uint64_t next_row = 0;
  uint16_t next_unit = 0;
  std::printf("%-8s %-34s %-30s\n", "delay", "05 behind a 70: median / max", "70: median");
  std::vector<std::string> group_lines;
  for (int delay : {0, 30, 300}) {
    g_delay_ms.store(delay);
    const milliseconds timeout(10 * delay + 2000);
    std::vector<double> behind, rows;
    for (int r = 0; r < runs; ++r) {
      Bytes f70 = meter.make_frame("70", dtg_data(3, next_row));
      Bytes f05 = meter.make_frame("05", "20261222101010");
      size_t since = meter.received_count();
      auto t70 = steady_clock::now();
      meter.send_raw(f70);
      auto t05 = steady_clock::now();
      meter.send_raw(f05);
      behind.push_back(answered(meter, f05, since, timeout, t05));
      rows.push_back(answered(meter, f70, since, timeout, t70));
    }
    std::printf("%3d ms   %8.2f / %8.2f ms              %8.2f ms\n", delay, median(behind),
                *std::max_element(behind.begin(), behind.end()), median(rows));

    // The group: a 22 starts a sync; a 70, a 44 and a 71 with trip units come while it runs.
    // The first units of a trip create its file; its entry, as its units, wait for the spool.
    for (bool new_trip : {true, false}) {
      if (new_trip) next_unit = 0;
      const uint16_t trip = static_cast<uint16_t>(100 + delay);
      Bytes f22 = meter.make_frame("22", "");
      Bytes f70 = meter.make_frame("70", dtg_data(2, next_row));
      char err[3];
      std::snprintf(err, sizeof err, "%02d", next_unit % 90 + 1);
      Bytes f44 = meter.make_frame("44", err);
      Bytes f71 = meter.make_frame("71", trip_units(trip, next_unit, 2), true);
      next_unit = static_cast<uint16_t>(next_unit + 2);
      size_t since = meter.received_count();
      const uint64_t before = g_syncs.load();
      const uint64_t groups = d.keeper.groups();
      auto t = steady_clock::now();
      meter.send_raw(f22);
      std::this_thread::sleep_for(milliseconds(delay / 3 + 1));  // its sync is running
      meter.send_raw(f70);
      meter.send_raw(f44);
      meter.send_raw(f71);
      double t22 = answered(meter, f22, since, timeout, t);
      double t71 = answered(meter, f71, since, timeout, t);
      double t70 = answered(meter, f70, since, milliseconds(0), t);
      double t44 = answered(meter, f44, since, milliseconds(0), t);
      char line[200];
      std::snprintf(line, sizeof line,
                    "%3d ms   %-9s  %u syncs in %u groups; 22 answered at %7.1f ms, 70+44+71 at "
                    "%7.1f ms%s",
                    delay, new_trip ? "new trip" : "same trip",
                    static_cast<unsigned>(g_syncs.load() - before),
                    static_cast<unsigned>(d.keeper.groups() - groups), t22, t71,
                    t70 < 0 || t44 < 0 || t71 < 0 ? " (NOT ALL ANSWERED)" : "");
      group_lines.push_back(line);
    }
  }
  for (const std::string& l : group_lines) std::printf("%s\n", l.c_str());
  g_delay_ms.store(0);
  d.stop.request_stop();
  daemon.join();
  std::filesystem::remove_all(dir);
  return 0;
}
