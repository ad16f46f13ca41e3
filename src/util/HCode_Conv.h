// Korean text conversion: CP949 (KS X 1001 with the Unified Hangul Code extension) to UTF-8 for
// the texts the meter sends, and the related Hangul code conversions.
//
// Only Hangul is mapped: the 11,172 modern syllables U+AC00..U+D7A3, wherever the code page puts
// them, and the 94 compatibility jamo U+3131..U+318E (codes 0xA4A1..0xA4FE). Symbols, Latin and
// Greek letters, kana, Hanja and the user-defined areas are outside the tables.
//
// The tables are constant and every routine here is re-entrant; KStoUTF8 allocates nothing and
// calls no operating-system service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace appmeter {

// ---- Range table and delta table (HCode_Conv_tables.cpp, generated) ----------------------------
//
// cp949[i] describes one unbroken run of covered codes under one lead byte:
//   [kFirstCode]      lowest two-byte code of the run (lead byte in the high half)
//   [kLastCode]       highest code of the run, same lead byte
//   [kFirstCodePoint] code point of the first code
//   [kLastCodePoint]  code point of the last code
//   [kDeltaOffset]    index in _OEM_DATA of the run's first delta
//   [kCount]          number of codes in the run: last code - first code + 1
// Entries ascend by code. Invariant: each delta offset is the previous entry's offset plus its
// count, so the runs' deltas lie back to back in _OEM_DATA.
//
// _OEM_DATA holds one delta per covered code: its code point minus the code point of the code
// before it in the same run (0 for the first code of a run). No delta exceeds 91.
inline constexpr size_t kCp949RangeCount = 234;
inline constexpr size_t kCp949Fields = 6;
inline constexpr size_t kOemDataSize = 11266;
enum Cp949Field : int {
  kFirstCode = 0,
  kLastCode = 1,
  kFirstCodePoint = 2,
  kLastCodePoint = 3,
  kDeltaOffset = 4,
  kCount = 5,
};
extern const uint16_t cp949[kCp949RangeCount][kCp949Fields];
extern const uint8_t _OEM_DATA[kOemDataSize];

// For the syllable blocks U+A000, U+B000, U+C000 and U+D000 (4096 code points each): the cp949
// entries whose code-point span reaches into the block, in ascending order. _unicode_to_KS
// searches only these.
extern const std::span<const uint8_t> _ua000;
extern const std::span<const uint8_t> _ub000;
extern const std::span<const uint8_t> _uc000;
extern const std::span<const uint8_t> _ud000;

// ---- Johab (16-bit combination code) tables ----------------------------------------------------
//
// A Johab code is 1 iiiii mmmmm fffff: the 5-bit codes of the initial, medial and final jamo.
// _u2j_* give the 5-bit code of each jamo index of a Unicode syllable
// (syllable = 0xAC00 + (initial * 21 + medial) * 28 + final); _j2u_* are their inverses, -1 for a
// 5-bit code that is no jamo (this includes the fill codes of an absent initial or medial; the
// fill code of an absent final maps to final index 0).
inline constexpr size_t kJohabInitials = 19;
inline constexpr size_t kJohabMedials = 21;
inline constexpr size_t kJohabFinals = 28;
extern const uint8_t _u2j_cho[kJohabInitials];
extern const uint8_t _u2j_jung[kJohabMedials];
extern const uint8_t _u2j_jong[kJohabFinals];
extern const int8_t _j2u_cho[32];
extern const int8_t _j2u_jung[32];
extern const int8_t _j2u_jong[32];

// Johab codes of the modern compatibility letters U+3131..U+3163 (a letter alone: the other two
// positions hold their fill codes).
inline constexpr uint16_t kCompatLetterFirst = 0x3131;
inline constexpr size_t kCompatLetterCount = 51;
extern const uint16_t kJohabLetters[kCompatLetterCount];

// The compatibility letter of each halfwidth letter U+FFA1..U+FFDC, 0 where the block has a hole.
inline constexpr uint16_t kHalfwidthFirst = 0xFFA1;
inline constexpr size_t kHalfwidthCount = 60;
extern const uint16_t _ffa1_ffdc[kHalfwidthCount];

// ---- Conversions -------------------------------------------------------------------------------

// Size of the output buffer KStoUTF8 needs for len input bytes: 3 * ceil(len / 2) + 1 (19 for
// the 12-byte registration number).
constexpr size_t kstoutf8_capacity(size_t len) {
  return 3 * (len / 2 + len % 2) + 1;
}

// Converts len bytes of CP949 text at src to UTF-8 at dst and terminates it; dst must hold
// kstoutf8_capacity(len) bytes. Reads exactly src[0..len). Bytes below 0x80 (zero bytes too) are
// copied; a byte of 0x80 or above starts a two-byte code:
//   - a covered code becomes its three-byte UTF-8 form;
//   - any other code becomes U+FFFD REPLACEMENT CHARACTER (EF BF BD);
//   - a lead byte in the last position (a code cut in two) becomes '?'.
// The output is always valid UTF-8. Returns the output length, without the terminator.
size_t KStoUTF8(const uint8_t* src, char* dst, size_t len);
inline size_t KStoUTF8(const char* src, char* dst, size_t len) {
  return KStoUTF8(reinterpret_cast<const uint8_t*>(src), dst, len);
}

// The first cp949 entry of a lead byte's runs (0x81..0xC8), -1 for any other byte.
int first_oem_entry(uint8_t lead);

// The cp949 entry that holds the two-byte code (lead byte * 256 + trail byte), or -1.
int get_oem_code_page(uint16_t code);

// The code point of a two-byte code, or 0 when the tables do not cover it.
uint16_t _KS_to_unicode(uint16_t code);

// The CP949 code of a covered code point (a modern syllable or a compatibility jamo), or 0.
uint16_t _unicode_to_KS(uint16_t code_point);

// Field number 0..5 (Cp949Field) of cp949 entry 0..233; 0 for any other entry or field.
uint16_t _get_compo(int entry, int field);

// Unicode syllable, modern compatibility letter (U+3131..U+3163) or halfwidth letter to its Johab
// code; 0 for anything else.
uint16_t _unicode_to_KSSM(uint16_t code_point);

// Johab code to a Unicode syllable, or to a compatibility letter for a code that holds one jamo
// only; 0 for anything else.
uint16_t _KSSM_to_unicode(uint16_t code);

// The letter part of the above: compatibility letter to Johab code, and back; 0 when none.
uint16_t uk2j_sub(uint16_t code_point);
uint16_t j2uk_sub(uint16_t code);

// Converts the terminated UTF-8 text to EUC-KR through the C library's converter into out, at
// most out_size bytes, without a terminator. Returns the number of bytes written; conversion
// stops at the first character EUC-KR cannot hold, at a broken sequence or when out is full.
// Bytes of out past the returned count may have been overwritten by the converter.
size_t utf8_euckr(const char* text, char* out, size_t out_size);

}  // namespace appmeter
