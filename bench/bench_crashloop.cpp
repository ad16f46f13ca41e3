// Crash loop: cycles of a shift (DTG rows and error reports from the simulated meter, services
// going down and coming back), each ended by a SIGKILL of the daemon at a random moment and
// followed by a restart on the same spool. The meter repeats a frame it got no answer for, as a
// real meter does. At the end every service is up until everything acknowledged has arrived.
// Counts what the meter was told was received: delivered once, lost (must be 0), delivered
// twice (only a delivery whose answer came just before the kill may repeat).
//
//   bench_crashloop [--kill-after-open] DAEMON [CYCLES] [SEED]   (defaults 1000 and the time)
// DAEMON is the test build of the daemon, which takes its configuration file as argument.
// --kill-after-open: the kill's moment is drawn from the daemon's first answer of a cycle rather
// than from its start, so every cycle has frames acknowledged before the kill.
// The count is taken once every acknowledged record has arrived, or once the daemon's status
// file shows nothing waiting in the spool and every queue empty (within two minutes).
// Exits 0 when nothing acknowledged was lost, 1 otherwise.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "metersim/metersim.h"
#include "support/support.h"
#include "testbed/testbed.h"

namespace {

using namespace std::chrono;
using metersim::Bytes;

// Sends a frame and waits for its ACK.
bool acknowledged(metersim::Meter& meter, const Bytes& frame, milliseconds timeout) {
  return bench::send_for_ack(meter, frame, timeout).has_value();
}

// The row numbers a DTG block holds, in order.
std::vector<uint64_t> block_rows(const std::string& block) {
  std::vector<uint64_t> ids;
  for (size_t at = 112; at + 68 <= block.size(); at += 68) {
    ids.push_back(std::strtoull(block.substr(at, 10).c_str(), nullptr, 10));
  }
  return ids;
}

// The error numbers of the error reports the fleet server took, in order.
std::vector<int> error_reports(const testbed::FleetServer& fleet) {
  std::vector<int> got;
  for (const auto& r : fleet.requests(testbed::FleetServer::kErrorPath)) {
    auto at = r.query.find("error_no=");
    if (at != std::string::npos) got.push_back(std::atoi(r.query.c_str() + at + 9));
  }
  return got;
}

// A frame the meter has sent, with what it carries.
struct Sent {
  Bytes frame;
  std::vector<uint64_t> rows;  // row numbers of a 70
  int error_no = -1;           // of a 44
};

}  // namespace

