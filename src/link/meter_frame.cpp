// Frame codecs: checksum, escaping, number fields and time stamps.

#include "link/meter_frame.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "link/meter_format.h"

namespace appmeter {

uint8_t frame_checksum(const uint8_t* bytes, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  // A byte sum of 0x1F4 keeps 0xF4 and gives 0x0C. When the low byte is 0 the subtraction gives
  // 0x100, which the cast cuts to 0.
  return static_cast<uint8_t>(0x100 - (sum & 0xff));
}

// Header and data must be in place before the call, since the sum runs from the code to the last
// data byte and leaves out STX. With 14 data bytes, end is 28: the digits go to 28 and 29, ETX to
// 30, and 31 is returned.
size_t finish_frame(uint8_t* frame, size_t data_length) {
  size_t end = frame::kDataOffset + data_length;
  hexstr(reinterpret_cast<char*>(frame + end), frame_checksum(frame + 1, end - 1), 2, 0);
  frame[end + 2] = frame::kEtx;
  return end + 3;
}

// The output can run ahead of the input, so dst and src must not overlap. A raw 0x02 becomes 0x23
// 0x42.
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
      if (++i == len) break;
      b = src[i] ^ frame::kEscapeXor;
    }
    // Counting goes on after dst is full, so a caller detects truncation by a result above
    // dst_size.
    if (produced < dst_size) dst[produced] = b;
    ++produced;
  }
  return produced;
}

namespace {

// Right-aligned digits in exactly `width` characters without printf: the digits are made from
// the right, then the first `width` of them are kept when there are more.
void numstr(char* dst, uint32_t value, int width, int pad, uint32_t base) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char text[16];
  int n = 0;
  // The body runs at least once, so that 0 still yields one digit.
  do {
    text[sizeof text - 1 - n++] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  const char* first = text + sizeof text - n;
  // The leading digits are kept, not the low ones: 12345 in width 4 becomes "1234".
  if (n >= width) {
    std::memcpy(dst, first, width);
    return;
  }
  std::memset(dst, pad ? ' ' : '0', width - n);
  std::memcpy(dst + (width - n), first, n);
}

// Two digits of 0..99.
void two_digits(char* dst, int v) {
  dst[0] = static_cast<char>('0' + v / 10);
  dst[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void decstr(char* dst, uint32_t value, int width, int pad) {
  numstr(dst, value, width, pad, 10);
}
void hexstr(char* dst, uint32_t value, int width, int pad) {
  numstr(dst, value, width, pad, 16);
}

int32_t strdec(const char* src, int width) {
  // Eleven digits fit easily in the 64-bit accumulator, so the range checks at the end see the
  // true value.
  if (width > 11) width = 11;
  int i = 0;
  while (i < width && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
  bool negative = false;
  // The sign uses up one of the width characters: "-123" read with width 3 gives -12.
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
  int year = tm.tm_year + 1900;
  // The fast path splits the year into two pairs, which two_digits can write only for 0 to 9999.
  if (year < 0 || year > 9999) {
    // Outside four digits the printf form is kept: its first 14 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", year, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(dst, text, 14);
    dst[14] = '\0';
    return;
  }
  two_digits(dst, year / 100);
  two_digits(dst + 2, year % 100);
  two_digits(dst + 4, tm.tm_mon + 1);
  two_digits(dst + 6, tm.tm_mday);
  two_digits(dst + 8, tm.tm_hour);
  two_digits(dst + 10, tm.tm_min);
  two_digits(dst + 12, tm.tm_sec);  // 60 in a leap second
  dst[14] = '\0';
}

void currdatetime_str(char* dst) {
  datetime_str(std::time(nullptr), dst);
}

void LocalTimeCache::format(time_t now, char* dst) {
  // Comparing for inequality also catches a clock set back.
  if (now != second_) {
    datetime_str(now, digits_);
    second_ = now;
  }
  std::memcpy(dst, digits_, sizeof digits_);
}

}  // namespace appmeter
