// Whole-process soak: the daemon against the simulated meter and every stand-in service at once,
// with each service going down (and answering errors) in the middle. Checks that every record
// reaches its service exactly once, that every message 71 and 70 is acknowledged exactly once,
// and that descriptors and memory stay flat; prints the figures as a table, then the latency of
// one full message 71 with the time each report sender took.
//
//   bench_soak DAEMON [MESSAGES_71] [MESSAGES_70]      (defaults 10000 and 2000)
// DAEMON is the test build of the daemon, which takes its configuration file as argument.
// Exits 0 when every check held, 1 when one failed.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "metersim/drive_records.h"
#include "metersim/metersim.h"
#include "support/support.h"
#include "testbed/testbed.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;
using bench::Service;
using metersim::Bytes;

// The allocation gives the daemon full blocks: 300 rows, the most a block holds, so that the
// DTG ring's slots are used whole.
constexpr int kVdrBlk = 300;

// ---- The daemon's process: memory and descriptors.

struct Sample {
  double at;  // seconds since the soak began
  long rss, anon;
  int fds;
};

// Samples the daemon every second until stopped.
class Sampler {
 public:
  Sampler(pid_t pid, Clock::time_point t0) : pid_(pid), t0_(t0), thread_([this] { run(); }) {}
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Sample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  Sample now() const {
    return {duration<double>(Clock::now() - t0_).count(), bench::proc_kib(pid_, "VmRSS"),
            bench::proc_kib(pid_, "RssAnon"), bench::open_fds(pid_)};
  }

 private:
  void run() {
    while (!stop_) {
      Sample s = now();
      {
        std::lock_guard lock(mutex_);
        samples_.push_back(s);
      }
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
    }
  }
  pid_t pid_;
  Clock::time_point t0_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// ---- What the meter sends, and what each service should get from it.

// The key a record is known by at its services: its event time (unique per record here) and
// the path it goes to.
struct Key {
  std::string path, time;
  auto operator<=>(const Key&) const = default;
};

struct Expected {
  std::map<Key, int> drive_events;  // one request per power, button and drive record
  std::map<Key, int> authority;     // one report per power, button (not 91/92) and trip end
  std::map<std::string, size_t> trip_units;  // trip report's end time -> units it holds
  size_t records = 0;                        // every record sent in a 71
};

// The soak's shift: what each record should make at its services, counted by key.
class Shift {
 public:
  Shift(uint32_t start, Expected& e) : mix_(start, 14), e_(e) {}

  std::vector<Bytes> next() {
    due_.clear();
    std::vector<Bytes> recs = mix_.next(due_, e_.trip_units);
    e_.records += recs.size();
    for (const bench::Due& d : due_) {
      auto& to = d.to == Service::kDriveEvents ? e_.drive_events : e_.authority;
      ++to[{std::string(d.path), bench::local_time_14(d.event_time)}];
    }
    return recs;
  }

 private:
  bench::ShiftMix mix_;
  Expected& e_;
  std::vector<bench::Due> due_;
};

// Messages 70: segments of 30 to 400 rows, sent 10 to 30 rows a message, exactly `count`
// messages in all, each segment closed by its "-E".
std::vector<metersim::DtgMessage> dtg_messages(size_t count, time_t start) {
  std::mt19937 rng(70);
  std::vector<metersim::DtgMessage> all;
  while (all.size() < count) {
    metersim::DtgShift seg;
    seg.start = start;
    seg.rows_per_message = 10 + static_cast<int>(rng() % 21);
    size_t left = count - all.size();
    size_t want = 2 + rng() % 30;  // messages of this segment
    if (want >= left || left - want == 1) want = left;
    if (want < 2) want = 2;  // a lone message cannot open and close a segment
    seg.segment_rows = {static_cast<int>(want) * seg.rows_per_message};
    for (auto& m : metersim::dtg_shift(seg)) all.push_back(std::move(m));
    start += seg.segment_rows[0] + 60;
  }
  all.resize(count);
  return all;
}

// ---- The meter's side of one message.

struct Sent : bench::Acked {
  bool reported = false;  // a 71 whose records make reports: its ACK waits for their delivery
};

// A service's accepted requests, taken from its answers: a request the service hung up on or
// answered with an error does not count as delivered.
class Accepted {
 public:
  void watch(testbed::Service& s) {
    s.on_answer([this](const testbed::Request& r, const testbed::Reply& reply, bool sent) {
      if (!sent || reply.status < 200 || reply.status > 299) return;
      std::lock_guard lock(mutex_);
      got_.push_back(r);
    });
  }
  std::vector<testbed::Request> got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    got_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<testbed::Request> got_;
};

// Compares what a service took with what was sent; prints the first few differences.
size_t compare(const char* service, const std::map<Key, int>& want, const std::map<Key, int>& got) {
  size_t bad = 0;
  for (const auto& [k, n] : want) {
    auto it = got.find(k);
    int g = it == got.end() ? 0 : it->second;
    if (g != n && bad++ < 5) {
      std::printf("  %s: %s %s arrived %d times, sent %d\n", service, k.path.c_str(),
                  k.time.c_str(), g, n);
    }
  }
  for (const auto& [k, n] : got) {
    if (!want.count(k) && bad++ < 5) {
      std::printf("  %s: %s %s arrived %d times, never sent\n", service, k.path.c_str(),
                  k.time.c_str(), n);
    }
  }
  return bad;
}

bool check(bool ok, const std::string& what, std::vector<std::string>& failures) {
  std::printf("  [%s] %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) failures.push_back(what);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DAEMON [MESSAGES_71] [MESSAGES_70]\n", argv[0]);
    return 64;
  }
  const size_t n71 = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const size_t n70 = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
  signal(SIGPIPE, SIG_IGN);

