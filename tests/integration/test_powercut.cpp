// Power cuts of the whole daemon. A run of DTG rows (70), error reports (44), log notices (22) and
// trip units (71) is recorded through the file layer fileops_shim.c, first with the services
// down, then with them up, ending with a trip's end whose acknowledgement is held while its
// reports go out. At every acknowledgement of the run, the medium is rebuilt as a power cut at
// that moment leaves it: only what was synced survives (a file's data at its last
// fsync/fdatasync, a folder's entries at the folder's last fsync), and temp_dir, a RAM folder on
// the board, comes back empty. A fresh daemon starts on each rebuilt medium, the meter sends
// again every frame it had no answer for and then the rest of the run, and every record of the
// run must reach the stand-in services exactly once, counting what they had received before the
// cut.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/health.h"
#include "daemon_process.h"
#include "fileops_log.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/testbed.h"

extern char** environ;

#ifndef FILEOPS_SHIM_PATH

namespace {

TEST(PowerCut, EverythingAcknowledgedBeforeACutArrivesOnceAfterIt) {
  GTEST_SKIP() << "the power-cut test needs the file layer fileops_shim.so under the daemon "
                  "(LD_PRELOAD), which a cross build does not make: its daemon runs under an "
                  "emulator";
}

TEST(PowerCut, ACommitWhoseSyncFailsGetsNoReplyAndItsRepeatIsKeptOnce) {
  GTEST_SKIP() << "needs the file layer fileops_shim.so, which a cross build does not make";
}

TEST(FileLayer, RecordsAProgramsFileCallsAndRebuildsOnlyWhatWasSynced) {
  GTEST_SKIP() << "needs the file layer fileops_shim.so, which a cross build does not make";
}

TEST(FileLayer, SlowsEverySyncAndFailsOneOnDemand) {
  GTEST_SKIP() << "needs the file layer fileops_shim.so, which a cross build does not make";
}

}  // namespace

#else

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using metersim::Bytes;

constexpr int kTrip = 5;
constexpr int kBlockRows = 10;
constexpr int kRowVdr = 10;
constexpr int kParallelCuts = 6;

// One frame of the run and what it carries.
struct Step {
  std::string code;
  uint32_t seq = 0;
  Bytes frame;
  std::vector<uint64_t> rows;  // 70: row numbers
  bool ends_segment = false;   // 70: its segment flag is "-E"
  int error_no = -1;           // 44
  std::vector<int> units;      // 71: trip unit indexes
  bool trip_end = false;       // 71
  bool power = false;          // 71: a power record (an authority report and a drive event)
};

std::string seq6(uint32_t seq) {
  char s[7];
  std::snprintf(s, sizeof s, "%06u", seq);
  return s;
}

class MeterRun {
 public:
  void rows(const std::string& segment, int n) {
    Step s;
    s.code = "70";
    s.ends_segment = segment == "-E";
    char count[3];
    std::snprintf(count, sizeof count, "%02d", n);
    std::string data = "20261222101010T00001" + std::string(14, '0') + segment + count;
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%010llu", static_cast<unsigned long long>(next_row_));
      s.rows.push_back(next_row_++);
      data += id + std::string(58, 'r');
    }
    add(std::move(s), data, false);
  }
  void error(int no) {
    Step s;
    s.code = "44";
    s.error_no = no;
    char data[16];
    std::snprintf(data, sizeof data, "%02d", no % 100);
    add(std::move(s), data, false);
  }
  void notice() {
    Step s;
    s.code = "22";
    add(std::move(s), "", false);
  }
  void units(std::vector<int> idx) {
    Step s;
    s.code = "71";
    std::vector<Bytes> records;
    for (int i : idx) {
      metersim::TripUnitRecord u;
      u.trip_no = kTrip;
      u.unit_idx = static_cast<uint16_t>(i);
      u.sum_pay = 7000u + static_cast<uint32_t>(i);
      records.push_back(metersim::record(u));
    }
    s.units = std::move(idx);
    Bytes data = metersim::event_data(records);
    add(std::move(s), std::string(data.begin(), data.end()), true);
  }
  // The trip's end and a power record: the authority's trip document and power report, and the
  // drive-event API's power event, all before its acknowledgement.
  void trip_end_and_power() {
    Step s;
    s.code = "71";
    s.trip_end = true;
    s.power = true;
    metersim::TripEndRecord end;
    end.trip_no = kTrip;
    metersim::PowerRecord power;
    power.daily_seq = 1;
    Bytes data =
        metersim::event_data(std::vector<Bytes>{metersim::record(end), metersim::record(power)});
    add(std::move(s), std::string(data.begin(), data.end()), true);
  }
  const std::vector<Step>& steps() const { return steps_; }
  int step_of(const std::string& seq) const {
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (seq6(steps_[i].seq) == seq) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  void add(Step s, const std::string& data, bool escaped) {
    s.seq = 700000 + static_cast<uint32_t>(steps_.size());
    s.frame = metersim::build_frame(s.code, s.seq, data, escaped);
    steps_.push_back(std::move(s));
  }
  std::vector<Step> steps_;
  uint64_t next_row_ = 1000;
};

