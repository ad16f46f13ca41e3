// Whole-process figures of the daemon against the simulated meter over a pseudo-terminal. First,
// frame intake against its floor: a minimal C responder (link_responder, beside this program) on
// the same kind of line, message 05 back to back, each answered before the next goes out. Then
// resident memory after start-up, ACK latency (frame out of the meter to ACK back) over many
// exchanges, resident memory after them, and idle CPU; then the ACK latency of full-sized frames
// of a daemon with nothing else to do beside one whose fleet-server exchange hangs and one whose
// upload waits on an FTP server that never answers. Beside each figure, the same from a daemon
// whose field trace captures every frame and exchange (into the bench's temporary folder), taken
// in the same rounds, so that capture on and off meet the machine's noise alike.
//
//   bench_link DAEMON [EXCHANGES] [IDLE_SECONDS]
// DAEMON is the test build of the daemon, which takes its configuration file as argument.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metersim/frame.h"
#include "metersim/metersim.h"

extern char** environ;

namespace {

using namespace std::chrono;

// One field of /proc/PID/status or /proc/PID/smaps_rollup, in KiB.
long proc_kib(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

struct Memory {
  long rss, pss, anon;  // resident; proportional share; the daemon's own (not file-backed)
};

Memory memory(pid_t pid) {
  return {proc_kib(pid, "status", "VmRSS"), proc_kib(pid, "smaps_rollup", "Pss"),
          proc_kib(pid, "status", "RssAnon")};
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atol(f.c_str());  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of every thread of the process, in seconds, to the nanosecond (the scheduler's own
// account), for figures far below one clock tick a second.
double cpu_seconds_fine(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// A loopback port that takes connections into its backlog and never answers: a server that hangs.
struct SilentPort {
  int fd = -1;
  int port = 0;
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd); }
};

struct Latency {
  double median = 0, p99 = 0;
  size_t count = 0;
};

// `n` exchanges of a frame as large as a full message 71 (48 records of 64 bytes), of a code the
// daemon only acknowledges; the times are added to `micros`.
void ack_times(metersim::Meter& meter, int n, std::vector<double>& micros) {
  const std::string data(3072, 'r');
  for (int i = 0; i < n; ++i) {
    size_t since = meter.received_count();
    auto t0 = steady_clock::now();
    meter.send("05", data);
    if (!meter.wait_for_code("80", 2s, since)) break;
    micros.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
}

// `n` exchanges of a small frame (message 05, a time stamp), as the latency figure above.
void small_acks(metersim::Meter& meter, int n, std::vector<double>& micros) {
  for (int i = 0; i < n; ++i) {
    size_t since = meter.received_count();
    auto t0 = steady_clock::now();
    meter.send("05", "20261222120000");
    if (!meter.wait_for_code("80", 2s, since)) break;
    micros.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
}

Latency latency(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  Latency l;
  l.count = micros.size();
  if (!micros.empty()) {
    l.median = micros[micros.size() / 2];
    l.p99 = micros[static_cast<size_t>(0.99 * static_cast<double>(micros.size() - 1))];
  }
  return l;
}

// A pseudo-terminal pair in raw mode; the slave stays open here too, so the line never hangs up
// while its program has it closed.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[64];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) std::abort();
    path = name;
    for (int fd : {master, slave}) {
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exchanges a second: `n` messages 05 written to the master, each after the answer (an ETX) to
// the one before. Zero when an answer does not come within two seconds.
double exchange_rate(int master, int n) {
  std::vector<metersim::Bytes> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(metersim::build_frame("05", i, "20261222120000"));
  uint8_t buf[4096];
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const metersim::Bytes& f = frames[static_cast<size_t>(i) % frames.size()];
    if (::write(master, f.data(), f.size()) != static_cast<ssize_t>(f.size())) return 0;
    bool answered = false;
    while (!answered) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return 0;
      ssize_t got = ::read(master, buf, sizeof buf);
      if (got <= 0) return 0;
      answered = std::find(buf, buf + got, 0x03) != buf + got;
    }
  }
  return n / duration<double>(steady_clock::now() - t0).count();
}

void write_config(const std::filesystem::path& dir, const std::string& serial, int fleet_port,
                  int ftp_port, bool trace = false) {
  if (trace) {
    std::filesystem::create_directories(dir / "trace");
    std::filesystem::permissions(dir / "trace", std::filesystem::perms::owner_all);
    std::ofstream(dir / "trace" / "on").flush();
  }
  std::ofstream(dir / "appmeterd.conf")
      << "app_server_base = http://127.0.0.1:" << fleet_port
      << "\nfirmware_server_base = http://127.0.0.1:1\n"
      << "log_ftp_url = ftp://127.0.0.1:" << ftp_port << "/\nlog_ftp_user = meterlg\n"
      << "log_ftp_password = Secret-1234\nauthority_host = 127.0.0.1\n"
      << "authority_key = " << std::string(64, 'a') << "\nappmeter_id = 1234567890\n"
      << "drive_event_api_base = http://127.0.0.1:1\nserial_device = " << serial
      << "\nphone_number_file = " << (dir / "phone_number").string()
      << "\nsettings_file = " << (dir / "appmeter.ini").string() << "\ntemp_dir = " << dir.string()
      << "\nhome_dir = " << dir.string()
      << "\nreboot_program = /bin/true\n"
      // Without the switch file the default folder (inside home_dir) stays empty: capture off.
      << "trace_dir = " << (dir / "trace").string() << "\n";
}

// The daemon's intake rate beside the C responder's on lines of their own, rounds taken in turn.
void intake_against_floor(const char* daemon, const std::filesystem::path& dir,
                          const std::string& responder) {
  constexpr int kRounds = 3, kExchanges = 5000;
  Pty daemon_line, floor_line, traced_line;
  std::filesystem::create_directories(dir / "intake");
  std::filesystem::create_directories(dir / "intake-traced");
  write_config(dir / "intake", daemon_line.path, 1, 1);
  write_config(dir / "intake-traced", traced_line.path, 1, 1, true);
  pid_t d = spawn({daemon, (dir / "intake" / "appmeterd.conf").string()});
  pid_t t = spawn({daemon, (dir / "intake-traced" / "appmeterd.conf").string()});
  pid_t r = spawn({responder, floor_line.path});
  std::this_thread::sleep_for(1500ms);
  std::vector<double> ours, floor, traced;
  for (int i = 0; i < kRounds; ++i) {
    floor.push_back(exchange_rate(floor_line.master, kExchanges));
    ours.push_back(exchange_rate(daemon_line.master, kExchanges));
    traced.push_back(exchange_rate(traced_line.master, kExchanges));
  }
  for (pid_t p : {d, t, r}) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(floor.begin(), floor.end());
  std::sort(traced.begin(), traced.end());
  std::printf(
      "frame intake over a pseudo-terminal (05 back to back, each answered), median of %d "
      "rounds of %d:\n  daemon %.0f frames/s, C responder %.0f frames/s: %.2f of the floor\n",
      kRounds, kExchanges, ours[kRounds / 2], floor[kRounds / 2],
      ours[kRounds / 2] / floor[kRounds / 2]);
  std::printf("  with the trace capturing: %.0f frames/s, %.2f of the daemon without\n",
              traced[kRounds / 2], traced[kRounds / 2] / ours[kRounds / 2]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DAEMON [EXCHANGES] [IDLE_SECONDS]\n", argv[0]);
    return 64;
  }
  const int exchanges = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 60;

  char dir_template[] = "/tmp/appmeterd-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(dir_template);
  metersim::Meter meter;
  SilentPort fleet, ftp;
  std::string responder =
      (std::filesystem::path(argv[0]).parent_path() / "link_responder").string();
  intake_against_floor(argv[1], dir, responder);

  write_config(dir, meter.slave_path(), fleet.port, ftp.port);
  pid_t pid = spawn({argv[1], (dir / "appmeterd.conf").string()});
  std::this_thread::sleep_for(1500ms);
  Memory start = memory(pid);

  std::vector<double> micros;
  micros.reserve(exchanges);
  for (int i = 0; i < exchanges; ++i) {
    size_t since = meter.received_count();
    auto t0 = steady_clock::now();
    meter.send("05", "20261222120000");
    if (!meter.wait_for_code("80", 2s, since)) {
      std::fprintf(stderr, "no ACK for exchange %d\n", i);
      break;
    }
    micros.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  Memory after = memory(pid);

  double cpu0 = cpu_seconds(pid);
  std::this_thread::sleep_for(seconds(idle_seconds));
  double idle = (cpu_seconds(pid) - cpu0) / idle_seconds * 100.0;

  // Full-sized frames on three daemons side by side: this one idle, one whose fleet worker waits
  // on a fleet server that never answers (error reports, each up to its 20-second bound), one
  // whose upload of a received file waits on an FTP server that never answers. Chunks of
  // exchanges are taken from each in turn, so that whatever else the machine does falls on all
  // three alike.
  metersim::Meter hung_meter, upload_meter;
  SilentPort hung_fleet, hung_ftp, upload_fleet, upload_ftp;
  std::filesystem::create_directories(dir / "hung");
  std::filesystem::create_directories(dir / "upload");
  write_config(dir / "hung", hung_meter.slave_path(), hung_fleet.port, hung_ftp.port);
  write_config(dir / "upload", upload_meter.slave_path(), upload_fleet.port, upload_ftp.port);
  pid_t hung_pid = spawn({argv[1], (dir / "hung" / "appmeterd.conf").string()});
  pid_t upload_pid = spawn({argv[1], (dir / "upload" / "appmeterd.conf").string()});
  metersim::Meter traced_meter;
  SilentPort traced_fleet, traced_ftp;
  std::filesystem::create_directories(dir / "traced");
  write_config(dir / "traced", traced_meter.slave_path(), traced_fleet.port, traced_ftp.port, true);
  pid_t traced_pid = spawn({argv[1], (dir / "traced" / "appmeterd.conf").string()});
  std::this_thread::sleep_for(1500ms);
  // Error reports of different numbers are separate jobs: the worker stays held for a minute.
  for (const char* error : {"07", "08", "09"}) hung_meter.send("44", error);
  upload_meter.send("14", "bench.log" + std::string(23, ' ') + "00000003");
  upload_meter.send("15", "abc", true);
  upload_meter.send("16", "");
  std::this_thread::sleep_for(300ms);
  constexpr int kRounds = 10, kChunk = 500;
  std::vector<double> quiet_us, hung_us, upload_us, traced_us, traced_small_us, small_us;
  for (int r = 0; r < kRounds; ++r) {
    ack_times(meter, kChunk, quiet_us);
    ack_times(hung_meter, kChunk, hung_us);
    ack_times(upload_meter, kChunk, upload_us);
    ack_times(traced_meter, kChunk, traced_us);
    small_acks(meter, kChunk, small_us);
    small_acks(traced_meter, kChunk, traced_small_us);
  }
  Latency quiet = latency(quiet_us), hung = latency(hung_us), upload = latency(upload_us);
  Latency traced = latency(traced_us), small = latency(small_us);
  Latency traced_small = latency(traced_small_us);
  // Idle CPU of the two side by side, over the same seconds.
  double quiet_cpu0 = cpu_seconds_fine(pid), traced_cpu0 = cpu_seconds_fine(traced_pid);
  std::this_thread::sleep_for(seconds(idle_seconds));
  double quiet_idle = (cpu_seconds_fine(pid) - quiet_cpu0) / idle_seconds * 100.0;
  double traced_idle = (cpu_seconds_fine(traced_pid) - traced_cpu0) / idle_seconds * 100.0;
  uint64_t trace_bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "traced" / "trace")) {
    trace_bytes += e.is_regular_file() ? e.file_size() : 0;
  }
  for (pid_t p : {hung_pid, upload_pid, traced_pid}) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  constexpr int kUnderLoad = kRounds * kChunk;

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros.empty() ? 0.0 : micros[static_cast<size_t>(p * (micros.size() - 1))];
  };
  std::printf("ACK latency over %zu exchanges: median %.0f us, p99 %.0f us\n", micros.size(),
              pct(0.5), pct(0.99));
  std::printf("memory after start-up: RSS %ld KiB (PSS %ld KiB, own anonymous %ld KiB)\n",
              start.rss, start.pss, start.anon);
  std::printf("memory after the exchanges: RSS %ld KiB (PSS %ld KiB, own anonymous %ld KiB)\n",
              after.rss, after.pss, after.anon);
  std::printf("idle CPU over %d s: %.3f %% of one core\n", idle_seconds, idle);
  std::printf(
      "\nACK latency of 3,089-byte frames, %d exchanges each (chunks of %d taken in turn):\n",
      kUnderLoad, kChunk);
  std::printf("| while | median | p99 |\n|---|---|---|\n");
  for (auto [name, l] :
       {std::pair{"nothing else runs", quiet}, std::pair{"a fleet-server exchange hangs", hung},
        std::pair{"an upload waits on the FTP server", upload}}) {
    std::printf("| %s | %.0f us | %.0f us (%.2f of idle) |%s\n", name, l.median, l.p99,
                l.p99 / quiet.p99,
                l.count == static_cast<size_t>(kUnderLoad) ? "" : "  (some frames unanswered)");
  }
  std::printf("\nwith the field trace capturing, beside a daemon without, in the same rounds:\n");
  std::printf("| | capture off | capture on |\n|---|---|---|\n");
  std::printf(
      "| ACK latency, 3,089-byte frames, median / p99 | %.0f / %.0f us | %.0f / %.0f us "
      "(%.2f / %.2f) |\n",
      quiet.median, quiet.p99, traced.median, traced.p99, traced.median / quiet.median,
      traced.p99 / quiet.p99);
  std::printf(
      "| ACK latency, 36-byte frames, median / p99 | %.0f / %.0f us | %.0f / %.0f us "
      "(%.2f / %.2f) |\n",
      small.median, small.p99, traced_small.median, traced_small.p99,
      traced_small.median / small.median, traced_small.p99 / small.p99);
  std::printf("| idle CPU over %d s (scheduler's account) | %.4f %% | %.4f %% |\n", idle_seconds,
              quiet_idle, traced_idle);
  std::printf("trace written: %llu bytes for %d exchanges of each size\n",
              static_cast<unsigned long long>(trace_bytes), kUnderLoad);
  return 0;
}
