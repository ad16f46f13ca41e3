// Field helpers: the meter's fixed-width, space-padded and unterminated fields turned into
// terminated strings, checked, and escaped for query strings, plus the keyed-line lookup of text
// replies. All routines are re-entrant and work only on the caller's buffers; only URLencode
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace appmeter {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};
// A heap string from URLencode; released when it goes out of scope.
using EncodedText = std::unique_ptr<char[], FreeDeleter>;

// Percent-escapes a terminated string for a query-string value. Digits, ASCII letters and the six
// characters - . / : @ _ (all legal raw in a query) are kept; every other byte, the backslash
// included, becomes "%" and two lower-case hexadecimal digits (a space is "%20", never "+").
// Returns an empty pointer for absent text or when memory is exhausted; an empty text yields an
// empty string.
EncodedText URLencode(const char* text);

// The inverse of URLencode, in place: "%" with two hexadecimal digits of either case becomes that
// byte, "+" becomes a space, everything else (a "%" without two digits too) is kept. Returns
// text; nullptr for absent text.
char* URLdecode(char* text);

// Size of the value buffer get_token needs: a value holds at most kTokenValueMax characters.
inline constexpr size_t kTokenValueSize = 514;
inline constexpr size_t kTokenValueMax = kTokenValueSize - 1;
// Only the first kTokenTextMax characters of a reply are examined.
inline constexpr size_t kTokenTextMax = 1027;

// Finds the first line of text (lines end at any run of CR and LF) that begins with key
// (case-sensitive) and copies the word after it into value, which must hold kTokenValueSize
// bytes: one space after the key is skipped, the next character is taken whatever it is, and
// more follow up to the first space or the end of the line, at most kTokenValueMax in all. The
// value is terminated. Returns the number of characters stored (1 for a key with nothing after
// it, the value then being empty), or 0 when no line matches; value is then untouched.
unsigned get_token(const char* text, const char* key, char* value);

// Width of the driver's licence number that every caller takes from the driver field.
inline constexpr unsigned kDriverIdWidth = 9;
inline constexpr size_t kDriverCodeSize = 18;

// Takes the licence number from the 18-byte driver field: the text (up to a zero byte or 18
// bytes) after its last '#', or all of it without a '#', cut to its last width characters and
// copied to out (which must hold width + 1 bytes) with a terminator; then trailing spaces are
// removed. Returns the number of characters copied before the trimming.
unsigned getDriverID(const char* field, char* out, unsigned width);

// Copies the n-byte field src into dst (n bytes), as strncpy does, terminates it at dst[n - 1]
// (so a full field loses its last byte) and removes trailing spaces. n of 0 writes nothing.
// Returns dst.
char* strncpy_RTrim(char* dst, const char* src, size_t n);

// Copies the n-byte field src into dst as strncpy does and terminates it at dst[n], so dst must
// hold n + 1 bytes and keeps a full field whole. Returns dst.
char* strncpy_ex(char* dst, const char* src, size_t n);

// 1 when each of the first n bytes is a digit or one of + - . (or n is 0), else 0. Does not stop
// at a terminator.
int IsDigit(const char* field, size_t n);

// 1 when each of the first n bytes is printable ASCII 0x20..0x7E (or n is 0), else 0.
int IsAscii(const char* field, size_t n);

// 1 when a zero byte occurs among the first n bytes, else 0.
int IsNull(const char* field, size_t n);

// Removes trailing spaces from a terminated string in place. Returns text.
char* strRTrim(char* text);

// Deletes every c from a terminated string in place. Returns the new terminator's position.
char* removechar(char* text, char c);

// Bcd2Asc handles at most this many bytes, Bcd2Int at most kBcdIntMaxBytes.
inline constexpr size_t kBcdMaxBytes = 256;
inline constexpr size_t kBcdIntMaxBytes = 5;

// Writes each of the first min(n, kBcdMaxBytes) bytes as two upper-case hexadecimal digits, high
// half first, to out (2 bytes per input byte), without a terminator.
void Bcd2Asc(char* out, const uint8_t* bytes, size_t n);

// Reads the first min(n, kBcdIntMaxBytes) packed decimal bytes as a decimal number: 0x12 0x34
// gives 1234. Reading stops at the first nibble that is not a decimal digit.
int64_t Bcd2Int(const uint8_t* bytes, size_t n);

// Writes caption as it is, then the n bytes as "%02X" without separators, a CR LF after every
// per_line bytes (none when per_line is 0) and a final CR LF.
void HexPrint(const char* caption, const uint8_t* data, size_t n, size_t per_line,
              FILE* out = stdout);

}  // namespace appmeter