// What one set of stand-in services received.
struct Arrived {
  std::map<uint64_t, int> rows;
  std::map<int, int> errors;
  int notices = 0;
  std::map<int, int> units;  // trip unit index -> times it appeared in trip documents
  int trip_documents = 0;
  int power_reports = 0;  // at the authority
  int power_events = 0;   // at the drive-event API

  void add(const Arrived& o) {
    for (const auto& [k, v] : o.rows) rows[k] += v;
    for (const auto& [k, v] : o.errors) errors[k] += v;
    for (const auto& [k, v] : o.units) units[k] += v;
    notices += o.notices;
    trip_documents += o.trip_documents;
    power_reports += o.power_reports;
    power_events += o.power_events;
  }
};

// Losses and repeats of the run's records, against what arrived.
struct Count {
  int rows_lost = 0, rows_twice = 0;
  int errors_lost = 0, errors_twice = 0;
  int notices_lost = 0, notices_twice = 0;
  int units_lost = 0, units_twice = 0;
  int trip_documents = 0;
  bool trip_ended = false;  // one trip document is due
  int power_reports = 0, power_events = 0;
  bool power_due = false;   // one power report is due
  bool events_due = false;  // and one power event

  // Nothing lost yet: everything counted has arrived.
  bool complete() const {
    return rows_lost + errors_lost + notices_lost + units_lost == 0 &&
           trip_documents >= (trip_ended ? 1 : 0) && power_reports >= (power_due ? 1 : 0) &&
           power_events >= (events_due ? 1 : 0);
  }
  bool clean() const {
    return rows_lost + rows_twice + errors_lost + errors_twice + notices_lost + notices_twice +
                   units_lost + units_twice ==
               0 &&
           trip_documents == (trip_ended ? 1 : 0) && power_reports == (power_due ? 1 : 0) &&
           power_events == (events_due ? 1 : 0);
  }
  std::string text() const {
    std::ostringstream s;
    s << "rows lost " << rows_lost << ", twice " << rows_twice << "; error reports lost "
      << errors_lost << ", twice " << errors_twice << "; notices lost " << notices_lost
      << ", twice " << notices_twice << "; trip units lost " << units_lost << ", twice "
      << units_twice << "; trip documents " << trip_documents << ", power reports " << power_reports
      << ", power events " << power_events;
    return s.str();
  }
};

// Counts the records of steps 0..`last` that can have arrived by then: reports and notices, the
// rows of segments ended (a segment's rows go out in blocks once it ends), and the trip's units
// once the trip has ended; the power event only with `events` (the drive-event API may be
// holding it). By default, the whole run.
Count count(const MeterRun& run, const Arrived& a, size_t last = SIZE_MAX, bool events = true) {
  last = std::min(last, run.steps().size() - 1);
  size_t ended = SIZE_MAX;  // the last step that ends a segment
  bool trip_ended = false;
  for (size_t i = 0; i <= last; ++i) {
    const Step& s = run.steps()[i];
    if (s.ends_segment) ended = i;
    trip_ended = trip_ended || s.trip_end;
  }
  Count c;
  for (size_t i = 0; i <= last; ++i) c.power_due = c.power_due || run.steps()[i].power;
  c.events_due = c.power_due && events;
  c.power_reports = a.power_reports;
  c.power_events = a.power_events;
  int notices = 0;
  for (size_t i = 0; i <= last; ++i) {
    const Step& s = run.steps()[i];
    if (ended != SIZE_MAX && i <= ended) {
      for (uint64_t r : s.rows) {
        int n = a.rows.count(r) ? a.rows.at(r) : 0;
        c.rows_lost += n == 0;
        c.rows_twice += n > 1;
      }
    }
    if (s.error_no >= 0) {
      int n = a.errors.count(s.error_no) ? a.errors.at(s.error_no) : 0;
      c.errors_lost += n == 0;
      c.errors_twice += n > 1;
    }
    notices += s.code == "22";
    for (int u : trip_ended ? s.units : std::vector<int>{}) {
      int n = a.units.count(u) ? a.units.at(u) : 0;
      c.units_lost += n == 0;
      c.units_twice += n > 1;
    }
  }
  c.notices_lost = std::max(0, notices - a.notices);
  c.notices_twice = std::max(0, a.notices - notices);
  c.trip_documents = a.trip_documents;
  c.trip_ended = trip_ended;
  return c;
}

