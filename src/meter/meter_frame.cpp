// Frame codecs: checksum, escaping, number fields and time stamps.

#include "meter/meter_frame.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "meter/meter_format.h"

namespace appmeter {

// The low byte of the sum is subtracted from 0x100, so adding the result back gives 0 modulo 256.
// The two characters "80" sum to 0x68 and give 0x98; a sum whose low byte is 0 gives 0x100, which
// the cast turns into 0.
uint8_t frame_checksum(const uint8_t* bytes, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  return static_cast<uint8_t>(0x100 - (sum & 0xff));
}

// Offsets 0 to 13 + data_length must already be filled, with the data escaped, because the
// checksum covers them from offset 1. With 22 data bytes the checksum lands at 36, ETX at 38, and
// 39 is returned.
size_t finish_frame(uint8_t* frame, size_t data_length) {
  size_t end = frame::kDataOffset + data_length;
  hexstr(reinterpret_cast<char*>(frame + end), frame_checksum(frame + 1, end - 1), 2, 0);
  frame[end + 2] = frame::kEtx;
  return end + 3;
}

// dst needs room for twice *len, since every byte may need escaping, and must not overlap src.
// STX, for example, goes out as '#' and 0x42.
void dle_adder(uint8_t* dst, const uint8_t* src, size_t* len) {
  size_t j = 0;
  for (size_t i = 0; i < *len; ++i) {
    uint8_t b = src[i];
    if (b == frame::kStx || b == frame::kEtx || b == frame::kEscape) {
      dst[j++] = frame::kEscape;
      dst[j++] = b ^ frame::kEscapeXor;
    } else {
      dst[j++] = b;
    }
  }
  *len = j;
}

size_t dle_exchange(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t len) {
  size_t produced = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = src[i];
    if (b == frame::kEscape) {
      // An escape with nothing after it is dropped.
      if (++i == len) break;
      b = src[i] ^ frame::kEscapeXor;
    }
    // Counting goes on past a full dst, so a result above dst_size tells the caller that the block
    // was cut.
    if (produced < dst_size) dst[produced] = b;
    ++produced;
  }
  return produced;
}

namespace {

void numstr(char* dst, uint32_t value, int width, int pad, const char* format) {
  char text[16];
  int n = std::snprintf(text, sizeof text, format, value);
  if (n >= width) {
    std::memcpy(dst, text, width);
    return;
  }
  std::memset(dst, pad ? ' ' : '0', width - n);
  std::memcpy(dst + (width - n), text, n);
}

}  // namespace

void decstr(char* dst, uint32_t value, int width, int pad) {
  numstr(dst, value, width, pad, "%u");
}
void hexstr(char* dst, uint32_t value, int width, int pad) {
  numstr(dst, value, width, pad, "%X");
}

int32_t strdec(const char* src, int width) {
  // Eleven characters hold a sign and ten digits, and the cap keeps the int64_t sum from
  // overflowing before the clamps below.
  if (width > 11) width = 11;
  int i = 0;
  while (i < width && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
  bool negative = false;
  if (i < width && (src[i] == '+' || src[i] == '-')) negative = src[i++] == '-';
  int64_t value = 0;
  for (; i < width && src[i] >= '0' && src[i] <= '9'; ++i) value = value * 10 + (src[i] - '0');
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void datetime_str(time_t t, char* dst) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::memcpy(dst, text, 14);
  dst[14] = '\0';
}

void currdatetime_str(char* dst) {
  datetime_str(std::time(nullptr), dst);
}

}  // namespace appmeter
