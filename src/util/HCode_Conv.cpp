// Korean text conversion over the generated tables of HCode_Conv_tables.cpp.
#include "util/HCode_Conv.h"

#include <iconv.h>

namespace appmeter {

namespace {

constexpr uint16_t kLowestCode = 0x8141;
constexpr uint16_t kHighestCode = 0xC8FE;
constexpr uint16_t kSyllableFirst = 0xAC00;
constexpr uint16_t kSyllableLast = 0xD7A3;
constexpr uint16_t kJamoFirst = 0x3131;
constexpr uint16_t kJamoLast = 0x318E;
constexpr uint16_t kJamoCodeFirst = 0xA4A1;

// Three bytes of U+FFFD, written for a two-byte code the tables do not cover.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Code point of the k-th code of entry e: the first code point plus the sum of deltas 1..k.
uint16_t code_point_at(int e, unsigned k) {
  const uint8_t* delta = &_OEM_DATA[cp949[e][kDeltaOffset]];
  uint16_t u = cp949[e][kFirstCodePoint];
  for (unsigned i = 1; i <= k; ++i) u = static_cast<uint16_t>(u + delta[i]);
  return u;
}

// CP949 code of code point u if entry e holds it, else 0.
uint16_t find_in_entry(int e, uint16_t u) {
  if (u < cp949[e][kFirstCodePoint] || u > cp949[e][kLastCodePoint]) return 0;
  const uint8_t* delta = &_OEM_DATA[cp949[e][kDeltaOffset]];
  uint16_t at = cp949[e][kFirstCodePoint];
  for (unsigned k = 0; k < cp949[e][kCount]; ++k) {
    at = static_cast<uint16_t>(at + delta[k]);
    if (at == u) return static_cast<uint16_t>(cp949[e][kFirstCode] + k);
    if (at > u) return 0;
  }
  return 0;
}

}  // namespace

// The layout is 3 entries for each lead byte 0x81..0xA3, 4 for 0xA4, 3 for each of 0xA5..0xAF,
// 4 for each of 0xB0..0xC5, 2 for 0xC6 and 1 each for 0xC7 and 0xC8. The scan in
// get_oem_code_page only moves forward, so this must never name a later entry than the lead
// byte's first.
int first_oem_entry(uint8_t lead) {
  if (lead < 0x81 || lead > 0xC8) return -1;
  if (lead <= 0xA4) return 3 * (lead - 0x81);
  if (lead <= 0xB0) return 109 + 3 * (lead - 0xA5);
  if (lead <= 0xC6) return 146 + 4 * (lead - 0xB1);
  return 232 + (lead - 0xC7);
}

int get_oem_code_page(uint16_t code) {
  if (code < kLowestCode || code > kHighestCode) return -1;
  for (int e = first_oem_entry(static_cast<uint8_t>(code >> 8));
       e < static_cast<int>(kCp949RangeCount); ++e) {
    if (cp949[e][kFirstCode] <= code && code <= cp949[e][kLastCode]) return e;
  }
  return -1;
}

uint16_t _KS_to_unicode(uint16_t code) {
  const int e = get_oem_code_page(code);
  if (e < 0) return 0;
  if (code == cp949[e][kFirstCode]) return cp949[e][kFirstCodePoint];
  return code_point_at(e, code - cp949[e][kFirstCode]);
}

size_t KStoUTF8(const uint8_t* src, char* dst, size_t len) {
  size_t i = 0;
  size_t j = 0;
  while (i < len) {
    const uint8_t b = src[i];
    if (b < 0x80) {
      dst[j++] = static_cast<char>(b);
      ++i;
      continue;
    }
    if (i + 1 == len) {  // a lead byte whose trail byte was cut off
      dst[j++] = '?';
      break;
    }
    const uint16_t u = _KS_to_unicode(static_cast<uint16_t>(b << 8 | src[i + 1]));
    if (u != 0) {
      // Every covered code point lies in U+3131..U+D7A3, so three bytes are its proper form.
      dst[j] = static_cast<char>(0xE0 | (u >> 12));
      dst[j + 1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      dst[j + 2] = static_cast<char>(0x80 | (u & 0x3F));
    } else {
      dst[j] = kReplacement[0];
      dst[j + 1] = kReplacement[1];
      dst[j + 2] = kReplacement[2];
    }
    j += 3;
    i += 2;
  }
  dst[j] = '\0';
  return j;
}

uint16_t _get_compo(int entry, int field) {
  if (entry < 0 || entry >= static_cast<int>(kCp949RangeCount)) return 0;
  if (field < 0 || field >= static_cast<int>(kCp949Fields)) return 0;
  return cp949[entry][field];
}

uint16_t _unicode_to_KS(uint16_t code_point) {
  if (code_point >= kJamoFirst && code_point <= kJamoLast) {
    return find_in_entry(get_oem_code_page(kJamoCodeFirst), code_point);
  }
  if (code_point < kSyllableFirst || code_point > kSyllableLast) return 0;
  static constexpr const std::span<const uint8_t>* kBlocks[] = {&_ua000, &_ub000, &_uc000, &_ud000};
  for (uint8_t e : *kBlocks[(code_point >> 12) - 0xA]) {
    if (const uint16_t code = find_in_entry(e, code_point)) return code;
  }
  return 0;
}

uint16_t uk2j_sub(uint16_t code_point) {
  if (code_point < kCompatLetterFirst || code_point >= kCompatLetterFirst + kCompatLetterCount) {
    return 0;
  }
  return kJohabLetters[code_point - kCompatLetterFirst];
}

uint16_t j2uk_sub(uint16_t code) {
  for (size_t i = 0; i < kCompatLetterCount; ++i) {
    if (kJohabLetters[i] == code) return static_cast<uint16_t>(kCompatLetterFirst + i);
  }
  return 0;
}

uint16_t _unicode_to_KSSM(uint16_t code_point) {
  if (code_point >= kSyllableFirst && code_point <= kSyllableLast) {
    const unsigned s = code_point - kSyllableFirst;
    return static_cast<uint16_t>(0x8000 | _u2j_cho[s / 588] << 10 | _u2j_jung[s % 588 / 28] << 5 |
                                 _u2j_jong[s % 28]);
  }
  if (code_point >= kHalfwidthFirst && code_point < kHalfwidthFirst + kHalfwidthCount) {
    return uk2j_sub(_ffa1_ffdc[code_point - kHalfwidthFirst]);
  }
  return uk2j_sub(code_point);
}

uint16_t _KSSM_to_unicode(uint16_t code) {
  if ((code & 0x8000) == 0) return 0;
  const int initial = _j2u_cho[(code >> 10) & 0x1F];
  const int medial = _j2u_jung[(code >> 5) & 0x1F];
  const int final = _j2u_jong[code & 0x1F];
  if (initial >= 0 && medial >= 0 && final >= 0) {
    return static_cast<uint16_t>(kSyllableFirst + (initial * 21 + medial) * 28 + final);
  }
  return j2uk_sub(code);
}

size_t utf8_euckr(const char* text, char* out, size_t out_size) {
  if (text == nullptr || out == nullptr || out_size == 0) return 0;
  iconv_t cd = iconv_open("EUC-KR", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  size_t in_left = 0;
  while (text[in_left] != '\0') ++in_left;
  char* in = const_cast<char*>(text);  // iconv's interface is not const-correct; it only reads
  char* to = out;
  size_t out_left = out_size;
  iconv(cd, &in, &in_left, &to, &out_left);  // stops at the first error; out holds what fitted
  iconv_close(cd);
  return out_size - out_left;
}

}  // namespace appmeter
