// Korean text conversion against the C library's converters (CP949 and JOHAB), the layout of the
// generated tables, and the edge cases of the field conversion.
#include "util/HCode_Conv.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace appmeter {
namespace {

// The ends are inclusive: U+AC00 and U+D7A3 are the first and last of the 11172 precomposed
// syllables.
bool is_syllable(uint32_t u) {
  return u >= 0xAC00 && u <= 0xD7A3;
}
// Wider than is_letter, which stops at U+3163: this range also takes the filler U+3164 and the old
// letters after it. The CP949 tests expect those to convert, the Johab tests expect 0 for them.
bool is_jamo(uint32_t u) {
  return u >= 0x3131 && u <= 0x318E;
}
bool is_letter(uint32_t u) {
  return u >= 0x3131 && u <= 0x3163;
}

// One iconv descriptor for the length of a test.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    // A failed iconv_open returns (iconv_t)-1, which must not reach iconv_close.
    if (ok()) iconv_close(cd_);
  }
  // A copy would hold the same descriptor and close it a second time.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The whole input converted, or an empty string when the converter rejects it.
  std::string run(const std::string& in) {
    // Null buffers put the descriptor back in its initial state, so a rejected input cannot affect
    // the next run.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // Room for the single characters the tests pass in. An input that needed more would make iconv
    // fail and come back as an empty string.
    std::string out(16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    // A sequence that is invalid or cut short makes iconv return -1, so partial output is dropped
    // rather than returned.
    if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0)
      return {};
    out.resize(out.size() - dst_left);
    return out;
  }

 private:
  iconv_t cd_;
};

