// Data messages to the meter.

#include "link/meter_data.h"

#include <algorithm>
#include <cstring>

#include "link/meter_frame.h"
#include "link/meter_link.h"

namespace appmeter {

using namespace frame;

namespace {

// The headers of the city and toll blocks, as data offsets (frame offset - 14). The block
// itself, '#'-escaped, follows the header; the header is never escaped.
struct HeaderField {
  const char* name;
  size_t offset;
  size_t width;
};
constexpr HeaderField kCityVersion{"city_version", 0, 7};
constexpr HeaderField kCityName{"city_name, space padded", 7, 20};
constexpr HeaderField kCityTotal{"city_data_len, 4 digits", 27, 4};
constexpr HeaderField kCityBlockNo{"block number, '0' + n", 31, 1};
constexpr size_t kCityHeader = 32;  // message 19: length field = 32 + escaped block
constexpr HeaderField kTollId{"toll_id, 2 digits", 0, 2};
constexpr HeaderField kTollVersion{"toll_version", 2, 7};
constexpr HeaderField kTollTotal{"toll_data_len, 4 digits", 9, 4};
constexpr HeaderField kTollBlockNo{"block number, '0' + n", 13, 1};
constexpr size_t kTollHeader = 14;  // message 24: length field = 14 + escaped block

constexpr bool follows(const HeaderField& a, const HeaderField& b) {
  return a.offset + a.width == b.offset;
}
static_assert(kCityVersion.offset == 0 && follows(kCityVersion, kCityName) &&
              follows(kCityName, kCityTotal) && follows(kCityTotal, kCityBlockNo) &&
              kCityBlockNo.offset + kCityBlockNo.width == kCityHeader);
static_assert(kTollId.offset == 0 && follows(kTollId, kTollVersion) &&
              follows(kTollVersion, kTollTotal) && follows(kTollTotal, kTollBlockNo) &&
              kTollBlockNo.offset + kTollBlockNo.width == kTollHeader);
// Both blocks share the tail of the header: the total length, then the block number.
static_assert(kCityTotal.width == kTollTotal.width && follows(kCityTotal, kCityBlockNo) &&
              follows(kTollTotal, kTollBlockNo));

// Writes the total length and block number at `at` (the header's total-length field), escapes
// the next block of `table` after them and advances the counters. Returns the data length as it
// stands on the line.
size_t fill_block(uint8_t* at, const uint8_t* table, uint16_t total, uint16_t& sent,
                  uint8_t& block_no, size_t header_before) {
  size_t block = std::min<size_t>(total - std::min(sent, total), kMaxBlock);
  decstr(reinterpret_cast<char*>(at), total, static_cast<int>(kCityTotal.width), 0);
  at[kCityTotal.width] = static_cast<uint8_t>('0' + block_no);
  size_t n = block;
  dle_adder(at + kCityTotal.width + kCityBlockNo.width, table + sent, &n);
  sent = static_cast<uint16_t>(sent + block);
  ++block_no;
  return header_before + kCityTotal.width + kCityBlockNo.width + n;
}

}  // namespace

void sendVehicleInfo(MeterDataContext& d, const uint8_t* body) {
  d.update_awaiting_seq = d.link.send_data_frame("17", false, [&](uint32_t, uint8_t* f) {
    std::memcpy(f + kDataOffset, body, kVehicleBodySize);
    return kVehicleBodySize;
  });
}

void sendFareInfo(MeterDataContext& d, const uint8_t* body) {
  d.update_awaiting_seq = d.link.send_data_frame("18", true, [&](uint32_t, uint8_t* f) {
    std::memcpy(f + kDataOffset, body, kFareBodySize);
    return kFareBodySize;
  });
}

void sendCityInfo(MeterDataContext& d) {
  UpdateInfo& u = d.updateinfo;
  d.update_awaiting_seq = d.link.send_data_frame("19", false, [&](uint32_t, uint8_t* f) {
    uint8_t* at = f + kDataOffset;
    std::memcpy(at + kCityVersion.offset, u.city_version, kCityVersion.width);
    std::memset(at + kCityName.offset, ' ', kCityName.width);
    std::memcpy(at + kCityName.offset, u.city_name, strnlen(u.city_name, sizeof u.city_name - 1));
    return fill_block(at + kCityTotal.offset, u.city_data, u.city_data_len, u.city_data_sent,
                      u.city_block_no, kCityTotal.offset);
  });
}

void sendTollInfo(MeterDataContext& d) {
  UpdateInfo& u = d.updateinfo;
  d.update_awaiting_seq = d.link.send_data_frame("24", false, [&](uint32_t, uint8_t* f) {
    uint8_t* at = f + kDataOffset;
    decstr(reinterpret_cast<char*>(at + kTollId.offset), u.toll_id, static_cast<int>(kTollId.width),
           0);
    std::memcpy(at + kTollVersion.offset, u.toll_version, kTollVersion.width);
    return fill_block(at + kTollTotal.offset, u.toll_data, u.toll_data_len, u.toll_data_sent,
                      u.toll_block_no, kTollTotal.offset);
  });
}

void sendEmployeeInfo(MeterLink& link, const MeterInfo& m) {
  link.send_data_frame("42", true, [&](uint32_t, uint8_t* f) {
    uint8_t* at = f + kDataOffset;
    std::memcpy(at, m.company_regnum, sizeof m.company_regnum);
    std::memcpy(at + 10, m.driver_num, sizeof m.driver_num);
    std::memcpy(at + 14, m.driver_code + sizeof m.driver_code - 9, 9);
    return size_t{23};
  });
}

}  // namespace appmeter
