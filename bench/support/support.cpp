#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "metersim/drive_records.h"
#include "testbed/testbed.h"

extern char** environ;

namespace bench {

using namespace std::chrono;

std::filesystem::path make_temp_dir(const std::string& name, const std::string& base) {
  std::string tmpl = base + "/appmeterd-" + name + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return {};
  }
  return tmpl;
}

DaemonConfig DaemonConfig::in_folder(const std::filesystem::path& dir) {
  DaemonConfig c;
  c.phone_number_file = (dir / "phone_number").string();
  c.settings_file = (dir / "appmeter.ini").string();
  c.temp_dir = c.home_dir = dir.string();
  return c;
}

std::string DaemonConfig::text() const {
  std::ostringstream c;
  c << "app_server_base = " << app_server_base
    << "\nfirmware_server_base = " << firmware_server_base
    << "\nlog_ftp_url = ftp://127.0.0.1:1/\nlog_ftp_user = meterlg\n"
    << "log_ftp_password = Secret-1234\nauthority_host = " << authority_host
    << "\nauthority_key = " << std::string(64, 'a') << "\nappmeter_id = " << appmeter_id
    << "\ndrive_event_api_base = " << drive_event_api_base << "\nserial_device = " << serial_device
    << "\nphone_number_file = " << phone_number_file << "\nsettings_file = " << settings_file
    << "\ntemp_dir = " << temp_dir << "\nhome_dir = " << home_dir;
  if (!status_file.empty()) c << "\nstatus_file = " << status_file;
  c << "\nwget_program = " << wget_program << "\nunzip_program = " << unzip_program
    << "\ncurl_program = /bin/false\nreboot_program = /bin/true";
  if (!ca_file.empty()) c << "\nca_file = " << ca_file;
  c << "\n";
  return c.str();
}

void DaemonConfig::write(const std::filesystem::path& file) const {
  std::ofstream(file, std::ios::binary) << text();
}

Stand::Stand(const std::filesystem::path& dir, int address)
    : host(testbed::Authority::unique_loopback(address)),
      ca(testbed::TestCa::create(dir / "ca", {host})),
      authority(host, testbed::TlsFiles{ca.cert_file, ca.key_file}) {}

DaemonConfig Stand::config(const std::filesystem::path& dir) const {
  DaemonConfig c = DaemonConfig::in_folder(dir);
  c.app_server_base = fleet.base_url();
  c.authority_host = host;
  c.drive_event_api_base = drive.base_url();
  c.serial_device = meter.slave_path();
  c.ca_file = ca.ca_file;
  return c;
}

pid_t Stand::start_daemon(const std::string& exe, const std::filesystem::path& dir) {
  const std::string file = (dir / "appmeterd.conf").string();
  config(dir).write(file);
  return start_to_driver(exe, file, (dir / "appmeterd.out").string(), meter);
}