// The services one daemon talks to: the DTG collection and the authority on a loopback address
// of their own (their ports are fixed), the fleet server and the drive-event API on any port.
// The drive-event API can hold its answers back (they hang until released): a request it never
// answered is not counted as arrived.
struct Services {
  Services(const std::string& host, const testbed::TestCa& ca)
      : dtg(host, 0, kBlockRows, kRowVdr),
        authority(host, testbed::TlsFiles{ca.cert_file, ca.key_file}) {
    drive.set_handler(std::string(testbed::DriveEventApi::kPowerPath),
                      [this](const testbed::Request& r) {
                        testbed::Reply reply;
                        if (holding) {
                          reply.delay = 60s;
                          return reply;
                        }
                        std::lock_guard lock(events_mutex);
                        events.push_back(r.when);
                        reply.body = testbed::DriveEventApi::kDefaultBody;
                        return reply;
                      });
  }
  ~Services() { drive.close(); }
  // Drive events hang until released; the one hanging then is cut off (the daemon sends it
  // again).
  void hold_events(bool on) {
    holding = on;
    if (!on) {
      drive.set_outage(true);
      drive.set_outage(false);
    }
  }

  // What had arrived before `before` (requests complete by then).
  Arrived arrived(steady_clock::time_point before = steady_clock::time_point::max()) {
    Arrived a;
    for (const auto& r : dtg.upload().requests()) {
      if (r.when >= before) continue;
      for (size_t at = 112; at + 68 <= r.body.size(); at += 68) {
        ++a.rows[std::strtoull(r.body.substr(at, 10).c_str(), nullptr, 10)];
      }
    }
    for (const auto& r : fleet.requests(testbed::FleetServer::kErrorPath)) {
      if (r.when < before) ++a.errors[std::atoi(r.param("error_no").c_str())];
    }
    for (const auto& r : fleet.requests(testbed::FleetServer::kLogfilePath)) {
      if (r.when < before) ++a.notices;
    }
    for (const auto& r : authority.reports().requests(testbed::Authority::kTripPath)) {
      if (r.when >= before) continue;
      ++a.trip_documents;
      // The units by their sums (7000 + index); the trip's end pays less.
      const std::string pay = "\"sumPay\":\t";
      for (size_t at = r.body.find(pay); at != std::string::npos; at = r.body.find(pay, at + 1)) {
        long sum = std::strtol(r.body.c_str() + at + pay.size(), nullptr, 10);
        if (sum >= 7000) ++a.units[static_cast<int>(sum - 7000)];
      }
    }
    for (const auto& r : authority.reports().requests(testbed::Authority::kPowerPath)) {
      if (r.when < before) ++a.power_reports;
    }
    std::lock_guard lock(events_mutex);
    for (auto when : events) a.power_events += when < before;
    return a;
  }
  // Waits until every record of steps 0..`last` that can have arrived has (the power event only
  // with `events`), and nothing more has for two seconds.
  bool settle(const MeterRun& run, size_t last, bool events = true) {
    auto deadline = steady_clock::now() + 60s;
    while (steady_clock::now() < deadline) {
      if (count(run, arrived(), last, events).complete() && steady_clock::now() - latest() >= 2s) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // When the last delivery of any kind arrived.
  steady_clock::time_point latest() {
    steady_clock::time_point t{};
    for (const auto& r : dtg.upload().requests()) t = std::max(t, r.when);
    for (const auto& r : fleet.requests()) t = std::max(t, r.when);
    for (const auto& r : authority.reports().requests()) t = std::max(t, r.when);
    std::lock_guard lock(events_mutex);
    for (auto when : events) t = std::max(t, when);
    return t;
  }
  void set_outage(bool down) {
    dtg.upload().set_outage(down);
    fleet.set_outage(down);
  }

  testbed::DtgCollection dtg;
  testbed::FleetServer fleet;
  testbed::Authority authority;
  testbed::Service drive;
  std::atomic<bool> holding{false};
  std::mutex events_mutex;
  std::vector<steady_clock::time_point> events;  // power events answered, guarded by events_mutex
};

// Sends a frame and waits for the daemon's ACK of it.
bool acknowledged(metersim::Meter& meter, const Step& s, milliseconds timeout) {
  size_t since = meter.received_count();
  meter.send_raw(s.frame);
  const std::string seq = seq6(s.seq);
  return meter
      .wait_for(
          [&](const metersim::Frame& f) {
            return f.code == "80" && f.acked_code() == s.code && f.acked_seq() == seq;
          },
          timeout, since)
      .has_value();
}

// The line opened: the meter reports its identity until the daemon answers with 13, ends the
// update phase and waits for the driver's acceptance (32), without which 71 gets no reply.
bool open_line(metersim::Meter& meter) {
  Bytes identity = metersim::identity_message_data(metersim::Identity{});
  bool answered = false;
  for (int i = 0; i < 40 && !answered; ++i) {
    size_t since = meter.received_count();
    meter.send("57", identity);
    answered = meter.wait_for_code("13", milliseconds(500), since).has_value();
  }
  if (!answered) return false;
  meter.send("99", std::string_view{});
  return meter.wait_for_code("32", seconds(10)).has_value();
}

// A daemon's folders: `medium` holds home_dir (the spool inside it, and the settings file) and
// temp_dir; the status file and the phone number lie beside it.
struct Folders {
  explicit Folders(const fs::path& root)
      : medium(root / "medium"), home(medium / "home"), temp(medium / "tmp") {}
  fs::path medium, home, temp;
};

// The longer variant, run by hand: POWERCUT_ROUNDS=N repeats the part of the run with the
// services down N times (at most 20), and POWERCUT_SPOOL_KIB sets the spool's bound (64: segments
// of 16 KiB, so that segments are started and deleted during the run).
int rounds() {
  const char* n = std::getenv("POWERCUT_ROUNDS");
  return n == nullptr ? 1 : std::clamp(std::atoi(n), 1, 20);
}
std::string spool_kib() {
  const char* kib = std::getenv("POWERCUT_SPOOL_KIB");
  return kib == nullptr ? "" : kib;  // empty: the key is left out, the default holds
}

void write_setup(const fs::path& root, const Folders& f, Services& services,
                 const metersim::Meter& meter, const testbed::TestCa& ca) {
  fs::create_directories(f.home);
  fs::create_directories(f.temp);
  // A channel allocated long ago: blocks of kBlockRows rows to this set's upload server, as the
  // allocation service still answers (so the daemon has no reason to write the file again).
  const std::string host = services.dtg.host();
  std::string image(36, '\0');
  std::memcpy(image.data(), host.data(), host.size());
  int port = services.dtg.upload().port();
  for (int i = 0; i < 4; ++i) image[20 + i] = static_cast<char>((port >> (8 * i)) & 0xff);
  image[24] = kBlockRows;
  image[26] = kRowVdr;
  test_support::write_file(f.home / "appmeter.ini", image);
  test_support::write_file(root / "phone_number", "01212345678");
  test_support::write_file(
      root / "appmeterd.conf",
      test_support::test_config(root, {{"serial_device", meter.slave_path()},
                                       {"authority_host", host},
                                       {"ca_file", ca.ca_file},
                                       {"app_server_base", services.fleet.base_url()},
                                       {"drive_event_api_base", services.drive.base_url()},
                                       {"home_dir", f.home.string()},
                                       {"temp_dir", f.temp.string()},
                                       {"settings_file", (f.home / "appmeter.ini").string()},
                                       {"phone_number_file", (root / "phone_number").string()},
                                       {"status_file", (root / "status").string()},
                                       {"spool_max_kib", spool_kib()}}));
}

// The status file, written after wall-clock second `since`, shows nothing left to deliver.
bool drained(const fs::path& status_file, int64_t since) {
  auto status = appmeter::parse_status(test_support::read_file(status_file));
  if (std::strtoll(status["written"].c_str(), nullptr, 10) <= since) return false;
  if (status["spool_waiting"] != "0") return false;
  for (const auto& [key, value] : status) {
    if (key.rfind("queue_", 0) == 0 && value.rfind("0/", 0) != 0) return false;
  }
  return true;
}

// The environment that puts the file layer under a daemon, with `settings`. A daemon built with
// AddressSanitizer is told that the layer comes before its runtime on purpose.
std::map<std::string, std::string> under_file_layer(std::map<std::string, std::string> settings) {
  settings["LD_PRELOAD"] = FILEOPS_SHIM_PATH;
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings["ASAN_OPTIONS"] =
      std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
      "verify_asan_link_order=0";
  return settings;
}

// A cut: just after the line carried the acknowledgement of step `step`, at time `t`.
struct Cut {
  int step = 0;
  steady_clock::time_point t;
  std::vector<bool> acked;  // by step: the meter had its acknowledgement at the cut
};

struct CutResult {
  Count count;
  std::string failure;  // the restart itself went wrong
};

CutResult restart_after(const MeterRun& run, const Cut& cut,
                        const test_support::SyncedMedium& medium, Services& recorded,
                        const std::string& host, const testbed::TestCa& ca) {
  CutResult result;
  test_support::TempDir dir;
  Folders f(dir.path());
  medium.rebuild(f.medium, {"tmp"});
  Services services(host, ca);
  metersim::Meter meter;
  // The settings file names this restart's own upload server (the rebuilt one named the
  // recording's): the taxi comes back to another garage.
  write_setup(dir.path(), f, services, meter, ca);
  test_support::DaemonProcess daemon(dir / "appmeterd.conf");
  if (!open_line(meter)) {
    result.failure = "the restarted daemon did not open the line: " + daemon.output();
    return result;
  }
  // The meter carries on: the frames it got no answer for again, then the rest of the run.
  for (size_t i = 0; i < run.steps().size(); ++i) {
    if (cut.acked[i]) continue;
    bool ok = false;
    for (int tries = 0; tries < 15 && !ok; ++tries) ok = acknowledged(meter, run.steps()[i], 2s);
    if (!ok) {
      result.failure = "step " + std::to_string(i) + " was never acknowledged after the restart";
      return result;
    }
  }
  Arrived before = recorded.arrived(cut.t);
  const int64_t since = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  auto deadline = steady_clock::now() + 30s;
  for (;;) {
    Arrived all = before;
    all.add(services.arrived());
    if (count(run, all).complete() || drained(dir / "status", since) ||
        steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1500ms);  // anything sent twice arrives meanwhile
  Arrived all = before;
  all.add(services.arrived());
  result.count = count(run, all);
  return result;
}

TEST(PowerCut, EverythingAcknowledgedBeforeACutArrivesOnceAfterIt) {
  MeterRun run;
  // With the services down: blocks closed and rows held, reports, notices and trip units. (In
  // the longer variant, the services come up between rounds, since the DTG queue fills.)
  std::vector<size_t> round_ends;
  for (int r = 0; r < rounds(); ++r) {
    const int e = 11 + 3 * r, u = 6 * r;
    run.rows("S-", 7);
    run.error(e);
    run.units({u, u + 1});
    run.rows("--", 6);
    run.notice();
    run.units({u + 2});
    run.rows("--", 9);
    run.error(e + 1);
    run.units({u + 3, u + 4});
    run.notice();
    run.rows("-E", 4);
    run.rows("S-", 3);
    run.error(e + 2);
    run.units({u + 5});
    run.rows("-E", 0);
    round_ends.push_back(run.steps().size());
  }
  const size_t services_up = run.steps().size();
  // With the services up, once everything above has arrived: the trip's end with a power
  // record, whose acknowledgement is held while the drive-event API holds its answer (its
  // authority reports delivered meanwhile); more of each kind while it is held; then the rest.
  run.trip_end_and_power();
  run.rows("S-", 5);
  run.error(11 + 3 * rounds());
  run.notice();
  const size_t released = run.steps().size();
  run.rows("-E", 2);

  // The recording's services, then each worker's (one restart at a time).
  std::vector<std::string> hosts;
  for (int i = 0; i <= kParallelCuts; ++i) {
    hosts.push_back(testbed::Authority::unique_loopback(150 + i));
  }
  test_support::TempDir top;
  const testbed::TestCa ca = testbed::TestCa::create(top / "ca", hosts);

  // The recording.
  test_support::TempDir rec;
  Folders f(rec.path());
  Services recorded(hosts[0], ca);
  std::vector<test_support::FileOp> ops;
  std::optional<test_support::SyncedMedium> medium;
  {
    metersim::Meter meter;
    write_setup(rec.path(), f, recorded, meter, ca);
    medium.emplace(f.medium);
    const fs::path log = rec / "fileops.log";
    test_support::DaemonProcess daemon(rec / "appmeterd.conf",
                                       under_file_layer({{"FILEOPS_LOG", log.string()},
                                                         {"FILEOPS_ROOTS", f.medium.string()},
                                                         {"FILEOPS_LINE", meter.slave_path()}}));
    ASSERT_TRUE(open_line(meter)) << daemon.output();
    // After the services come up, each step waits until everything before it has arrived and
    // nothing has for two seconds: no cut comes within the short window in which a delivery's
    // mark may still be unsynced.
    size_t round_start = 0;
    for (size_t end : round_ends) {
      recorded.set_outage(true);
      for (size_t i = round_start; i < end; ++i) {
        ASSERT_TRUE(acknowledged(meter, run.steps()[i], 3s)) << "step " << i << daemon.output();
      }
      recorded.set_outage(false);
      ASSERT_TRUE(recorded.settle(run, end - 1)) << count(run, recorded.arrived(), end - 1).text();
      round_start = end;
    }
    recorded.hold_events(true);
    const Step& held = run.steps()[services_up];
    size_t since = meter.received_count();
    meter.send_raw(held.frame);
    ASSERT_TRUE(recorded.settle(run, services_up, false))
        << count(run, recorded.arrived(), services_up, false).text();
    for (size_t i = services_up + 1; i < released; ++i) {
      ASSERT_TRUE(acknowledged(meter, run.steps()[i], 3s)) << "step " << i << daemon.output();
      ASSERT_TRUE(recorded.settle(run, i, false)) << count(run, recorded.arrived(), i).text();
    }
    for (const metersim::Frame& fr : meter.received("80")) {
      ASSERT_NE(fr.acked_seq(), seq6(held.seq)) << "the acknowledgement was not held";
    }
    recorded.hold_events(false);
    ASSERT_TRUE(meter
                    .wait_for(
                        [&](const metersim::Frame& fr) {
                          return fr.code == "80" && fr.acked_seq() == seq6(held.seq);
                        },
                        30s, since)
                    .has_value())
        << "the held acknowledgement never came";
    ASSERT_TRUE(recorded.settle(run, released - 1));
    for (size_t i = released; i < run.steps().size(); ++i) {
      ASSERT_TRUE(acknowledged(meter, run.steps()[i], 3s)) << "step " << i << daemon.output();
    }
    ASSERT_TRUE(recorded.settle(run, run.steps().size() - 1));
  }  // the recorded daemon ends here (SIGKILL)
  ops = test_support::read_fileops_log(rec / "fileops.log");
  ASSERT_TRUE(count(run, recorded.arrived()).clean())
      << "the run without a cut: " << count(run, recorded.arrived()).text();

  // The cuts: just after the line carried each acknowledgement of the run. The medium is
  // rebuilt record by record up to each.
  std::vector<Cut> cuts;
  std::vector<test_support::SyncedMedium> media;
  {
    metersim::FrameParser parser;
    std::vector<bool> acked(run.steps().size(), false);
    for (size_t i = 0; i < ops.size(); ++i) {
      medium->apply(ops[i]);
      if (ops[i].op != 'L') continue;
      for (const metersim::Frame& fr : parser.feed(std::span<const uint8_t>(
               reinterpret_cast<const uint8_t*>(ops[i].bytes.data()), ops[i].bytes.size()))) {
        if (fr.code != "80") continue;
        int step = run.step_of(fr.acked_seq());
        if (step < 0 || run.steps()[step].code != fr.acked_code() || acked[step]) continue;
        acked[step] = true;
        cuts.push_back({step, steady_clock::time_point(nanoseconds(ops[i].t_ns)), acked});
        media.push_back(*medium);
      }
    }
  }
  EXPECT_EQ(medium->unknown(), 0u) << "records about files whose creation the file layer missed";
  EXPECT_EQ(medium->differences(f.medium), "") << "changes the file layer did not see";
  ASSERT_EQ(cuts.size(), run.steps().size()) << "an acknowledgement missing from the log";

  std::vector<CutResult> results(cuts.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kParallelCuts; ++w) {
    workers.emplace_back([&, w] {
      for (size_t k = next++; k < cuts.size(); k = next++) {
        results[k] = restart_after(run, cuts[k], media[k], recorded, hosts[w + 1], ca);
      }
    });
  }
  for (std::thread& t : workers) t.join();

  for (size_t k = 0; k < cuts.size(); ++k) {
    const Step& s = run.steps()[static_cast<size_t>(cuts[k].step)];
    const std::string where = "cut after the acknowledgement of step " +
                              std::to_string(cuts[k].step) + " (" + s.code + ")";
    EXPECT_EQ(results[k].failure, "") << where;
    EXPECT_TRUE(results[k].count.clean()) << where << ": " << results[k].count.text();
  }
}

// Runs /usr/bin/python3 with `script` under the file layer, with these settings; its standard
// output, or "exit N" when it failed.
std::string python_under_shim(const std::string& script,
                              const std::map<std::string, std::string>& env, const fs::path& out) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    if (var.rfind("FILEOPS_", 0) != 0 && var.rfind("LD_PRELOAD=", 0) != 0) vars.push_back(var);
  }
  vars.push_back(std::string("LD_PRELOAD=") + FILEOPS_SHIM_PATH);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string python = "/usr/bin/python3", dash_c = "-c", text = script;
  char* argv[] = {python.data(), dash_c.data(), text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "cannot start python3";
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(status);
  return test_support::read_file(out);
}

std::string kinds(const std::vector<test_support::FileOp>& ops) {
  std::string k;
  for (const auto& op : ops) k += op.op;
  return k;
}

TEST(FileLayer, RecordsAProgramsFileCallsAndRebuildsOnlyWhatWasSynced) {
  test_support::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  test_support::SyncedMedium medium(root);
  const fs::path log = dir / "fileops.log";
  // A folder made and synced in its parent, a file written, synced, cut, its folder synced, then
  // renamed and removed; bytes to the line; a program it starts, whose calls are its own.
  const std::string script = R"(
import os, subprocess
root, line = ")" + root.string() +
                             R"(", ")" + (dir / "line").string() + R"("
os.mkdir(root + "/d")
r = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
os.fsync(r)
fd = os.open(root + "/d/a", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, b"hello")
os.pwrite(fd, b"XY", 1)
os.fdatasync(fd)
os.ftruncate(fd, 3)
os.close(fd)
d = os.open(root + "/d", os.O_RDONLY | os.O_DIRECTORY)
os.fsync(d)
os.rename(root + "/d/a", root + "/d/b")
os.unlink(root + "/d/b")
l = os.open(line, os.O_WRONLY | os.O_CREAT, 0o600)
os.write(l, b"\x02ack\x03")
subprocess.run(["/bin/sh", "-c", "echo child > " + root + "/child"], check=True)
print("done")
)";
  ASSERT_EQ(python_under_shim(script,
                              {{"FILEOPS_LOG", log.string()},
                               {"FILEOPS_ROOTS", root.string()},
                               {"FILEOPS_LINE", (dir / "line").string()}},
                              dir / "out"),
            "done\n");
  auto ops = test_support::read_fileops_log(log);
  // The child's file is not recorded: only the process that loaded the layer first is.
  ASSERT_EQ(kinds(ops), "NSNWWSTSRUL");
  EXPECT_EQ(ops[0].name, "d");
  EXPECT_TRUE(ops[0].folder);
  EXPECT_EQ(ops[2].name, "a");
  EXPECT_EQ(ops[2].parent, ops[0].ino);
  EXPECT_EQ(ops[4].offset, 1);
  EXPECT_EQ(ops[4].bytes, "XY");
  EXPECT_EQ(ops[6].length, 3);
  EXPECT_EQ(ops[8].name2, "b");
  EXPECT_EQ(ops[10].bytes,
            "\x02"
            "ack\x03");

  // Before the file's data was synced: the folder is there, the file not (its folder was not
  // synced yet).
  for (size_t i = 0; i < 5; ++i) medium.apply(ops[i]);
  medium.rebuild(dir / "cut1");
  EXPECT_TRUE(fs::is_directory(dir / "cut1" / "d"));
  EXPECT_FALSE(fs::exists(dir / "cut1" / "d" / "a"));
  // At the end: the file as its last sync left it (the cut not synced), under the name its
  // folder's last sync knew (the rename and the removal not synced).
  for (size_t i = 5; i < ops.size(); ++i) medium.apply(ops[i]);
  medium.rebuild(dir / "cut2");
  EXPECT_EQ(test_support::read_file(dir / "cut2" / "d" / "a"), "hXYlo");
  EXPECT_FALSE(fs::exists(dir / "cut2" / "d" / "b"));
  EXPECT_FALSE(fs::exists(dir / "cut2" / "child"));
  // A volatile folder comes back empty.
  medium.rebuild(dir / "cut3", {"d"});
  EXPECT_TRUE(fs::is_empty(dir / "cut3" / "d"));
  EXPECT_EQ(medium.unknown(), 0u);
  // What stands matches the disk, but for the child's file, which was not recorded.
  EXPECT_EQ(medium.differences(root), (root / "child").string() + ": on the disk, not here\n");
}

TEST(FileLayer, SlowsEverySyncAndFailsOneOnDemand) {
  test_support::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  const fs::path flag = dir / "fail-sync";
  const std::string script = R"(
import os, time
root, flag = ")" + root.string() +
                             R"(", ")" + flag.string() + R"("
fd = os.open(root + "/f", os.O_WRONLY | os.O_CREAT, 0o600)
os.write(fd, b"x")
out = os.open(os.path.dirname(root) + "/other", os.O_WRONLY | os.O_CREAT, 0o600)
open(flag, "w").close()
os.fsync(out)  # not under the roots: never failed
try:
    os.fdatasync(fd)
    print("synced")
except OSError as e:
    print("failed", e.errno)
print(os.path.exists(flag))
t = time.monotonic()
os.fsync(fd)
print("synced", time.monotonic() - t >= 0.25)
)";
  EXPECT_EQ(python_under_shim(script,
                              {{"FILEOPS_ROOTS", root.string()},
                               {"FILEOPS_SYNC_DELAY_MS", "250"},
                               {"FILEOPS_FAIL_SYNC", flag.string()}},
                              dir / "out"),
            "failed 5\nFalse\nsynced True\n");
}

