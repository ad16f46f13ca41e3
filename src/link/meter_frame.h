// The frame layer's public helpers: checksum, '#'-escaping, fixed-width number fields and the
// 14-digit local time stamps. Every builder and reader of meter frames uses them, and so do the
// report builders (the same number fields and time stamps); the frame layer's internals stay in
// meter_link.h and meter_rx.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace appmeter {

// Two's complement of the byte sum of bytes[0..n), modulo 256.
uint8_t frame_checksum(const uint8_t* bytes, size_t n);

// Writes the checksum of frame offsets 1..13+L (L = data_length) as two uppercase hexadecimal
// digits at offset 14+L, and ETX after it. Returns the whole frame's length, L + 17.
size_t finish_frame(uint8_t* frame, size_t data_length);

// Escapes len bytes of src into dst (which must hold 2 * len bytes) and replaces len by the
// escaped length.
void dle_adder(uint8_t* dst, const uint8_t* src, size_t* len);

// Decodes len escaped bytes of src into dst, writing at most dst_size bytes. Returns the number
// of bytes the whole input decodes to, which may exceed dst_size (then only dst_size were
// written). A lone '#' at the very end decodes to nothing.
size_t dle_exchange(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t len);

// Writes value in decimal (hexstr: uppercase hexadecimal) right-aligned in exactly width
// characters, padded with '0' (pad 0) or spaces (pad non-zero); no terminator. A number that
// needs more than width characters keeps only its first width characters.
void decstr(char* dst, uint32_t value, int width, int pad);
void hexstr(char* dst, uint32_t value, int width, int pad);

// Reads width (at most 11) characters as a decimal number: leading white space and one sign
// are accepted, reading stops at the first non-digit, no digit gives 0. Values beyond the
// 32-bit range saturate.
int32_t strdec(const char* src, int width);

// The current (currdatetime_str) or the given (datetime_str) local time as
// "YYYYMMDDhhmmss" followed by a NUL; dst holds 15 bytes.
void currdatetime_str(char* dst);
void datetime_str(time_t t, char* dst);

// The 14 digits of the local time, formatted once per second: format() converts `now` only when
// it is another second than the last call's (forwards or backwards), else copies the digits kept.
// Not locked: its owner serialises the calls (the link's transmit lock).
class LocalTimeCache {
 public:
  // Writes datetime_str(now) to dst (15 bytes).
  void format(time_t now, char* dst);

 private:
  time_t second_ = -1;
  char digits_[15] = {};
};

}  // namespace appmeter
