// Data messages to the meter, byte by byte over a real pseudo-terminal.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "captured_line.h"
#include "daemon/daemon.h"
#include "link/meter_data.h"
#include "metersim/metersim.h"

namespace appmeter {
namespace {

// Checks the frames that the daemon's data senders put on the meter line, field by field at fixed
// offsets. A test fills UpdateInfo or MeterInfo inside the Daemon, or passes a ready body, calls a
// sender and reads the pseudo-terminal back through sent(). A frame has 17 bytes around its data:
// a 14-byte header, two checksum digits and ETX, so a raw size is the data length plus 17. Some
// tests also pin whether the sender arms the resend timer.
class DataMessages : public ::testing::Test {
 protected:
  DataMessages() : d_(make_config()) { d_.link.reopen_line(); }
  Config make_config() {
    Config c;
    c.serial_device = line_.slave_path();
    return c;
  }
  std::vector<metersim::Frame> sent() {
    // A new parser per call, so an incomplete frame at the end of one read is not joined to the
    // next read.
    metersim::FrameParser parser;
    return parser.feed(line_.drain(std::chrono::milliseconds(50)));
  }
  // n must fit both city_data and the 16-bit length. Zeroing the sent count and the block number
  // makes the next sendCityInfo start again at block 0.
  void city_table(size_t n, const char* version, const char* name) {
    UpdateInfo& u = d_.updateinfo;
    for (size_t i = 0; i < n; ++i) u.city_data[i] = static_cast<uint8_t>('a' + i % 26);
    u.city_data_len = static_cast<uint16_t>(n);
    u.city_data_sent = 0;
    u.city_block_no = 0;
    std::memcpy(u.city_version, version, 7);
    std::memset(u.city_name, 0, sizeof u.city_name);
    std::strcpy(u.city_name, name);
  }

  // Must stay declared before d_: make_config() asks line_ for its path while d_ is being
  // constructed.
  test_support::CapturedLine line_;
  Daemon d_;
};

TEST_F(DataMessages, VehicleAndFareBodiesGoOutUnchanged) {
  // Bodies whose bytes differ from their neighbours, so that a shift, a cut or a swap shows; no
  // byte needs escaping ('0' to 'z' holds no STX, ETX or '#').
  uint8_t vehicle[kVehicleBodySize];
  uint8_t fare[kFareBodySize];
  // There are 75 characters from '0' to 'z', so the pattern wraps before it leaves that range.
  // Vehicle counts up and fare counts down, which tells the two bodies apart.
  for (size_t i = 0; i < sizeof vehicle; ++i) vehicle[i] = static_cast<uint8_t>('0' + i % 75);
  for (size_t i = 0; i < sizeof fare; ++i) fare[i] = static_cast<uint8_t>('z' - i % 75);
  sendVehicleInfo(d_, vehicle);
  EXPECT_EQ(d_.link.timer().active, 0);  // vehicle data does not arm the resend timer
  sendFareInfo(d_, fare);
  EXPECT_EQ(d_.link.timer().active, 1);
  auto f = sent();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].raw.size(), 206u);
  EXPECT_EQ(f[0].code + f[0].length_field, "170189");
  EXPECT_EQ(f[0].text(), std::string(vehicle, vehicle + sizeof vehicle));
  EXPECT_EQ(f[1].raw.size(), 317u);
  EXPECT_EQ(f[1].code + f[1].length_field, "180300");
  EXPECT_EQ(f[1].text(), std::string(fare, fare + sizeof fare));
  EXPECT_TRUE(f[0].checksum_ok && f[1].checksum_ok);
}

TEST_F(DataMessages, SmallCityTableIsOneBlock) {
  city_table(100, "0000002", "SEOUL");
  sendCityInfo(d_);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  // The data is version 7, name 20, total length 4, block number 1 and table 100, which makes 132;
  // with the 17 framing bytes that is 149.
  EXPECT_EQ(f[0].raw.size(), 149u);
  EXPECT_EQ(f[0].length_field, "0132");
  EXPECT_EQ(f[0].field(14, 7), "0000002");
  EXPECT_EQ(f[0].field(21, 20), "SEOUL" + std::string(15, ' '));
  EXPECT_EQ(f[0].field(41, 4), "0100");
  EXPECT_EQ(f[0].field(45, 1), "0");
  EXPECT_TRUE(f[0].checksum_ok);
  EXPECT_EQ(d_.link.timer().active, 0);
  EXPECT_EQ(d_.updateinfo.city_data_sent, 100);
}

TEST_F(DataMessages, LargeCityTableGoesOutInNumberedBlocksThatContinue) {
  city_table(8192, "0000003", "BUSAN");
  metersim::Bytes whole;
  std::string numbers;
  // Each call resumes at city_data_sent, so nothing may reset the table inside this loop. The
  // length at offset 41 is that of the whole table in every block, not the block's own.
  for (int i = 0; i < 3; ++i) {
    sendCityInfo(d_);
    auto f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].field(41, 4), "8192");
    numbers += f[0].field(45, 1);
    // Skips the 32 bytes of version, name, total length and block number that precede the table
    // bytes.
    metersim::Bytes block(f[0].data.begin() + 32, f[0].data.end());
    whole.insert(whole.end(), block.begin(), block.end());
  }
  EXPECT_EQ(numbers, "012");
  ASSERT_EQ(whole.size(), 8192u);
  EXPECT_EQ(0, std::memcmp(whole.data(), d_.updateinfo.city_data, 8192));
  EXPECT_EQ(d_.updateinfo.city_data_sent, d_.updateinfo.city_data_len);
}

TEST_F(DataMessages, TollBlockEscapesAndCountsTheEscapes) {
  UpdateInfo& u = d_.updateinfo;
  const uint8_t table[] = {0x41, 0x03, 0x42};
  std::memcpy(u.toll_data, table, sizeof table);
  u.toll_data_len = sizeof table;
  u.toll_id = 7;
  std::memcpy(u.toll_version, "0000009", 7);
  sendTollInfo(d_);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].length_field, "0018");  // 14 + 4 escaped bytes
  EXPECT_EQ(f[0].raw.size(), 4u + 31u);
  EXPECT_EQ(f[0].field(14, 2), "07");
  EXPECT_EQ(f[0].field(16, 7), "0000009");
  // This length counts the table before escaping, while the frame's length field counts it
  // afterwards, when 0x03 has become 0x23 0x43.
  EXPECT_EQ(f[0].field(23, 4), "0003");
  EXPECT_EQ(f[0].field(28, 4), std::string("\x41\x23\x43\x42"));
  EXPECT_TRUE(f[0].checksum_ok);
}

TEST_F(DataMessages, EmployeeInformationCarriesTheDriverIdentifier) {
  {
    std::lock_guard lock(d_.meterinfo.mutex);
    std::memcpy(d_.meterinfo.value.company_regnum, "1234567890", 10);
    std::memcpy(d_.meterinfo.value.driver_num, "0042", 4);
    std::memcpy(d_.meterinfo.value.driver_code, "#########987654321", 18);
  }
  sendEmployeeInfo(d_.link, d_.meterinfo.copy());
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].raw.size(), 40u);
  EXPECT_EQ(f[0].length_field, "0023");
  EXPECT_EQ(f[0].field(14, 10), "1234567890");
  EXPECT_EQ(f[0].field(24, 4), "0042");
  EXPECT_EQ(f[0].field(28, 9), "987654321");
  EXPECT_EQ(d_.link.timer().active, 1);
}

}  // namespace
}  // namespace appmeter
