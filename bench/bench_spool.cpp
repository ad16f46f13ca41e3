// The spool's costs: bytes written to the medium per DTG row and per report, the time of one
// frame's commit (its write and fdatasync), and the time a start-up takes to replay a full
// spool (the meter waits that long at most), clean and with a flipped bit in every segment.
//
//   bench_spool [FOLDER]     (default: a fresh folder under /tmp; use one on the board's medium)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "dtg/dtg.h"
#include "metersim/metersim.h"
#include "spool/spool.h"

namespace {

using namespace std::chrono;
using namespace appmeter;

std::string dtg_data(const std::string& segment, int n) {
  char count[3];
  std::snprintf(count, sizeof count, "%02d", n);
  return "20261222101010T00001" + std::string(14, '0') + segment + count +
         std::string(static_cast<size_t>(68 * n), 'r');
}

// File bytes written since the folder was opened: the segments' sizes, deleted ones included.
uint64_t written(const spool::Stats& before, const spool::Stats& after) {
  return after.bytes - before.bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char t[] = "/tmp/appmeterd-bench-spool-XXXXXX";
    if (mkdtemp(t) == nullptr) return 1;
    dir = t;
  }
  metersim::Meter meter;  // the acknowledgements go to a line of their own
  Config c;
  c.serial_device = meter.slave_path();
  c.spool_dir = (dir / "spool").string();
  c.spool_max_kib = 8192;
  {
    Daemon d(c);
    d.link.reopen_line();
    open_spool(d);
    {
      std::lock_guard lock(d.dtg.config_mutex);
      d.dtg.config.vdr_blk = 0;
    }
    // Rows: frames of 10 rows, a segment of 290 rows closed by its end.
    uint32_t seq = 1;
    auto send = [&](const std::string& code, const std::string& data) {
      metersim::Bytes f = metersim::build_frame(code, seq++, data);
      for (uint8_t b : f) ProcAPPMeter(d, b);
    };
    spool::Stats s0 = d.spool.stats();
    auto t0 = steady_clock::now();
    send("70", dtg_data("S-", 10));
    for (int i = 1; i < 29; ++i) send("70", dtg_data("--", 10));
    send("70", dtg_data("-E", 0));
    auto t1 = steady_clock::now();
    spool::Stats s1 = d.spool.stats();
    while (!d.dtg.dtg_msg_q.empty()) {  // delivered: the marks
      d.spool.delivered(d.dtg.dtg_msg_q.head().spool_id);
      d.dtg.dtg_msg_q.pop();
    }
    spool::Stats s2 = d.spool.stats();
    std::printf(
        "DTG rows: 290 rows in 30 frames: %llu bytes held and blocked, %llu with the "
        "block's delivery mark: %.1f bytes per row; %.2f ms per frame (write and "
        "fdatasync)\n",
        static_cast<unsigned long long>(written(s0, s1)),
        static_cast<unsigned long long>(written(s0, s2)),
        static_cast<double>(written(s0, s2)) / 290.0,
        duration<double, std::milli>(t1 - t0).count() / 30);
    // Reports: one 44 each, and its delivery mark.
    spool::Stats r0 = d.spool.stats();
    for (int i = 0; i < 10; ++i) send("44", "07");
    spool::Stats r1 = d.spool.stats();
    for (int i = 0; i < 10; ++i) d.notices.step(d);  // no server: they stay; marks by hand
    std::printf("error reports: %.1f bytes each in the spool, %.1f with the delivery mark\n",
                static_cast<double>(written(r0, r1)) / 10.0,
                static_cast<double>(written(r0, r1) + 10 * (spool::kHeaderSize + 8)) / 10.0);
  }
  // Replay of a full spool: 8 MiB of held rows. The rows are binary-looking (mostly zero bytes,
  // some small numbers): at most offsets of such data a length field reads as one inside the
  // segment, which is what makes resynchronising after damage costly when every offset's claim
  // is checked by its CRC.
  {
    spool::Spool s;
    s.configure({(dir / "full").string(), 8192u * 1024, 0});
    spool::Replayed r;
    s.open_folder(r);
    std::vector<uint8_t> rows(68 * 99, 0);
    uint32_t x = 20261224;
    for (uint8_t& b : rows) {
      x = x * 1103515245u + 12345u;
      b = (x >> 16) % 4 == 0 ? static_cast<uint8_t>(x >> 24) : 0;
    }
    uint64_t id = 0;
    for (uint64_t n = 0;; ++n) {
      spool::Batch b;
      uint8_t frame[16] = {};
      std::memcpy(frame, &n, sizeof n);  // every frame its own
      b.begin(70, frame, sizeof frame, 0);
      std::vector<uint8_t> trip(36, 't');
      b.add_held(trip.data(), rows.data(), 99);
      if (!s.fits(b.record_size())) break;
      if (!s.commit(b, id)) break;
    }
    uint64_t bytes = s.stats().bytes;
    // A copy with one bit flipped in the middle of each segment.
    std::filesystem::copy(dir / "full", dir / "damaged");
    int segments = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "damaged")) {
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      auto at = static_cast<std::streamoff>(std::filesystem::file_size(e.path()) / 2);
      char c = 0;
      f.seekg(at);
      f.get(c);
      f.seekp(at);
      f.put(static_cast<char>(c ^ 0x10));
      ++segments;
    }
    auto replay = [&](const char* name, spool::Replayed& out) {
      spool::Spool again;
      again.configure({(dir / name).string(), 8192u * 1024, 0});
      auto t0 = steady_clock::now();
      again.open_folder(out);
      return duration<double, std::milli>(steady_clock::now() - t0).count();
    };
    spool::Replayed clean, damaged;
    double clean_ms = replay("full", clean);
    double damaged_ms = replay("damaged", damaged);
    std::printf("replay of a full spool: %llu bytes, %llu records, %zu rows in %.1f ms\n",
                static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(clean.records), clean.held_rows.size() / 68,
                clean_ms);
    std::printf(
        "replay of it damaged (one bit flipped in each of its %d segments): %llu records "
        "dropped, %llu bytes, %zu rows left, in %.1f ms (goal: under 200 ms)\n",
        segments, static_cast<unsigned long long>(damaged.drops.size()),
        static_cast<unsigned long long>(damaged.dropped_bytes), damaged.held_rows.size() / 68,
        damaged_ms);
  }
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
