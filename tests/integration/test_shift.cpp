// A whole shift end to end: the daemon as a process, the simulated meter running its "shift"
// scenario on a pseudo-terminal, and every stand-in service on loopback (fleet app server with a
// firmware offer, the authority over HTTPS, the drive-event API, the DTG collection service, a
// real FTP server), with each service going down and coming back, a slow server, a withheld ACK
// and a corrupted frame on the way. What crossed each wire is written as a transcript, normalised
// for times and sequence numbers, and compared with the reviewed one in golden/shift.txt.
// scripts/golden writes that file anew, on purpose only.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/health.h"
#include "daemon_process.h"
#include "ftp_server.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/testbed.h"
#include "trace/replay.h"
#include "trace/trace_read.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::TempDir;
using test_support::write_file;

constexpr char kFtpUser[] = "meterlg";
constexpr char kFtpPassword[] = "Shift-Pass1";

// Bytes as text: printable ASCII kept, everything else \xNN; local times (14 digits from the
// year 2000 on) become <time>.
std::string normalise(const std::string& bytes) {
  std::string out;
  char hex[5];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  static const std::regex time14("20[0-9]{12}");
  return std::regex_replace(out, time14, "<time>");
}

// FNV-1a, to stand for the whole of a long text.
std::string digest(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  char out[9];
  std::snprintf(out, sizeof out, "%08x", h);
  return out;
}

// A long text cut for reading, with its length and digest so that no change goes unseen.
std::string shown(const std::string& text, size_t keep = 120) {
  if (text.size() <= keep) return text;
  return text.substr(0, keep) + "... (" + std::to_string(text.size()) + " chars, #" + digest(text) +
         ")";
}

std::string frame_line(const metersim::Record& r) {
  const metersim::Frame& f = r.frame;
  std::string dir = r.dir == metersim::Direction::to_daemon ? "M->D " : "D->M ";
  if (f.code == "80" || f.code == "81") {
    return dir + f.code + (f.code == "80" ? " ACK of " : " NAK of ") + f.acked_code();
  }
  metersim::Bytes p = f.payload();
  return dir + f.code + " " + shown(normalise(std::string(p.begin(), p.end())));
}

std::string request_line(const testbed::Request& r, bool headers) {
  std::string line = r.method + " " + r.path;
  if (!r.query.empty()) line += "?" + shown(normalise(r.query), 400);
  if (headers) {
    line += "\n    headers:";
    for (const auto& [name, value] : r.header_lines) {
      line += " " + name + ": " + (name == "Host" ? std::string("<host>") : normalise(value)) + ";";
    }
  }
  if (!r.body.empty()) line += "\n    body: " + shown(normalise(r.body), 300);
  return line;
}

class Shift : public ::testing::Test {
 protected:
  Shift()
      : host_(testbed::Authority::unique_loopback(78)),
        ca_(testbed::TestCa::create(dir_ / "ca", {host_})),
        authority_(host_, testbed::TlsFiles{ca_.cert_file, ca_.key_file}),
        dtg_(host_) {}
  ~Shift() override {
    for (auto& t : later_) t.join();
  }

  // Runs `f` after `d` on a thread of its own (a service coming back).
  void later(milliseconds d, std::function<void()> f) {
    later_.emplace_back([d, f] {
      std::this_thread::sleep_for(d);
      f();
    });
  }

  void offer_firmware() {
    fs::create_directories(dir_ / "zip");
    std::string image;
    for (int i = 0; i < 7000; ++i) image += static_cast<char>((i * 7 + 3) & 0xff);
    write_file(dir_ / "zip" / "AM1000_2307190.bin", image);
    std::string cmd = "cd '" + (dir_ / "zip").string() + "' && zip -q a.zip AM1000_2307190.bin";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string zip = test_support::read_file(dir_ / "zip" / "a.zip");
    fleet_.offer_firmware("AM1000", "2307190", metersim::Bytes(zip.begin(), zip.end()));
    fleet_.set_logfile_upload(true);
  }