pid_t spawn_daemon(const std::string& exe, const std::string& config, const std::string& out,
                   bool append) {
  std::string exe_copy = exe, config_copy = config;
  char* args[] = {exe_copy.data(), config_copy.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // our sockets and the line stay ours
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void kill_daemon(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int end_run(pid_t pid, const std::filesystem::path& dir, int code) {
  kill_daemon(pid);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}

std::map<std::string, std::string> read_status(const std::filesystem::path& path) {
  std::map<std::string, std::string> m;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

bool drained(const std::map<std::string, std::string>& status, pid_t pid, int64_t since) {
  auto at = status.find("pid");
  if (at == status.end() || at->second != std::to_string(pid)) return false;
  at = status.find("written");
  if (at == status.end() || std::strtoll(at->second.c_str(), nullptr, 10) <= since) return false;
  at = status.find("spool_waiting");
  if (at == status.end() || at->second != "0") return false;
  for (const auto& [key, value] : status) {
    if (key.rfind("queue_", 0) == 0 && value.rfind("0/", 0) != 0) return false;
  }
  return true;
}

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

std::string frame_seq(const Bytes& frame) {
  return std::string(frame.begin() + metersim::kSeqOffset,
                     frame.begin() + metersim::kSeqOffset + metersim::kSeqWidth);
}

namespace {

// The ACK of `frame` among what the meter receives from `since` on.
auto ack_of(const Bytes& frame) {
  std::string code(frame.begin() + 1, frame.begin() + 3);
  return [code, seq = frame_seq(frame)](const metersim::Frame& f) {
    return f.code == "80" && f.acked_code() == code && f.acked_seq() == seq;
  };
}

}  // namespace

std::optional<double> send_for_ack(metersim::Meter& meter, const Bytes& frame,
                                   milliseconds timeout) {
  size_t since = meter.received_count();
  auto t0 = Clock::now();
  meter.send_raw(frame);
  if (!meter.wait_for(ack_of(frame), timeout, since)) return std::nullopt;
  return duration<double, std::milli>(Clock::now() - t0).count();
}

Acked send_until_acked(metersim::Meter& meter, const std::string& code, const Bytes& data,
                       bool escaped, milliseconds repeat_after, milliseconds give_up) {
  Bytes frame = meter.make_frame(code, data, escaped);
  Acked s;
  s.seq = frame_seq(frame);
  auto is_ack = ack_of(frame);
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

std::string reach_authenticated_driver(metersim::Meter& meter) {
  Bytes identity = metersim::identity_message_data(metersim::Identity{});
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    size_t since = meter.received_count();
    meter.send("57", identity);
    answered = meter.wait_for_code("13", 500ms, since).has_value();
  }
  if (!answered) return "the daemon never answered the meter's identity";
  meter.send("99", std::string_view{});
  if (!meter.wait_for_code("32", 20s)) return "the driver was not authenticated";
  std::this_thread::sleep_for(1500ms);  // the DTG channel's allocation settles
  return {};
}

pid_t start_to_driver(const std::string& exe, const std::string& config, const std::string& out,
                      metersim::Meter& meter) {
  const pid_t pid = spawn_daemon(exe, config, out);
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    return -1;
  }
  if (std::string why = reach_authenticated_driver(meter); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    kill_daemon(pid);
    return -1;
  }
  return pid;
}

std::vector<Bytes> buttons_and_drives(int buttons, int drives, uint32_t& t,
                                      uint16_t first_daily_seq) {
  std::vector<Bytes> recs;
  for (int k = 0; k < buttons; ++k) {
    metersim::ButtonRecord b;
    b.event_time = ++t;
    b.button = static_cast<uint8_t>(1 + k % 3);
    b.daily_seq = static_cast<uint16_t>(first_daily_seq + k);
    recs.push_back(metersim::record(b));
  }
  for (int k = 0; k < drives; ++k) {
    metersim::DriveSample s;
    s.time = ++t;
    s.speed = 40;
    s.latitude_e6 = 37566535;
    s.longitude_e6 = 126977969;
    recs.push_back(metersim::drive_record(s));
  }
  return recs;
}

std::vector<Bytes> ShiftMix::next(std::vector<Due>& due,
                                  std::map<std::string, size_t>& trip_units) {
  due_ = &due;
  trip_units_made_ = &trip_units;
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

Bytes ShiftMix::power(uint8_t state) {
  metersim::PowerRecord p;
  p.event_time = tick();
  p.power_state = state;
  p.daily_seq = ++daily_;
  due_->push_back({Service::kDriveEvents, testbed::DriveEventApi::kPowerPath, p.event_time});
  due_->push_back({Service::kAuthority, testbed::Authority::kPowerPath, p.event_time});
  return metersim::record(p);
}

Bytes ShiftMix::button(uint8_t b) {
  metersim::ButtonRecord r;
  r.event_time = tick();
  r.button = b;
  r.daily_seq = ++daily_;
  r.fare = b == 2 ? fare_ : 0;
  r.distance = 100u * unit_;
  due_->push_back({Service::kDriveEvents, testbed::DriveEventApi::kButtonPath, r.event_time});
  if (b != 91 && b != 92)
    due_->push_back({Service::kAuthority, testbed::Authority::kButtonPath, r.event_time});
  return metersim::record(r);
}

Bytes ShiftMix::drive() {
  metersim::DriveSample s;
  s.time = tick();
  s.speed = static_cast<uint8_t>(pick(70));
  s.distance = static_cast<uint16_t>(s.speed * 1000 / 60);
  s.latitude_e6 = 37566535 + static_cast<uint32_t>(pick(20000));
  s.longitude_e6 = 126977969 + static_cast<uint32_t>(pick(20000));
  s.driver_no = 37;
  due_->push_back({Service::kDriveEvents, testbed::DriveEventApi::kDrivePath, s.time});
  return metersim::drive_record(s);
}

Bytes ShiftMix::unit() {
  metersim::TripUnitRecord u;
  u.trip_no = trip_;
  u.unit_idx = unit_++;
  u.event_time = tick();
  u.sum_pay = 4800 + 100u * u.unit_idx;
  u.pay_flags = 0x01;
  fare_ = u.sum_pay;
  return metersim::record(u);
}

Bytes ShiftMix::trip_end() {
  metersim::TripEndRecord r;
  r.trip_no = trip_;
  r.event_time = tick();
  r.in_time = r.event_time - 60u * unit_;
  r.out_time = r.event_time;
  r.pay = fare_;
  due_->push_back({Service::kAuthority, testbed::Authority::kTripPath, r.event_time});
  (*trip_units_made_)[local_time_14(r.event_time)] = unit_;
  trip_ = static_cast<uint16_t>(trip_ % 60000 + 1);
  return metersim::record(r);
}

size_t BlockCount::add(const metersim::DtgMessage& m) {
  if (m.segment == "S-") held_ = 0;
  for (size_t k = 0; k < m.rows.size(); ++k) {
    if (++held_ >= vdr_blk_) {
      ++blocks_;
      held_ = 0;
    }
  }
  if (m.segment[1] == 'E') {
    ++blocks_;
    held_ = 0;
  }
  return blocks_;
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

std::string json_text(const std::string& body, const std::string& name, size_t from) {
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

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1))],
          v.back()};
}

}  // namespace bench
