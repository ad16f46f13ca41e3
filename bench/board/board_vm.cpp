// board_vm: the package's life on the booted virtual board, or power cuts over many cycles.
// scripts/board-vm makes the image and the packages and runs this in a network namespace of its
// own, so that the authority's fixed ports are free on its loopback and the guest reaches
// nothing but the stand-ins (QEMU's user-mode network takes the guest's 10.0.2.2 to that
// loopback).
//
//   board_vm --kernel K --initrd I --disk D --logs DIR --deb DEB --rebuilt DEB
//            [--temp-dir DIR] [--powercut CUTS --seed N]
//
// Without --powercut: install, configure, a whole shift with a real reboot at its end, the
// unit's sandbox score, the status, one power cut during an outage, an upgrade with no terminal,
// remove and purge; every step checked. Exits 0 when all passed.
// With --powercut: after the installation, CUTS cycles of meter traffic (DTG rows, error reports,
// trip units) during random outages, each ended by a SIGKILL of QEMU at a random moment and
// followed by a boot; then every service up until everything acknowledged has arrived. Prints
// acknowledged / delivered once / lost / delivered twice; exits 0 when nothing was lost.
// --temp-dir sets the daemon's temp_dir (default /var/tmp, a tmpfs on this board), for a
// comparison with a folder on the disk.

#include <cjson/cJSON.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ftp_server.h"
#include "metersim/metersim.h"
#include "testbed/testbed.h"
#include "vm.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using metersim::Bytes;
using Clock = steady_clock;

constexpr char kFtpUser[] = "meterlg";
constexpr char kFtpPassword[] = "Board-Pass1";
constexpr char kAuthorityKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string guest_url(const testbed::Service& s) {
  return "http://" + std::string(board::kHostAddress) + ":" + std::to_string(s.port());
}

Clock::time_point g_started = Clock::now();

void say(const std::string& line) {
  std::printf("[%5.0f s] %s\n", duration<double>(Clock::now() - g_started).count(), line.c_str());
  std::fflush(stdout);
}

// The stand-in services, all on this namespace's loopback, named to the guest as 10.0.2.2.
struct Services {
  explicit Services(const fs::path& dir)
      : ca(testbed::TestCa::create(dir / "ca", {board::kHostAddress})),
        authority("127.0.0.1", testbed::TlsFiles{ca.cert_file, ca.key_file}),
        dtg("127.0.0.1"),
        ftp((fs::create_directories(dir / "ftp"), dir / "ftp"), kFtpUser, kFtpPassword),
        ftp_dir(dir / "ftp") {
    dtg.set_answer(
        testbed::DtgCollection::sdp_answer(board::kHostAddress, dtg.upload().port(), 30, 10));
  }
  testbed::TestCa ca;
  testbed::Authority authority;
  testbed::DtgCollection dtg;
  testbed::FleetServer fleet;
  testbed::DriveEventApi drive;
  test_support::FtpServer ftp;
  fs::path ftp_dir;
  testbed::Service files;  // the packages and the CA, for the guest's curl

  void serve_file(const std::string& path, const fs::path& file) {
    testbed::Reply r{200, read_file(file), "application/octet-stream"};
    files.set_reply(path, r);
  }

  // The lines that the virtual board adds to the configuration made from the sample.
  std::string board_config() const {
    std::string h = board::kHostAddress;
    return "\n# The virtual board\n"
           "app_server_base = " +
           guest_url(fleet) + "\nfirmware_server_base = " + guest_url(fleet) +
           "\nlog_ftp_url = ftp://" + h + ":" + std::to_string(ftp.port()) +
           "/\nlog_ftp_user = " + kFtpUser + "\nlog_ftp_password = " + kFtpPassword +
           "\nauthority_host = " + h + "\nauthority_key = " + kAuthorityKey +
           "\nappmeter_id = 1234567890\ndrive_event_api_base = " + guest_url(drive) +
           "\nserial_device = /dev/ttyS1\nca_file = /etc/appmeterd-ca.pem"
           "\nwget_program = /usr/bin/wget\n" +
           (temp_dir.empty() ? "" : "temp_dir = " + temp_dir + "\n");
  }
  std::string temp_dir;  // the board's default (/var/tmp, a tmpfs) when empty
};

