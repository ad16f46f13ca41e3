// Frame codecs and the link-control frames, checked byte by byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "captured_line.h"
#include "link/meter_frame.h"
#include "link/meter_link.h"
#include "link/uart.h"

namespace appmeter {
namespace {

// Checks the codecs that build and read meter frames, then the frames and resend timing of
// MeterLink. The codec tests are tables of inputs and expected bytes for the checksum, the
// escaping, the number fields and the time stamps, and need no line. The LinkFrames tests send
// through a Uart on a pseudo-terminal and read back whole frames. Time there is driven by calling
// meter_timer_tick(), one call standing for one second, so the order of sends, ticks and reads
// decides the result.
std::string bytes(std::initializer_list<uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// The frame's own claim: byte sum of offsets 1..size-4 plus the checksum is 0 modulo 256.
bool checksum_holds(const std::string& f) {
  unsigned sum = 0;
  for (size_t i = 1; i + 3 < f.size(); ++i) sum += static_cast<uint8_t>(f[i]);
  // The two characters before ETX are the checksum in hex. std::stoul throws if they do not start
  // with a hex digit, which fails the test as well.
  unsigned value = std::stoul(f.substr(f.size() - 3, 2), nullptr, 16);
  // Lower-case digits would parse to the same value, so the case is checked separately.
  bool upper = f.substr(f.size() - 3, 2).find_first_of("abcdef") == std::string::npos;
  return upper && (sum + value) % 256 == 0;
}

// The result is what brings the byte sum to a multiple of 256. Three 0xFF bytes add up to 0x2FD,
// whose low byte 0xFD needs 0x03 more; a sum of zero needs 0x00.
TEST(Checksum, IsTwosComplementOfTheByteSum) {
  struct Case {
    const char* legend;
    std::string in;
    uint8_t expected;
  } cases[] = {
      {"empty sum", "", 0x00},
      {"one byte", "\x01", 0xFF},
      {"wraps past 256", std::string(3, '\xFF'), 0x03},
      {"request header: sum 0x248, 0x100 - 0x48", "120014000000", 0xB8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_checksum(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()),
              c.expected)
        << c.legend;
  }
}

// An escaped byte becomes '#' followed by the byte plus 0x40: 0x02 gives 0x23 0x42, and '#' itself
// gives 0x23 0x63. Escaping '#' too is what keeps decoding unambiguous.
TEST(Escaping, RoundTripsAndMatchesTheWorkedExample) {
  struct Case {
    const char* legend;
    std::string raw;
    std::string escaped;
  } cases[] = {
      {"worked example", bytes({0x02, 0x23, 0x41}), bytes({0x23, 0x42, 0x23, 0x63, 0x41})},
      {"ETX", bytes({0x03}), bytes({0x23, 0x43})},
      {"nothing to escape", "AB\x01\x04\xFF", "AB\x01\x04\xFF"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // Twice the input is the worst case, when every byte needs escaping.
    std::string out(2 * c.raw.size(), '\0');
    // len goes in as the raw length and comes back as the escaped length.
    size_t len = c.raw.size();
    dle_adder(reinterpret_cast<uint8_t*>(out.data()),
              reinterpret_cast<const uint8_t*>(c.raw.data()), &len);
    EXPECT_EQ(out.substr(0, len), c.escaped) << c.legend;

    // The spare byte gives a decoder that produces one byte too many room to do so, and the
    // comparison then fails.
    std::string back(c.raw.size() + 1, '\0');
    size_t n = dle_exchange(reinterpret_cast<uint8_t*>(back.data()), back.size(),
                            reinterpret_cast<const uint8_t*>(c.escaped.data()), c.escaped.size());
    EXPECT_EQ(back.substr(0, n), c.raw) << c.legend;
  }
}

TEST(Escaping, DecodingNeverWritesPastTheDestination) {
  std::string escaped = bytes({0x23, 0x42, 0x41, 0x42, 0x43, 0x23});  // ends in a lone '#'
  // The call below is told the capacity is 2, so the third element shows a write past the limit.
  uint8_t dst[3] = {0, 0, 0};
  uint8_t guard = 0xAA;
  size_t n = dle_exchange(dst, 2, reinterpret_cast<const uint8_t*>(escaped.data()), escaped.size());
  // A result above the capacity is how a caller learns that the output was cut. The lone '#' at
  // the end adds nothing to the count.
  EXPECT_EQ(n, 4u);  // the whole input decodes to 4 bytes; only 2 were stored
  EXPECT_EQ(dst[0], 0x02);
  EXPECT_EQ(dst[1], 0x41);
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(guard, 0xAA);
}

// Encoding always fills the width: short values are padded on the left, and long ones lose their
// last digits, not their first. Decoding skips leading spaces, takes one sign and stops at the
// first non-digit or at the width.
TEST(NumberFields, DecstrHexstrStrdec) {
  struct Enc {
    const char* legend;
    uint32_t value;
    int width;
    // 0 pads with zeros, 1 with spaces.
    int pad;
    bool hex;
    const char* expected;
  } enc[] = {
      {"zero padded", 5, 4, 0, false, "0005"},
      {"seven digits in six keep the first six", 1234567, 6, 0, false, "123456"},
      {"exact width", 999999, 6, 0, false, "999999"},
      {"space padded", 42, 5, 1, false, "   42"},
      {"hex upper case", 0xAB, 2, 0, true, "AB"},
      {"hex padded", 0x5, 2, 0, true, "05"},
  };
  for (const Enc& c : enc) {
    // Zeroed and wider than any case, so the comparison as a C string ends after the digits.
    char out[16] = {};
    (c.hex ? hexstr : decstr)(out, c.value, c.width, c.pad);
    EXPECT_EQ(std::string(out), c.expected) << c.legend;
  }

  struct Dec {
    const char* legend;
    const char* text;
    int width;
    // The saturating case has eleven digits, more than 32 bits can hold, and must clamp to
    // INT32_MAX instead of wrapping.
    int32_t expected;
  } dec[] = {
      {"plain", "0022", 4, 22},
      {"leading spaces", "  17", 4, 17},
      {"minus sign", "-12", 3, -12},
      {"plus sign", "+7", 2, 7},
      {"stops at a non-digit", "12a4", 4, 12},
      {"no digit", "ab", 2, 0},
      {"only spaces", "    ", 4, 0},
      {"width limits the read", "123456", 3, 123},
      {"saturates", "99999999999", 11, INT32_MAX},
  };
  for (const Dec& c : dec) EXPECT_EQ(strdec(c.text, c.width), c.expected) << c.legend;
}

// Sets TZ for its lifetime and puts back what was there.
class ScopedTimeZone {
 public:
  // Copies the old value before setenv, which may invalidate the pointer from getenv. tzset is
  // then needed because localtime_r is not required to look at TZ again by itself.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* was = std::getenv("TZ")) saved_ = was;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the zone a second time, possibly over a newer setting.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty means TZ was not set at all, which differs from being set to an empty string.
  std::optional<std::string> saved_;
};

// The sign in a POSIX TZ string is reversed: "KST-9" is nine hours ahead of UTC and "EST5" five
// behind. So 22:13:20 UTC becomes 07:13:20 on the next day in the first.
TEST(TimeStamps, FourteenDigitLocalTime) {
  struct Case {
    const char* legend;
    const char* tz;
    time_t t;
    const char* expected;
  } cases[] = {
      {"Korea, nine hours ahead", "KST-9", 0, "19700101090000"},
      {"ahead across a day", "KST-9", 1700000000, "20231115071320"},  // 22:13:20 UTC
      {"behind, into the day before", "EST5", 0, "19691231190000"},
      {"UTC itself", "UTC0", 1700000000, "20231114221320"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the old zone is back before the next case and before the
    // current-time check below.
    ScopedTimeZone zone(c.tz);
    char out[15];
    datetime_str(c.t, out);
    EXPECT_STREQ(out, c.expected) << c.legend;
  }
  char out[15];
  currdatetime_str(out);
  // The current time cannot be predicted, so the length alone is checked.
  EXPECT_EQ(std::strlen(out), 14u);
}

// The cached form gives what datetime_str gives for every call, whether the second repeats,
// moves on or goes back (the clock set back).
TEST(TimeStamps, TheCachedTimeFollowsEverySecond) {
  // Set before the cache exists and kept until after it is gone, so the zone never changes under
  // the cached time.
  ScopedTimeZone zone("KST-9");
  LocalTimeCache cache;
  // A repeat, a step of one, a jump over a minute boundary (1700000040 starts a minute), a step
  // back over it, the epoch, and the largest signed 32-bit time.
  const time_t seconds[] = {1700000000, 1700000000, 1700000001, 1700000059, 1700000060,
                            1699999999, 1699999999, 0,          1700000000, 2147483647};
  for (time_t t : seconds) {
    char want[15], got[15];
    datetime_str(t, want);
    cache.format(t, got);
    EXPECT_STREQ(got, want) << t;
  }
}

// Zero must still fill its width, and 4294967295 has exactly ten digits, so ten keeps it whole and
// six cuts it to 429496.
TEST(NumberFields, EdgesOfTheDigitWriter) {
  struct Enc {
    const char* legend;
    uint32_t value;
    int width;
    bool hex;
    const char* expected;
  } enc[] = {
      {"zero", 0, 6, false, "000000"},
      {"largest 32-bit in ten", 4294967295u, 10, false, "4294967295"},
      {"largest 32-bit in six keeps the first six", 4294967295u, 6, false, "429496"},
      {"largest 32-bit hex", 0xFFFFFFFFu, 8, true, "FFFFFFFF"},
      {"checksum 0", 0, 2, true, "00"},
  };
  for (const Enc& c : enc) {
    char out[16] = {};
    (c.hex ? hexstr : decstr)(out, c.value, c.width, 0);
    EXPECT_EQ(std::string(out), c.expected) << c.legend;
  }
}

class LinkFrames : public ::testing::Test {
 protected:
  LinkFrames() : uart_(line_.slave_path()), link_(uart_) { link_.reopen_line(); }

  // A received frame as the meter would send it (only its header matters here).
  static std::string received(const char* code, const char* seq) {
    // Fourteen bytes: STX, code 2, length 4, sequence 6 and a flag.
    return std::string("\x02") + code + "0000" + seq + "0";
  }

  // The order matters: uart_ takes its path from line_, and link_ is built on uart_.
  test_support::CapturedLine line_;
  Uart uart_;
  MeterLink link_;
};

TEST_F(LinkFrames, AckNakAndRequestLayouts) {
  std::string got = received("05", "123456");
  // Taken before sending. Equal-length digit strings sort in time order, so the stamp in each
  // frame can be compared with it as text.
  char before[15];
  currdatetime_str(before);
  link_.sendACKMETER(reinterpret_cast<const uint8_t*>(got.data()));
  link_.sendNAKMETER(reinterpret_cast<const uint8_t*>(got.data()));
  link_.sendRequestMETER(12);
  auto frames = line_.frames();
  ASSERT_EQ(frames.size(), 3u);

  struct Expect {
    const char* legend;
    size_t size;
    const char* code;
    const char* length;
    const char* seq;
  } expect[] = {
      {"ACK", 39, "80", "0022", "000000"},
      {"NAK keeps its own length field", 39, "81", "0032", "000001"},
      {"request", 31, "12", "0014", "000002"},
  };
  // ACK, NAK and request draw from one sequence counter, which starts at 0 on a new link, hence 0,
  // 1 and 2.
  for (size_t i = 0; i < 3; ++i) {
    const std::string& f = frames[i];
    const Expect& e = expect[i];
    ASSERT_EQ(f.size(), e.size) << e.legend;
    EXPECT_EQ(f.substr(1, 2), e.code) << e.legend;
    EXPECT_EQ(f.substr(3, 4), e.length) << e.legend;
    EXPECT_EQ(f.substr(7, 6), e.seq) << e.legend;
    EXPECT_EQ(f[13], '0') << e.legend;
    EXPECT_GE(f.substr(14, 14), std::string(before)) << e.legend;
    EXPECT_TRUE(checksum_holds(f)) << e.legend;
    EXPECT_EQ(f.back(), '\x03') << e.legend;
  }
  // Offset 28 follows the 14-byte header and the 14-digit time. With these 8 bytes the data is 22
  // long, and 22 + 17 gives 39.
  EXPECT_EQ(frames[0].substr(28, 8), "12345605");  // echoes sequence and code
  EXPECT_EQ(frames[1].substr(28, 8), "12345605");
}

// The field has six digits, so the number after 999999 must be 0 and not a seventh digit.
TEST_F(LinkFrames, SequenceWrapsAfter999999) {
  link_.set_next_seq(999999);
  link_.sendRequestMETER(12);
  link_.sendRequestMETER(12);
  auto frames = line_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].substr(7, 6), "999999");
  EXPECT_EQ(frames[1].substr(7, 6), "000000");
}

TEST_F(LinkFrames, ResendTimerRepeatsTwiceAtSixAndSevenSeconds) {
  const uint8_t data[] = {'H', 'I'};
  // The callback writes its data behind the 14-byte header and returns its length; the link adds
  // the rest of the frame.
  link_.send_data_frame("18", true, [&](uint32_t, uint8_t* buf) {
    std::memcpy(buf + 14, data, 2);
    return size_t{2};
  });
  ASSERT_EQ(line_.frames().size(), 1u);
  // Index 5 is second 6 and index 6 is second 7.
  std::string sent_at[12];
  for (int second = 1; second <= 12; ++second) {
    link_.meter_timer_tick();
    auto f = line_.frames(std::chrono::milliseconds(5));
    sent_at[second - 1] = f.empty() ? "" : f[0];
    if (second == 6 || second == 7) {
      EXPECT_EQ(f.size(), 1u) << "second " << second;
    } else {
      EXPECT_TRUE(f.empty()) << "second " << second;
    }
  }
  EXPECT_EQ(sent_at[5], sent_at[6]);  // repeated byte for byte, same sequence number
  EXPECT_EQ(sent_at[5].substr(7, 6), "000000");
}

TEST_F(LinkFrames, NakShortensTheWaitAndArmingRestoresTheRepeats) {
  // Reads the first transmission off the line, so that repeats_over counts repeats alone.
  auto send = [&] {
    link_.send_data_frame("42", true, [](uint32_t, uint8_t*) { return size_t{0}; });
    line_.frames(std::chrono::milliseconds(5));
  };
  auto repeats_over = [&](int seconds) {
    size_t n = 0;
    for (int i = 0; i < seconds; ++i) {
      link_.meter_timer_tick();
      n += line_.frames(std::chrono::milliseconds(2)).size();
    }
    return n;
  };
  send();
  EXPECT_EQ(repeats_over(10), 2u);  // both repeats used up
  send();                           // a new frame armed afterwards is repeated again
  // Two ticks into the six-second wait nothing is due yet.
  EXPECT_EQ(repeats_over(2), 0u);
  link_.shorten_timer();  // the meter refused it: seconds = 3, next repeat three ticks later
  EXPECT_EQ(repeats_over(2), 0u);
  // Five ticks have passed since sending. Without the shortened wait the first repeat would come
  // at the sixth, so one here proves the shortening.
  EXPECT_EQ(repeats_over(1), 1u);
  // One repeat is still left at this point; clearing the timer must cancel it.
  link_.clear_timer();
  EXPECT_EQ(repeats_over(10), 0u);
}

}  // namespace
}  // namespace appmeter
