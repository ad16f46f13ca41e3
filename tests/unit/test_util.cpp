// Field helpers: one table of cases per routine, from the edge cases and the buffer bounds. Every
// output buffer is allocated at exactly its documented size so that the sanitizer builds catch a
// write past the bound.
#include "util/util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace appmeter {
namespace {

// A null result is recorded as a failure but comes back as an empty string, so the calling test
// runs on without reading through null. The text goes in as a C string, so a case's text must hold
// no zero byte: everything behind it would be lost.
std::string encode(const std::string& text) {
  EncodedText out = URLencode(text.c_str());
  EXPECT_TRUE(out);
  return out ? std::string(out.get()) : std::string();
}

TEST(URLencode, KeptAndEscapedBytes) {
  struct Case {
    const char* legend;
    std::string text, encoded;
  };
  const Case cases[] = {
      {"space, plus, ampersand, equals", "a b+c&d=e", "a%20b%2bc%26d%3de"},
      {"kept punctuation", "a/b-c_1.2:d@e", "a/b-c_1.2:d@e"},
      {"backslash, which no URL may hold raw", "12\\34", "12%5c34"},
      {"letters and digits", "AZaz09", "AZaz09"},
      {"UTF-8 syllable, lower-case hex", "\xEA\xB0\x80", "%ea%b0%80"},
      {"tilde", "~", "%7e"},
      {"query and fragment characters", "?#%", "%3f%23%25"},
      {"control and high bytes", "\x01\x7F\xFF", "%01%7f%ff"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.text), c.encoded) << c.legend;
  // Null input gives a null result, unlike empty text, for which encode() expects a real buffer
  // holding "".
  EXPECT_FALSE(URLencode(nullptr));
}

TEST(URLdecode, Cases) {
  struct Case {
    const char* legend;
    std::string text, decoded;
  };
  const Case cases[] = {
      {"escape of either case", "%4a%4A", "JJ"},
      {"plus is a space", "a+b", "a b"},
      {"lone percent at the end", "100%", "100%"},
      {"one digit at the end", "a%4", "a%4"},
      {"non-hex digits", "%zz%4g", "%zz%4g"},
      {"percent before an escape", "%%41", "%A"},
      {"plain text", "abc", "abc"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // Decoding happens in place, so each text is copied into a writable buffer of its length plus
    // the terminator. No more is needed, because decoding never lengthens the text: "%4a" shrinks
    // from three bytes to one.
    std::vector<char> buf(c.text.begin(), c.text.end());
    buf.push_back('\0');
    EXPECT_EQ(URLdecode(buf.data()), buf.data());
    EXPECT_EQ(std::string(buf.data()), c.decoded) << c.legend;
  }
  EXPECT_EQ(URLdecode(nullptr), nullptr);
}

TEST(URLencode, DecodeInvertsEncode) {
  std::string every_byte;
  // Starts at 1 because a zero byte would end the C string early; the other 255 byte values all
  // take part.
  for (int b = 1; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // The second text holds what a careless pair would mix up. Its plus must travel as %2b, since a
  // bare plus decodes to a space, and its "%20" must travel as "%2520", so that a single decoding
  // pass gives back "%20" and not a space.
  for (const std::string& text : {every_byte, std::string("a b+c%20"), std::string()}) {
    std::string round = encode(text);
    URLdecode(round.data());
    // Decoding shortens the characters but not the std::string, whose size stays that of the
    // encoded text. Reading through c_str() stops at the new terminator and leaves out the stale
    // tail.
    EXPECT_EQ(std::string(round.c_str()), text);
  }
}

// The returned count tells a missing key from an empty value: 0 means no line matched and the
// buffer was left alone, while a key with nothing behind it gives 1 and an empty string. A return
// of 1 therefore fits both "" and a single character such as "7".
TEST(GetToken, Cases) {
  struct Case {
    const char* legend;
    std::string text;
    const char* key;
    unsigned stored;
    std::string value;  // "prev" when the value must stay untouched
  };
  // 1020 fillers, one line feed and the six characters of "k=1234" add up to 1027. The 5 that
  // follows is character 1028, so the case expects four digits.
  const std::string window_filler(1020, 'x');  // "k=1234" then ends at character 1027
  const Case cases[] = {
      {"second line, value up to a space", "v=0\r\nm=application 40000 TCP vdrb\r\n",
       "m=application", 5, "40000"},
      {"key ends with the separator", "a=vdr-blk:30", "a=vdr-blk:", 2, "30"},
      {"no such line", "v=0\r\nm=audio 1\r\n", "c=IN IP4", 0, "prev"},
      {"nothing after the key", "a=row-vdr:", "a=row-vdr:", 1, ""},
      {"nothing after the key, line break", "a=row-vdr:\r\nb=1", "a=row-vdr:", 1, ""},
      {"only one space is skipped", "k=  x y", "k=", 2, " x"},
      {"one space then the end", "k= ", "k=", 1, ""},
      {"key only at a line's start", "xk=1", "k=", 0, "prev"},
      {"case-sensitive", "K=1", "k=", 0, "prev"},
      {"key longer than the line", "k", "k=", 0, "prev"},
      {"empty lines are skipped", "\r\n\r\n\nk=7\r\n", "k=", 1, "7"},
      {"lone CR and lone LF separate", "a=1\rb=2\nk=3", "k=", 1, "3"},
      {"first matching line wins", "k=1\nk=2", "k=", 1, "1"},
      {"a tab does not end the value", "k=a\tb", "k=", 3, "a\tb"},
      {"text is read only up to 1027 characters", window_filler + "\nk=12345", "k=", 4, "1234"},
      {"key beyond the window", std::string(1027, 'x') + "\nk=1", "k=", 0, "prev"},
      {"value capped at 513", "k=" + std::string(600, 'a'), "k=", 513, std::string(513, 'a')},
      {"value of exactly 513", "k=" + std::string(513, 'b'), "k=", 513, std::string(513, 'b')},
      {"value of 512", "k=" + std::string(512, 'c'), "k=", 512, std::string(512, 'c')},
  };
  for (const Case& c : cases) {
    std::vector<char> value(kTokenValueSize, '\0');
    // Five characters take in the terminator of "prev", so an untouched buffer reads back as
    // exactly that word and cannot be confused with one that was emptied.
    std::copy_n("prev", 5, value.begin());
    const std::string before = c.text;
    EXPECT_EQ(get_token(c.text.c_str(), c.key, value.data()), c.stored) << c.legend;
    EXPECT_EQ(std::string(value.data()), c.value) << c.legend;
    EXPECT_EQ(c.text, before) << c.legend << ": the caller's text is not modified";
  }
}

// The id is what follows the last '#' before any zero byte, cut to its last width characters and
// only then stripped of trailing spaces. The return value is the count before stripping: "#12345
// " has eight characters after the '#', so 8 is returned although the id is "12345". A non-zero
// count thus does not promise a non-empty id, as the 18 spaces show with 9 and "".
TEST(GetDriverID, Cases) {
  struct Case {
    const char* legend;
    std::string field;  // zero-padded to 18 bytes
    unsigned width;
    std::string id;
    unsigned copied;
  };
  const Case cases[] = {
      {"nine fills then the number", "#########123456789", 9, "123456789", 9},
      {"longer number keeps its last nine", "AB#1234567890", 9, "234567890", 9},
      {"trailing spaces trimmed after counting", "#12345   ", 9, "12345", 8},
      {"short number", "ABC#12345", 9, "12345", 5},
      {"start-up content: 18 spaces", std::string(18, ' '), 9, "", 9},
      {"no '#': last nine of the whole field", "123456789012345678", 9, "012345678", 9},
      {"no '#', short", "1234", 9, "1234", 4},
      {"'#' at the end", "ABC#", 9, "", 0},
      {"last of several '#'", "1#2#34", 9, "34", 2},
      {"a '#' after a zero byte is not seen", std::string("AB\0#123", 7), 9, "AB", 2},
      {"spaces inside are kept", "AB#12 45  ", 9, "12 45", 7},
      {"all zero bytes", "", 9, "", 0},
      {"narrower width", "ABC#12345", 4, "2345", 4},
      {"width 0", "ABC#12345", 0, "", 0},
  };
  for (const Case& c : cases) {
    // Starting from zeros gives short codes their padding. A code that fills the whole field has
    // no terminator at all, so getDriverID has to stop at the field size by itself.
    std::array<char, kDriverCodeSize> field{};
    std::copy_n(c.field.begin(), std::min(c.field.size(), field.size()), field.begin());
    // Room for width characters and the terminator. With width 0 only the terminator fits, and it
    // must still replace the 'X'.
    std::vector<char> out(c.width + 1, 'X');
    EXPECT_EQ(getDriverID(field.data(), out.data(), c.width), c.copied) << c.legend;
    EXPECT_EQ(std::string(out.data()), c.id) << c.legend;
  }
}

// Here n is the size of the destination, terminator included, so at most n - 1 bytes survive: a
// full 20-byte field keeps 19.
TEST(StrncpyRTrim, Cases) {
  struct Case {
    const char* legend;
    std::string src;
    size_t n;
    std::string dst;
  };
  const Case cases[] = {
      {"padded name", "SEOUL FARE" + std::string(10, ' '), 20, "SEOUL FARE"},
      {"full field loses its last byte", "ABCDEFGHIJKLMNOPQRST", 20, "ABCDEFGHIJKLMNOPQRS"},
      {"spaces only", std::string(20, ' '), 20, ""},
      {"stops at a zero byte", std::string("AB\0CD", 5), 5, "AB"},
      {"only spaces are trimmed", "AB\t  ", 5, "AB\t"},
      {"leading spaces stay", "  A  ", 5, "  A"},
      {"one byte holds only the terminator", "A", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> dst(c.n, 'X');
    EXPECT_EQ(strncpy_RTrim(dst.data(), c.src.data(), c.n), dst.data());
    EXPECT_EQ(std::string(dst.data()), c.dst) << c.legend;
  }
  // This case cannot sit in the table, where a destination of n bytes would be empty and could not
  // be read back as a string.
  char untouched = 'X';
  strncpy_RTrim(&untouched, "A", 0);
  EXPECT_EQ(untouched, 'X') << "n of 0 writes nothing";
}

// Here n counts the bytes to copy and the terminator comes on top. "ABCD" with n of 4 therefore
// stays whole, where strncpy_RTrim would keep three letters, and the destination needs n + 1
// bytes. Trailing spaces are kept.
TEST(StrncpyEx, Cases) {
  struct Case {
    const char* legend;
    std::string src;
    size_t n;
    std::string dst;
  };
  const Case cases[] = {
      {"digits and spaces kept", "12  ", 4, "12  "},
      {"full field kept whole", "ABCD", 4, "ABCD"},
      {"stops at a zero byte", std::string("AB\0D", 4), 4, "AB"},
      {"n of 0", "A", 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> dst(c.n + 1, 'X');
    EXPECT_EQ(strncpy_ex(dst.data(), c.src.data(), c.n), dst.data());
    EXPECT_EQ(std::string(dst.data()), c.dst) << c.legend;
  }
}

// Shared by the three checks below. The field is a std::string passed with its size, so that zero
// bytes can be part of the input.
struct CheckCase {
  const char* legend;
  std::string field;
  int result;
};

// Each character is judged alone, against digits, signs and the decimal point; the field need not
// form a number. A lone "+" and an empty field both give 1, so a caller that needs a value has to
// test for that separately.
TEST(IsDigit, Cases) {
  const CheckCase cases[] = {
      {"decimal", "12.5", 1},
      {"negative", "-3", 1},
      {"sign alone", "+", 1},
      {"space", "12 4", 0},
      {"letter", "1A", 0},
      {"empty", "", 1},
      {"zero byte is no digit", std::string("12\0", 3), 0},
  };
  for (const CheckCase& c : cases) {
    EXPECT_EQ(IsDigit(c.field.data(), c.field.size()), c.result) << c.legend;
  }
}

// Both ends of the range are probed: space and '~' pass, while their neighbours 0x1F and 0x7F
// fail. 0x80 matters because it is negative where char is signed.
TEST(IsAscii, Cases) {
  const CheckCase cases[] = {
      {"printable", "AZ az~", 1}, {"DEL", "\x7F", 0}, {"unit separator", "\x1F", 0},
      {"high byte", "\x80", 0},   {"empty", "", 1},   {"zero byte", std::string("A\0", 2), 0},
  };
  for (const CheckCase& c : cases) {
    EXPECT_EQ(IsAscii(c.field.data(), c.field.size()), c.result) << c.legend;
  }
}

// The result is 1 when a zero byte occurs anywhere within the given size. An empty field gives 0,
// as there is nothing to find, whereas IsDigit and IsAscii answer 1 for it.
TEST(IsNull, Cases) {
  const CheckCase cases[] = {
      {"no zero byte", "AB", 0},
      {"zero byte inside", std::string("A\0B", 3), 1},
      {"zero byte only", std::string("\0", 1), 1},
      {"empty", "", 0},
  };
  for (const CheckCase& c : cases) {
    EXPECT_EQ(IsNull(c.field.data(), c.field.size()), c.result) << c.legend;
  }
}

// The all-space and empty texts check that the backward scan stops at the start of the buffer.
TEST(StrRTrim, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"AB  ", "AB"}, {"   ", ""}, {"", ""}, {" A", " A"}, {"A\t ", "A\t"},
  };
  for (const auto& [text, trimmed] : cases) {
    std::string buf = text;
    EXPECT_EQ(std::string(strRTrim(buf.data())), trimmed) << '"' << text << '"';
  }
}

TEST(Removechar, Cases) {
  struct Case {
    std::string text;
    char c;
    std::string result;
  };
  const Case cases[] = {
      {"a-b-c", '-', "abc"},
      {"---", '-', ""},
      {"abc", 'x', "abc"},
      {"", 'x', ""},
  };
  for (const Case& c : cases) {
    std::string buf = c.text;
    // The returned pointer marks the new end of the text: "a-b-c" becomes "abc" and the pointer is
    // buf.data() + 3. The std::string itself still has size 5, hence the c_str() below.
    const char* end = removechar(buf.data(), c.c);
    EXPECT_EQ(std::string(buf.c_str()), c.result) << c.text;
    EXPECT_EQ(end, buf.data() + c.result.size()) << c.text;
  }
}

TEST(Bcd, Cases) {
  struct Case {
    const char* legend;
    std::vector<uint8_t> bytes;
    std::string hex;
    // Ten decimal digits reach 9999999999, which is too large for 32 bits.
    int64_t value;
  };
  const Case cases[] = {
      {"packed decimal", {0x12, 0x34}, "1234", 1234},
      {"leading zeros", {0x00, 0x01}, "0001", 1},
      {"ten digits", {0x99, 0x99, 0x99, 0x99, 0x99}, "9999999999", 9999999999},
      {"non-decimal nibble ends the number", {0x1A, 0x23}, "1A23", 1},
      {"non-decimal first nibble", {0xA1}, "A1", 0},
      {"no bytes", {}, "", 0},
  };
  for (const Case& c : cases) {
    // Exactly two characters per byte, with no room for a terminator, because Bcd2Asc writes none.
    // Hex output shows every nibble, while Bcd2Int stops at the first one above 9: 0x1A 0x23
    // prints as "1A23" but counts as 1.
    std::string hex(2 * c.bytes.size(), 'X');
    Bcd2Asc(hex.data(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(hex, c.hex) << c.legend;
    EXPECT_EQ(Bcd2Int(c.bytes.data(), c.bytes.size()), c.value) << c.legend;
  }
  const uint8_t six[] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
  EXPECT_EQ(Bcd2Int(six, 6), 1234567890) << "only five bytes are read";
  // 300 bytes would need 600 characters. The cap of 256 bytes fills 512 of them, and the last 88
  // must still be 'X'.
  const std::vector<uint8_t> many(300, 0x42);
  std::string hex(600, 'X');
  Bcd2Asc(hex.data(), many.data(), many.size());
  std::string expected;
  for (size_t i = 0; i < kBcdMaxBytes; ++i) expected += "42";
  expected += std::string(600 - 2 * kBcdMaxBytes, 'X');
  EXPECT_EQ(hex, expected) << "at most 256 bytes are written out";
}

// A line break follows every full group of per_line bytes, and one more closes the output. Three
// bytes at three per line therefore end in two breaks, and no data still gives one. A per_line of
// 0 means no breaks inside the data.
TEST(HexPrint, Cases) {
  struct Case {
    const char* legend;
    const char* caption;
    std::vector<uint8_t> data;
    size_t per_line;
    std::string printed;
  };
  const Case cases[] = {
      {"one line", "RX:", {0x01, 0xAB, 0xFF}, 0, "RX:01ABFF\r\n"},
      {"broken every two", "RX:", {0x01, 0xAB, 0xFF}, 2, "RX:01AB\r\nFF\r\n"},
      {"full last line", "RX:", {0x01, 0xAB, 0xFF}, 3, "RX:01ABFF\r\n\r\n"},
      {"no data", "RX:", {}, 4, "RX:\r\n"},
      {"caption is printed as it is", "100%d ", {0x0F}, 0, "100%d 0F\r\n"},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    HexPrint(c.caption, c.data.data(), c.data.size(), c.per_line, out);
    // The stream must be closed before text and size are read, since open_memstream only brings
    // them up to date on a flush or close. The buffer then belongs to the caller, who frees it.
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), c.printed) << c.legend;
    std::free(text);
  }
}

}  // namespace
}  // namespace appmeter