  const std::filesystem::path dir = bench::make_temp_dir("soak");
  if (dir.empty()) return 1;

  // The services: fleet, authority and the drive-event API, and the DTG collection on the
  // authority's address.
  bench::Stand stand(dir, 141);
  auto& [host, ca, fleet, authority, drive, meter] = stand;
  testbed::DtgCollection dtg(host, 0, kVdrBlk);
  Accepted authority_took;
  authority_took.watch(authority.reports());
  const pid_t pid = stand.start_daemon(argv[1], dir);
  auto finish = [&](int code) { return bench::end_run(pid, dir, code); };
  if (pid < 0) return finish(1);

  std::printf("soak: %zu messages 71 and %zu messages 70, outages of each service midway\n", n71,
              n70);
  std::fflush(stdout);
  const auto t0 = Clock::now();
  Sampler sampler(pid, t0);
  const Sample start = sampler.now();

  // ---- The soak: the meter's event records and its DTG rows side by side.
  Expected want;
  const uint32_t first_time = static_cast<uint32_t>(std::time(nullptr)) - 30 * 86400;
  std::vector<metersim::DtgMessage> rows70 = dtg_messages(n70, time_t{first_time});
  std::atomic<size_t> done71{0}, done70{0};
  std::vector<Sent> sent71, sent70;
  sent71.reserve(n71);
  sent70.reserve(n70);

  std::thread meter71([&] {
    Shift mix(first_time, want);
    for (size_t i = 0; i < n71; ++i) {
      std::vector<Bytes> recs = mix.next();
      Sent s{bench::send_until_acked(meter, "71", metersim::event_data(recs), true, 3s, 180s)};
      // Trip units alone go to their trip file and make no report until the trip ends.
      s.reported = std::any_of(recs.begin(), recs.end(), [](const Bytes& r) { return r[3] != 7; });
      sent71.push_back(s);
      done71 = i + 1;
    }
  });
  std::thread meter70([&] {
    for (size_t i = 0; i < rows70.size(); ++i) {
      // Spread over the run: the 70s keep pace with the 71s.
      while (static_cast<double>(i) / static_cast<double>(n70) >
                 static_cast<double>(done71) / static_cast<double>(n71) &&
             done71 < n71) {
        std::this_thread::sleep_for(20ms);
      }
      sent70.push_back({bench::send_until_acked(meter, "70", rows70[i].data, false, 1s, 180s)});
      done70 = i + 1;
    }
  });

