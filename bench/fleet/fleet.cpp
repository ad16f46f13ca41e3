// A fleet on one machine: many daemons, each with its own configuration, folders and simulated
// meter playing a shift in a loop, against one shared set of stand-in services on loopback (the
// authority's fixed ports on one address, as in the field). Scenarios take services down for the
// whole fleet, give one a capacity, or announce a firmware release; the program prints what each
// service saw a second, checks that every record arrived once, and draws the request rates.
//
//   bench_fleet --daemon PATH [--scenario steady|outage|capacity|firmware|all] [--taxis N] ...
// (--help lists every option). Exits 0 when every check held, 1 when one failed, 2 on bad use.
// It stops by itself: every phase is bounded, and the daemons run in one process group that is
// killed on every way out (and die with this program should it be killed).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metersim/drive_records.h"
#include "metersim/metersim.h"
#include "support/support.h"
#include "testbed/testbed.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using Clock = steady_clock;
using metersim::Bytes;

namespace {

// ---- Options.

struct Options {
  std::string daemon;
  std::string scenario = "all";
  int taxis = 200;
  double warmup_s = 20;          // after every taxi runs, before the steady window
  double steady_s = 90;          // the steady window (the steady scenario runs this long)
  double outage_s = 300;         // how long each service is down
  double stagger_s = 20;         // between the three services going down (and coming back)
  double drain_max_s = 300;      // how long after the last return the backlogs may take
  double after_s = 30;           // measured after the backlogs are delivered
  double msg71_s = 5;            // mean time between two messages 71 of one taxi
  double msg70_s = 20;           // one message 70 of 20 rows (a row a second)
  double status_s = 120;         // mean time between two status queries (58) of one taxi
  double firmware_s = 300;       // the firmware scenario's run after the announcement
  int firmware_kib = 256;        // the image's size
  int firmware_delay_ms = 2000;  // the firmware server's time to send one archive (a slow link)
  double capacity_factor = 2;    // capacity of each report service: this times its steady rate
  int start_rate = 20;           // daemons started a second
  int vdr_blk = 60;              // DTG rows a block (a block a minute)
  std::string out = ".";
  int address = 201;  // the fleet's loopback address: 127.<this>.<pid>
};

void usage(const char* argv0) {
  std::printf(
      "usage: %s --daemon PATH [options]\n"
      "  --scenario S      steady, outage, capacity, firmware or all (default all)\n"
      "  --taxis N         daemons (default 200)\n"
      "  --warmup S        seconds after start-up before the steady window (20)\n"
      "  --steady S        the steady window (90)\n"
      "  --outage S        how long each service is down (300)\n"
      "  --stagger S       between the three services going down (20)\n"
      "  --drain-max S     the longest wait for the backlogs after the last return (300; twice\n"
      "                    that against a capacity)\n"
      "  --after S         measured after the backlogs are delivered (30)\n"
      "  --msg71 S         mean seconds between a taxi's messages 71 (5)\n"
      "  --msg70 S         seconds between a taxi's messages 70 of 20 rows (20)\n"
      "  --status S        mean seconds between a taxi's status queries (120)\n"
      "  --firmware S      the firmware scenario's run after the announcement (300)\n"
      "  --firmware-kib K  the firmware image's size (256)\n"
      "  --firmware-delay MS  the firmware server's time to send one archive (2000)\n"
      "  --capacity X      a capacity of X times the steady rate in the capacity scenario (2)\n"
      "  --start-rate N    daemons started a second (20)\n"
      "  --out DIR         where the figures (.txt, .tsv, .png) go (.)\n",
      argv0);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return false;
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    auto num = [&v] { return std::strtod(v.c_str(), nullptr); };
    if (a == "--daemon")
      o.daemon = v;
    else if (a == "--scenario")
      o.scenario = v;
    else if (a == "--taxis")
      o.taxis = static_cast<int>(num());
    else if (a == "--warmup")
      o.warmup_s = num();
    else if (a == "--steady")
      o.steady_s = num();
    else if (a == "--outage")
      o.outage_s = num();
    else if (a == "--stagger")
      o.stagger_s = num();
    else if (a == "--drain-max")
      o.drain_max_s = num();
    else if (a == "--after")
      o.after_s = num();
    else if (a == "--msg71")
      o.msg71_s = num();
    else if (a == "--msg70")
      o.msg70_s = num();
    else if (a == "--status")
      o.status_s = num();
    else if (a == "--firmware")
      o.firmware_s = num();
    else if (a == "--firmware-kib")
      o.firmware_kib = static_cast<int>(num());
    else if (a == "--firmware-delay")
      o.firmware_delay_ms = static_cast<int>(num());
    else if (a == "--capacity")
      o.capacity_factor = num();
    else if (a == "--start-rate")
      o.start_rate = std::max(1, static_cast<int>(num()));
    else if (a == "--out")
      o.out = v;
    else if (a == "--address")
      o.address = static_cast<int>(num());
    else
      return false;
  }
  return !o.daemon.empty() && o.taxis > 0 && o.taxis <= 9999;
}

// ---- Small helpers.

using bench::json_text;
using bench::local_time_14;
using bench::occurrences;
using bench::seq6;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// ---- The services' side: what each received, answered and refused, a second.

enum Svc { kReports, kDrive, kDtg, kFleetSrv, kFirmware, kAuth, kAlloc, kSvcCount };
constexpr std::array<const char*, kSvcCount> kSvcName = {
    "authority reports", "drive-event API", "DTG upload",    "fleet server",
    "firmware server",   "authority auth",  "DTG allocation"};
constexpr std::array<const char*, kSvcCount> kSvcShort = {"reports",  "drive", "dtg",  "fleet",
                                                          "firmware", "auth",  "alloc"};

struct Second {
  uint32_t received = 0, answered = 0, refused = 0;
  uint32_t most_at_once = 0;  // requests let through and not yet answered, at most
};

// One service's counters and its capacity. The handler decides each answer through gate().
class Station {
 public:
  Station(Clock::time_point t0) : t0_(t0) {}

  // Counts the request and answers it with make(), or with 503 when this second's answers
  // have reached the capacity.
  testbed::Reply gate(const std::function<testbed::Reply()>& make) {
    {
      std::lock_guard lock(mutex_);
      Second& s = at_locked(Clock::now());
      ++s.received;
      int k = capacity_.load();
      if (k > 0 && s.answered >= static_cast<uint32_t>(k)) {
        ++s.refused;
        return testbed::Reply{503, "{\"status\":503}"};
      }
      ++s.answered;
      ++in_flight_;
      peak_in_flight_ = std::max(peak_in_flight_, in_flight_);
      s.most_at_once = std::max<uint32_t>(s.most_at_once, static_cast<uint32_t>(in_flight_));
    }
    return make();
  }
  // The answer of a request gate() let through has gone out (or the client hung up).
  void done() {
    std::lock_guard lock(mutex_);
    if (in_flight_ > 0) --in_flight_;
  }
  void set_capacity(int k) { capacity_ = k; }
  int capacity() const { return capacity_; }
  std::vector<Second> seconds() const {
    std::lock_guard lock(mutex_);
    return seconds_;
  }
  int peak_in_flight() const {
    std::lock_guard lock(mutex_);
    return peak_in_flight_;
  }

 private:
  Second& at_locked(Clock::time_point now) {
    size_t s = static_cast<size_t>(
        std::max<int64_t>(0, duration_cast<std::chrono::seconds>(now - t0_).count()));
    if (seconds_.size() <= s) seconds_.resize(s + 1);
    return seconds_[s];
  }
  Clock::time_point t0_;
  std::atomic<int> capacity_{0};
  mutable std::mutex mutex_;  // guards what follows
  std::vector<Second> seconds_;
  int in_flight_ = 0, peak_in_flight_ = 0;
};

