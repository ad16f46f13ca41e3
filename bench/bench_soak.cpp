// Whole-process soak: the daemon against the simulated meter and every stand-in service at once,
// with each service going down (and answering errors) in the middle. Checks that every record
// reaches its service exactly once, that every message 71 and 70 is acknowledged exactly once,
// and that descriptors and memory stay flat; prints the figures as a table, then the latency of
// one full message 71 with the time each report sender took.
//
//   bench_soak DAEMON [MESSAGES_71] [MESSAGES_70]      (defaults 10000 and 2000)
// DAEMON is the test build of the daemon, which takes its configuration file as argument.
// Exits 0 when every check held, 1 when one failed.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "metersim/drive_records.h"
#include "metersim/metersim.h"
#include "testbed/testbed.h"

extern char** environ;

namespace {

using namespace std::chrono;
using Clock = steady_clock;
using metersim::Bytes;

// The allocation gives the daemon full blocks: 300 rows, the most a block holds, so that the
// DTG ring's slots are used whole.
constexpr int kVdrBlk = 300;

// ---- The daemon's process: memory and descriptors.

long proc_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

int open_fds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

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
    return {duration<double>(Clock::now() - t0_).count(), proc_kib(pid_, "VmRSS"),
            proc_kib(pid_, "RssAnon"), open_fds(pid_)};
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

// ---- Latencies.

struct Spread {
  double median = 0, p99 = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1))],
          v.back()};
}

std::string local_time_14(uint32_t t) {
  time_t tt = t;
  tm tm{};
  localtime_r(&tt, &tm);
  char s[32];
  std::strftime(s, sizeof s, "%Y%m%d%H%M%S", &tm);
  return s;
}

std::string seq6(uint32_t seq) {
  char s[8];
  std::snprintf(s, sizeof s, "%06u", seq % 1000000u);
  return s;
}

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

// A shift of messages 71 in a plausible mix: power on and off at the shift's ends, a drive
// record a minute, door signals, and trips: the hired button, the trip units as the fare steps
// up (most messages of a trip hold units only), the drive records between them, then the unit
// that ends the trip with its trip-end record and the paid button.
class ShiftMix {
 public:
  ShiftMix(uint32_t start, Expected& e) : t_(start), e_(e) {}

