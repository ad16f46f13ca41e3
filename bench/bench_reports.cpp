// A message 71 from the frame to its acknowledgement, against the loopback stand-ins: with 1, 20
// and 48 reports, beside the floor made by a client in the same run, which replays the very same
// deliveries (the authority's HTTPS posts and the drive-event API's GETs, on two threads as the
// daemon's two senders do, a new connection for each as the daemon's headers ask). Then 71s
// back to back (each sent once the one before is acknowledged) against the floor's rate.
//
//   bench_reports DAEMON [RUNS]      (default 15 of each size)
// DAEMON is the test build of the daemon, which takes its configuration file as argument.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "metersim/drive_records.h"
#include "metersim/metersim.h"
#include "net/http.h"
#include "support/support.h"
#include "testbed/testbed.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;
using metersim::Bytes;

double ms_since(Clock::time_point t0) {
  return duration<double, std::milli>(Clock::now() - t0).count();
}

// The records of one message: `reports` authority reports, as buttons (each also a drive-event
// request); past 24 (the most the authority's queue takes from one message) the rest are drive
// records, which make drive-event requests only.
std::vector<Bytes> records(int reports, uint32_t& t, uint16_t& seq) {
  const int buttons = std::min(reports, 24);
  std::vector<Bytes> recs =
      bench::buttons_and_drives(buttons, reports - buttons, t, static_cast<uint16_t>(seq + 1));
  seq = static_cast<uint16_t>(seq + buttons);
  return recs;
}

// Frame out of the meter to its acknowledgement, in ms; negative when none came.
double send_71(metersim::Meter& meter, const std::vector<Bytes>& recs) {
  return bench::send_for_ack(meter, meter.make_frame("71", metersim::event_data(recs), true), 10s)
      .value_or(-1);
}

// The client's floor: the same requests, authority posts and drive-event GETs on two threads,
// a fresh handle (a new connection) for each. Milliseconds until both are done.
double floor_run(const std::vector<testbed::Request>& posts, const std::string& post_base,
                 const std::vector<testbed::Request>& gets, const std::string& get_base,
                 const std::string& ca_file) {
  auto t0 = Clock::now();
  std::thread authority([&] {
    for (const auto& r : posts) {
      appmeter::HttpRequest q;
      q.url = post_base + r.path;
      q.headers = {"Content-Type: application/json", "Connection: close"};
      q.post = true;
      q.body = r.body;
      q.timeout_seconds = 10;
      q.ca_file = ca_file;
      appmeter::http_exchange(q);
    }
  });
  for (const auto& r : gets) {
    appmeter::HttpRequest q;
    q.url = get_base + r.path + "?" + r.query;
    q.timeout_seconds = 10;
    appmeter::http_exchange(q);
  }
  authority.join();
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DAEMON [RUNS]\n", argv[0]);
    return 64;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path dir = bench::make_temp_dir("reports");
  if (dir.empty()) return 1;

  bench::Stand stand(dir, 151);
  auto& [host, ca, fleet, authority, drive, meter] = stand;
  const std::string out = (dir / "appmeterd.out").string();
  // Normal operation and an authenticated driver (as in the soak).
  const pid_t pid = stand.start_daemon(argv[1], dir);
  auto finish = [&](int code) { return bench::end_run(pid, dir, code); };
  if (pid < 0) return finish(1);

  const std::string post_base =
      "https://" + host + ":" + std::to_string(testbed::Authority::kReportPort);
  uint32_t t = static_cast<uint32_t>(std::time(nullptr)) - 86400;
  uint16_t seq = 0;
  std::printf(
      "message 71, frame out of the meter to its ACK, %d runs each, beside a client's "
      "floor of the same deliveries in the same run:\n",
      runs);
  std::printf(
      "| reports (authority posts + drive-event GETs) | daemon median | daemon p99 | "
      "floor median | floor p99 | median / floor |\n|---|---|---|---|---|---|\n");
  double floor_one = 0;
  for (int reports : {1, 20, 48}) {
    std::vector<double> ours, floor;
    size_t posts = 0, gets = 0;
    for (int run = 0; run < runs; ++run) {
      size_t a0 = authority.reports().request_count(), d0 = drive.request_count();
      double ms = send_71(meter, records(reports, t, seq));
      if (ms < 0) {
        std::fprintf(stderr,
                     "a message 71 with %d reports was not acknowledged (authority took %zu, "
                     "drive-event API %zu; the daemon's output: %s)\n",
                     reports, authority.reports().request_count() - a0, drive.request_count() - d0,
                     out.c_str());
        bench::kill_daemon(pid);
        return 1;
      }
      ours.push_back(ms);
      std::this_thread::sleep_for(20ms);
      auto a = authority.reports().requests();
      auto g = drive.requests();
      std::vector<testbed::Request> new_posts(a.begin() + static_cast<long>(a0), a.end());
      std::vector<testbed::Request> new_gets(g.begin() + static_cast<long>(d0), g.end());
      posts = new_posts.size();
      gets = new_gets.size();
      floor.push_back(floor_run(new_posts, post_base, new_gets, drive.base_url(), ca.ca_file));
    }
    bench::Spread o = bench::spread(ours), f = bench::spread(floor);
    if (reports == 1) floor_one = f.median;
    std::printf("| %d (%zu + %zu) | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.2f |\n", reports,
                posts, gets, o.median, o.p99, f.median, f.p99, o.median / f.median);
    std::fflush(stdout);
  }

  // Back to back: one report each, the next sent as soon as the one before is acknowledged.
  constexpr int kBackToBack = 200;
  auto t0 = Clock::now();
  for (int i = 0; i < kBackToBack; ++i) {
    if (send_71(meter, records(1, t, seq)) < 0) {
      std::fprintf(stderr, "a back-to-back message 71 was not acknowledged\n");
      return finish(1);
    }
  }
  double rate = kBackToBack / (ms_since(t0) / 1000.0);
  std::printf(
      "\nmessages 71 of one report back to back: %.1f a second (the floor's rate: %.1f a "
      "second): %.2f of the floor\n",
      rate, 1000.0 / floor_one, rate / (1000.0 / floor_one));
  return finish(0);
}