// A record as it reached its service: where and when it was accepted.
struct Arrival {
  int count = 0;
  double first_s = 0;
};

// Every stand-in the fleet shares, on one loopback address.
class Services {
 public:
  Services(const std::string& host, const fs::path& dir, const Options& o, Clock::time_point t0)
      : host_(host),
        t0_(t0),
        ca_(testbed::TestCa::create(dir / "ca", {host})),
        auth_(host, testbed::Authority::kAuthPort, testbed::TlsFiles{ca_.cert_file, ca_.key_file}),
        reports_(host, testbed::Authority::kReportPort,
                 testbed::TlsFiles{ca_.cert_file, ca_.key_file}),
        alloc_(host, testbed::DtgCollection::kAllocPort),
        upload_(host, 0),
        drive_(host, 0),
        fleet_(host, 0),
        firmware_(host, 0) {
    for (int i = 0; i < kSvcCount; ++i) stations_.push_back(std::make_unique<Station>(t0));
    auto ok_json = [] { return testbed::Reply{200, testbed::Authority::status_body(1)}; };
    auth_.set_handler(std::string(testbed::Authority::kAuthPath),
                      [this, ok_json](const testbed::Request&) { return st(kAuth).gate(ok_json); });
    for (auto path : {testbed::Authority::kPowerPath, testbed::Authority::kButtonPath,
                      testbed::Authority::kTripPath}) {
      reports_.set_handler(std::string(path), [this, ok_json](const testbed::Request&) {
        return st(kReports).gate(ok_json);
      });
    }
    for (auto path : {testbed::DriveEventApi::kPowerPath, testbed::DriveEventApi::kButtonPath,
                      testbed::DriveEventApi::kDrivePath}) {
      drive_.set_handler(std::string(path), [this, ok_json](const testbed::Request&) {
        return st(kDrive).gate(ok_json);
      });
    }
    std::string sdp = testbed::DtgCollection::sdp_answer(host, upload_.port(), o.vdr_blk, 10);
    alloc_.set_handler(std::string(testbed::DtgCollection::kAllocPath),
                       [this, sdp](const testbed::Request&) {
                         return st(kAlloc).gate([&sdp] {
                           testbed::Reply r{200, sdp};
                           r.content_type = "application/sdp";
                           return r;
                         });
                       });
    upload_.set_handler(std::string(testbed::DtgCollection::kUploadPath),
                        [this](const testbed::Request&) {
                          return st(kDtg).gate([] {
                            testbed::Reply r;
                            r.content_type = "text/plain";
                            return r;
                          });
                        });
    // The fleet server answers each vehicle by the phone number it asks with.
    using FS = testbed::FleetServer;
    auto by_mdn = [this](Svc s, std::string (*make)(const std::string&)) {
      return [this, s, make](const testbed::Request& r) {
        return st(s).gate([&] { return testbed::Reply{200, make(r.param("mdn"))}; });
      };
    };
    fleet_.set_handler(std::string(FS::kStatusPath), [this](const testbed::Request& r) {
      return st(kFleetSrv).gate([&] {
        std::lock_guard lock(mutex_);
        return testbed::Reply{200,
                              FS::status_reply(r.param("mdn"), fw_version_, fw_release_, false)};
      });
    });
    fleet_.set_handler(std::string(FS::kFarePath), by_mdn(kFleetSrv, FS::default_fare_reply));
    fleet_.set_handler(std::string(FS::kCityPath), by_mdn(kFleetSrv, FS::default_city_reply));
    fleet_.set_handler(std::string(FS::kTollPath), by_mdn(kFleetSrv, FS::default_toll_reply));
    fleet_.set_handler(std::string(FS::kEmployeePath), [this](const testbed::Request&) {
      return st(kFleetSrv).gate([] { return testbed::Reply{200, FS::default_employee_reply()}; });
    });
    for (auto path : {FS::kErrorPath, FS::kLogfilePath}) {
      fleet_.set_handler(std::string(path), [this](const testbed::Request&) {
        return st(kFleetSrv).gate([] { return testbed::Reply{200, FS::default_result_reply()}; });
      });
    }

    // Acceptances, for the delivery checks.
    watch(auth_, kAuth, nullptr);
    watch(alloc_, kAlloc, nullptr);
    watch(fleet_, kFleetSrv, nullptr);
    watch(firmware_, kFirmware, nullptr);
    watch(reports_, kReports, [this](const testbed::Request& r, double at) {
      std::string when;
      if (r.path == testbed::Authority::kTripPath) {
        when = json_text(r.body, "dt", r.body.find("\"finalPayInfo\""));
        trip_units_[when] = occurrences(r.body, "\"idx\":");
      } else {
        when = json_text(r.body, "dt");
      }
      arrive(reports_got_[r.path + " " + when], at);
    });
    watch(drive_, kDrive, [this](const testbed::Request& r, double at) {
      arrive(drive_got_[r.path + " " + r.param("info_dtti")], at);
    });
    watch(upload_, kDtg, [this](const testbed::Request& r, double at) {
      blocks_[r.header("x-oid")].push_back({r.body, at});
    });
  }
  ~Services() {
    for (testbed::Service* s :
         {&auth_, &reports_, &alloc_, &upload_, &drive_, &fleet_, &firmware_}) {
      s->close();
    }
  }

  const std::string& host() const { return host_; }
  const std::string& ca_file() const { return ca_.ca_file; }
  std::string drive_base() const { return drive_.base_url(); }
  std::string fleet_base() const { return fleet_.base_url(); }
  std::string firmware_base() const { return firmware_.base_url(); }
  Station& st(Svc s) { return *stations_[s]; }
  const Station& st(Svc s) const { return *stations_[s]; }

  void set_outage(Svc s, bool down) {
    switch (s) {
      case kReports:
        reports_.set_outage(down);
        break;
      case kDrive:
        drive_.set_outage(down);
        break;
      case kDtg:
        alloc_.set_outage(down);
        upload_.set_outage(down);
        break;
      default:
        break;
    }
  }

  // From now on every status reply offers this firmware, served by the firmware server.
  void announce_firmware(const std::string& version, const std::string& release, Bytes zip,
                         milliseconds send_time) {
    std::string body(zip.begin(), zip.end());
    firmware_.set_handler(testbed::FleetServer::firmware_path(version, release),
                          [this, body, send_time](const testbed::Request&) {
                            return st(kFirmware).gate([&] {
                              testbed::Reply r{200, body};
                              r.content_type = "application/zip";
                              r.delay = send_time;
                              return r;
                            });
                          });
    std::lock_guard lock(mutex_);
    fw_version_ = version;
    fw_release_ = release;
  }

