// Data messages to the meter.

#include "meter/meter_data.h"

#include <algorithm>
#include <cstring>

#include "core/daemon.h"
#include "meter/meter_frame.h"

namespace appmeter {

using namespace frame;

namespace {

// City block: 14 version (7), 21 name (20, space padded), 41 total length (4), 45 block number,
// 46 the escaped block. Toll block: 14 toll id (2), 16 version (7), 23 total length (4), 27 block
// number, 28 the escaped block.
constexpr size_t kCityHeader = 7 + 20 + 4 + 1;  // 32
constexpr size_t kTollHeader = 2 + 7 + 4 + 1;   // 14

// Writes the total length and block number, escapes the next block of `table` after them and
// advances the counters. Returns the data length as it stands on the line.
size_t fill_block(uint8_t* at, const uint8_t* table, uint16_t total, uint16_t& sent,
                  uint8_t& block_no, size_t header_before) {
  size_t block = std::min<size_t>(total - std::min(sent, total), kMaxBlock);
  decstr(reinterpret_cast<char*>(at), total, 4, 0);
  at[4] = static_cast<uint8_t>('0' + block_no);
  size_t n = block;
  dle_adder(at + 5, table + sent, &n);
  sent = static_cast<uint16_t>(sent + block);
  ++block_no;
  return header_before + 5 + n;
}

}  // namespace

void sendVehicleInfo(Daemon& d, const uint8_t* body) {
  d.link.send_data_frame("17", false, [&](uint32_t, uint8_t* f) {
    std::memcpy(f + kDataOffset, body, kVehicleBodySize);
    return kVehicleBodySize;
  });
}

void sendFareInfo(Daemon& d, const uint8_t* body) {
  d.update_awaiting_seq = d.link.send_data_frame("18", true, [&](uint32_t, uint8_t* f) {
    std::memcpy(f + kDataOffset, body, kFareBodySize);
    return kFareBodySize;
  });
}

void sendCityInfo(Daemon& d) {
  UpdateInfo& u = d.updateinfo;
  d.update_awaiting_seq = d.link.send_data_frame("19", false, [&](uint32_t, uint8_t* f) {
    uint8_t* at = f + kDataOffset;
    std::memcpy(at, u.city_version, 7);
    std::memset(at + 7, ' ', 20);
    std::memcpy(at + 7, u.city_name, strnlen(u.city_name, sizeof u.city_name - 1));
    return fill_block(at + 27, u.city_data, u.city_data_len, u.city_data_sent, u.city_block_no,
                      kCityHeader - 5);
  });
}

void sendTollInfo(Daemon& d) {
  UpdateInfo& u = d.updateinfo;
  d.update_awaiting_seq = d.link.send_data_frame("24", false, [&](uint32_t, uint8_t* f) {
    uint8_t* at = f + kDataOffset;
    decstr(reinterpret_cast<char*>(at), u.toll_id, 2, 0);
    std::memcpy(at + 2, u.toll_version, 7);
    return fill_block(at + 9, u.toll_data, u.toll_data_len, u.toll_data_sent, u.toll_block_no,
                      kTollHeader - 5);
  });
}

void sendEmployeeInfo(Daemon& d) {
  MeterInfo m = d.meterinfo_copy();
  d.link.send_data_frame("42", true, [&](uint32_t, uint8_t* f) {
    uint8_t* at = f + kDataOffset;
    std::memcpy(at, m.company_regnum, sizeof m.company_regnum);
    std::memcpy(at + 10, m.driver_num, sizeof m.driver_num);
    std::memcpy(at + 14, m.driver_code + sizeof m.driver_code - 9, 9);
    return size_t{23};
  });
}

}  // namespace appmeter
