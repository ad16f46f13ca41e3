// Files both ways, end to end with the real programs: a newer firmware from the stand-in server
// through the daemon's wget and unzip into the simulated meter, and the meter's log file through
// the daemon's curl onto a real FTP server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "daemon_process.h"
#include "ftp_server.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

// Runs one daemon against a simulated meter, a fleet server and an FTP server, and compares whole
// files at both ends. The firmware is zipped here, offered by the fleet server and read back from
// what the meter received; the log goes the other way and is read from the FTP server's folder.
// Servers and meter come first because the configuration needs their addresses.
constexpr char kPassword[] = "Ftp-Secret9";

TEST(Files, FirmwareToTheMeterAndItsLogToTheFtpServer) {
  test_support::TempDir dir;
  fs::create_directories(dir / "ftp");
  fs::create_directories(dir / "zip");
  test_support::FtpServer ftp(dir / "ftp", "meterlg", kPassword);
  metersim::Meter meter;
  testbed::FleetServer fleet;

  std::string image(7000, '\0');
  // Since 13 is odd, each run of 256 bytes holds every byte value once, control bytes and zero
  // included: byte 19 is 247, byte 20 is 260 - 256 = 4.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13);
  write_file(dir / "zip" / "AM1000_2307190.bin", image);
  // Changing into the folder first stores the image under its bare name, without the temporary
  // path.
  std::string zip = "cd '" + (dir / "zip").string() + "' && zip -q a.zip AM1000_2307190.bin";
  ASSERT_EQ(std::system(zip.c_str()), 0);
  std::string archive = read_file(dir / "zip" / "a.zip");
  fleet.offer_firmware("AM1000", "2307190", metersim::Bytes(archive.begin(), archive.end()));
  fleet.set_logfile_upload(true);

  write_file(dir / "phone_number", "01212345678");
  write_file(dir / "appmeterd.conf",
             test_support::test_config(dir.path(), {{"serial_device", meter.slave_path()},
                                                    {"app_server_base", fleet.base_url()},
                                                    {"firmware_server_base", fleet.base_url()},
                                                    {"wget_program", "/usr/bin/wget"},
                                                    {"unzip_program", "/usr/bin/unzip"},
                                                    {"curl_program", "/usr/bin/curl"},
                                                    {"log_ftp_url", ftp.url()},
                                                    {"log_ftp_password", kPassword}}));
  test_support::DaemonProcess daemon(dir / "appmeterd.conf");

  metersim::ScenarioOptions options;
  for (const char* name : {"firmware", "logfile"}) {
    metersim::ScenarioResult r = metersim::find_scenario(name)->run(meter, options);
    ASSERT_TRUE(r.ok) << r.line;
  }
  auto got = meter.file_from_daemon();
  ASSERT_TRUE(got && got->complete);
  EXPECT_EQ(got->name, "AM1000_2307190.bin");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 7000 binary bytes.
  EXPECT_TRUE(std::string(got->data.begin(), got->data.end()) == image);
  EXPECT_EQ(meter.status().fw_release, "2307190");

  metersim::Bytes log = meter.log_file();
  EXPECT_EQ(read_file(dir / "ftp" / meter.log_file_name()), std::string(log.begin(), log.end()));
  // Checked last, after the upload that needed the password, so the output searched covers its
  // use.
  EXPECT_EQ(daemon.output().find(kPassword), std::string::npos);
}

}  // namespace