  void start() {
    write_file(dir_ / "reboot.sh",
               "#!/bin/sh\necho rebooted >> '" + (dir_ / "rebooted").string() + "'\n");
    fs::permissions(dir_ / "reboot.sh", fs::perms::owner_all);
    fs::create_directories(dir_ / "tmp");
    write_file(
        dir_ / "appmeterd.conf",
        test_support::test_config(dir_.path(), {{"serial_device", meter_.slave_path()},
                                                {"app_server_base", fleet_.base_url()},
                                                {"firmware_server_base", fleet_.base_url()},
                                                {"authority_host", host_},
                                                {"ca_file", ca_.ca_file},
                                                {"drive_event_api_base", drive_.base_url()},
                                                {"log_ftp_url", ftp_.url()},
                                                {"log_ftp_user", kFtpUser},
                                                {"log_ftp_password", kFtpPassword},
                                                {"temp_dir", (dir_ / "tmp").string()},
                                                {"wget_program", "/usr/bin/wget"},
                                                {"unzip_program", "/usr/bin/unzip"},
                                                {"curl_program", "/usr/bin/curl"},
                                                {"reboot_program", (dir_ / "reboot.sh").string()},
                                                {"trace_dir", (dir_ / "trace").string()}}));
    write_file(dir_ / "phone_number", "01212345678\n");
    // The whole shift is captured from the first frame: the switch is there at start-up.
    fs::create_directory(dir_ / "trace");
    fs::permissions(dir_ / "trace", fs::perms::owner_all);
    write_file(dir_ / "trace" / "on", "");
    daemon_.emplace(dir_ / "appmeterd.conf");
  }

