// What an outsider cannot make the daemon do: accept a certificate it should not, see a secret
// on a console line or in a child program's command line or environment, change a request with
// a value from the meter, or make the daemon write through a symbolic link into another file.
// The security table in docs/hardening.md names these tests beside the ones kept with their
// modules.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "appserver/firmware.h"
#include "captured_line.h"
#include "daemon/daemon.h"
#include "dtg/dtg.h"
#include "link/file.h"
#include "meter/meter_dispatch.h"
#include "metersim/metersim.h"
#include "molit/molit.h"
#include "net/http.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace appmeter {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedLine;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const std::string kKey(
    "5ec7e75ec7e75ec7e75ec7e75ec7e75e"
    "c7e75ec7e75ec7e75ec7e75ec7e75ec7");
const std::string kPassword = "Pw-S3cr3t!x";

fs::perms mode_of(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::all;
}
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

TEST(Security, AnExpiredAuthorityCertificateIsRefused) {
  TempDir dir;
  const std::string host = testbed::Authority::unique_loopback(31);
  testbed::TestCa ca = testbed::TestCa::create(dir / "ca", {host}, /*expired=*/true);
  testbed::Authority authority(host, testbed::TlsFiles{ca.cert_file, ca.key_file});
  Config c;
  c.serial_device = "/nonexistent/tty";
  c.temp_dir = dir.path().string();
  c.appmeter_id = "1234567890";
  c.authority_host = host;
  c.authority_key = kKey;
  c.ca_file = ca.ca_file;  // the CA is trusted and names the host: only the dates are wrong
  Daemon d(c);
  std::memcpy(d.meterinfo.value.driver_code, "#########123456789", 18);
  d.molit.identity_known.store(true);

  HttpRequest auth;
  auth.url = molit_auth_url(d);
  auth.ca_file = c.ca_file;
  HttpReply reply = http_exchange(auth);
  EXPECT_EQ(reply.outcome, HttpReply::Outcome::kFailed);
  EXPECT_NE(reply.error.find("certificate"), std::string::npos) << reply.error;
  EXPECT_EQ(molit_auth(d), AuthOutcome::kFailed);

  ASSERT_TRUE(gen_molit_message(d, kPowerReport, "{}", 2));
  HeadRetry retry(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
  molit_send(d, retry);
  EXPECT_FALSE(d.molit.molit_msg_q.empty());  // kept for a later attempt, never lost
  EXPECT_EQ(authority.auth().request_count(), 0u);
  EXPECT_EQ(authority.reports().request_count(), 0u);
}

TEST(Security, ValuesFromTheMeterStayInsideTheirParameter) {
  Config c;
  c.serial_device = "/nonexistent/tty";
  c.authority_host = "127.0.0.1";
  c.authority_key = kKey;
  c.appmeter_id = "1234567890";
  struct Case {
    const char* legend;
    const char* reg_no;       // 12 bytes
    const char* driver_code;  // 18 bytes
  } cases[] = {
      {"query characters", "&KEY=x#?/ 1", "#########12&4=6#8"},
      {"line breaks", "12\r\nHost: x", "#########1\r\n45678"},
      {"percent and plus", "%41%42+ 1234", "#########%2+45678"},
      {"control and high bytes", "\x01\x02\x7f\xff\xb0\xa1 1234",
       "#########\x7f\x01\xff"
       "345678"},
  };
  for (const Case& t : cases) {
    Daemon d(c);
    std::memcpy(d.meterinfo.value.car_reg_no, t.reg_no, 12);
    std::memcpy(d.meterinfo.value.driver_code, t.driver_code, 18);
    std::string url = molit_auth_url(d);
    if (url.empty()) continue;  // refused locally: nothing is sent at all
    for (unsigned char ch : url) {
      EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << t.legend << ": byte " << int(ch) << " in " << url;
    }
    std::string query = url.substr(url.find('?') + 1);
    auto params = testbed::parse_query(query);
    ASSERT_EQ(params.size(), 4u) << t.legend << ": " << url;
    EXPECT_EQ(params[0].first, "KEY");
    EXPECT_EQ(params[1].first, "CAR_REG_NO");
    EXPECT_EQ(params[2].first, "QUALF_NO");
    EXPECT_EQ(params[3].first, "APPMETER_ID");
    EXPECT_EQ(params[0].second, kKey);
    EXPECT_EQ(params[3].second, "1234567890");
    EXPECT_EQ(url.find('#'), std::string::npos) << t.legend;
  }
}

// Every child the daemon starts (wget, unzip, curl, reboot) records its command line and its
// environment; neither secret may appear there nor on the console, while the FTP password does
// reach curl on its standard input.
TEST(Security, SecretsReachNoChildCommandLineEnvironmentOrConsoleLine) {
  TempDir dir;
  CapturedLine line;
  testbed::FleetServer fleet;
  fs::create_directories(dir / "tmp");
  const fs::path record = dir / "children";
  auto program = [&](const std::string& name) {
    fs::path p = dir / name;
    write_file(p, "#!/bin/sh\n{ echo '== " + name +
                      "'; tr '\\0' ' ' < /proc/$$/cmdline; echo;"
                      " tr '\\0' '\\n' < /proc/$$/environ; echo '-- stdin'; cat; echo; } >> '" +
                      record.string() + "'\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  Config c;
  c.serial_device = line.slave_path();
  c.app_server_base = fleet.base_url();
  c.firmware_server_base = fleet.base_url();
  c.temp_dir = (dir / "tmp").string();
  c.home_dir = dir.path().string();
  c.phone_number_file = (dir / "phone_number").string();
  c.log_ftp_url = "ftp://127.0.0.1:1/";
  c.log_ftp_user = "fleetup";
  c.log_ftp_password = kPassword;
  c.authority_host = testbed::Authority::unique_loopback(32);  // nothing listens there
  c.authority_key = kKey;
  c.appmeter_id = "1234567890";
  c.wget_program = program("wget");
  c.unzip_program = program("unzip");
  c.curl_program = program("curl");
  c.reboot_program = program("reboot");

  std::string out;
  AuthOutcome auth = AuthOutcome::kNoAttempt;
  bool fetched = true;
  {
    test_support::CapturedOutput console(1, dir / "console");
    Daemon d(c);
    d.link.reopen_line();
    std::memcpy(d.phone.number, "01212345678", 12);
    d.phone.valid = true;
    std::memcpy(d.meterinfo.value.driver_code, "#########123456789", 18);
    d.molit.identity_known.store(true);
    auth = molit_auth(d);                              // the key is in the URL only, over TLS
    fetched = fetch_firmware(d, "AM1000", "2399999");  // wget and unzip run; no image

    DownloadFileRDY(d, "meter.log");
    const uint8_t block[] = "a day of the meter's log\n";
    DownloadFile(d, block, sizeof block - 1);
    DownloadFileDONE(d);  // curl runs

    d.state_sys_proc.store(kNormal);
    metersim::Bytes reboot = metersim::build_frame("03", 5, "202612221200001");
    for (uint8_t b : reboot) ProcAPPMeter(d, b);
    d.fleet.run_pending(d);  // the reboot job
    out = console.text();
  }
  EXPECT_EQ(auth, AuthOutcome::kFailed);
  EXPECT_FALSE(fetched);
  const std::string children = read_file(record);
  for (const char* name : {"== wget", "== unzip", "== curl", "== reboot"}) {
    EXPECT_NE(children.find(name), std::string::npos) << name << " did not run:\n" << children;
  }
  const std::string stdin_part = "-- stdin\n";
  std::string outside_stdin;  // command lines and environments only
  for (size_t at = 0; at < children.size();) {
    size_t in = children.find(stdin_part, at);
    size_t next = children.find("== ", in == std::string::npos ? at : in);
    outside_stdin += children.substr(at, (in == std::string::npos ? children.size() : in) - at);
    if (next == std::string::npos) break;
    at = next;
  }
  for (const std::string& secret : {kPassword, kKey}) {
    EXPECT_EQ(outside_stdin.find(secret), std::string::npos) << secret << " in\n" << outside_stdin;
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " on the console:\n" << out;
  }
  EXPECT_NE(children.find(kPassword), std::string::npos);  // on curl's standard input
}

TEST(Security, TheDaemonsOwnFilesAreItsAloneAndNoLinkIsFollowed) {
  TempDir dir;
  CapturedLine line;
  const fs::path victim = dir / "victim";
  write_file(victim, "not the daemon's");
  Config c;
  c.serial_device = line.slave_path();
  c.temp_dir = dir.path().string();
  c.settings_file = (dir / "appmeter.ini").string();
  c.appmeter_id = "1234567890";
  Daemon d(c);
  ::umask(022);  // the usual mask: the daemon must not rely on a stricter one

  metersim::TripUnitRecord u;
  u.trip_no = 3;
  metersim::Bytes unit = metersim::record(u);
  {  // A trip file is created 0600.
    TripWriter w(d);
    EXPECT_EQ(w.write_biz_message(unit.data(), unit.size()), 3);
    w.commit();
    EXPECT_EQ(mode_of(dir / "biz_3.dat"), kOwnerOnly);
  }
  {  // A link in a trip file's place refuses the message and leaves its target alone.
    fs::create_symlink(victim, dir / "biz_4.dat");
    u.trip_no = 4;
    u.unit_idx = 1;
    metersim::Bytes next = metersim::record(u);
    TripWriter w(d);
    EXPECT_EQ(w.write_biz_message(next.data(), next.size()), -1);
    metersim::TripEndRecord e;
    e.trip_no = 4;
    metersim::Bytes end = metersim::record(e);
    EXPECT_FALSE(w.make_biz_message(end.data(), end.size()));  // never read through it either
    w.rollback();
    EXPECT_EQ(read_file(victim), "not the daemon's");
    EXPECT_TRUE(fs::is_symlink(dir / "biz_4.dat"));
  }

  dtg::ChannelConfig ch;
  std::memcpy(ch.host, "10.1.2.3", 8);
  ch.port = 4000;
  {  // The settings file: 0600, and a link at its temporary name is not written through.
    fs::create_symlink(victim, dir / "appmeter.ini.new");
    std::lock_guard lock(d.dtg.update_mutex);
    EXPECT_TRUE(WriteConfig(d, ch));
    EXPECT_EQ(mode_of(dir / "appmeter.ini"), kOwnerOnly);
    EXPECT_EQ(read_file(victim), "not the daemon's");
  }
  {  // A link in the settings file's place is neither read nor written through.
    fs::remove(dir / "appmeter.ini");
    uint8_t image[dtg::kSettingsSize];
    dtg::encode_settings(ch, image);
    write_file(victim, std::string(reinterpret_cast<char*>(image), sizeof image));
    fs::create_symlink(victim, dir / "appmeter.ini");
    ReadConfig(d);
    EXPECT_EQ(d.dtg.channel().port, 0);
    ch.port = 4001;
    std::lock_guard lock(d.dtg.update_mutex);
    EXPECT_TRUE(WriteConfig(d, ch));
    EXPECT_FALSE(fs::is_symlink(dir / "appmeter.ini"));  // replaced by the daemon's own file
    EXPECT_EQ(read_file(victim), std::string(reinterpret_cast<char*>(image), sizeof image));
  }
}

}  // namespace
}  // namespace appmeter