  // The faults, at fixed points of the 71s' progress: each service refuses connections for five
  // seconds, and later answers a few errors (fewer than would make the daemon drop a request).
  struct Fault {
    double at;
    std::function<void()> act;
  };
  auto outage = [](auto set) {
    set(true);
    std::this_thread::sleep_for(5s);
    set(false);
  };
  std::vector<Fault> faults = {
      {0.15, [&] { outage([&](bool d) { authority.set_outage(d); }); }},
      {0.25,
       [&] {
         for (int k = 0; k < 3; ++k) {
           authority.reports().queue_reply(std::string(testbed::Authority::kButtonPath),
                                           testbed::Reply{503, "{}"});
         }
       }},
      {0.35, [&] { outage([&](bool d) { drive.set_outage(d); }); }},
      {0.45, [&] { drive.fail_next(3, 503); }},
      {0.55, [&] { outage([&](bool d) { dtg.upload().set_outage(d); }); }},
      {0.65, [&] { dtg.fail_uploads(3, 503); }},
      {0.75, [&] { outage([&](bool d) { fleet.set_outage(d); }); }},
  };
  for (const Fault& f : faults) {
    while (done71 < static_cast<size_t>(f.at * static_cast<double>(n71)) && done71 < n71) {
      std::this_thread::sleep_for(50ms);
    }
    f.act();
  }
  meter71.join();
  meter70.join();
  const double sending_s = duration<double>(Clock::now() - t0).count();

  // Every DTG block the rows close: wait for the uploads to drain.
  size_t rows_sent = 0;
  std::string rows_text;
  bench::BlockCount closed(kVdrBlk);
  for (const auto& m : rows70) {
    rows_sent += m.rows.size();
    for (const auto& r : m.rows) rows_text += r;
    closed.add(m);
  }
  const size_t blocks_wanted = closed.blocks();
  std::vector<std::string> blocks = dtg.wait_for_blocks(blocks_wanted, 300s);
  std::this_thread::sleep_for(3s);  // anything late or twice shows up
  blocks = dtg.blocks();
  const double total_s = duration<double>(Clock::now() - t0).count();
  const Sample end = sampler.now();
  sampler.stop();

  // ---- Checks.
  std::vector<std::string> failures;
  std::printf("\nchecks:\n");
  std::map<Key, int> drive_got, authority_got;
  for (const auto& r : drive.accepted()) ++drive_got[{r.path, r.param("info_dtti")}];
  size_t trip_unit_mismatch = 0;
  for (const auto& r : authority_took.got()) {
    std::string when;
    if (r.path == testbed::Authority::kTripPath) {
      when = bench::json_text(r.body, "dt", r.body.find("\"finalPayInfo\""));
      auto it = want.trip_units.find(when);
      if (it == want.trip_units.end() || bench::occurrences(r.body, "\"idx\":") != it->second) {
        ++trip_unit_mismatch;
      }
    } else {
      when = bench::json_text(r.body, "dt");
    }
    ++authority_got[{r.path, when}];
  }
  check(compare("drive-event API", want.drive_events, drive_got) == 0,
        std::to_string(want.drive_events.size()) +
            " drive-event requests (power, button, drive records), each accepted exactly once",
        failures);
  check(compare("authority", want.authority, authority_got) == 0,
        std::to_string(want.authority.size()) +
            " authority reports (power, button, trip), each accepted exactly once",
        failures);
  check(trip_unit_mismatch == 0,
        "every trip report holds all its trip units (" + std::to_string(trip_unit_mismatch) +
            " do not)",
        failures);