  std::vector<Bytes> next() {
    std::vector<Bytes> recs;
    ++messages_;
    if (messages_ == 1 || (messages_ % 400 == 0 && !in_trip_)) {
      if (messages_ != 1) recs.push_back(power(0));
      recs.push_back(power(1));
      return recs;
    }
    if (!in_trip_) {
      int roll = pick(100);
      if (roll < 55) {
        recs.push_back(drive());
      } else if (roll < 70) {
        recs.push_back(button(91));  // a door signal: the drive-event API only
      } else {
        in_trip_ = true;
        ++trip_;
        unit_ = 0;
        trip_units_ = 3 + static_cast<uint16_t>(pick(20));
        recs.push_back(button(1));  // hired
        recs.push_back(unit());
      }
      return recs;
    }
    if (unit_ + 1 < trip_units_) {
      if (pick(4) == 0) {
        recs.push_back(drive());
      } else {
        for (int k = 1 + pick(2); k > 0 && unit_ + 1 < trip_units_; --k) recs.push_back(unit());
      }
      return recs;
    }
    recs.push_back(unit());
    recs.push_back(trip_end());
    recs.push_back(button(2));  // paid
    in_trip_ = false;
    return recs;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  uint32_t tick() { return t_ += 7; }

  Bytes power(uint8_t state) {
    metersim::PowerRecord p;
    p.event_time = tick();
    p.power_state = state;
    p.daily_seq = ++daily_;
    count_both("/AppMeterApi/drive-event", "/app-meter/power", p.event_time);
    return metersim::record(p);
  }
  Bytes button(uint8_t b) {
    metersim::ButtonRecord r;
    r.event_time = tick();
    r.button = b;
    r.daily_seq = ++daily_;
    r.fare = b == 2 ? fare_ : 0;
    r.distance = 100u * unit_;
    if (b == 91 || b == 92) {
      ++e_.records;
      ++e_.drive_events[{"/AppMeterApi/btn-event", local_time_14(r.event_time)}];
    } else {
      count_both("/AppMeterApi/btn-event", "/app-meter/btn", r.event_time);
    }
    return metersim::record(r);
  }
  Bytes drive() {
    metersim::DriveSample s;
    s.time = tick();
    s.speed = static_cast<uint8_t>(pick(70));
    s.distance = static_cast<uint16_t>(s.speed * 1000 / 60);
    s.latitude_e6 = 37566535 + static_cast<uint32_t>(pick(20000));
    s.longitude_e6 = 126977969 + static_cast<uint32_t>(pick(20000));
    s.driver_no = 37;
    ++e_.records;
    ++e_.drive_events[{"/AppMeterApi/driveInfo-1min", local_time_14(s.time)}];
    return metersim::drive_record(s);
  }
  Bytes unit() {
    metersim::TripUnitRecord u;
    u.trip_no = trip_;
    u.unit_idx = unit_++;
    u.event_time = tick();
    u.sum_pay = 4800 + 100u * u.unit_idx;
    u.pay_flags = 0x01;
    fare_ = u.sum_pay;
    ++e_.records;
    return metersim::record(u);
  }
  Bytes trip_end() {
    metersim::TripEndRecord r;
    r.trip_no = trip_;
    r.event_time = tick();
    r.in_time = r.event_time - 60u * unit_;
    r.out_time = r.event_time;
    r.pay = fare_;
    ++e_.records;
    std::string when = local_time_14(r.event_time);
    ++e_.authority[{"/app-meter/biz", when}];
    e_.trip_units[when] = unit_;
    trip_ = static_cast<uint16_t>(trip_ % 60000 + 1);
    return metersim::record(r);
  }
  void count_both(const char* drive_path, const char* authority_path, uint32_t t) {
    ++e_.records;
    std::string when = local_time_14(t);
    ++e_.drive_events[{drive_path, when}];
    ++e_.authority[{authority_path, when}];
  }

  uint32_t t_;
  Expected& e_;
  std::mt19937 rng_{14};
  size_t messages_ = 0;
  bool in_trip_ = false;
  uint16_t trip_ = 1, unit_ = 0, trip_units_ = 0, daily_ = 0;
  uint32_t fare_ = 0;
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

// ---- The meter's side of one message: sent, repeated byte for byte while unanswered (as the
// meter does), and timed to its acknowledgement.

struct Sent {
  std::string seq;
  double ack_us = -1;  // -1: never acknowledged
  int repeats = 0;
  bool reported = false;  // a 71 whose records make reports: its ACK waits for their delivery
};

Sent send_until_acked(metersim::Meter& meter, const std::string& code, const Bytes& data,
                      bool escaped, milliseconds repeat_after, milliseconds give_up) {
  Bytes frame = meter.make_frame(code, data, escaped);
  Sent s;
  s.seq = std::string(frame.begin() + metersim::kSeqOffset,
                      frame.begin() + metersim::kSeqOffset + metersim::kSeqWidth);
  auto is_ack = [&](const metersim::Frame& f) {
    return f.code == "80" && f.acked_code() == code && f.acked_seq() == s.seq;
  };
  size_t since = meter.received_count();
  auto t0 = Clock::now();
  meter.send_raw(frame);
  while (!meter.wait_for(is_ack, repeat_after, since)) {
    if (Clock::now() - t0 >= give_up) return s;
    meter.send_raw(frame);
    ++s.repeats;
  }
  s.ack_us = duration<double, std::micro>(Clock::now() - t0).count();
  return s;
}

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

// The text of a string member `name` at or after `from` in a printed JSON document.
std::string json_text(const std::string& body, const std::string& name, size_t from = 0) {
  size_t at = body.find("\"" + name + "\":", from);
  if (at == std::string::npos) return {};
  size_t open = body.find('"', at + name.size() + 3);
  size_t close = open == std::string::npos ? open : body.find('"', open + 1);
  if (close == std::string::npos) return {};
  return body.substr(open + 1, close - open - 1);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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

  char dir_template[] = "/tmp/appmeterd-soak-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;

  // The services: fleet, authority (HTTPS, a CA of our own) and DTG collection on one loopback
  // address of this process's own (their ports are fixed), the drive-event API beside them.
  const std::string host = testbed::Authority::unique_loopback(141);
  testbed::TestCa ca = testbed::TestCa::create(dir / "ca", {host});
  testbed::FleetServer fleet;
  testbed::Authority authority(host, testbed::TlsFiles{ca.cert_file, ca.key_file});
  testbed::DriveEventApi drive;
  testbed::DtgCollection dtg(host, 0, kVdrBlk);
  Accepted authority_took;
  authority_took.watch(authority.reports());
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

  const std::string out = (dir / "appmeterd.out").string();
  char* args[] = {argv[1], const_cast<char*>(config.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // our sockets and the line stay ours
  pid_t pid;
  int rc = posix_spawn(&pid, argv[1], &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 1;
  }
  auto finish = [&](int code) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return code;
  };

  // Normal operation and an authenticated driver: the identity until the daemon answers 13,
  // then the end of the update phase (99), which also makes it ask for its DTG channel.
  Bytes identity = metersim::identity_message_data(metersim::Identity{});
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    size_t since = meter.received_count();
    meter.send("57", identity);
    answered = meter.wait_for_code("13", 500ms, since).has_value();
  }
  if (!answered) {
    std::fprintf(stderr, "the daemon never answered the meter's identity\n");
    return finish(1);
  }
  meter.send("99", std::string_view{});
  if (!meter.wait_for_code("32", 20s)) {
    std::fprintf(stderr, "the driver was not authenticated\n");
    return finish(1);
  }
  std::this_thread::sleep_for(1500ms);  // the DTG channel's allocation settles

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
    ShiftMix mix(first_time, want);
    for (size_t i = 0; i < n71; ++i) {
      std::vector<Bytes> recs = mix.next();
      Sent s = send_until_acked(meter, "71", metersim::event_data(recs), true, 3s, 180s);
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
      sent70.push_back(send_until_acked(meter, "70", rows70[i].data, false, 1s, 180s));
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
  size_t blocks_wanted = 0;
  for (const auto& m : rows70) {
    rows_sent += m.rows.size();
    for (const auto& r : m.rows) rows_text += r;
  }
  {
    // Blocks close at every "-E" and at kVdrBlk rows.
    size_t held = 0;
    for (const auto& m : rows70) {
      if (m.segment == "S-") held = 0;
      for (size_t k = 0; k < m.rows.size(); ++k) {
        if (++held >= static_cast<size_t>(kVdrBlk)) {
          ++blocks_wanted;
          held = 0;
        }
      }
      if (m.segment[1] == 'E') {
        ++blocks_wanted;
        held = 0;
      }
    }
  }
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
      when = json_text(r.body, "dt", r.body.find("\"finalPayInfo\""));
      auto it = want.trip_units.find(when);
      if (it == want.trip_units.end() || occurrences(r.body, "\"idx\":") != it->second) {
        ++trip_unit_mismatch;
      }
    } else {
      when = json_text(r.body, "dt");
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
    if (blocks[i].size() < 112 || blocks[i].substr(8, 6) != seq6(static_cast<uint32_t>(i))) {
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
  Spread s71 = spread(lat71), s70 = spread(lat70);
  Spread s71r = spread(lat71_reported), s71u = spread(lat71_units);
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
    std::vector<Bytes> recs;
    for (int k = 0; k < 24; ++k) {
      metersim::ButtonRecord b;
      b.event_time = ++t_full;
      b.button = static_cast<uint8_t>(1 + k % 3);
      b.daily_seq = static_cast<uint16_t>(50000 + run * 100 + k);
      recs.push_back(metersim::record(b));
    }
    for (int k = 0; k < 24; ++k) {
      metersim::DriveSample s;
      s.time = ++t_full;
      s.speed = 40;
      s.latitude_e6 = 37566535;
      s.longitude_e6 = 126977969;
      recs.push_back(metersim::drive_record(s));
    }
    size_t drive_before = drive.accepted_count();
    authority_took.clear();
    auto f0 = Clock::now();
    Sent s = send_until_acked(meter, "71", metersim::event_data(recs), true, 10s, 30s);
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
    std::string seq(frame.begin() + metersim::kSeqOffset,
                    frame.begin() + metersim::kSeqOffset + metersim::kSeqWidth);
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
                out.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;  // the folder stays for a look at the daemon's output
  }
  std::printf("\nevery check held\n");
  return finish(0);
}
