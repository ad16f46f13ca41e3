// Start-up against the simulated meter: telephone number, request 12 every two seconds, the
// meter's identity and status, state 3.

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

TEST(Startup, PromptsWithRequest12UntilTheMeterReportsItsStatus) {
  TempDir dir;
  metersim::Meter meter;
  // A fleet server that takes the status and offers nothing, so the daemon stays in state 3.
  testbed::Service fleet;
  fleet.set_reply("/queryappmeter", {200, "{\"mdn\":\"01212345678\"}"});
  write_file(dir / "appmeterd.conf",
             test_support::test_config(dir.path(), {{"serial_device", meter.slave_path()},
                                                    {"app_server_base", fleet.base_url()}}));
  write_file(dir / "phone_number", "0121234567");  // ten digits: not yet a valid number
  DaemonProcess daemon(dir / "appmeterd.conf");
  ASSERT_TRUE(daemon.wait_for_output("Starting...APPmeter daemon", 5s));
  // The file is read every second; had the number been taken, the first prompt would come two
  // ticks (about 2 s) after start-up. Wait past that, with a margin for a loaded machine.
  auto early = meter.wait_for_code("12", 3500ms);
  EXPECT_FALSE(early) << "prompted with a ten-digit number";
  EXPECT_EQ(meter.received_count(), 0u);

  write_file(dir / "phone_number", "01212345678\n");
  auto first = meter.wait_for_code("12", 6s);
  ASSERT_TRUE(first);
  auto t1 = steady_clock::now();
  auto second = meter.wait_for_code("12", 4s, meter.received_count());
  ASSERT_TRUE(second);
  auto gap = duration<double>(steady_clock::now() - t1).count();
  EXPECT_NEAR(gap, 2.0, 0.6);
  EXPECT_NE(first->seq, second->seq);

  // Answer like a meter: identity (answered with request 13), then status (acknowledged).
  size_t before = meter.received_count();  // taken first: the answer may come at once
  meter.send("57", metersim::timed_data(metersim::identity_data({})));
  ASSERT_TRUE(meter.wait_for_code("13", 3s, before));
  uint32_t status_seq = meter.send("58", metersim::timed_data(metersim::status_data({})));
  auto ack = meter.wait_for(
      [&](const metersim::Frame& f) {
        return f.code == "80" && f.acked_code() == "58" && f.acked_seq() == [&] {
          char s[7];
          std::snprintf(s, sizeof s, "%06u", status_seq);
          return std::string(s);
        }();
      },
      3s);
  ASSERT_TRUE(ack);
  size_t prompts = meter.received("12").size();
  ASSERT_TRUE(fleet.wait_for_request("/queryappmeter", 3s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(meter.received("12").size(), prompts) << "the prompts went on after the status";
}

}  // namespace