  // Read after the run (the services still listen, but nothing is sent any more).
  std::map<std::string, Arrival> reports_got() const {
    std::lock_guard lock(mutex_);
    return reports_got_;
  }
  std::map<std::string, Arrival> drive_got() const {
    std::lock_guard lock(mutex_);
    return drive_got_;
  }
  std::map<std::string, size_t> trip_units() const {
    std::lock_guard lock(mutex_);
    return trip_units_;
  }
  struct Block {
    std::string body;
    double at;
  };
  std::map<std::string, std::vector<Block>> blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  size_t accepted_records() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [k, a] : reports_got_) n += a.count;
    for (const auto& [k, a] : drive_got_) n += a.count;
    return n;
  }

 private:
  double now_s() const { return duration<double>(Clock::now() - t0_).count(); }
  void arrive(Arrival& a, double at) {
    if (a.count++ == 0) a.first_s = at;
  }
  void watch(testbed::Service& s, Svc which,
             std::function<void(const testbed::Request&, double)> took) {
    s.on_answer(
        [this, which, took](const testbed::Request& r, const testbed::Reply& reply, bool sent) {
          if (reply.status != 503) st(which).done();
          if (!took || !sent || reply.status < 200 || reply.status > 299) return;
          double at = now_s();
          std::lock_guard lock(mutex_);
          took(r, at);
        });
  }

  std::string host_;
  Clock::time_point t0_;
  testbed::TestCa ca_;
  std::vector<std::unique_ptr<Station>> stations_;
  mutable std::mutex mutex_;  // guards the firmware offer and the acceptances
  std::string fw_version_, fw_release_;
  std::map<std::string, Arrival> reports_got_, drive_got_;
  std::map<std::string, size_t> trip_units_;
  std::map<std::string, std::vector<Block>> blocks_;
  // Last: they stop (close()) before the members their handlers use go.
  testbed::Service auth_, reports_, alloc_, upload_, drive_, fleet_, firmware_;
};

// ---- One taxi's meter: a shift in a loop.

// A record as its services should receive it.
struct Expect {
  Svc svc;
  std::string key;  // path and event time
  double born_s;    // when the meter made it
};

// The shift's messages 71 (support's ShiftMix), each record's deliveries as the taxi expects
// them. Event times step 7 s a record from the taxi's own start, so that no two taxis share one.
class Shift {
 public:
  Shift(uint32_t start, unsigned seed) : mix_(start, seed) {}

  // The records of the next message; what they should make at each service goes to `want`.
  std::vector<Bytes> next(double born, std::vector<Expect>& want,
                          std::map<std::string, size_t>& trip_units) {
    due_.clear();
    std::vector<Bytes> recs = mix_.next(due_, trip_units);
    for (const bench::Due& d : due_) {
      want.push_back({d.to == bench::Service::kDriveEvents ? kDrive : kReports,
                      std::string(d.path) + " " + local_time_14(d.event_time), born});
    }
    return recs;
  }

 private:
  bench::ShiftMix mix_;
  std::vector<bench::Due> due_;
};

// One stream of messages from the meter (71s or 70s): sent in order, one at a time, each
// repeated byte for byte while unanswered, as the meter does.
struct Stream {
  struct Pending {
    Bytes data;
    bool escaped;
    double born_s;
  };
  std::string code;
  milliseconds repeat_after;
  std::deque<Pending> queue;  // made, not yet acknowledged; the front is the one in flight
  Bytes frame;                // the front's frame once sent
  std::string seq;
  Clock::time_point sent_at;
  bool acked = false;  // the front's ACK came
  size_t sent = 0, acknowledged = 0, repeats = 0;
};

class Taxi {
 public:
  Taxi(int index, const Options& o, const fs::path& dir, uint32_t time_base)
      : index_(index),
        dir_(dir),
        mix_(time_base, 1000u + static_cast<unsigned>(index)),
        rng_(7000u + static_cast<unsigned>(index)) {
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "home");
    s71_.code = "71";
    s71_.repeat_after = 3s;
    s70_.code = "70";
    s70_.repeat_after = 1s;
    char phone[16];
    std::snprintf(phone, sizeof phone, "0129%07d", index);
    phone_ = phone;
    write_file(dir_ / "phone_number", phone_ + "\n");
    // DTG rows: segments of one to four blocks, a row a second, 20 rows a message.
    std::mt19937 rng(9000u + static_cast<unsigned>(index));
    time_t start = static_cast<time_t>(time_base);
    size_t want = static_cast<size_t>(4 * 3600 / std::max(1.0, o.msg70_s)) + 10;
    while (dtg_.size() < want) {
      metersim::DtgShift seg;
      seg.start = start;
      seg.rows_per_message = 20;
      seg.segment_rows = {o.vdr_blk * (1 + static_cast<int>(rng() % 4))};
      for (auto& m : metersim::dtg_shift(seg)) dtg_.push_back(std::move(m));
      start += seg.segment_rows[0] + 60;
    }
    meter_.on("80", [this](metersim::Meter&, const metersim::Frame& f) {
      std::lock_guard lock(mutex_);
      for (Stream* s : {&s71_, &s70_}) {
        if (!s->queue.empty() && !s->frame.empty() && f.acked_code() == s->code &&
            f.acked_seq() == s->seq) {
          s->acked = true;
        }
      }
    });
    metersim::answer_startup(meter_);
  }
  Taxi(const Taxi&) = delete;
  Taxi& operator=(const Taxi&) = delete;

  const std::string& phone() const { return phone_; }
  bool playing() const { return playing_; }
  void play() { playing_ = true; }
  metersim::Meter& meter() { return meter_; }
  const fs::path& dir() const { return dir_; }

  std::string config(const Services& s, const Options& o) const {
    bench::DaemonConfig c;
    c.app_server_base = s.fleet_base();
    c.firmware_server_base = s.firmware_base();
    c.authority_host = s.host();
    c.appmeter_id = std::to_string(1000000000 + index_);
    c.drive_event_api_base = s.drive_base();
    c.serial_device = meter_.slave_path();
    c.phone_number_file = (dir_ / "phone_number").string();
    c.settings_file = (dir_ / "appmeter.ini").string();
    c.temp_dir = (dir_ / "tmp").string();
    c.home_dir = (dir_ / "home").string();
    c.status_file = (dir_ / "status").string();
    c.wget_program = "/usr/bin/wget";
    c.unzip_program = "unzip";
    c.ca_file = s.ca_file();
    (void)o;
    return c.text();
  }

  // Called by the driver every few milliseconds once the daemon runs: makes the messages that
  // are due, sends the next or repeats the one in flight.
  void step(double now_s, Clock::time_point now, bool making, const Options& o) {
    std::lock_guard lock(mutex_);
    if (making) {
      if (next71_ < 0) next71_ = now_s + uniform(0, o.msg71_s);
      if (next70_ < 0) next70_ = now_s + uniform(0, o.msg70_s);
      if (next58_ < 0) next58_ = now_s + uniform(0, o.status_s);
      while (now_s >= next71_) {
        std::vector<Bytes> recs = mix_.next(next71_, want_, trip_units_);
        s71_.queue.push_back({metersim::event_data(recs), true, next71_});
        next71_ += uniform(0.5, 1.5) * o.msg71_s;
      }
      while (now_s >= next70_ && dtg_made_ < dtg_.size()) {
        s70_.queue.push_back({dtg_[dtg_made_].data, false, next70_});
        dtg_born_.push_back(next70_);
        ++dtg_made_;
        next70_ += uniform(0.5, 1.5) * o.msg70_s;
      }
      if (now_s >= next58_) {
        status_due_ = true;
        next58_ += uniform(0.5, 1.5) * o.status_s;
      }
    }
    if (status_due_) {
      status_due_ = false;
      meter_.send("58", metersim::status_message_data(meter_.status()));
      ++status_sent_;
    }
    for (Stream* s : {&s71_, &s70_}) advance(*s, now);
  }
  void stop_making() {
    std::lock_guard lock(mutex_);
    // The last DTG segment is closed, so every row made reaches a block.
    while (dtg_made_ < dtg_.size() && dtg_made_ > 0 && dtg_[dtg_made_ - 1].segment[1] != 'E') {
      s70_.queue.push_back({dtg_[dtg_made_].data, false, dtg_born_.back()});
      dtg_born_.push_back(dtg_born_.back());
      ++dtg_made_;
    }
  }
  bool idle() const {
    std::lock_guard lock(mutex_);
    return s71_.queue.empty() && s70_.queue.empty();
  }
  size_t backlog() const {
    std::lock_guard lock(mutex_);
    return s71_.queue.size() + s70_.queue.size();
  }
  // For the checks, after the run.
  std::vector<Expect> expected() const {
    std::lock_guard lock(mutex_);
    return want_;
  }
  std::map<std::string, size_t> trip_units() const {
    std::lock_guard lock(mutex_);
    return trip_units_;
  }
  // The DTG rows made, and after each message how many blocks its rows have closed.
  struct DtgMade {
    std::string rows;                                  // every row of every message made
    std::vector<std::pair<double, size_t>> closed_by;  // (born, blocks closed so far)
  };
  DtgMade dtg_made(int vdr_blk) const {
    std::lock_guard lock(mutex_);
    DtgMade m;
    bench::BlockCount closed(vdr_blk);
    for (size_t i = 0; i < dtg_made_; ++i) {
      for (const auto& r : dtg_[i].rows) m.rows += r;
      m.closed_by.push_back({dtg_born_[i], closed.add(dtg_[i])});
    }
    return m;
  }
  // How many blocks the rows of the messages made before `before` close.
  size_t dtg_blocks_closed(int vdr_blk, double before) const {
    std::lock_guard lock(mutex_);
    bench::BlockCount closed(vdr_blk);
    for (size_t i = 0; i < dtg_made_ && dtg_born_[i] < before; ++i) closed.add(dtg_[i]);
    return closed.blocks();
  }
  std::array<size_t, 6> counts() const {
    std::lock_guard lock(mutex_);
    return {s71_.sent, s71_.acknowledged, s71_.repeats, s70_.sent, s70_.acknowledged, s70_.repeats};
  }

 private:
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  void advance(Stream& s, Clock::time_point now) {
    if (s.acked) {
      s.queue.pop_front();
      s.frame.clear();
      s.acked = false;
      ++s.acknowledged;
    }
    if (s.queue.empty()) return;
    if (s.frame.empty()) {
      s.frame = meter_.make_frame(s.code, s.queue.front().data, s.queue.front().escaped);
      s.seq.assign(s.frame.begin() + metersim::kSeqOffset,
                   s.frame.begin() + metersim::kSeqOffset + metersim::kSeqWidth);
      s.sent_at = now;
      ++s.sent;
      meter_.send_raw(s.frame);
    } else if (now - s.sent_at >= s.repeat_after) {
      s.sent_at = now;
      ++s.repeats;
      meter_.send_raw(s.frame);
    }
  }

  int index_;
  std::atomic<bool> playing_{false};  // the daemon is up: the meter plays its shift
  fs::path dir_;
  std::string phone_;
  metersim::Meter meter_;
  mutable std::mutex mutex_;  // guards what follows (the driver and the meter's reader thread)
  Shift mix_;
  std::mt19937 rng_;
  std::vector<metersim::DtgMessage> dtg_;
  size_t dtg_made_ = 0;
  std::vector<double> dtg_born_;
  double next71_ = -1, next70_ = -1, next58_ = -1;
  bool status_due_ = false;
  size_t status_sent_ = 0;
  Stream s71_, s70_;
  std::vector<Expect> want_;
  std::map<std::string, size_t> trip_units_;
};