// A check that failed ends the run with its reason.
struct Failed {
  std::string why;
};

void check(bool ok, const std::string& what) {
  if (!ok) throw Failed{what};
}

board::CommandResult must(board::Vm& vm, const std::string& what, const std::string& script,
                          seconds timeout = 180s) {
  board::CommandResult r = vm.run(script, timeout);
  if (r.status != 0) {
    throw Failed{what + ": exit status " + std::to_string(r.status) + "\n" + r.output};
  }
  return r;
}

// Boots (or waits for a boot after `after`) until systemd says the system is up.
std::string booted(board::Vm& vm, const std::string& after = "") {
  auto t0 = Clock::now();
  std::string id = vm.wait_boot(300s, after);
  check(!id.empty(), "the board did not boot (see the console log)");
  board::CommandResult r = vm.run("systemctl is-system-running --wait", 300s);
  say("booted in " + std::to_string(duration_cast<seconds>(Clock::now() - t0).count()) +
      " s: " + (r.output.empty() ? "?" : r.output.substr(0, r.output.find('\n'))));
  if (r.status != 0) {
    std::printf("%s\n", vm.run("systemctl --failed --no-legend").output.c_str());
  }
  return id;
}

void install_and_configure(board::Vm& vm, Services& s) {
  must(vm, "fetching the package",
       "curl -fsS -o /root/appmeterd.deb " + guest_url(s.files) +
           "/appmeterd.deb && curl -fsS -o /etc/appmeterd-ca.pem " + guest_url(s.files) +
           "/ca.pem");
  board::CommandResult r = must(vm, "dpkg -i", "setsid -w dpkg -i /root/appmeterd.deb");
  say("dpkg -i appmeterd.deb:\n" + r.output);
  must(vm, "after dpkg -i: the unit enabled, the daemon not started, the configuration the sample",
       "systemctl is-enabled appmeterd && ! systemctl is-active appmeterd && "
       "cmp /etc/appmeterd.conf /usr/share/appmeterd/appmeterd.conf.sample && "
       "test \"$(stat -c %a /etc/appmeterd.conf)\" = 600");
  say("installed: unit enabled, daemon not started on the sample, /etc/appmeterd.conf 0600");
  // The board's values after the sample's commented lines, and the meter line allowed.
  must(vm, "configuring",
       (s.temp_dir.empty() ? std::string() : "mkdir -p " + s.temp_dir + "\n") +
           "cat >>/etc/appmeterd.conf <<'EOF'\n" + s.board_config() +
           "EOF\n"
           "mkdir -p /etc/systemd/system/appmeterd.service.d\n"
           "printf '[Service]\\nDeviceAllow=/dev/ttyS1 rw\\n' "
           ">/etc/systemd/system/appmeterd.service.d/board.conf\n"
           "systemctl daemon-reload && systemctl start appmeterd && sleep 2 && "
           "systemctl is-active appmeterd && sync");
  // Synced, as an installer does before the board may lose its power: the power cuts that follow
  // test the daemon, not a configuration half written.
  say("configured (the sample plus the board's lines; DeviceAllow=/dev/ttyS1 in a drop-in), "
      "synced, and started by systemd");
}

// ---- What the meter sends outside the shift: DTG rows, error reports, trip units.

constexpr uint64_t kRowBase = 7000000000ull;

struct Acked {
  std::vector<uint64_t> rows;
  std::vector<int> errors;   // in order
  std::map<int, int> units;  // trip -> units acknowledged
  std::vector<int> trips_ended;
};

bool acked(metersim::Meter& meter, const Bytes& frame, milliseconds timeout) {
  size_t since = meter.received_count();
  meter.send_raw(frame);
  std::string code(frame.begin() + 1, frame.begin() + 3);
  std::string seq(frame.begin() + 7, frame.begin() + 13);
  return meter
      .wait_for(
          [&](const metersim::Frame& f) {
            return f.code == "80" && f.acked_code() == code && f.acked_seq() == seq;
          },
          timeout, since)
      .has_value();
}

struct Traffic {
  metersim::Meter& meter;
  uint64_t next_row = 0;
  int next_error = 0;
  bool segment_open = false;

