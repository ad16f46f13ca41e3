// Frame intake and dispatch without network: bytes per second through frame assembly and the
// dispatcher, against the line rate of 11,520 bytes/s.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/daemon.h"

namespace {

constexpr double kLineRate = 11520.0;  // bytes/s at 115200 baud, 10 bits a byte

std::string frame(const std::string& code, int seq, std::string data, bool escaped = false) {
  if (escaped) {
    std::string out;
    for (unsigned char b : data) {
      if (b == 0x02 || b == 0x03 || b == 0x23) {
        out += '#';
        out += static_cast<char>(b ^ 0x40);
      } else {
        out += static_cast<char>(b);
      }
    }
    data = out;
  }
  char head[16];
  std::snprintf(head, sizeof head, "%s%04zu%06d0", code.c_str(), data.size(), seq % 1000000);
  std::string f = std::string("\x02") + head + data;
  unsigned sum = 0;
  for (size_t i = 1; i < f.size(); ++i) sum += static_cast<unsigned char>(f[i]);
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02X", (256 - sum % 256) % 256);
  return f + cs + "\x03";
}

// A day's mix on the line: link traffic, DTG rows and event records.
std::string traffic() {
  const std::string now = "20261222120000";
  std::string t;
  for (int i = 0; i < 20; ++i) {
    t += frame("05", i, now);
    t += frame("70", i, now + std::string(20, 'h') + "--99" + std::string(99 * 68, 'r'));
    std::string records;
    for (int r = 0; r < 48; ++r) records += std::string(3, '\x01') + '\x04' + std::string(60, '#');
    t += frame("71", i, records, true);
  }
  return t;
}

// Argument 1: with the field trace capturing every frame (into a temporary folder).
void BM_IntakeAndDispatch(benchmark::State& state) {
  appmeter::Config config;
  config.serial_device = "/dev/null";  // answers are written and forgotten
  config.phone_number_file = "/nonexistent";
  char dir_template[] = "/tmp/appmeterd-bench-trace-XXXXXX";
  std::filesystem::path dir;
  config.trace_dir = "";
  if (state.range(0) == 1) {
    dir = mkdtemp(dir_template);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::ofstream(dir / "on").flush();
    config.trace_dir = dir.string();
    config.trace_max_kib = 4096;
  }
  appmeter::Daemon d(config);
  d.trace.start();
  d.link.reopen_line();
  d.state_molit_proc.store(appmeter::kMolitAuthed);
  const std::string bytes = traffic();
  for (auto _ : state) {
    for (unsigned char b : bytes) appmeter::ProcAPPMeter(d, b);
    d.fleet.run_pending(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["x_line_rate"] = benchmark::Counter(static_cast<double>(bytes.size()) / kLineRate,
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["trace_dropped"] = static_cast<double>(d.trace.stats().dropped);
  if (!dir.empty()) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IntakeAndDispatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