// A commit whose sync fails is not acknowledged and leaves nothing behind: the meter's repeat is
// taken, and its rows go out once.
TEST(PowerCut, ACommitWhoseSyncFailsGetsNoReplyAndItsRepeatIsKeptOnce) {
  test_support::TempDir dir;
  Folders f(dir.path());
  const std::string host = testbed::Authority::unique_loopback(149);
  const testbed::TestCa ca = testbed::TestCa::create(dir / "ca", {host});
  Services services(host, ca);
  metersim::Meter meter;
  write_setup(dir.path(), f, services, meter, ca);
  const fs::path flag = dir / "fail-sync";
  test_support::DaemonProcess daemon(dir / "appmeterd.conf",
                                     under_file_layer({{"FILEOPS_ROOTS", f.medium.string()},
                                                       {"FILEOPS_FAIL_SYNC", flag.string()}}));
  ASSERT_TRUE(open_line(meter)) << daemon.output();
  MeterRun run;
  run.rows("S-", 4);
  run.rows("--", 3);
  run.rows("-E", 0);
  ASSERT_TRUE(acknowledged(meter, run.steps()[0], 3s));
  test_support::write_file(flag, "");
  EXPECT_FALSE(acknowledged(meter, run.steps()[1], 1s)) << "acknowledged without its sync";
  EXPECT_FALSE(fs::exists(flag)) << "no sync was made";
  EXPECT_TRUE(daemon.wait_for_output("spool write error!", 2s));
  ASSERT_TRUE(acknowledged(meter, run.steps()[1], 3s)) << "the repeat was not taken";
  ASSERT_TRUE(acknowledged(meter, run.steps()[2], 3s));
  ASSERT_TRUE(services.settle(run, 2));
  EXPECT_TRUE(count(run, services.arrived()).clean()) << count(run, services.arrived()).text();
}

}  // namespace

#endif