// Lead byte first, as both encodings store it: 0xB0A1 becomes B0 A1.
std::string two_bytes(unsigned code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// The single code point glibc gives for the bytes, or 0.
uint32_t glibc_code_point(Converter& to_utf32, const std::string& bytes) {
  const std::string out = to_utf32.run(bytes);
  // One code point is four bytes of UTF-32. Bytes that decode as two characters give eight and
  // count as 0, the same as a rejected code.
  if (out.size() != 4) return 0;
  uint32_t u = 0;
  // The input is little-endian, so the last byte goes in first: 00 AC 00 00 gives 0xAC00. The cast
  // keeps bytes from 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i) u = u << 8 | static_cast<uint8_t>(out[i]);
  return u;
}

// Writes the three-byte form only, which is right for U+0800 to U+FFFF and so for all Hangul
// tested here: U+AC00 gives EA B0 80.
std::string utf8_of(uint32_t u) {
  return {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
          static_cast<char>(0x80 | (u & 0x3F))};
}

std::string convert(const std::string& src) {
  std::vector<char> dst(kstoutf8_capacity(src.size()));  // exactly the documented size
  const size_t n = KStoUTF8(src.data(), dst.data(), src.size());
  // The returned length leaves out the terminating zero, so it must stay below the capacity.
  EXPECT_LT(n, dst.size());
  EXPECT_EQ(dst[n], '\0');
  // Built from the length, not from the terminator, so a zero byte inside the text survives the
  // comparison.
  return std::string(dst.data(), n);
}

TEST(CP949, EveryCodeAgreesWithTheCLibrary) {
  Converter cp949_to_utf32("UTF-32LE", "CP949");
  ASSERT_TRUE(cp949_to_utf32.ok());
  std::bitset<0x10000> reached;
  for (unsigned code = 0x8141; code <= 0xC8FE; ++code) {
    const uint32_t glibc = glibc_code_point(cp949_to_utf32, two_bytes(code));
    // The C library also decodes symbols in this span, such as 0xA1A4. They are expected to give 0
    // here and U+FFFD in the converted text.
    const bool covered = is_syllable(glibc) || is_jamo(glibc);
    const uint16_t ours = _KS_to_unicode(static_cast<uint16_t>(code));
    ASSERT_EQ(ours, covered ? glibc : 0) << std::hex << "code 0x" << code;
    ASSERT_EQ(get_oem_code_page(static_cast<uint16_t>(code)) >= 0, covered) << std::hex << code;
    ASSERT_EQ(convert(two_bytes(code)), covered ? utf8_of(glibc) : "\xEF\xBF\xBD") << code;
    if (covered) {
      // No code point may be reached twice, and the loop below requires each Hangul one to be
      // reached. Together they prove a one-to-one mapping, which the reverse lookup depends on.
      ASSERT_FALSE(reached[ours]) << "two codes for U+" << std::hex << ours;
      reached[ours] = true;
      ASSERT_EQ(_unicode_to_KS(ours), code);
    }
  }
  for (uint32_t u = 0; u < 0x10000; ++u) {
    ASSERT_EQ(reached[u], is_syllable(u) || is_jamo(u)) << std::hex << "U+" << u;
  }
}

TEST(CP949, ReverseLookupCoversOnlyHangul) {
  for (uint32_t u = 0; u < 0x10000; ++u) {
    const uint16_t code = _unicode_to_KS(static_cast<uint16_t>(u));
    if (is_syllable(u) || is_jamo(u)) {
      ASSERT_EQ(_KS_to_unicode(code), u) << std::hex << "U+" << u;
    } else {
      ASSERT_EQ(code, 0) << std::hex << "U+" << u;
    }
  }
}

TEST(CP949Tables, RangesAreCumulativeRunsOfOneLeadByte) {
  size_t offset = 0;
  for (size_t e = 0; e < kCp949RangeCount; ++e) {
    const uint16_t* r = cp949[e];
    SCOPED_TRACE(e);
    EXPECT_EQ(r[kFirstCode] >> 8, r[kLastCode] >> 8);
    EXPECT_EQ(r[kCount], r[kLastCode] - r[kFirstCode] + 1);
    EXPECT_EQ(r[kDeltaOffset], offset);
    if (e > 0) {
      EXPECT_GT(r[kFirstCode], cp949[e - 1][kLastCode]);
    }
    // The first delta of a run is 0 because kFirstCodePoint already holds that code point; the sum
    // below therefore starts there and adds from index 1.
    EXPECT_EQ(_OEM_DATA[offset], 0);
    unsigned sum = r[kFirstCodePoint];
    for (size_t k = 1; k < r[kCount]; ++k) {
      EXPECT_LE(_OEM_DATA[offset + k], 91);
      EXPECT_GT(_OEM_DATA[offset + k], 0);  // code points rise within a run
      sum += _OEM_DATA[offset + k];
    }
    EXPECT_EQ(sum, r[kLastCodePoint]);
    offset += r[kCount];
  }
  // The runs fill the delta table exactly, with no gap between them and nothing left over.
  EXPECT_EQ(offset, kOemDataSize);
}

TEST(CP949Tables, LayoutByLeadByte) {
  struct Row {
    unsigned lead_first, lead_last;
    std::vector<std::pair<unsigned, unsigned>> trail_runs;
  };
  // Runs are numbered in this order. Leads 0x81 to 0xA0 take 32 * 3 = 96 entries and 0xA1 to 0xA3
  // take 9, so lead 0xA4 starts at entry 105 and its fourth run, from 0xA4A1, is entry 108.
  const std::vector<Row> layout = {
      {0x81, 0xA0, {{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xFE}}},
      {0xA1, 0xA3, {{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xA0}}},
      {0xA4, 0xA4, {{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xA0}, {0xA1, 0xFE}}},
      {0xA5, 0xAF, {{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xA0}}},
      {0xB0, 0xC5, {{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xA0}, {0xA1, 0xFE}}},
      {0xC6, 0xC6, {{0x41, 0x52}, {0xA1, 0xFE}}},
      {0xC7, 0xC8, {{0xA1, 0xFE}}},
  };
  size_t e = 0;
  for (const Row& row : layout) {
    for (unsigned lead = row.lead_first; lead <= row.lead_last; ++lead) {
      // Checked before e moves on, while it still is the index of this lead byte's first run.
      EXPECT_EQ(first_oem_entry(static_cast<uint8_t>(lead)), static_cast<int>(e)) << lead;
      for (auto [lo, hi] : row.trail_runs) {
        ASSERT_LT(e, kCp949RangeCount);
        EXPECT_EQ(cp949[e][kFirstCode], lead << 8 | lo) << e;
        EXPECT_EQ(cp949[e][kLastCode], lead << 8 | hi) << e;
        ++e;
      }
    }
  }
  EXPECT_EQ(e, kCp949RangeCount);
  EXPECT_EQ(first_oem_entry(0x80), -1);
  EXPECT_EQ(first_oem_entry(0xC9), -1);
}

TEST(CP949Tables, RegeneratedTablesMatchTheCommittedOnes) {
  const char* source_dir = std::getenv("APPMETERD_SOURCE_DIR");
  if (source_dir == nullptr) GTEST_SKIP() << "APPMETERD_SOURCE_DIR is not set";
  const std::string dir = source_dir;
  const std::string command = "/usr/bin/python3 " + dir + "/tools/gen_cp949_tables.py";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  std::array<char, 4096> chunk;
  for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
    generated.append(chunk.data(), n);
  // Checked before the comparison, so a generator that fails is reported as such and not as a
  // difference in the tables.
  ASSERT_EQ(pclose(pipe), 0) << command;
  std::ifstream committed_file(dir + "/src/util/HCode_Conv_tables.cpp", std::ios::binary);
  std::stringstream committed;
  committed << committed_file.rdbuf();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
  EXPECT_TRUE(generated == committed.str())
      << "src/util/HCode_Conv_tables.cpp differs from tools/gen_cp949_tables.py's output";
}

TEST(CP949, RangeSearch) {
  struct Case {
    const char* legend;
    uint16_t code;
    int entry;
  };
  // An entry is an index into cp949, and -1 means that no run holds the code. 0x815B falls just
  // after the run ending at 0x815A and before the one starting at 0x8161.
  const Case cases[] = {
      {"below the lowest code", 0x8140, -1},
      {"lowest code", 0x8141, 0},
      {"gap between runs", 0x815B, -1},
      {"trail byte 0x80", 0x8180, -1},
      {"symbol", 0xA1A4, -1},
      {"first jamo", 0xA4A1, 108},
      {"KS X 1001 first syllable", 0xB0A1, 145},
      {"last extension syllable", 0xC652, 230},
      {"C8 row, scan past C7", 0xC8A1, 233},
      {"highest code", 0xC8FE, 233},
      {"above the highest code", 0xC8FF, -1},
      {"Hanja", 0xF9D3, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(get_oem_code_page(c.code), c.entry) << c.legend;
}

TEST(CP949, FieldConversion) {
  struct Case {
    const char* legend;
    std::string src;
    std::string utf8;
  };
  // A lead byte takes the next byte with it whatever that is, so B0 followed by "1" gives one
  // U+FFFD and the digit is lost; with no next byte it gives "?". Literals are split after some
  // hex escapes because a following digit would be read as part of the escape.
  const Case cases[] = {
      {"registration number",
       std::string("12\xB0\xA1"
                   "3456    "),
       "12\xEA\xB0\x80"
       "3456    "},
      {"extension syllable", "\x8C\x63", "\xEB\x98\xA0"},
      {"compatibility jamo", "\xA4\xA1", "\xE3\x84\xB1"},
      {"last syllable", "\xC6\x52", "\xED\x9E\xA3"},
      {"spaces", std::string(12, ' '), std::string(12, ' ')},
      {"digits", "12", "12"},
      {"empty", "", ""},
      {"zero byte is copied and conversion goes on", std::string("1\0\xB0\xA1", 4),
       std::string("1\0\xEA\xB0\x80", 5)},
      {"symbol gives U+FFFD", "\xA1\xA4", "\xEF\xBF\xBD"},
      {"Hanja gives U+FFFD", "\xF9\xD3", "\xEF\xBF\xBD"},
      {"lead byte then ASCII: both taken, U+FFFD",
       "\xB0"
       "1",
       "\xEF\xBF\xBD"},
      {"lead byte 0xFF", "\xFF\xFF", "\xEF\xBF\xBD"},
      {"lead byte cut off at the end", "1\xB0", "1?"},
      {"lone lead byte", "\xB0", "?"},
      {"syllable then cut lead byte", "\xB0\xA1\xB0", "\xEA\xB0\x80?"},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.src), c.utf8) << c.legend;
}

TEST(CP949, RangeFields) {
  struct Case {
    int entry, field;
    uint16_t value;
  };
  // Valid entries are 0 to 233 and valid fields 0 to 5; an index outside either gives 0 instead of
  // reading past the table. Entry 0 counts 0x5A - 0x41 + 1 = 26 codes.
  const Case cases[] = {
      {0, kFirstCode, 0x8141},
      {0, kCount, 26},
      {233, kLastCode, 0xC8FE},
      {233, kLastCodePoint, 0xD79D},
      {-1, 0, 0},
      {234, 0, 0},
      {0, 6, 0},
      {0, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_get_compo(c.entry, c.field), c.value) << c.entry << "," << c.field;
  }
}

TEST(Johab, EverySyllableAndLetterAgreesWithTheCLibrary) {
  Converter utf32_to_johab("JOHAB", "UTF-32LE");
  ASSERT_TRUE(utf32_to_johab.ok());
  for (uint32_t u = 0x3131; u <= 0xD7A3; ++u) {
    if (!is_syllable(u) && !is_letter(u)) continue;
    // Little-endian UTF-32 written byte by byte; the initializer list keeps the two zero bytes
    // that a C string would end at.
    const std::string utf32 = {static_cast<char>(u), static_cast<char>(u >> 8), 0, 0};
    const std::string glibc = utf32_to_johab.run(utf32);
    ASSERT_EQ(glibc.size(), 2u);
    const uint16_t code = _unicode_to_KSSM(static_cast<uint16_t>(u));
    ASSERT_EQ(two_bytes(code), glibc) << std::hex << "U+" << u;
    ASSERT_EQ(_KSSM_to_unicode(code), u) << std::hex << "U+" << u;
  }
}

TEST(Johab, EveryCodeDecodesAsTheCLibraryDoes) {
  Converter johab_to_utf32("UTF-32LE", "JOHAB");
  ASSERT_TRUE(johab_to_utf32.ok());
  for (uint32_t code = 0; code < 0x10000; ++code) {
    // A two-byte Johab code has the top bit of its lead byte set, so lower values are expected to
    // give 0 without asking the converter.
    const uint32_t glibc = code < 0x8000 ? 0 : glibc_code_point(johab_to_utf32, two_bytes(code));
    // Whatever else the C library decodes, such as Hanja and symbols, must give 0 here.
    const uint32_t expected = is_syllable(glibc) || is_letter(glibc) ? glibc : 0;
    ASSERT_EQ(_KSSM_to_unicode(static_cast<uint16_t>(code)), expected) << std::hex << code;
  }
}

TEST(Johab, OtherCodePoints) {
  struct Case {
    const char* legend;
    uint16_t code_point, johab;
  };
  // Halfwidth letters share the code of the ordinary letter, so they do not survive a round trip:
  // U+FFA1 goes to 0x8841, which decodes to U+3131.
  const Case cases[] = {
      {"halfwidth KIYEOK is KIYEOK", 0xFFA1, 0x8841},
      {"halfwidth I is I", 0xFFDC, 0x87A1},
      {"hole in the halfwidth block", 0xFFBF, 0},
      {"Hangul filler", 0x3164, 0},
      {"old jamo", 0x3165, 0},
      {"ASCII", 'A', 0},
      {"symbol", 0x3000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(_unicode_to_KSSM(c.code_point), c.johab) << c.legend;
}

TEST(EucKr, ConvertsUntilItCannot) {
  struct Case {
    const char* legend;
    std::string utf8;
    size_t out_size;
    std::string euckr;
  };
  // Conversion stops at the first character that is malformed, has no EUC-KR code or does not fit
  // whole, and keeps what came before. With 3 bytes of room, "12" is written and the two-byte
  // syllable is left out rather than halved.
  const Case cases[] = {
      {"registration number",
       "12\xEA\xB0\x80"
       "3456",
       16,
       "12\xB0\xA1"
       "3456"},
      {"buffer full at a character", "12\xEA\xB0\x80", 3, "12"},
      {"buffer exactly full", "12\xEA\xB0\x80", 4, "12\xB0\xA1"},
      {"syllable outside KS X 1001",
       "1\xEB\x98\xA0"
       "2",
       16, "1"},
      {"broken sequence", "1\xEA\xB0", 16, "1"},
      {"empty", "", 16, ""},
      {"no room", "1", 0, ""},
  };
  for (const Case& c : cases) {
    // The extra byte is a guard that must still be 'X' afterwards; it also gives the call a real
    // buffer when out_size is 0.
    std::vector<char> out(c.out_size + 1, 'X');
    const size_t n = utf8_euckr(c.utf8.c_str(), out.data(), c.out_size);
    EXPECT_EQ(std::string(out.data(), n), c.euckr) << c.legend;
    EXPECT_EQ(out[c.out_size], 'X') << c.legend << ": nothing is written past out_size";
  }
}

}  // namespace
}  // namespace appmeter