  Bytes rows_frame(int n, bool end, std::vector<uint64_t>& rows) {
    // A segment starts with "S-", goes on with "--" and ends with "-E".
    end = end && segment_open;
    std::string segment = !segment_open ? "S-" : end ? "-E" : "--";
    segment_open = !end;
    char count[3];
    std::snprintf(count, sizeof count, "%02d", n);
    std::string data = "20261222101010T00001" + std::string(14, '0') + segment + count;
    for (int i = 0; i < n; ++i) {
      char id[16];
      uint64_t row = kRowBase + next_row++;
      std::snprintf(id, sizeof id, "%010llu", static_cast<unsigned long long>(row));
      rows.push_back(row);
      data += id + std::string(58, 'r');
    }
    return meter.make_frame("70", data);
  }
  Bytes error_frame(int& error_no) {
    error_no = next_error % 99 + 1;
    ++next_error;
    const char data[2] = {static_cast<char>('0' + error_no / 10),
                          static_cast<char>('0' + error_no % 10)};
    return meter.make_frame("44", std::string_view(data, 2));
  }
  Bytes units_frame(int trip, int first, int n) {
    std::vector<Bytes> units;
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    for (int i = 0; i < n; ++i) {
      metersim::TripUnitRecord u;
      u.trip_no = static_cast<uint16_t>(trip);
      u.unit_idx = static_cast<uint16_t>(first + i);
      u.event_time = now + static_cast<uint32_t>(i);
      u.sum_pay = 4800u + 100u * static_cast<uint32_t>(first + i);
      u.pay_flags = 0x01;
      units.push_back(metersim::record(u));
    }
    return meter.make_frame("71", metersim::event_data(units), true);
  }
  Bytes trip_end_frame(int trip) {
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    metersim::TripEndRecord e;
    e.trip_no = static_cast<uint16_t>(trip);
    e.event_time = now;
    e.in_time = now - 300;
    e.out_time = now - 10;
    e.pay = 5000;
    return meter.make_frame("71", metersim::event_data(std::vector<Bytes>{metersim::record(e)}),
                            true);
  }
};

// What arrived at the stand-ins of what `a` holds.
struct Count {
  uint64_t acked = 0, once = 0, lost = 0, twice = 0;
};
struct Tally {
  Count rows, errors, units;
  bool complete() const { return rows.lost == 0 && errors.lost == 0 && units.lost == 0; }
};

Tally tally(Services& s, const Acked& a) {
  Tally t;
  std::map<uint64_t, int> seen;
  for (const auto& b : s.dtg.blocks()) {
    for (size_t at = 112; at + 68 <= b.size(); at += 68) {
      ++seen[std::strtoull(b.substr(at, 10).c_str(), nullptr, 10)];
    }
  }
  for (uint64_t id : a.rows) {
    int n = seen.count(id) ? seen[id] : 0;
    ++t.rows.acked;
    if (n == 0) ++t.rows.lost;
    if (n == 1) ++t.rows.once;
    if (n > 1) ++t.rows.twice;
  }
  // Error reports in their order; one right after itself again is a repeat.
  std::vector<int> got;
  for (const auto& r : s.fleet.requests(testbed::FleetServer::kErrorPath)) {
    std::string e = r.param("error_no");
    if (!e.empty()) got.push_back(std::atoi(e.c_str()));
  }
  size_t matched = 0, repeats = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (matched < a.errors.size() && got[i] == a.errors[matched]) {
      ++matched;
    } else if (matched > 0 && got[i] == a.errors[matched - 1]) {
      ++repeats;
    }
  }
  t.errors.acked = a.errors.size();
  t.errors.lost = a.errors.size() - matched;
  t.errors.twice = repeats;
  t.errors.once = matched - std::min(matched, repeats);
  // Trip units: each ended trip's report lists its units; a report twice counts its units twice.
  std::map<int, std::map<int, int>> units_seen;  // trip -> unit index -> times
  for (const auto& r : s.authority.reports().requests(testbed::Authority::kTripPath)) {
    cJSON* doc = cJSON_Parse(r.body.c_str());
    if (!doc) continue;
    cJSON* trip = cJSON_GetObjectItem(doc, "dailySeq");  // a trip report's is its trip number
    cJSON* units = cJSON_GetObjectItem(doc, "units");
    if (cJSON_IsNumber(trip) && cJSON_IsArray(units)) {
      for (cJSON* u = units->child; u; u = u->next) {
        cJSON* idx = cJSON_GetObjectItem(u, "idx");
        if (cJSON_IsNumber(idx)) ++units_seen[trip->valueint][idx->valueint];
      }
    }
    cJSON_Delete(doc);
  }
  for (int trip : a.trips_ended) {
    auto at = a.units.find(trip);
    int want = at == a.units.end() ? 0 : at->second;
    for (int i = 0; i < want; ++i) {
      int n = units_seen[trip].count(i) ? units_seen[trip][i] : 0;
      ++t.units.acked;
      if (n == 0) ++t.units.lost;
      if (n == 1) ++t.units.once;
      if (n > 1) ++t.units.twice;
    }
  }
  return t;
}