  std::string rows_got;
  size_t seq_bad = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].size() < 112 || blocks[i].substr(8, 6) != bench::seq6(static_cast<uint32_t>(i))) {
      ++seq_bad;
    } else {
      rows_got += blocks[i].substr(112);
    }
  }
  check(blocks.size() == blocks_wanted && seq_bad == 0 && rows_got == rows_text,
        std::to_string(rows_sent) + " DTG rows in " + std::to_string(blocks_wanted) +
            " blocks, each block once and in order (" + std::to_string(blocks.size()) +
            " accepted)",
        failures);

  auto ack_counts = [&](const char* code, const std::vector<Sent>& sent, size_t& never,
                        size_t& twice) {
    std::map<std::string, int> acks;
    for (const auto& f : meter.received("80")) {
      if (f.acked_code() == code) ++acks[f.acked_seq()];
    }
    never = twice = 0;
    for (const Sent& s : sent) {
      int n = acks[s.seq];
      never += n == 0;
      twice += n > 1;
    }
  };
  size_t never71, twice71, never70, twice70;
  ack_counts("71", sent71, never71, twice71);
  ack_counts("70", sent70, never70, twice70);
  int repeats71 = 0, repeats70 = 0;
  for (const Sent& s : sent71) repeats71 += s.repeats;
  for (const Sent& s : sent70) repeats70 += s.repeats;
  check(sent71.size() == n71 && never71 == 0 && twice71 == 0,
        std::to_string(n71) + " messages 71 acknowledged exactly once (" + std::to_string(never71) +
            " never, " + std::to_string(twice71) + " twice; " + std::to_string(repeats71) +
            " repeats by the meter)",
        failures);
  check(sent70.size() == n70 && never70 == 0 && twice70 == 0,
        std::to_string(n70) + " messages 70 acknowledged exactly once (" + std::to_string(never70) +
            " never, " + std::to_string(twice70) + " twice; " + std::to_string(repeats70) +
            " repeats by the meter)",
        failures);

  std::vector<Sample> samples = sampler.samples();
  long peak_rss = start.rss, peak_anon = start.anon;
  int peak_fds = start.fds;
  for (const Sample& s : samples) {
    peak_rss = std::max(peak_rss, s.rss);
    peak_anon = std::max(peak_anon, s.anon);
    peak_fds = std::max(peak_fds, s.fds);
  }
  // Flat: the daemon's own memory at the end within 64 KiB of the first minute's peak (its
  // allocator and the senders' kept transfer handles settle in the first exchanges), and under
  // 2 MiB throughout. Descriptors: no more at the end than in the first minute (each sender's
  // kept handle holds its wake-up pair and the connections a server leaves open).
  long early_anon = start.anon;
  int early_fds = start.fds;
  for (const Sample& s : samples) {
    if (s.at > 60) continue;
    early_anon = std::max(early_anon, s.anon);
    early_fds = std::max(early_fds, s.fds);
  }
  check(end.fds <= early_fds,
        "descriptors flat: " + std::to_string(start.fds) + " at the start, at most " +
            std::to_string(early_fds) + " in the first minute, " + std::to_string(end.fds) +
            " at the end (peak " + std::to_string(peak_fds) + ")",
        failures);
  check(end.anon - early_anon <= 64 && peak_anon < 2048,
        "own memory flat and under 2 MiB: RssAnon " + std::to_string(early_anon) +
            " KiB after the first minute, " + std::to_string(end.anon) + " KiB at the end, peak " +
            std::to_string(peak_anon) + " KiB",
        failures);
  check(kill(pid, 0) == 0, "the daemon ran throughout", failures);
  // The course of both over the run, to tell an allocator that settles from a steady leak.
  std::printf("  RssAnon KiB / descriptors at each tenth of the run:");
  for (int tenth = 0; tenth <= 10 && !samples.empty(); ++tenth) {
    const Sample& s = samples[(samples.size() - 1) * static_cast<size_t>(tenth) / 10];
    std::printf(" %ld/%d", s.anon, s.fds);
  }
  std::printf("\n");

  // ---- Figures.
  std::vector<double> lat71, lat71_reported, lat71_units, lat70;
  for (const Sent& s : sent71) {
    if (s.ack_us < 0) continue;
    lat71.push_back(s.ack_us / 1000.0);
    (s.reported ? lat71_reported : lat71_units).push_back(s.ack_us / 1000.0);
  }
  for (const Sent& s : sent70) {
    if (s.ack_us >= 0) lat70.push_back(s.ack_us / 1000.0);
  }
  bench::Spread s71 = bench::spread(lat71), s70 = bench::spread(lat70);
  bench::Spread s71r = bench::spread(lat71_reported), s71u = bench::spread(lat71_units);
  size_t requests = drive.accepted().size() + authority_took.got().size();
  std::printf("\n| measure | figure |\n|---|---|\n");
  std::printf("| messages sent | %zu messages 71 (%zu records), %zu messages 70 (%zu DTG rows) |\n",
              n71, want.records, n70, rows_sent);
  std::printf("| run time | %.0f s sending, %.0f s until the last DTG block |\n", sending_s,
              total_s);
  std::printf(
      "| records of 71s delivered per second | %.1f (%zu requests and reports accepted) |\n",
      static_cast<double>(want.records) / sending_s, requests);
  std::printf("| DTG rows delivered per second | %.1f (%zu blocks) |\n",
              static_cast<double>(rows_sent) / total_s, blocks.size());
  std::printf(
      "| ACK latency of 71, frame out to ACK back, all | median %.1f ms, p99 %.1f ms, "
      "max %.0f ms |\n",
      s71.median, s71.p99, s71.max);
  std::printf(
      "| ... %zu 71s that make reports (ACK held until delivered) | median %.1f ms, p99 "
      "%.1f ms, max %.0f ms |\n",
      lat71_reported.size(), s71r.median, s71r.p99, s71r.max);
  std::printf(
      "| ... %zu 71s of trip units only (ACK at once) | median %.2f ms, p99 %.2f ms, max "
      "%.0f ms |\n",
      lat71_units.size(), s71u.median, s71u.p99, s71u.max);
  std::printf("| ACK latency of 70 | median %.2f ms, p99 %.2f ms, max %.0f ms |\n", s70.median,
              s70.p99, s70.max);
  std::printf(
      "| peak memory | VmRSS %ld KiB, RssAnon %ld KiB (at the start %ld / %ld KiB, at the "
      "end %ld / %ld KiB) |\n",
      peak_rss, peak_anon, start.rss, start.anon, end.rss, end.anon);
  std::printf("| descriptors | %d at the start, %d at the end, peak %d |\n", start.fds, end.fds,
              peak_fds);
  std::fflush(stdout);

  // ---- One full message 71 with nothing else running: 24 button records (an authority report
  // and a drive-event request each) and 24 drive records (a drive-event request each), 48
  // records, 3072 bytes: the most one message holds, and the most reports the authority's queue
  // takes from one message. Timed from the frame to its ACK, with the span of each sender's
  // requests at its stand-in.
  std::printf("\nfull message 71 (24 button + 24 drive records), the daemon otherwise idle:\n");
  std::printf(
      "| run | frame to ACK | drive-event sender: 48 requests | authority sender: 24 "
      "reports |\n|---|---|---|---|\n");
  uint32_t t_full = static_cast<uint32_t>(std::time(nullptr));
  for (int run = 1; run <= 5; ++run) {
    std::this_thread::sleep_for(1200ms);
    std::vector<Bytes> recs =
        bench::buttons_and_drives(24, 24, t_full, static_cast<uint16_t>(50000 + run * 100));
    size_t drive_before = drive.accepted_count();
    authority_took.clear();
    auto f0 = Clock::now();
    bench::Acked s =
        bench::send_until_acked(meter, "71", metersim::event_data(recs), true, 10s, 30s);
    std::this_thread::sleep_for(200ms);
    auto d = drive.accepted();
    auto a = authority_took.got();
    auto ms = [&](Clock::time_point t) { return duration<double, std::milli>(t - f0).count(); };
    if (s.ack_us < 0 || d.size() < drive_before + 48 || a.size() < 24) {
      std::printf("| %d | not acknowledged or not delivered |  |  |\n", run);
      failures.push_back("full message 71");
      continue;
    }
    std::printf("| %d | %.1f ms | %.1f to %.1f ms (%.1f ms) | %.1f to %.1f ms (%.1f ms) |\n", run,
                s.ack_us / 1000.0, ms(d[drive_before].when), ms(d.back().when),
                ms(d.back().when) - ms(d[drive_before].when), ms(a.front().when), ms(a.back().when),
                ms(a.back().when) - ms(a.front().when));
  }
  // One more than the authority's queue can take from one message: refused outright.
  {
    std::vector<Bytes> recs;
    for (int k = 0; k < 32; ++k) {
      metersim::ButtonRecord b;
      b.event_time = ++t_full;
      b.daily_seq = static_cast<uint16_t>(60000 + k);
      recs.push_back(metersim::record(b));
    }
    Bytes frame = meter.make_frame("71", metersim::event_data(recs), true);
    std::string seq = bench::frame_seq(frame);
    size_t since = meter.received_count();
    meter.send_raw(frame);
    auto answer = meter.wait_for(
        [&](const metersim::Frame& f) {
          return (f.code == "80" || f.code == "81") && f.acked_code() == "71" &&
                 f.acked_seq() == seq;
        },
        3s, since);
    std::printf("| 32 button records | %s |  |  |\n",
                !answer                ? "no answer"
                : answer->code == "81" ? "NAK at once: more reports than the authority queue "
                                         "takes from one message (24)"
                                       : "ACK");
  }
  std::printf(
      "(times from the frame leaving the meter to each stand-in's first and last "
      "request)\n");

  if (!failures.empty()) {
    std::printf("\n%zu checks FAILED; the daemon's output is in %s\n", failures.size(),
                (dir / "appmeterd.out").c_str());
    bench::kill_daemon(pid);
    return 1;  // the folder stays for a look at the daemon's output
  }
  std::printf("\nevery check held\n");
  return finish(0);
}