// ---- The daemons' processes: one process group for the whole fleet.

class Fleet {
 public:
  ~Fleet() { kill_all(); }

  // Starts the daemon with its configuration file; its output goes to `out`. Each dies with
  // this program (a parent-death signal), and all share the first one's process group.
  pid_t start(const std::string& exe, const std::string& config, const std::string& out) {
    const pid_t parent = getpid();
    std::string exe_copy = exe, config_copy = config;
    char* args[] = {exe_copy.data(), config_copy.data(), nullptr};
    const pid_t group = pgid_.load();
    const char* out_path = out.c_str();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      setpgid(0, group);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      // Nothing of ours stays open in the daemon: a service's listening socket held by a child
      // would keep its port accepting through an outage.
      close_range(3, ~0U, 0);
      int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || null < 0) _exit(127);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(args[0], args);
      _exit(127);
    }
    setpgid(pid, group);  // either side may get there first
    if (group == 0) pgid_ = pid;
    std::lock_guard lock(mutex_);
    pids_.push_back(pid);
    return pid;
  }
  std::vector<pid_t> pids() const {
    std::lock_guard lock(mutex_);
    return pids_;
  }
  pid_t group() const { return pgid_; }
  // Kills the whole group (the daemons and any program they run) and reaps the daemons.
  void kill_all() {
    pid_t g = pgid_.exchange(0);
    if (g > 0) ::kill(-g, SIGKILL);
    std::lock_guard lock(mutex_);
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    pids_.clear();
  }

 private:
  std::atomic<pid_t> pgid_{0};
  mutable std::mutex mutex_;
  std::vector<pid_t> pids_;
};

// What the signal thread and a run share: the running fleet's process group, killed on SIGINT,
// SIGTERM and SIGHUP, and whether that happened.
struct Interrupt {
  std::atomic<pid_t> group{0};
  std::atomic<bool> interrupted{false};
};

// ---- The daemons' CPU time and own memory.

struct ProcSample {
  double cpu_s = 0;  // user + system
  long anon_kib = 0;
};

ProcSample sample_proc(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) ut = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) st = std::strtoull(field.c_str(), nullptr, 10);
    }
    s.cpu_s = static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  s.anon_kib = std::max(0L, bench::proc_kib(pid, "RssAnon"));
  return s;
}

// ---- A scenario.

struct Timeline {
  double steady_from = 0, steady_to = 0;                   // the steady window
  std::array<double, 3> down{-1, -1, -1}, up{-1, -1, -1};  // reports, drive, DTG; -1: never
  double announce = -1;                                    // the firmware release
  double end_by = 0;                                       // the latest end
};

struct Result {
  bool ok = true;
  std::vector<std::string> failures;
};

class Run {
 public:
  Run(const Options& o, std::string name, Interrupt& stop)
      : o_(o), name_(std::move(name)), stop_(stop) {}

  int go() {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = bench::make_temp_dir("fleet", tmp && *tmp ? tmp : "/tmp");
    if (dir_.empty()) return 1;
    int rc = run();
    fleet_.reset();  // every daemon gone before its folder
    stop_.group = 0;
    taxis_.clear();
    services_.reset();
    std::error_code ec;
    if (rc == 0 || stop_.interrupted)
      fs::remove_all(dir_, ec);
    else
      std::printf("(the daemons' folders and output stay in %s)\n", dir_.c_str());
    return rc;
  }