void print_tally(const Tally& t) {
  std::printf("| records | acknowledged | delivered once | lost | delivered twice |\n");
  std::printf("|---|---|---|---|---|\n");
  auto line = [](const char* what, const Count& c) {
    std::printf("| %s | %llu | %llu | %llu | %llu |\n", what,
                static_cast<unsigned long long>(c.acked), static_cast<unsigned long long>(c.once),
                static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.twice));
  };
  line("DTG rows", t.rows);
  line("error reports", t.errors);
  line("trip units", t.units);
  std::fflush(stdout);
}

// Sends until acknowledged (the daemon may be starting, the driver not yet authenticated).
bool acked_within(metersim::Meter& meter, const Bytes& frame, seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (acked(meter, frame, 2s)) return true;
  }
  return false;
}

// Ends every trip with units and waits until everything acknowledged arrived.
Tally settle(Services& s, metersim::Meter& meter, Traffic& traffic, Acked& a, int open_trip,
             seconds timeout) {
  if (open_trip > 0) {
    check(acked_within(meter, traffic.trip_end_frame(open_trip), 300s),
          "the trip end was not acknowledged");
    a.trips_ended.push_back(open_trip);
  }
  if (traffic.segment_open) {
    std::vector<uint64_t> none;
    check(acked_within(meter, traffic.rows_frame(0, true, none), 120s),
          "the segment's end was not acknowledged");
  }
  auto deadline = Clock::now() + timeout;
  Tally t = tally(s, a);
  while (!t.complete() && Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    t = tally(s, a);
  }
  std::this_thread::sleep_for(3s);  // a late repeat would still show
  return tally(s, a);
}

// ---- The package's life.

