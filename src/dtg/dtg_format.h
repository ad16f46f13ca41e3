// Byte layouts of the DTG upload: the DTG block posted to the collection service and the
// 36-byte settings record that keeps the upload channel across restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace appmeter::dtg {

// The DTG block, the request body of one upload. Numbers are ASCII decimal, zero-padded on the
// left to their width; text fields are copied byte for byte as the records hold them.
//
//   0..1     block type "70"
//   2..7     body length: bytes from offset 73 to the end, 39 + 68 x rows
//   8..13    block sequence number 000000..999999
//   14..72   the first 59 bytes of the identity record (vin, car_type, car_reg_no,
//            company_regnum, driver_code)
//   73..92   header data of the DTG trip header
//   93..106  event time, 14 digits
//   107..108 segment flag
//   109..111 rows in the block, 000..300
//   112..    the rows, 68 bytes each, in the order stored
constexpr size_t kTypeOffset = 0;
constexpr int kTypeWidth = 2;
constexpr size_t kBodyLengthOffset = 2;
constexpr int kBodyLengthWidth = 6;
constexpr size_t kSeqOffset = 8;
constexpr int kSeqWidth = 6;
constexpr size_t kIdentityOffset = 14;
constexpr size_t kIdentitySize = 59;
constexpr size_t kHeaderSize = 73;      // also the offset of the body
constexpr size_t kTripFieldsSize = 36;  // head_data, event_time, segment_flag
constexpr size_t kRowCountOffset = kHeaderSize + kTripFieldsSize;  // 109
constexpr int kRowCountWidth = 3;
constexpr size_t kTripHeaderSize = kTripFieldsSize + kRowCountWidth;  // 39
constexpr size_t kRowsOffset = kHeaderSize + kTripHeaderSize;         // 112
constexpr size_t kRowSize = 68;
constexpr size_t kMaxRows = 300;
constexpr size_t kMaxBlockSize = kRowsOffset + kRowSize * kMaxRows;  // 20,512
constexpr uint32_t kSeqModulus = 1000000;
constexpr int32_t kBlockType = 70;

constexpr size_t block_size(size_t rows) {
  return kRowsOffset + kRowSize * rows;
}
static_assert(block_size(0) == 112 && block_size(30) == 2152 && kMaxBlockSize == 20512);

// The settings record, the whole content of the settings file (no header, no checksum;
// integers little-endian):
//
//   0..19   host: an IPv4 address in dotted form, then a zero byte; bytes after the first zero
//           are kept as they are
//   20..23  port, signed 32-bit
//   24..25  vdr_blk, unsigned 16-bit: rows after which a block is closed; 0: no limit of its own
//   26..27  row_vdr, unsigned 16-bit: kept, not used
//   28..35  reserved: kept as read
//
// All zero: no channel has been allocated yet.
constexpr size_t kSettingsSize = 36;
constexpr size_t kHostOffset = 0;
constexpr size_t kHostSize = 20;
constexpr size_t kPortOffset = 20;
constexpr size_t kVdrBlkOffset = 24;
constexpr size_t kRowVdrOffset = 26;
constexpr size_t kReservedOffset = 28;
constexpr size_t kReservedSize = 8;

// Accepted values. A field outside them is not taken from an allocation answer, and a file
// holding one is not loaded.
constexpr int32_t kMinPort = 1;
constexpr int32_t kMaxPort = 65535;
constexpr uint16_t kMinVdrBlk = 10;  // or 0
constexpr uint16_t kMaxVdrBlk = 300;

// The record in memory.
struct ChannelConfig {
  char host[kHostSize] = {};
  int32_t port = 0;
  uint16_t vdr_blk = 0;
  uint16_t row_vdr = 0;
  uint8_t reserved[kReservedSize] = {};

  // A channel can be used: a host and a port.
  bool usable() const { return host[0] != '\0' && port != 0; }
};

// Record to file image and back, field by field at their offsets.
inline void encode_settings(const ChannelConfig& c, uint8_t out[kSettingsSize]) {
  auto put = [&](size_t at, uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(out + kHostOffset, c.host, kHostSize);
  put(kPortOffset, static_cast<uint32_t>(c.port), 4);
  put(kVdrBlkOffset, c.vdr_blk, 2);
  put(kRowVdrOffset, c.row_vdr, 2);
  std::memcpy(out + kReservedOffset, c.reserved, kReservedSize);
}

inline ChannelConfig decode_settings(const uint8_t in[kSettingsSize]) {
  auto get = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    return v;
  };
  ChannelConfig c;
  std::memcpy(c.host, in + kHostOffset, kHostSize);
  c.port = static_cast<int32_t>(get(kPortOffset, 4));
  c.vdr_blk = static_cast<uint16_t>(get(kVdrBlkOffset, 2));
  c.row_vdr = static_cast<uint16_t>(get(kRowVdrOffset, 2));
  std::memcpy(c.reserved, in + kReservedOffset, kReservedSize);
  return c;
}

inline bool same_settings(const ChannelConfig& a, const ChannelConfig& b) {
  uint8_t x[kSettingsSize], y[kSettingsSize];
  encode_settings(a, x);
  encode_settings(b, y);
  return std::memcmp(x, y, kSettingsSize) == 0;
}

}  // namespace appmeter::dtg
