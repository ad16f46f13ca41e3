// The update phase end to end: the daemon as a process, the simulated meter on a
// pseudo-terminal and the stand-in fleet app server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon_process.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace {

using namespace std::chrono;
using test_support::DaemonProcess;
using test_support::TempDir;
using test_support::write_file;

// Tests may change meter_ before they call start(), because the daemon is launched there and not
// in a constructor. The files it needs live in dir_, so that folder must outlast the process.
class UpdatePhase : public ::testing::Test {
 protected:
  void start() {
    write_file(dir_ / "reboot.sh",
               "#!/bin/sh\necho rebooted >> '" + (dir_ / "rebooted").string() + "'\n");
    // A file written through a stream has no execute permission, so without this the daemon could
    // not run the script.
    std::filesystem::permissions(dir_ / "reboot.sh", std::filesystem::perms::owner_all);
    write_file(dir_ / "appmeterd.conf",
               test_support::test_config(dir_.path(),
                                         {{"serial_device", meter_.slave_path()},
                                          {"app_server_base", fleet_.base_url()},
                                          {"reboot_program", (dir_ / "reboot.sh").string()}}));
    write_file(dir_ / "phone_number", "01212345678\n");
    // The simulated meter must be ready to answer before the daemon is launched, or the first
    // prompts would find nobody replying.
    metersim::answer_startup(meter_);
    daemon_.emplace(dir_ / "appmeterd.conf");
  }

  TempDir dir_;
  metersim::Meter meter_;
  testbed::FleetServer fleet_;
  // Optional, because the process can start only after its configuration is written. Being
  // declared last it is destroyed first, so the daemon is killed before the meter, the server and
  // the folder go away.
  std::optional<DaemonProcess> daemon_;
};

TEST_F(UpdatePhase, LoadsVehicleFareCityAndTollThenEndsWithRequest20) {
  start();
  ASSERT_TRUE(meter_.wait_for_code("20", 30s));
  EXPECT_EQ(meter_.vehicle_data(), testbed::FleetServer::default_vehicle_body());
  EXPECT_EQ(meter_.fare_table(), testbed::FleetServer::default_fare_body());
  EXPECT_EQ(meter_.city_table(), testbed::FleetServer::default_city_table());
  EXPECT_EQ(meter_.toll_table(), testbed::FleetServer::default_toll_table());
  EXPECT_EQ(meter_.city_blocks(), 3u);
  EXPECT_EQ(meter_.received("22").size(), 0u);

  // The meter's acknowledgement of request 20 put the daemon into normal operation, where a
  // message 03 with flag '1' reboots the board.
  std::this_thread::sleep_for(200ms);
  // Fourteen digits of date and time, then the flag as the fifteenth character.
  meter_.send("03",
              "20261222120000"
              "1");
  auto deadline = steady_clock::now() + 5s;
  while (!std::filesystem::exists(dir_ / "rebooted") && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(test_support::read_file(dir_ / "rebooted"), "rebooted\n");

  // The status query carried the meter's identity and versions.
  auto status = fleet_.requests("/queryappmeter");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status[0].param("mdn"), "01212345678");
  EXPECT_EQ(status[0].param("daemon_version"), "230718D");
}

TEST_F(UpdatePhase, AMeterAlreadyUpToDateGetsRequest20AtOnce) {
  // Takes the simulated meter's status and gives it the versions and names the server offers, so
  // no table differs. It must be set before start(), since the daemon decides from the status the
  // meter reports.
  metersim::Status st = meter_.status();
  st.car_version = testbed::FleetServer::kCarVersion;
  st.fare_version = testbed::FleetServer::kFareVersion;
  st.fare_name = testbed::FleetServer::kFareName;
  st.city_version = testbed::FleetServer::kCityVersion;
  st.city_name = testbed::FleetServer::kCityName;
  st.toll_id = "02";
  st.toll_version = testbed::FleetServer::kTollVersion;
  meter_.set_status(st);
  start();
  ASSERT_TRUE(meter_.wait_for_code("20", 30s));
  // These codes carry the vehicle data, the fare table, the city table and the toll table, in that
  // order.
  for (const char* code : {"17", "18", "19", "24"}) {
    EXPECT_TRUE(meter_.received(code).empty()) << code;
  }
}

}  // namespace