void shift(board::Vm& vm, Services& s, metersim::Meter& meter, const std::string& boot) {
  // The same services going down and coming back as in the shift on the development machine.
  std::vector<std::thread> later;
  auto after = [&later](milliseconds d, std::function<void()> f) {
    later.emplace_back([d, f] {
      std::this_thread::sleep_for(d);
      f();
    });
  };
  metersim::ScenarioOptions o;
  o.transfer_timeout = 180s;
  o.answer_timeout = 15s;
  o.prompt_timeout = 120s;
  o.update_timeout = 180s;
  o.on_phase = [&](std::string_view phase) {
    say("shift: " + std::string(phase));
    if (phase == "trip 2") {
      s.authority.reports().set_outage(true);
      after(3s, [&s] { s.authority.reports().set_outage(false); });
    } else if (phase == "trip 3") {
      s.drive.set_outage(true);
      after(3s, [&s] { s.drive.set_outage(false); });
    } else if (phase == "DTG rows") {
      s.dtg.upload().set_outage(true);
      after(3s, [&s] { s.dtg.upload().set_outage(false); });
    } else if (phase == "error report") {
      s.fleet.set_outage(true);
      after(10s, [&s] { s.fleet.set_outage(false); });
    }
  };
  const metersim::Scenario* scenario = metersim::find_scenario("shift");
  metersim::ScenarioResult r = scenario->run(meter, o);
  for (auto& t : later) t.join();
  check(r.ok, "the shift: " + r.line);
  say("shift passed: " + r.line);
  // The 03 with the reboot flag: the daemon ran `reboot`, and the board boots again.
  metersim::answer_startup(meter);
  std::string next = booted(vm, boot);
  must(vm, "the daemon back after the reboot",
       "systemctl is-enabled appmeterd && systemctl is-active appmeterd");
  say("real reboot: the board booted again (boot " + next.substr(0, 8) +
      ") and systemd started the daemon");
  // Every record of the shift at the stand-ins, once.
  auto blocks = s.dtg.wait_for_blocks(3, 180s);
  check(blocks.size() >= 3, "DTG blocks of the shift: " + std::to_string(blocks.size()));
  s.fleet.wait_for_request(testbed::FleetServer::kErrorPath, 180s);
  std::this_thread::sleep_for(5s);
  // The shift's rows differ from one another (each has its own minute), so a row's bytes name it.
  std::map<std::string, int> rows;
  for (const auto& b : s.dtg.blocks()) {
    for (size_t at = 112; at + 68 <= b.size(); at += 68) ++rows[b.substr(at, 68)];
  }
  size_t twice = 0;
  for (const auto& [id, n] : rows) twice += n > 1;
  check(rows.size() == 65 && twice == 0, "the shift's 65 DTG rows: " + std::to_string(rows.size()) +
                                             " arrived, " + std::to_string(twice) +
                                             " of them more than once");
  check(s.fleet.requests(testbed::FleetServer::kErrorPath).size() == 1,
        "the shift's error report arrived " +
            std::to_string(s.fleet.requests(testbed::FleetServer::kErrorPath).size()) + " times");
  auto distinct = [](const std::vector<testbed::Request>& reqs, const std::string& what) {
    std::map<std::string, int> bodies;
    for (const auto& r : reqs) {
      if (!r.body.empty() && ++bodies[r.path + "?" + r.query + r.body] > 1) {
        throw Failed{what + " received the same request twice: " + r.path};
      }
    }
  };
  distinct(s.authority.reports_received(), "the authority");
  distinct(s.drive.requests(), "the drive-event API");
  check(!s.authority.reports().requests(testbed::Authority::kTripPath).empty(),
        "no trip report at the authority");
  check(!fs::is_empty(s.ftp_dir), "no log file at the FTP server");
  say("every record of the shift at the stand-ins once: 65 DTG rows in " +
      std::to_string(s.dtg.blocks().size()) + " blocks, 1 error report, " +
      std::to_string(s.authority.reports_received().size()) + " authority reports, " +
      std::to_string(s.drive.requests().size()) + " drive events, the log file");
}

}  // namespace

