// CRC-32C (Castagnoli), the checksum of every spool record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace appmeter::spool {

namespace detail {
constexpr std::array<uint32_t, 256> make_crc32c_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
inline constexpr std::array<uint32_t, 256> kCrc32cTable = make_crc32c_table();
}  // namespace detail

// Extends `crc` (the CRC of the bytes before) over `n` bytes at `p`; crc32c_extend(0, ...) is
// the CRC of those bytes alone.
constexpr uint32_t crc32c_extend(uint32_t crc, const uint8_t* p, size_t n) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) c = detail::kCrc32cTable[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}
inline uint32_t crc32c(const void* p, size_t n) {
  return crc32c_extend(0, static_cast<const uint8_t*>(p), n);
}

// The standard check value: CRC-32C of "123456789".
static_assert([] {
  const uint8_t s[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  return crc32c_extend(0, s, 9) == 0xE3069283u;
}());

}  // namespace appmeter::spool
