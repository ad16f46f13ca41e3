// DTG rows end to end: the daemon process on first boot (no settings file) asks the stand-in
// collection service for its channel on message 99, and a simulated shift's rows reach the
// upload server as blocks, each once and in order, through an outage of the upload server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "daemon_process.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DtgUpload, ShiftReachesTheCollectionServiceThroughAnOutage) {
  test_support::TempDir dir;
  metersim::Meter meter;
  // A loopback address of this test's own: the allocation port is fixed.
  unsigned pid = static_cast<unsigned>(::getpid());
  std::string host =
      "127.90." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
  testbed::DtgCollection dtg(host);
  dtg.upload().set_outage(true);

  test_support::write_file(dir / "phone_number", "01212345678");
  const fs::path settings = dir / "appmeter.ini";
  test_support::write_file(
      dir / "appmeterd.conf",
      test_support::test_config(dir.path(), {{"serial_device", meter.slave_path()},
                                             {"authority_host", host},
                                             {"settings_file", settings.string()}}));
  ASSERT_FALSE(fs::exists(settings));
  test_support::DaemonProcess daemon(dir / "appmeterd.conf");

  metersim::ScenarioOptions options;
  metersim::ScenarioResult r = metersim::find_scenario("dtg")->run(meter, options);
  ASSERT_TRUE(r.ok) << r.line;
  ASSERT_TRUE(daemon.wait_for_output("curl_easy_perform(dtgTASK) failed: ", 10s));
  dtg.upload().set_outage(false);

  // Default shift: segments of 45, 130 and 7 rows, blocks of 30 rows:
  // 30+15 | 30+30+30+30+10 | 7.
  const size_t kBlocks = 8;
  auto blocks = dtg.wait_for_blocks(kBlocks, 60s);
  ASSERT_EQ(blocks.size(), kBlocks);
  std::string rows;
  for (const auto& m : metersim::dtg_shift(metersim::DtgShift{})) {
    for (const auto& row : m.rows) rows += row;
  }
  std::string got;
  for (size_t i = 0; i < blocks.size(); ++i) {
    char seq[24];
    std::snprintf(seq, sizeof seq, "%06zu", i);
    EXPECT_EQ(blocks[i].substr(8, 6), seq);
    EXPECT_EQ(blocks[i].substr(0, 2), "70");
    got += blocks[i].substr(112);
  }
  EXPECT_EQ(got, rows);
  EXPECT_EQ(blocks[1].substr(107, 2), "-E");
  EXPECT_EQ(blocks[6].substr(107, 2), "-E");
  EXPECT_EQ(blocks[7].substr(107, 2), "-E");
  EXPECT_EQ(dtg.blocks().size(), kBlocks);  // none twice
  EXPECT_EQ(test_support::read_file(settings).size(), 36u);
  EXPECT_EQ(test_support::read_file(settings).substr(0, host.size()), host);
}

}  // namespace