int main(int argc, char** argv) {
  bool kill_after_open = false;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kill-after-open") == 0) {
      kill_after_open = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.empty() || args.size() > 3) {
    std::fprintf(stderr, "usage: %s [--kill-after-open] DAEMON [CYCLES] [SEED]\n", argv[0]);
    return 64;
  }
  const char* daemon = args[0];
  const size_t cycles = args.size() > 1 ? std::strtoul(args[1], nullptr, 10) : 1000;
  const unsigned seed = args.size() > 2
                            ? static_cast<unsigned>(std::strtoul(args[2], nullptr, 10))
                            : static_cast<unsigned>(system_clock::now().time_since_epoch().count());
  signal(SIGPIPE, SIG_IGN);
  std::mt19937 rng(seed);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  const std::filesystem::path dir = bench::make_temp_dir("crashloop");
  if (dir.empty()) return 1;
  const std::string host = testbed::Authority::unique_loopback(143);
  testbed::FleetServer fleet;
  testbed::DtgCollection dtg(host);
  metersim::Meter meter;

  // A channel already allocated: blocks of 10 rows.
  std::string image(36, '\0');
  std::memcpy(image.data(), host.data(), host.size());
  int port = dtg.upload().port();
  for (int i = 0; i < 4; ++i) image[20 + i] = static_cast<char>((port >> (8 * i)) & 0xff);
  image[24] = 10;
  std::ofstream(dir / "appmeter.ini", std::ios::binary) << image;
  std::ofstream(dir / "phone_number") << "01212345678";
  bench::DaemonConfig c = bench::DaemonConfig::in_folder(dir);
  c.app_server_base = fleet.base_url();
  c.authority_host = host;
  c.serial_device = meter.slave_path();
  c.status_file = (dir / "status").string();
  const std::string config = (dir / "appmeterd.conf").string();
  c.write(config);
  const std::string out = (dir / "appmeterd.out").string();

  std::vector<Sent> acked;         // in the order the meter had them acknowledged
  std::optional<Sent> unanswered;  // the frame in flight at a kill, repeated after the restart
  uint64_t next_row = 0;
  int next_error = 0;
  bool segment_open = false;
  size_t frames_refused = 0, kills = 0;
  auto started = steady_clock::now();

  auto next_frame = [&]() {
    Sent s;
    if (uniform(0, 9) == 0) {
      s.error_no = next_error % 99 + 1;  // consecutive reports differ
      ++next_error;
      char data[3];
      std::snprintf(data, sizeof data, "%02d", s.error_no);
      s.frame = meter.make_frame("44", data);
      return s;
    }
    std::string segment = !segment_open ? "S-" : uniform(0, 7) == 0 ? "-E" : "--";
    segment_open = segment != "-E";
    int n = uniform(0, 9);
    char count[3];
    std::snprintf(count, sizeof count, "%02d", n);
    std::string data = "20261222101010T00001" + std::string(14, '0') + segment + count;
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%010llu", static_cast<unsigned long long>(next_row));
      s.rows.push_back(next_row++);
      data += id + std::string(58, 'r');
    }
    s.frame = meter.make_frame("70", data);
    return s;
  };

  for (size_t cycle = 0; cycle <= cycles; ++cycle) {
    const bool last = cycle == cycles;
    // Outages for this cycle; the last one has every service up.
    dtg.upload().set_outage(!last && uniform(0, 2) == 0);
    fleet.set_outage(!last && uniform(0, 2) == 0);
    pid_t pid = bench::spawn_daemon(daemon, config, out, true);
    if (pid < 0) {
      std::fprintf(stderr, "cannot start %s\n", daemon);
      return 1;
    }
    std::atomic<bool> killed{false};
    // The kill's moment counts from here: at once, or from the cycle's first answer.
    std::atomic<bool> armed{!kill_after_open};
    std::thread killer;
    if (!last) {
      int after = uniform(50, 1500);
      killer = std::thread([pid, after, &killed, &armed] {
        while (!armed) std::this_thread::sleep_for(milliseconds(1));
        std::this_thread::sleep_for(milliseconds(after));
        killed = true;
        kill(pid, SIGKILL);
      });
    }
    // The line is open once the daemon answers: until then the first frame is sent again.
    auto shift_end = steady_clock::now() + (last ? seconds(2) : seconds(10));
    while (!killed && steady_clock::now() < shift_end) {
      Sent s = unanswered ? *unanswered : next_frame();
      unanswered = s;
      if (acknowledged(meter, s.frame, milliseconds(300))) {
        acked.push_back(std::move(s));
        unanswered.reset();
        armed = true;
      } else if (!killed) {
        ++frames_refused;  // a full queue or spool, or the line not yet open: repeated
      }
    }
    armed = true;  // a shift with no answer at all ends with the kill too
    if (killer.joinable()) killer.join();
    if (last) {
      // The segment ends, so the rows still held for a block go out too.
      Sent end;
      end.frame = meter.make_frame(
          "70", "20261222101010T00001" + std::string(14, '0') + std::string("-E") + "00");
      for (int i = 0; i < 100 && !acknowledged(meter, end.frame, milliseconds(300)); ++i) {
      }
      // Everything acknowledged must arrive, or the daemon must show nothing left to deliver (in
      // a status file written after the last frame was kept); then the daemon ends here too.
      const int64_t since = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
      auto deadline = steady_clock::now() + seconds(120);
      while (steady_clock::now() < deadline) {
        std::map<uint64_t, int> seen;
        for (const auto& b : dtg.blocks()) {
          for (uint64_t id : block_rows(b)) ++seen[id];
        }
        bool rows_in = true;
        std::vector<int> reports;
        for (const Sent& s : acked) {
          for (uint64_t id : s.rows) rows_in = rows_in && seen.count(id) > 0;
          if (s.error_no >= 0) reports.push_back(s.error_no);
        }
        size_t matched = 0;
        for (int e : error_reports(fleet)) {
          if (matched < reports.size() && e == reports[matched]) ++matched;
        }
        if ((rows_in && matched == reports.size()) ||
            bench::drained(bench::read_status(dir / "status"), pid, since)) {
          break;
        }
        std::this_thread::sleep_for(milliseconds(200));
      }
      std::this_thread::sleep_for(seconds(2));
      kill(pid, SIGKILL);
    } else {
      ++kills;
    }
    waitpid(pid, nullptr, 0);
  }
  double minutes = duration<double>(steady_clock::now() - started).count() / 60;

  // Rows: every acknowledged row by its number.
  std::map<uint64_t, int> row_seen;
  // A block sent again whole (its sequence number included): its delivery mark was not written
  // before the kill. Rows twice in any other way were kept twice.
  std::map<std::string, int> block_seen;
  size_t blocks_twice = 0;
  for (const auto& b : dtg.blocks()) {
    if (++block_seen[b] == 2) ++blocks_twice;
  }
  uint64_t out_of_order = 0, last_row = 0;
  bool any = false;
  for (const auto& b : dtg.blocks()) {
    for (uint64_t id : block_rows(b)) {
      if (++row_seen[id] == 1) {
        if (any && id < last_row) ++out_of_order;
        last_row = id;
        any = true;
      }
    }
  }
  uint64_t rows_acked = 0, rows_once = 0, rows_lost = 0, rows_twice = 0;
  for (const Sent& s : acked) {
    for (uint64_t id : s.rows) {
      ++rows_acked;
      int n = row_seen.count(id) ? row_seen[id] : 0;
      if (n == 0) ++rows_lost;
      if (n == 1) ++rows_once;
      if (n >= 2) ++rows_twice;
    }
  }
  // Reports: delivered in order; a repeat shows as the same number again right after.
  std::vector<int> want;
  for (const Sent& s : acked) {
    if (s.error_no >= 0) want.push_back(s.error_no);
  }
  std::vector<int> got = error_reports(fleet);
  size_t matched = 0, reports_twice = 0, reports_stray = 0;
  for (int e : got) {
    if (matched < want.size() && e == want[matched]) {
      ++matched;
    } else if (matched > 0 && e == want[matched - 1]) {
      ++reports_twice;
    } else {
      ++reports_stray;
    }
  }
  size_t reports_lost = want.size() - matched;

  std::printf(
      "crash loop: %zu cycles (seed %u), %.1f min; %zu SIGKILLs; %zu frames acknowledged, "
      "%zu repeats of unanswered frames\n",
      cycles, seed, minutes, kills, acked.size(), frames_refused);
  std::printf("| records | acknowledged | delivered once | lost | delivered twice |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf(
      "| DTG rows | %llu | %llu | %llu | %llu |\n", static_cast<unsigned long long>(rows_acked),
      static_cast<unsigned long long>(rows_once), static_cast<unsigned long long>(rows_lost),
      static_cast<unsigned long long>(rows_twice));
  std::printf("| error reports | %zu | %zu | %zu | %zu |\n", want.size(),
              matched - std::min(matched, reports_twice), reports_lost, reports_twice);
  std::printf(
      "rows out of order: %llu; reports not matched in order: %zu; blocks sent again whole: %zu\n",
      static_cast<unsigned long long>(out_of_order), reports_stray, blocks_twice);
  std::error_code ec;
  if (rows_lost == 0 && reports_lost == 0) std::filesystem::remove_all(dir, ec);
  return rows_lost == 0 && reports_lost == 0 ? 0 : 1;
}