namespace {

// The power cut of the booted-board test: during an outage of the fleet server and the DTG
// upload server, rows, error reports and trip units are acknowledged; QEMU is killed at once
// after the last acknowledgement, the board boots again, the services come back, the trip ends.
void power_cut(board::Vm& vm, Services& s, metersim::Meter& meter, std::string& boot) {
  Traffic traffic{meter};
  Acked a;
  const int trip = 9;
  s.fleet.set_outage(true);
  s.dtg.upload().set_outage(true);
  for (int i = 0; i < 3; ++i) {
    std::vector<uint64_t> rows;
    check(acked(meter, traffic.rows_frame(9, i == 2, rows), 15s), "a 70 was not acknowledged");
    a.rows.insert(a.rows.end(), rows.begin(), rows.end());
    int error_no = 0;
    check(acked(meter, traffic.error_frame(error_no), 15s), "a 44 was not acknowledged");
    a.errors.push_back(error_no);
    check(acked(meter, traffic.units_frame(trip, 2 * i, 2), 15s),
          "a 71 of trip units was not acknowledged");
    a.units[trip] += 2;
  }
  vm.kill();
  say("power cut (SIGKILL of QEMU) right after the last acknowledgement: " +
      std::to_string(a.rows.size()) + " DTG rows, " + std::to_string(a.errors.size()) +
      " error reports, " + std::to_string(a.units[trip]) + " trip units acknowledged during the " +
      "outage");
  vm.start();
  boot = booted(vm);
  s.fleet.set_outage(false);
  s.dtg.upload().set_outage(false);
  Tally t = settle(s, meter, traffic, a, trip, 120s);
  print_tally(t);
  for (const auto& r : s.authority.reports().requests(testbed::Authority::kTripPath)) {
    cJSON* doc = cJSON_Parse(r.body.c_str());
    cJSON* seq = doc ? cJSON_GetObjectItem(doc, "dailySeq") : nullptr;
    if (cJSON_IsNumber(seq) && seq->valueint == trip) {
      say("trip " + std::to_string(trip) + "'s report at the authority lists " +
          std::to_string(cJSON_GetArraySize(cJSON_GetObjectItem(doc, "units"))) + " units");
    }
    cJSON_Delete(doc);
  }
  check(t.complete(), "records acknowledged before the power cut were lost");
  check(t.rows.twice == 0 && t.errors.twice == 0 && t.units.twice == 0,
        "records acknowledged before the power cut arrived twice");
  say("power cut: every acknowledged record arrived once");
}

void upgrade_remove_purge(board::Vm& vm, Services& s) {
  const std::string before =
      must(vm, "the configuration's digest", "sha256sum /etc/appmeterd.conf").output;
  const std::string pid =
      must(vm, "the daemon's process", "systemctl show -p MainPID --value appmeterd").output;
  board::CommandResult r = must(vm, "the upgrade with no terminal",
                                "curl -fsS -o /root/appmeterd-rebuilt.deb " + guest_url(s.files) +
                                    "/appmeterd-rebuilt.deb && setsid -w dpkg -i "
                                    "/root/appmeterd-rebuilt.deb </dev/null 2>&1");
  check(r.output.find("onffile") == std::string::npos,
        "the upgrade spoke of a conffile:\n" + r.output);
  must(vm, "after the upgrade",
       "dpkg-query -W -f='${Version}' appmeterd | grep -q '+rebuilt$' && "
       "grep -q 'rebuilt package' /usr/share/appmeterd/appmeterd.conf.sample && "
       "test \"$(stat -c %a /etc/appmeterd.conf)\" = 600 && sleep 2 && "
       "systemctl is-active appmeterd && systemctl is-enabled appmeterd");
  const std::string after =
      must(vm, "the configuration's digest", "sha256sum /etc/appmeterd.conf").output;
  const std::string pid_after =
      must(vm, "the daemon's process", "systemctl show -p MainPID --value appmeterd").output;
  check(before == after, "the upgrade changed /etc/appmeterd.conf");
  check(pid != pid_after, "the upgrade did not restart the daemon");
  say("upgraded with no terminal to the rebuilt package: /etc/appmeterd.conf kept byte for byte "
      "(" +
      after.substr(0, 16) + "...), new sample installed, daemon restarted");

  must(vm, "dpkg -r", "setsid -w dpkg -r appmeterd </dev/null");
  must(vm, "after dpkg -r",
       "dpkg-query -W -f='${db:Status-Abbrev}' appmeterd | grep -q '^rc' && "
       "! systemctl is-active appmeterd && test ! -e /usr/bin/appmeterd && "
       "test \"$(sha256sum /etc/appmeterd.conf)\" = '" +
           after.substr(0, after.find('\n')) + "'");
  say("removed: daemon stopped, programs gone, configuration kept");
  must(vm, "dpkg -P", "setsid -w dpkg -P appmeterd </dev/null");
  must(vm, "after dpkg -P",
       "! dpkg-query -W appmeterd 2>/dev/null && test ! -e /etc/appmeterd.conf && "
       "test ! -e /etc/systemd/system/multi-user.target.wants/appmeterd.service && "
       "test -d /home/root/spool");
  say("purged: configuration and enablement gone, the board's data in /home/root kept");
}

int life(board::Vm& vm, Services& s, metersim::Meter& meter) {
  vm.start();
  std::string boot = booted(vm);
  install_and_configure(vm, s);
  shift(vm, s, meter, boot);
  board::CommandResult sec = vm.run("systemd-analyze security --no-pager appmeterd");
  std::printf("%s\n", sec.output.c_str());
  check(sec.status == 0 || sec.output.find("Overall exposure level") != std::string::npos,
        "systemd-analyze security gave no score");
  say("live sandbox score: " + sec.output.substr(sec.output.find("Overall exposure level")));
  board::CommandResult st = must(vm, "appmeterd-status", "appmeterd-status");
  std::printf("%s\n", st.output.c_str());
  say("appmeterd-status read the status file");
  power_cut(vm, s, meter, boot);
  upgrade_remove_purge(vm, s);
  vm.poweroff();
  return 0;
}

// ---- Power cuts at random moments.

int power_cuts(board::Vm& vm, Services& s, metersim::Meter& meter, int cuts, unsigned seed) {
  std::mt19937 rng(seed);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  vm.start();
  booted(vm);
  install_and_configure(vm, s);
  metersim::answer_startup(meter);
  Traffic traffic{meter};
  // The end of the update phase: the daemon asks for its DTG channel, and takes rows once it
  // has it.
  {
    check(meter
              .wait_for([](const metersim::Frame& f) { return f.code == "32" || f.code == "42"; },
                        180s, 0)
              .has_value(),
          "the driver was not authenticated after the start-up");
    if (!s.dtg.alloc().wait_for_request(testbed::DtgCollection::kAllocPath, 30s)) {
      meter.send("99", std::string_view{});
    }
    check(s.dtg.alloc().wait_for_request(testbed::DtgCollection::kAllocPath, 120s).has_value(),
          "the daemon did not ask for its DTG channel");
    std::vector<uint64_t> rows;
    check(acked_within(meter, traffic.rows_frame(0, false, rows), 120s),
          "the first message 70 was not acknowledged");
  }
  Acked a;
  int trip = 100, next_unit = 0;
  std::optional<Bytes> unanswered;
  size_t frames = 0;
  for (int cycle = 0; cycle < cuts; ++cycle) {
    // After a boot, with every service up: the frame that had no answer first (it may have
    // waited for room that only a delivery makes), then the open trip ends.
    s.fleet.set_outage(false);
    s.dtg.upload().set_outage(false);
    if (unanswered) {
      check(acked_within(meter, *unanswered, 300s), "a repeated frame was not acknowledged");
      unanswered.reset();
    }
    if (next_unit > 0) {
      check(acked_within(meter, traffic.trip_end_frame(trip), 300s), "a trip end was not taken");
      a.trips_ended.push_back(trip);
      ++trip;
      next_unit = 0;
    }
    s.fleet.set_outage(uniform(0, 1) == 0);
    s.dtg.upload().set_outage(uniform(0, 1) == 0);
    const int after_ms = uniform(0, 8000);
    std::atomic<bool> cut{false};
    const pid_t qemu = vm.pid();
    std::thread killer([&cut, qemu, after_ms] {
      std::this_thread::sleep_for(milliseconds(after_ms));
      cut = true;
      ::kill(qemu, SIGKILL);
    });
    while (!cut) {
      int kind = uniform(0, 9);
      std::vector<uint64_t> rows;
      int error_no = -1, units = 0;
      Bytes frame;
      if (kind == 0) {
        frame = traffic.error_frame(error_no);
      } else if (kind <= 3) {
        units = uniform(1, 4);
        frame = traffic.units_frame(trip, next_unit, units);
      } else {
        frame = traffic.rows_frame(uniform(0, 9), uniform(0, 5) == 0, rows);
      }
      // A frame with no answer is repeated, as the meter does, until it is taken or the power
      // goes; then it is repeated after the boot, and what it carries counts once it is taken.
      bool taken = acked(meter, frame, 3s);
      while (!taken && !cut) taken = acked(meter, frame, 3s);
      if (taken) ++frames;
      if (!taken) unanswered = frame;
      a.rows.insert(a.rows.end(), rows.begin(), rows.end());
      if (error_no >= 0) a.errors.push_back(error_no);
      if (units > 0) {
        a.units[trip] += units;
        next_unit += units;
      }
    }
    killer.join();
    vm.kill();
    say("cut " + std::to_string(cycle + 1) + "/" + std::to_string(cuts) + " after " +
        std::to_string(after_ms) + " ms; " + std::to_string(frames) +
        " frames acknowledged so far");
    vm.start();
    booted(vm);
  }
  s.fleet.set_outage(false);
  s.dtg.upload().set_outage(false);
  if (unanswered) {
    check(acked_within(meter, *unanswered, 300s), "a repeated frame was not acknowledged");
    unanswered.reset();
  }
  Tally t = settle(s, meter, traffic, a, next_unit > 0 ? trip : 0, 120s);
  // A block sent again whole (its sequence number included) lost its delivery mark at a cut.
  std::map<std::string, int> block_seen;
  size_t blocks_twice = 0;
  for (const auto& b : s.dtg.blocks()) blocks_twice += ++block_seen[b] == 2;
  // Rows in two blocks that differ: kept twice, not only a block's delivery mark lost.
  std::map<uint64_t, int> in_blocks;
  for (const auto& [b, n] : block_seen) {
    for (size_t at = 112; at + 68 <= b.size(); at += 68) {
      ++in_blocks[std::strtoull(b.substr(at, 10).c_str(), nullptr, 10)];
    }
  }
  size_t rows_in_two = 0;
  for (const auto& [row, n] : in_blocks) rows_in_two += row >= kRowBase && n > 1;
  std::printf("power cuts: %d (seed %u), %.1f min, %zu frames acknowledged, temp_dir %s\n", cuts,
              seed, duration<double>(Clock::now() - g_started).count() / 60, frames,
              s.temp_dir.empty() ? "/var/tmp (tmpfs)" : s.temp_dir.c_str());
  print_tally(t);
  std::printf(
      "DTG blocks: %zu accepted, %zu of them sent again whole; %zu rows in two blocks "
      "that differ\n",
      s.dtg.blocks().size(), blocks_twice, rows_in_two);
  vm.poweroff();
  return t.complete() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) break;
    opt[argv[i] + 2] = argv[i + 1];
  }
  for (const char* k : {"kernel", "initrd", "disk", "logs", "deb", "rebuilt"}) {
    if (!opt.count(k)) {
      std::fprintf(stderr,
                   "usage: board_vm --kernel K --initrd I --disk D --logs DIR --deb DEB "
                   "--rebuilt DEB [--temp-dir DIR] [--powercut CUTS --seed N]\n");
      return 64;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // The first process of its own process namespace (scripts/board-vm): a signal without a
  // handler would not end it. Its end ends QEMU and the FTP server with it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, [](int s) { _exit(128 + s); });
  const fs::path logs = opt["logs"];
  try {
    metersim::Meter meter;
    Services s(logs / "services");
    s.serve_file("/appmeterd.deb", opt["deb"]);
    s.serve_file("/appmeterd-rebuilt.deb", opt["rebuilt"]);
    s.serve_file("/ca.pem", s.ca.ca_file);
    if (opt.count("temp-dir")) s.temp_dir = opt["temp-dir"];
    // The shift's firmware: an archive the daemon fetches with wget and unpacks with unzip, and
    // the log file; the power cuts' meter has neither to give.
    std::string image;
    for (int i = 0; i < 7000; ++i) image += static_cast<char>((i * 7 + 3) & 0xff);
    fs::create_directories(logs / "zip");
    std::ofstream(logs / "zip" / "AM1000_2307190.bin", std::ios::binary) << image;
    std::string cmd =
        "cd '" + (logs / "zip").string() + "' && rm -f a.zip && zip -q a.zip AM1000_2307190.bin";
    check(std::system(cmd.c_str()) == 0, "zip failed");
    std::string zip = read_file(logs / "zip" / "a.zip");
    if (!opt.count("powercut")) {
      s.fleet.offer_firmware("AM1000", "2307190", Bytes(zip.begin(), zip.end()));
      s.fleet.set_logfile_upload(true);
    }
    std::FILE* trace = std::fopen((logs / "meter-line.log").c_str(), "w");
    if (trace) meter.set_trace(trace);
    board::Vm vm({opt["kernel"], opt["initrd"], opt["disk"], logs}, meter.slave_path());
    int rc = 0;
    try {
      rc = opt.count("powercut")
               ? power_cuts(vm, s, meter, std::atoi(opt["powercut"].c_str()),
                            static_cast<unsigned>(std::strtoul(opt["seed"].c_str(), nullptr, 10)))
               : life(vm, s, meter);
    } catch (const Failed& f) {
      say("FAILED: " + f.why);
      if (vm.running()) {
        std::printf(
            "%s\n",
            vm.run("journalctl -b -u appmeterd --no-pager | tail -n 40", 30s).output.c_str());
      }
      rc = 1;
    }
    vm.kill();
    meter.set_trace(nullptr);
    if (trace) std::fclose(trace);
    return rc;
  } catch (const std::exception& e) {
    say(std::string("FAILED: ") + e.what());
    return 1;
  }
}