  // Services going down and coming back, and a slow one, as the shift goes on.
  void faults(std::string_view phase) {
    if (phase == "trip 1") {
      testbed::Reply slow{200, testbed::Authority::status_body(1)};
      slow.delay = 1500ms;
      authority_.set_report_reply(slow);
    } else if (phase == "trip 2") {
      authority_.set_report_reply(testbed::Reply{200, testbed::Authority::status_body(1)});
      authority_.reports().set_outage(true);
      later(3s, [this] { authority_.reports().set_outage(false); });
    } else if (phase == "trip 3") {
      drive_.set_outage(true);
      later(3s, [this] { drive_.set_outage(false); });
    } else if (phase == "DTG rows") {
      dtg_.upload().set_outage(true);
      later(3s, [this] { dtg_.upload().set_outage(false); });
    } else if (phase == "error report") {
      fleet_.set_outage(true);  // the report is kept, and sent again once the server is back
      fleet_failed_ = fleet_failures();
    } else if (phase == "log file") {
      // The meter has its ACK of 44 at once, but the report leaves later, from the notice
      // sender: the server comes back only once the daemon has counted an attempt as failed.
      auto deadline = steady_clock::now() + 20s;
      while (fleet_failures() <= fleet_failed_ && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      fleet_.set_outage(false);
    }
  }

  // The fleet exchanges the daemon has counted as failed, from its status file.
  long fleet_failures() {
    auto status = appmeter::parse_status(test_support::read_file(dir_ / "status"));
    return std::strtol(status["service.fleet.failed"].c_str(), nullptr, 10);
  }

  std::string transcript() {
    std::string t = "== the serial line, in order (the meter's own ACKs left out)\n";
    std::string last;
    for (const metersim::Record& r : meter_.records()) {
      // The meter acknowledges on its reader thread while the scenario sends on its own: the
      // order of the two is the simulator's, not the daemon's.
      if (r.dir == metersim::Direction::to_daemon &&
          (r.frame.code == "80" || r.frame.code == "81")) {
        continue;
      }
      std::string line = frame_line(r);
      // The prompt repeats every two seconds until the meter answers: once is the fact.
      if (line == last && line.rfind("D->M 12", 0) == 0) continue;
      t += line + "\n";
      last = line;
    }
    t += "\n== fleet app server\n";
    for (const auto& r : fleet_.requests()) t += request_line(r, false) + "\n";
    t += "\n== authority: authentication\n";
    for (const auto& r : authority_.auth().requests()) t += request_line(r, false) + "\n";
    t += "\n== authority: reports\n";
    for (const auto& r : authority_.reports_received()) t += request_line(r, true) + "\n";
    t += "\n== drive-event API\n";
    for (const auto& r : drive_.requests()) t += request_line(r, false) + "\n";
    t += "\n== DTG collection: allocation\n";
    for (const auto& r : dtg_.alloc().requests()) t += request_line(r, true) + "\n";
    t += "\n== DTG collection: uploads\n";
    for (const auto& r : dtg_.upload().requests()) t += request_line(r, true) + "\n";
    t += "\n== FTP server\n";
    for (const auto& e : fs::directory_iterator(dir_ / "ftp")) {
      std::string content = test_support::read_file(e.path());
      t += e.path().filename().string() + ": " + std::to_string(content.size()) + " bytes, #" +
           digest(content) + "\n";
    }
    t += "\n== reboot program\n" + test_support::read_file(dir_ / "rebooted");
    return t;
  }

  TempDir dir_;
  std::string host_;
  testbed::TestCa ca_;
  testbed::Authority authority_;
  testbed::DtgCollection dtg_;
  testbed::FleetServer fleet_;
  testbed::DriveEventApi drive_;
  test_support::FtpServer ftp_{(fs::create_directories(dir_ / "ftp"), dir_ / "ftp"), kFtpUser,
                               kFtpPassword};
  metersim::Meter meter_;
  std::optional<test_support::DaemonProcess> daemon_;
  std::vector<std::thread> later_;
  long fleet_failed_ = 0;
};

TEST_F(Shift, AWholeShiftMatchesItsReviewedTranscript) {
  offer_firmware();
  start();
  metersim::ScenarioOptions o;
  o.transfer_timeout = 60s;
  o.on_phase = [this](std::string_view phase) { faults(phase); };
  const metersim::Scenario* shift = metersim::find_scenario("shift");
  ASSERT_NE(shift, nullptr);
  metersim::ScenarioResult r = shift->run(meter_, o);
  ASSERT_TRUE(r.ok) << r.line;

  // The reboot waits for no delivery (what is queued is in the spool and leaves after the
  // restart); the harmless program leaves the daemon running, so the DTG blocks and the error
  // report still arrive once their services are back.
  auto deadline = steady_clock::now() + 30s;
  while (!fs::exists(dir_ / "rebooted") && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(dir_ / "rebooted")) << "the reboot program did not run";
  EXPECT_EQ(dtg_.wait_for_blocks(3, 30s).size(), 3u);
  EXPECT_TRUE(fleet_.wait_for_request(testbed::FleetServer::kErrorPath, 30s).has_value());
  std::this_thread::sleep_for(300ms);

  // The status file shows every service delivering.
  std::this_thread::sleep_for(1200ms);
  const std::string status = test_support::read_file(dir_ / "status");
  for (const char* service : {"fleet", "authority", "drive_events", "dtg"}) {
    std::string key = std::string("service.") + service + ".delivered=";
    auto at = status.find(key);
    ASSERT_NE(at, std::string::npos) << key << "\n" << status;
    EXPECT_GT(std::atoi(status.c_str() + at + key.size()), 0) << key;
  }

  // No secret went onto the console.
  EXPECT_EQ(daemon_->output().find(kFtpPassword), std::string::npos);
  EXPECT_EQ(daemon_->output().find(std::string(64, 'a')), std::string::npos);

  const std::string actual = transcript();
  const char* source = std::getenv("APPMETERD_SOURCE_DIR");  // set by ctest
  ASSERT_NE(source, nullptr);
  const fs::path golden = fs::path(source) / "tests/integration/golden/shift.txt";
  const char* update = std::getenv("APPMETERD_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    fs::create_directories(golden.parent_path());
    write_file(golden, actual);
    GTEST_SKIP() << "wrote " << golden;
  }
  ASSERT_TRUE(fs::exists(golden)) << "no reviewed transcript: run scripts/golden";
  const std::string expected = test_support::read_file(golden);
  if (actual != expected) {
    write_file(dir_ / "actual.txt", actual);
    std::string cmd = "diff -u '" + golden.string() + "' '" + (dir_ / "actual.txt").string() + "'";
    std::string diff;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) diff.append(buf, n);
      ::pclose(p);
    }
    ADD_FAILURE() << "the shift's transcript changed (scripts/golden writes it anew once the "
                     "change is reviewed):\n"
                  << diff;
  }

  // The trace of the shift, captured on the way, holds no secret and replays clean against the
  // build that made it: the same frames and requests from a daemon against the trace's meter,
  // replies and child programs.
  daemon_.reset();
  tracetool::Trace trace;
  std::string error;
  ASSERT_TRUE(tracetool::load({(dir_ / "trace").string()}, trace, error)) << error;
  for (const auto& e : fs::directory_iterator(dir_ / "trace")) {
    if (e.path().filename() == "on") continue;
    std::string text = test_support::read_file(e.path());
    EXPECT_EQ(text.find(kFtpPassword), std::string::npos);
    EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos);
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  uint64_t trace_bytes = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "trace"))
    trace_bytes += fs::file_size(e.path());
  const double captured = static_cast<double>(trace.records.back().micros - trace.base()) / 1e6;
  std::printf("the shift's trace: %llu bytes over %.1f s of capture (%.0f KiB an hour)\n",
              static_cast<unsigned long long>(trace_bytes), captured,
              static_cast<double>(trace_bytes) / 1024 / captured * 3600);
  tracetool::ReplayOptions lab;
  lab.daemon = test_support::daemon_under_test_command();
  lab.lab = dir_ / "lab";
  tracetool::ReplayResult replayed = tracetool::replay(trace, lab);
  ASSERT_TRUE(replayed.ran) << replayed.error;
  EXPECT_EQ(replayed.difference, "") << test_support::read_file(dir_ / "lab" / "daemon.log");
  tracetool::Trace lab_trace;
  ASSERT_TRUE(tracetool::load({(dir_ / "lab" / "trace").string()}, lab_trace, error)) << error;
  size_t frames = 0, requests = 0;
  for (const auto& r : lab_trace.records) {
    frames += r.kind == "tx";
    requests += r.kind == "http";
  }
  EXPECT_GT(frames, 40u);  // what was compared: the whole shift's
  EXPECT_GT(requests, 40u);

  // The start of the shift as a build that refused the meter's status would have recorded it:
  // the daemon's 81 where this one answers 80. The replay names that frame and what led to it.
  size_t at = 0;
  while (at < trace.records.size() &&
         !(trace.records[at].kind == "tx" && trace.records[at].field(0).compare(1, 2, "80") == 0 &&
           trace.records[at].field(0).compare(34, 2, "58") == 0)) {
    ++at;
  }
  ASSERT_LT(at, trace.records.size());
  auto& ack = trace.records[at].fields[0];
  metersim::Frame acked;
  acked.code = "58";
  acked.seq = ack.substr(28, 6);
  metersim::Bytes nak = metersim::build_ack(
      "81", static_cast<uint32_t>(std::stoul(ack.substr(7, 6))), acked, ack.substr(14, 14));
  ack.assign(nak.begin(), nak.end());
  tracetool::Filter window;
  window.to = static_cast<double>(trace.records[at].micros - trace.base()) / 1e6 + 1;
  write_file(dir_ / "fault.trace", tracetool::export_window(trace, window));
  tracetool::Trace fault;
  ASSERT_TRUE(tracetool::load({(dir_ / "fault.trace").string()}, fault, error)) << error;
  lab.lab = dir_ / "fault-lab";
  lab.speed = 2;
  replayed = tracetool::replay(fault, lab);
  ASSERT_TRUE(replayed.ran) << replayed.error;
  const std::string& d = replayed.difference;
  EXPECT_NE(d.find("first difference: the meter line"), std::string::npos) << d;
  EXPECT_NE(d.find("expected: D->M 81"), std::string::npos) << d;
  EXPECT_NE(d.find("NAK of 58"), std::string::npos) << d;
  EXPECT_NE(d.find("got:      D->M 80"), std::string::npos) << d;
  EXPECT_NE(d.find("frames before it"), std::string::npos) << d;
  EXPECT_NE(d.find("M->D 58"), std::string::npos) << d;
}

}  // namespace
