// A message 71 from the frame to its acknowledgement, against the loopback stand-ins: with 1, 20
// and 48 reports, beside the floor made by a client in the same run, which replays the very same
// deliveries (the authority's HTTPS posts and the drive-event API's GETs, on two threads as the
// daemon's two senders do, a new connection for each as the daemon's headers ask). Then 71s
// back to back (each sent once the one before is acknowledged) against the floor's rate.
//
//   bench_reports DAEMON [RUNS]      (default 15 of each size)
// DAEMON is the test build of the daemon, which takes its configuration file as argument.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metersim/drive_records.h"
#include "metersim/metersim.h"
#include "net/http.h"
#include "testbed/testbed.h"

extern char** environ;

namespace {

using namespace std::chrono;
using Clock = steady_clock;
using metersim::Bytes;

double ms_since(Clock::time_point t0) {
  return duration<double, std::milli>(Clock::now() - t0).count();
}

struct Spread {
  double median = 0, p99 = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1))]};
}

// The records of one message: `reports` authority reports, as buttons (each also a drive-event
// request); past 24 (the most the authority's queue takes from one message) the rest are drive
// records, which make drive-event requests only.
std::vector<Bytes> records(int reports, uint32_t& t, uint16_t& seq) {
  std::vector<Bytes> recs;
  for (int k = 0; k < std::min(reports, 24); ++k) {
    metersim::ButtonRecord b;
    b.event_time = ++t;
    b.button = static_cast<uint8_t>(1 + k % 3);
    b.daily_seq = ++seq;
    recs.push_back(metersim::record(b));
  }
  for (int k = 24; k < reports; ++k) {
    metersim::DriveSample s;
    s.time = ++t;
    s.speed = 40;
    s.latitude_e6 = 37566535;
    s.longitude_e6 = 126977969;
    recs.push_back(metersim::drive_record(s));
  }
  return recs;
}

// Frame out of the meter to its acknowledgement, in ms; negative when none came.
double send_71(metersim::Meter& meter, const std::vector<Bytes>& recs) {
  Bytes frame = meter.make_frame("71", metersim::event_data(recs), true);
  std::string seq(frame.begin() + metersim::kSeqOffset,
                  frame.begin() + metersim::kSeqOffset + metersim::kSeqWidth);
  size_t since = meter.received_count();
  auto t0 = Clock::now();
  meter.send_raw(frame);
  auto ack = meter.wait_for(
      [&](const metersim::Frame& f) {
        return f.code == "80" && f.acked_code() == "71" && f.acked_seq() == seq;
      },
      10s, since);
  return ack ? ms_since(t0) : -1;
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
  char tmpl[] = "/tmp/appmeterd-reports-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);

  const std::string host = testbed::Authority::unique_loopback(151);
  testbed::TestCa ca = testbed::TestCa::create(dir / "ca", {host});
  testbed::FleetServer fleet;
  testbed::Authority authority(host, testbed::TlsFiles{ca.cert_file, ca.key_file});
  testbed::DriveEventApi drive;
  metersim::Meter meter;
  const std::string config = (dir / "appmeterd.conf").string();
  std::ofstream(config) << "app_server_base = " << fleet.base_url()
                        << "\nfirmware_server_base = http://127.0.0.1:1\n"
                        << "log_ftp_url = ftp://127.0.0.1:1/\nlog_ftp_user = meterlg\n"
                        << "log_ftp_password = Secret-1234\nauthority_host = " << host
                        << "\nauthority_key = " << std::string(64, 'a')
                        << "\nappmeter_id = 1234567890\ndrive_event_api_base = " << drive.base_url()
                        << "\nserial_device = " << meter.slave_path()
                        << "\nphone_number_file = " << (dir / "phone_number").string()
                        << "\nsettings_file = " << (dir / "appmeter.ini").string()
                        << "\ntemp_dir = " << dir.string() << "\nhome_dir = " << dir.string()
                        << "\nwget_program = /bin/false\nunzip_program = /bin/false"
                        << "\ncurl_program = /bin/false\nreboot_program = /bin/true\nca_file = "
                        << ca.ca_file << "\n";
  char* args[] = {argv[1], const_cast<char*>(config.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir / "appmeterd.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  if (posix_spawn(&pid, argv[1], &actions, nullptr, args, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto finish = [&](int code) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return code;
  };

  // Normal operation and an authenticated driver (as in the soak).
  Bytes identity = metersim::identity_message_data(metersim::Identity{});
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    size_t since = meter.received_count();
    meter.send("57", identity);
    answered = meter.wait_for_code("13", 500ms, since).has_value();
  }
  meter.send("99", std::string_view{});
  if (!answered || !meter.wait_for_code("32", 20s)) {
    std::fprintf(stderr, "the daemon did not reach an authenticated driver\n");
    return finish(1);
  }
  std::this_thread::sleep_for(1500ms);

  const std::string post_base =
      "https://" + host + ":" + std::to_string(testbed::Authority::kReportPort);
  uint32_t t = static_cast<uint32_t>(std::time(nullptr)) - 86400;
  uint16_t seq = 0;
  std::printf("message 71, frame out of the meter to its ACK, %d runs each, beside a client's "
              "floor of the same deliveries in the same run:\n",
              runs);
  std::printf("| reports (authority posts + drive-event GETs) | daemon median | daemon p99 | "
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
                     reports, authority.reports().request_count() - a0,
                     drive.request_count() - d0, out.c_str());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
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
    Spread o = spread(ours), f = spread(floor);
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
  std::printf("\nmessages 71 of one report back to back: %.1f a second (the floor's rate: %.1f a "
              "second): %.2f of the floor\n",
              rate, 1000.0 / floor_one, rate / (1000.0 / floor_one));
  return finish(0);
}