 private:
  double now_s() const { return duration<double>(Clock::now() - t0_).count(); }
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    std::printf("[%6.1f s] ", now_s());
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
  }

  int run() {
    t0_ = Clock::now();
    {
      rusage self{};
      getrusage(RUSAGE_SELF, &self);
      cpu_at_start_ = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                      (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    }
    const std::string host = testbed::Authority::unique_loopback(o_.address);
    services_ = std::make_unique<Services>(host, dir_, o_, t0_);
    fleet_ = std::make_unique<Fleet>();
    std::printf("\n==== scenario %s: %d taxis, services on %s\n", name_.c_str(), o_.taxis,
                host.c_str());
    const uint32_t base = static_cast<uint32_t>(std::time(nullptr)) - 250u * 86400u;
    for (int i = 0; i < o_.taxis; ++i) {
      taxis_.push_back(std::make_unique<Taxi>(i, o_, dir_ / ("taxi" + std::to_string(i)),
                                              base + static_cast<uint32_t>(i) * 100000u));
    }

    // The driver: every taxi's meter, every 20 ms, on one thread.
    std::atomic<bool> driving{true};
    std::thread driver([&] {
      while (driving && !stop_.interrupted) {
        auto now = Clock::now();
        double s = now_s();
        for (auto& t : taxis_) {
          if (t->playing()) t->step(s, now, making_, o_);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    auto stop_driver = [&] {
      driving = false;
      if (driver.joinable()) driver.join();
    };

    // Start-up, a few daemons a second: each goes through its status query and update phase and
    // authenticates its driver before its meter plays the shift.
    making_ = true;
    std::vector<pid_t> pids;
    for (int i = 0; i < o_.taxis && !stop_.interrupted; ++i) {
      Taxi& t = *taxis_[static_cast<size_t>(i)];
      std::string conf = (t.dir() / "appmeterd.conf").string();
      write_file(conf, t.config(*services_, o_));
      pid_t pid = fleet_->start(o_.daemon, conf, (t.dir() / "appmeterd.out").string());
      if (pid < 0) {
        std::printf("cannot start the daemon %s\n", o_.daemon.c_str());
        stop_driver();
        return 1;
      }
      stop_.group = fleet_->group();
      pids.push_back(pid);
      std::this_thread::sleep_for(microseconds(1000000 / o_.start_rate));
    }
    // Each meter plays its shift from its driver's authentication (request 32) on.
    int started = 0;
    auto started_by = Clock::now() + seconds(120);
    while (started < o_.taxis && !stop_.interrupted && Clock::now() < started_by) {
      for (auto& t : taxis_) {
        if (!t->playing() && t->meter().wait_for_code("32", 0ms)) {
          t->play();
          ++started;
        }
      }
      bool ended = std::any_of(pids.begin(), pids.end(),
                               [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; });
      if (ended) {
        say("a daemon has ended during start-up (its output is in its taxi's folder)");
        stop_driver();
        return 1;
      }
      std::this_thread::sleep_for(200ms);
    }
    if (started < o_.taxis) {
      // Reported, and the run goes on with the others: their figures stand.
      std::string which;
      for (size_t i = 0; i < taxis_.size(); ++i) {
        if (taxis_[i]->playing()) continue;
        which += " " + std::to_string(i);
        // What passed the line, for a look at why.
        std::ofstream line(taxis_[i]->dir() / "line.txt");
        for (const auto& rec : taxis_[i]->meter().records()) {
          line << duration<double>(rec.when - t0_).count()
               << (rec.dir == metersim::Direction::from_daemon ? " D->M " : " M->D ")
               << rec.frame.code << " " << std::string(rec.frame.raw.begin(), rec.frame.raw.end())
               << "\n";
        }
      }
      say("%d of %d daemons did not authenticate their driver within two minutes (taxis%s); "
          "their meters stay silent",
          o_.taxis - started, o_.taxis, which.c_str());
      report_ << o_.taxis - started << " daemons did not finish their start-up (taxis" << which
              << ")\n";
      not_started_ = o_.taxis - started;
      if (started * 10 < o_.taxis * 9) {
        stop_driver();
        return 1;
      }
    }
    say("%d daemons run; the meters play their shifts", started);
    const double t_run = now_s();

    Timeline tl = timeline(t_run);
    timeline_cache_ = tl;
    // Sampling the daemons, every 5 seconds.
    std::vector<ProcSample> first(pids.size()), last(pids.size());
    std::vector<long> peak_anon(pids.size(), 0);
    double first_at = now_s();
    for (size_t i = 0; i < pids.size(); ++i) first[i] = sample_proc(pids[i]);
    double last_at = first_at;
    auto sample_all = [&] {
      last_at = now_s();
      for (size_t i = 0; i < pids.size(); ++i) {
        last[i] = sample_proc(pids[i]);
        peak_anon[i] = std::max(peak_anon[i], last[i].anon_kib);
      }
    };

    // The scenario's events, at their times.
    struct Event {
      double at;
      std::function<void()> act;
    };
    std::vector<Event> events;
    for (int s = 0; s < 3; ++s) {
      if (tl.down[s] < 0) continue;
      Svc svc = static_cast<Svc>(s);
      events.push_back({tl.down[s], [this, svc] {
                          if (name_ == "capacity") apply_capacity(svc);
                          services_->set_outage(svc, true);
                          say("%s down", kSvcName[svc]);
                        }});
      events.push_back({tl.up[s], [this, svc] {
                          services_->set_outage(svc, false);
                          say("%s back%s", kSvcName[svc],
                              services_->st(svc).capacity() > 0 ? " with a capacity" : "");
                        }});
    }
    if (tl.announce >= 0) {
      events.push_back({tl.announce, [this] {
                          announce_firmware();
                          say("firmware release announced");
                        }});
    }
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.at < b.at; });
    double last_up = t_run;
    for (double u : tl.up) last_up = std::max(last_up, u);
    if (tl.announce >= 0) last_up = std::max(last_up, tl.announce);

    size_t next_event = 0;
    double next_sample = now_s() + 5, next_line = now_s() + 10;
    double drained_at = -1, next_backlog_check = 0;
    const double hard_end = tl.end_by;
    while (!stop_.interrupted) {
      double s = now_s();
      while (next_event < events.size() && s >= events[next_event].at) events[next_event++].act();
      if (s >= next_sample) {
        sample_all();
        next_sample += 5;
      }
      if (s >= next_line) {
        progress_line();
        next_line += 10;
      }
      if (next_event == events.size() && s >= tl.steady_to && s >= last_up) {
        if (name_ == "firmware") {
          if (s >= tl.announce + o_.firmware_s || all_installed()) break;
        } else if (drained_at < 0) {
          if (s >= next_backlog_check && (next_backlog_check = s + 2, backlogs_empty(tl))) {
            drained_at = s;
            say("every backlog delivered");
          }
        } else if (s >= drained_at + o_.after_s) {
          break;
        }
      }
      if (s >= hard_end) {
        say("the run's time is up");
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    sample_all();

    // The end: no new messages; what is made is delivered (bounded).
    // The figures end here: what follows (every meter closing its DTG segment at once, the last
    // deliveries) is the benchmark's own ending, not the fleet's behaviour.
    t_stop_ = now_s();
    making_ = false;
    for (auto& t : taxis_) t->stop_making();
    auto settle_by = Clock::now() + seconds(180);
    while (Clock::now() < settle_by && !stop_.interrupted) {
      bool idle = std::all_of(taxis_.begin(), taxis_.end(), [](auto& t) { return t->idle(); });
      if (idle && dtg_complete()) break;
      std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(2s);  // anything late or twice shows up
    const double t_end = now_s();
    stop_driver();
    if (stop_.interrupted) return 1;

    Result r;
    report(tl, t_run, t_end, first, last, peak_anon, last_at - first_at, r);
    fleet_->kill_all();
    return r.ok ? 0 : 1;
  }

  Timeline timeline(double t_run) {
    Timeline tl;
    tl.steady_from = t_run + o_.warmup_s;
    tl.steady_to = tl.steady_from + o_.steady_s;
    double after = tl.steady_to;
    if (name_ == "outage" || name_ == "capacity") {
      for (int s = 0; s < 3; ++s) {
        tl.down[s] = tl.steady_to + s * o_.stagger_s;
        tl.up[s] = tl.down[s] + o_.outage_s;
      }
      // Against a capacity of twice the steady rate a backlog drains at most as fast as it grew:
      // the run allows it twice as long.
      after = tl.up[2] + (name_ == "capacity" ? 2 : 1) * o_.drain_max_s + o_.after_s;
    } else if (name_ == "firmware") {
      tl.announce = tl.steady_to;
      after = tl.announce + o_.firmware_s;
    }
    tl.end_by = after + 5;
    return tl;
  }

  // The capacity of a report service: a multiple of what it received a second while steady.
  void apply_capacity(Svc svc) {
    double rate = steady_rate(svc);
    int k = std::max(1, static_cast<int>(std::ceil(o_.capacity_factor * rate)));
    services_->st(svc).set_capacity(k);
    say("%s: capacity %d requests a second (steady %.1f)", kSvcName[svc], k, rate);
  }

  double steady_rate(Svc svc) const {
    auto secs = services_->st(svc).seconds();
    Timeline tl = timeline_cache_;
    size_t from = static_cast<size_t>(tl.steady_from), to = static_cast<size_t>(tl.steady_to);
    double sum = 0;
    for (size_t s = from; s < to && s < secs.size(); ++s) sum += secs[s].received;
    return to > from ? sum / static_cast<double>(to - from) : 0;
  }

  void announce_firmware() {
    fs::path zdir = dir_ / "firmware";
    fs::create_directories(zdir);
    std::string image;
    std::mt19937 rng(5);
    image.resize(static_cast<size_t>(o_.firmware_kib) * 1024);
    for (auto& c : image) c = static_cast<char>(rng());
    write_file(zdir / "AM1000_2307190.bin", image);
    std::string cmd = "cd '" + zdir.string() + "' && zip -q -0 a.zip AM1000_2307190.bin";
    if (std::system(cmd.c_str()) != 0) {
      say("cannot make the firmware archive");
      return;
    }
    std::ifstream in(zdir / "a.zip", std::ios::binary);
    Bytes zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    services_->announce_firmware("AM1000", "2307190", std::move(zip),
                                 milliseconds(o_.firmware_delay_ms));
  }

  bool all_installed() {
    return std::all_of(taxis_.begin(), taxis_.end(),
                       [](auto& t) { return t->meter().firmware_installs() > 0; });
  }

  // Every record made before each service's return has reached it (71s: every message made
  // then is acknowledged, which the daemon gives once its reports left; DTG: every block those
  // rows closed is accepted).
  bool backlogs_empty(const Timeline& tl) {
    double r = *std::max_element(tl.up.begin(), tl.up.end());
    // Counted through the services' acceptances, which is what the checks rest on.
    auto reports = services_->reports_got();
    auto drive = services_->drive_got();
    auto blocks = services_->blocks();
    for (auto& t : taxis_) {
      for (const Expect& e : t->expected()) {
        if (e.born_s >= r) break;
        const auto& got = e.svc == kReports ? reports : drive;
        if (!got.count(e.key)) return false;
      }
      size_t want = t->dtg_blocks_closed(o_.vdr_blk, r);
      auto it = blocks.find(t->phone());
      if (want > 0 && (it == blocks.end() || it->second.size() < want)) return false;
    }
    return true;
  }

  bool dtg_complete() {
    auto blocks = services_->blocks();
    for (auto& t : taxis_) {
      size_t want = t->dtg_blocks_closed(o_.vdr_blk, 1e18);
      auto it = blocks.find(t->phone());
      size_t got = it == blocks.end() ? 0 : it->second.size();
      if (got < want) return false;
    }
    return true;
  }

  void progress_line() {
    double s = now_s();
    size_t to = static_cast<size_t>(s), from = to >= 10 ? to - 10 : 0;
    std::string line;
    for (Svc v : {kReports, kDrive, kDtg, kFleetSrv, kFirmware}) {
      auto secs = services_->st(v).seconds();
      uint32_t rec = 0, ref = 0;
      for (size_t i = from; i < to && i < secs.size(); ++i) {
        rec += secs[i].received;
        ref += secs[i].refused;
      }
      char buf[96];
      std::snprintf(buf, sizeof buf, " %s %.1f/s%s", kSvcShort[v], rec / 10.0,
                    ref > 0 ? (" (" + std::to_string(ref) + " refused)").c_str() : "");
      line += buf;
    }
    size_t backlog = 0;
    for (auto& t : taxis_) backlog += t->backlog();
    say("last 10 s:%s; meters' backlog %zu messages", line.c_str(), backlog);
  }

  bool check(Result& r, bool ok, const std::string& what) {
    std::printf("  [%s] %s\n", ok ? "ok" : "FAILED", what.c_str());
    report_ << "  [" << (ok ? "ok" : "FAILED") << "] " << what << "\n";
    if (!ok) {
      r.ok = false;
      r.failures.push_back(what);
    }
    return ok;
  }

  void out(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fputs(buf, stdout);
    report_ << buf;
  }

  void report(const Timeline& tl, double t_run, double t_end, const std::vector<ProcSample>& first,
              const std::vector<ProcSample>& last, const std::vector<long>& peak_anon,
              double sampled_s, Result& r) {
    std::printf("\n");
    // ---- The delivery checks, across the fleet.
    out("checks (%s, %d taxis):\n", name_.c_str(), o_.taxis);
    auto reports = services_->reports_got();
    auto drive = services_->drive_got();
    auto blocks = services_->blocks();
    auto units_got = services_->trip_units();
    size_t want_reports = 0, want_drive = 0, missing = 0, twice = 0, unknown = 0, units_bad = 0;
    std::map<std::string, int> wanted;
    for (auto& t : taxis_) {
      for (const Expect& e : t->expected()) {
        (e.svc == kReports ? want_reports : want_drive) += 1;
        wanted[(e.svc == kReports ? "R " : "D ") + e.key] += 1;
      }
      for (auto& [when, n] : t->trip_units()) {
        auto it = units_got.find(when);
        if (it == units_got.end() || it->second != n) ++units_bad;
      }
    }
    auto tally = [&](const std::map<std::string, Arrival>& got, const char* tag) {
      for (auto& [k, a] : got) {
        auto it = wanted.find(std::string(tag) + k);
        if (it == wanted.end()) {
          unknown += a.count;
        } else if (a.count > it->second) {
          ++twice;
        }
      }
    };
    tally(reports, "R ");
    tally(drive, "D ");
    for (auto& [k, n] : wanted) {
      const auto& got = k[0] == 'R' ? reports : drive;
      if (!got.count(k.substr(2))) ++missing;
    }
    check(r, missing == 0 && twice == 0 && unknown == 0,
          std::to_string(want_reports) + " authority reports and " + std::to_string(want_drive) +
              " drive-event requests, each accepted exactly once (" + std::to_string(missing) +
              " missing, " + std::to_string(twice) + " more than once, " + std::to_string(unknown) +
              " never sent)");
    check(r, units_bad == 0,
          "every trip report holds all its trip units (" + std::to_string(units_bad) + " do not)");
    size_t rows_total = 0, blocks_total = 0, dtg_bad = 0, dtg_late = 0;
    for (auto& t : taxis_) {
      auto made = t->dtg_made(o_.vdr_blk);
      size_t want = made.closed_by.empty() ? 0 : made.closed_by.back().second;
      auto it = blocks.find(t->phone());
      std::string rows;
      bool order = true;
      size_t got = 0;
      if (it != blocks.end()) {
        got = it->second.size();
        for (size_t i = 0; i < it->second.size(); ++i) {
          const std::string& b = it->second[i].body;
          if (b.size() < 112 || b.substr(8, 6) != seq6(static_cast<uint32_t>(i))) {
            order = false;
          } else {
            rows += b.substr(112);
          }
        }
      }
      rows_total += made.rows.size() / metersim::kDtgRowSize;
      blocks_total += want;
      if (got != want || !order || rows != made.rows) ++dtg_bad;
      // Short by blocks at the end but right so far: still on their way when the run ended.
      if (got < want && order && made.rows.compare(0, rows.size(), rows) == 0) ++dtg_late;
    }
    check(r, dtg_bad == 0,
          std::to_string(rows_total) + " DTG rows in " + std::to_string(blocks_total) +
              " blocks, each taxi's blocks once and in order (" + std::to_string(dtg_bad) +
              " taxis differ, of which " + std::to_string(dtg_late) +
              " only by blocks still to come when the run ended)");
    size_t sent71 = 0, acked71 = 0, rep71 = 0, sent70 = 0, acked70 = 0, rep70 = 0;
    for (auto& t : taxis_) {
      auto c = t->counts();
      sent71 += c[0];
      acked71 += c[1];
      rep71 += c[2];
      sent70 += c[3];
      acked70 += c[4];
      rep70 += c[5];
    }
    check(r, sent71 == acked71 && sent70 == acked70,
          std::to_string(sent71) + " messages 71 and " + std::to_string(sent70) +
              " messages 70 acknowledged (" + std::to_string(sent71 - acked71) + " and " +
              std::to_string(sent70 - acked70) + " not; " + std::to_string(rep71) + " and " +
              std::to_string(rep70) + " repeats by the meters)");
    size_t alive = 0;
    auto pids = fleet_->pids();
    for (pid_t p : pids) alive += waitpid(p, nullptr, WNOHANG) == 0;
    check(r, not_started_ == 0,
          std::to_string(not_started_) + " daemons did not finish their start-up");
    check(r, alive == pids.size(),
          std::to_string(alive) + " of " + std::to_string(pids.size()) + " daemons ran throughout");
    if (name_ == "firmware") {
      size_t installed = 0;
      for (auto& t : taxis_) installed += t->meter().firmware_installs() > 0;
      check(r, installed == taxis_.size(),
            std::to_string(installed) + " of " + std::to_string(taxis_.size()) +
                " meters installed the release");
    }

    // ---- Figures.
    out("\nfigures (%s; t = 0 when the first daemon started, the fleet ran from %.0f s):\n",
        name_.c_str(), t_run);
    out("| service | steady requests/s | peak/s after the return (at) | peak / steady | "
        "received | answered | refused |\n|---|---|---|---|---|---|---|\n");
    const size_t end_s = static_cast<size_t>(t_stop_);
    std::array<std::vector<Second>, kSvcCount> secs;
    for (int v = 0; v < kSvcCount; ++v) {
      secs[v] = services_->st(static_cast<Svc>(v)).seconds();
      secs[v].resize(std::max(secs[v].size(), end_s + 1));
    }
    for (int v = 0; v < kSvcCount; ++v) {
      double steady = steady_rate(static_cast<Svc>(v));
      double from = v < 3 && tl.up[v] >= 0 ? tl.up[v] : (tl.announce >= 0 ? tl.announce : -1);
      uint32_t peak = 0;
      size_t peak_at = 0;
      uint64_t rec = 0, ans = 0, ref = 0;
      for (size_t s = 0; s < end_s; ++s) {
        rec += secs[v][s].received;
        ans += secs[v][s].answered;
        ref += secs[v][s].refused;
        if (from >= 0 && static_cast<double>(s) >= from && secs[v][s].received > peak) {
          peak = secs[v][s].received;
          peak_at = s;
        }
      }
      if (from >= 0 && peak > 0) {
        out("| %s | %.1f | %u (%.0f s after) | %.1f | %lu | %lu | %lu |\n", kSvcName[v], steady,
            peak, static_cast<double>(peak_at) - from, steady > 0 ? peak / steady : 0.0,
            static_cast<unsigned long>(rec), static_cast<unsigned long>(ans),
            static_cast<unsigned long>(ref));
      } else {
        out("| %s | %.1f | | | %lu | %lu | %lu |\n", kSvcName[v], steady,
            static_cast<unsigned long>(rec), static_cast<unsigned long>(ans),
            static_cast<unsigned long>(ref));
      }
    }

    // The backlogs: per service, when every record made before its return was accepted.
    if (tl.up[0] >= 0) {
      out("\nbacklogs after the return (the records each taxi's meter made before it):\n");
      std::array<double, 3> last_at{-1, -1, -1};
      std::array<size_t, 3> count{0, 0, 0};
      for (auto& t : taxis_) {
        for (const Expect& e : t->expected()) {
          double r_s = tl.up[e.svc];
          if (e.born_s >= r_s) continue;
          const auto& got = e.svc == kReports ? reports : drive;
          auto it = got.find(e.key);
          if (it == got.end()) continue;
          if (it->second.first_s >= r_s) {
            ++count[e.svc];
            last_at[e.svc] = std::max(last_at[e.svc], it->second.first_s);
          }
        }
        auto made = t->dtg_made(o_.vdr_blk);
        size_t want = 0;
        for (auto& [born, n] : made.closed_by) {
          if (born < tl.up[kDtg]) want = n;
        }
        auto it = blocks.find(t->phone());
        if (it != blocks.end()) {
          for (size_t i = 0; i < want && i < it->second.size(); ++i) {
            if (it->second[i].at >= tl.up[kDtg]) {
              ++count[kDtg];
              last_at[kDtg] = std::max(last_at[kDtg], it->second[i].at);
            }
          }
        }
      }
      for (int v = 0; v < 3; ++v) {
        out("  %s: %zu %s delivered after its return, the last %.0f s after it\n", kSvcName[v],
            count[v], v == kDtg ? "blocks" : "records",
            last_at[v] >= 0 ? last_at[v] - tl.up[v] : 0.0);
      }
      // Against a capacity: when the refusals ended.
      for (int v = 0; v < 3; ++v) {
        int k = services_->st(static_cast<Svc>(v)).capacity();
        if (k <= 0) continue;
        size_t last_refused = 0;
        uint64_t ref = 0, rec = 0;
        uint32_t peak = 0;
        for (size_t s = static_cast<size_t>(tl.up[v]); s < end_s; ++s) {
          if (secs[v][s].refused > 0) last_refused = s;
          ref += secs[v][s].refused;
          rec += secs[v][s].received;
          peak = std::max(peak, secs[v][s].received);
        }
        out("  %s, capacity %d/s: %lu of %lu requests refused after the return, the last %.0f s "
            "after it; busiest second %u received (%.1f times the capacity)\n",
            kSvcName[v], k, static_cast<unsigned long>(ref), static_cast<unsigned long>(rec),
            last_refused > 0 ? static_cast<double>(last_refused) - tl.up[v] : 0.0, peak,
            static_cast<double>(peak) / k);
      }
    }
    if (tl.announce >= 0) {
      auto fw = secs[kFirmware];
      size_t last = 0;
      uint64_t n = 0;
      for (size_t s = 0; s < fw.size(); ++s) {
        if (fw[s].received > 0) last = s;
        n += fw[s].received;
      }
      size_t installed = 0;
      for (auto& t : taxis_) installed += t->meter().firmware_installs() > 0;
      out("\nfirmware: %lu downloads, at most %d at once (each takes the server %d ms to send); "
          "the last began %.0f s after the announcement; %zu of %d meters installed it\n",
          static_cast<unsigned long>(n), services_->st(kFirmware).peak_in_flight(),
          o_.firmware_delay_ms, static_cast<double>(last) - tl.announce, installed, o_.taxis);
    }

    // The daemons' CPU and own memory.
    std::vector<double> cpu, anon_end, anon_peak;
    for (size_t i = 0; i < first.size(); ++i) {
      if (sampled_s > 0) cpu.push_back(100.0 * (last[i].cpu_s - first[i].cpu_s) / sampled_s);
      anon_end.push_back(static_cast<double>(last[i].anon_kib));
      anon_peak.push_back(static_cast<double>(peak_anon[i]));
    }
    double cpu_sum = 0;
    for (double c : cpu) cpu_sum += c;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    auto tv_s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    out("this program (meters and services) over its %.0f s: %.2f cores\n", t_end,
        (tv_s(self.ru_utime) + tv_s(self.ru_stime) - cpu_at_start_) / t_end);
    out("\nper daemon over %.0f s: CPU median %.2f %%, 90th percentile %.2f %%, max %.2f %% of one "
        "core (the fleet %.3f cores); RssAnon at the end median %.0f KiB, max %.0f KiB; peak "
        "median %.0f KiB, max %.0f KiB\n",
        sampled_s, percentile(cpu, 0.5), percentile(cpu, 0.9), percentile(cpu, 1.0),
        cpu_sum / 100.0, percentile(anon_end, 0.5), percentile(anon_end, 1.0),
        percentile(anon_peak, 0.5), percentile(anon_peak, 1.0));

    // ---- The table of seconds and the picture.
    fs::create_directories(o_.out);
    const std::string stem = (fs::path(o_.out) / ("fleet-" + name_)).string();
    std::ofstream tsv(stem + ".tsv");
    tsv << "# second";
    for (int v = 0; v < kSvcCount; ++v) {
      tsv << "\t" << kSvcShort[v] << "_received\t" << kSvcShort[v] << "_answered\t" << kSvcShort[v]
          << "_refused";
    }
    tsv << "\tfirmware_at_once\n";
    for (size_t s = static_cast<size_t>(t_run); s < end_s; ++s) {
      tsv << static_cast<long>(s) - static_cast<long>(t_run);
      for (int v = 0; v < kSvcCount; ++v) {
        tsv << "\t" << secs[v][s].received << "\t" << secs[v][s].answered << "\t"
            << secs[v][s].refused;
      }
      tsv << "\t" << secs[kFirmware][s].most_at_once << "\n";
    }
    tsv.close();
    write_file(stem + ".txt", report_.str());
    plot(stem, tl, t_run);
    std::printf("\nthe seconds in %s.tsv, the figures in %s.txt, the picture in %s.png\n",
                stem.c_str(), stem.c_str(), stem.c_str());
  }

  void plot(const std::string& stem, const Timeline& tl, double t_run) {
    std::ostringstream g;
    g << "set terminal pngcairo size 1100,520 font ',10'\nset output '" << stem << ".png'\n"
      << "set title 'Fleet of " << o_.taxis << " taxis, scenario " << name_
      << ": requests received a second at each service'\n"
      << "set xlabel 'seconds since the fleet runs'\nset ylabel 'requests a second'\n"
      << "set key top right\nset grid\nset datafile separator '\\t'\n";
    // The table's first second is the whole second the fleet began to run in.
    const double x0 = std::floor(t_run);
    auto mark = [&](double at, const std::string& what) {
      if (at < 0) return;
      g << "set arrow from " << at - x0 << ", graph 0 to " << at - x0
        << ", graph 1 nohead dt 2 lc 'gray'\nset label '" << what << "' at " << at - x0
        << ", graph 0.98 right rotate by 90 offset -0.3,0 font ',8' textcolor 'gray40'\n";
    };
    const char* names[3] = {"reports", "drive-event", "DTG"};
    for (int s = 0; s < 3; ++s) {
      mark(tl.down[s], std::string(names[s]) + " down");
      mark(tl.up[s], std::string(names[s]) + " back");
    }
    mark(tl.announce, "firmware announced");
    g << "plot";
    int col = 2;
    bool first = true;
    for (int v = 0; v < kSvcCount; ++v, col += 3) {
      if (v == kFirmware && tl.announce < 0) continue;
      if (v == kAuth || v == kAlloc) continue;
      // One colour a service in every picture; its refusals dashed in the same colour.
      static constexpr std::array<const char*, kSvcCount> kColour = {
          "#8e44ad", "#1e8449", "#2e86c1", "#d68910", "#c0392b", "#7f8c8d", "#7f8c8d"};
      g << (first ? " " : ", ") << "'" << stem << ".tsv' using 1:" << col
        << " with lines lw 1.2 lc rgb '" << kColour[v] << "' title '" << kSvcName[v] << "'";
      first = false;
      if (services_->st(static_cast<Svc>(v)).capacity() > 0) {
        g << ", '" << stem << ".tsv' using 1:" << col + 2 << " with lines lw 1 dt 2 lc rgb '"
          << kColour[v] << "' title '" << kSvcName[v] << " refused (503)'";
      }
    }
    if (tl.announce >= 0) {
      g << ", '" << stem << ".tsv' using 1:" << 2 + 3 * kSvcCount
        << " with steps lw 1.5 lc rgb 'black' title 'firmware downloads at once'";
    }
    g << "\n";
    write_file(stem + ".gnuplot", g.str());
    std::string cmd = "gnuplot '" + stem + ".gnuplot' 2>&1";
    if (std::system(cmd.c_str()) != 0) std::printf("(gnuplot failed; is gnuplot-nox installed?)\n");
  }

  const Options& o_;
  std::string name_;
  Interrupt& stop_;
  fs::path dir_;
  Clock::time_point t0_;
  Timeline timeline_cache_;
  double cpu_at_start_ = 0;
  double t_stop_ = 0;
  int not_started_ =
      0;  // daemons that did not finish their start-up  // when the meters stopped making messages:
          // the end of the figures  // this process's CPU seconds when the run began
  std::atomic<bool> making_{false};
  std::unique_ptr<Services> services_;
  std::vector<std::unique_ptr<Taxi>> taxis_;
  std::unique_ptr<Fleet> fleet_;
  std::ostringstream report_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage(argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Descriptors: three a meter, the services' sockets, the daemons' output.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // SIGINT, SIGTERM and SIGHUP end the run on a thread of their own: the fleet's process group
  // is killed before this program goes.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static Interrupt stop;  // outlives the detached thread
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.interrupted = true;
    pid_t g = stop.group.load();
    if (g > 0) ::kill(-g, SIGKILL);
    std::fprintf(stderr, "bench_fleet: signal %d, the fleet is stopped\n", sig);
    std::this_thread::sleep_for(10s);  // the run's own ending, else leave now
    _exit(128 + sig);
  }).detach();

  std::vector<std::string> names;
  if (o.scenario == "all") {
    names = {"steady", "outage", "capacity", "firmware"};
  } else {
    names = {o.scenario};
  }
  int rc = 0;
  for (const std::string& n : names) {
    if (n != "steady" && n != "outage" && n != "capacity" && n != "firmware") {
      usage(argv[0]);
      return 2;
    }
    Run run(o, n, stop);
    if (run.go() != 0) rc = 1;
    if (stop.interrupted) break;
  }
  return rc;
}
