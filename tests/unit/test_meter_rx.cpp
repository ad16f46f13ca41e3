// Frame assembly, table-driven: what the bytes are, what comes out.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "link/meter_rx.h"

namespace appmeter {
namespace {

// A well-formed frame with the given code, sequence and data (data is placed as given).
std::string make_frame(const std::string& code, const std::string& seq, const std::string& data,
                       bool lowercase = false) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zu", data.size());
  std::string f = "\x02" + code + len + seq + "0" + data;
  unsigned sum = 0;
  for (size_t i = 1; i < f.size(); ++i) sum += static_cast<uint8_t>(f[i]);
  char cs[3];
  std::snprintf(cs, sizeof cs, lowercase ? "%02x" : "%02X", (256 - sum % 256) % 256);
  return f + cs + "\x03";
}

// leveldb-style helper: the same frame with one byte changed, checksum untouched.
std::string increment_byte(std::string f, size_t at) {
  f[at] = static_cast<char>(f[at] + 1);
  return f;
}

struct Outcome {
  std::vector<std::string> frames;  // frames handed on
  int naks = 0;
};

Outcome feed(FrameAssembler& a, const std::string& bytes) {
  Outcome out;
  for (unsigned char b : bytes) {
    switch (a.push(b)) {
      case FrameAssembler::Outcome::kFrame:
        out.frames.emplace_back(reinterpret_cast<const char*>(a.frame()), a.size());
        break;
      case FrameAssembler::Outcome::kNak:
        ++out.naks;
        break;
      case FrameAssembler::Outcome::kPending:
        break;
    }
  }
  return out;
}

TEST(FrameAssembler, Table) {
  const std::string good = make_frame("05", "000123", "20261222010203");
  const std::string other = make_frame("44", "000124", "0712");
  // A frame with about 6,000 data bytes: longer than one read of 5120 bytes, within the buffer.
  const std::string long_frame = make_frame("15", "000009", std::string(6100, 'x'));
  const std::string too_long = make_frame("15", "000010", std::string(8200, 'x'));

  struct Case {
    const char* legend;
    std::vector<std::string> reads;  // bytes in the order they arrive, in pieces
    std::vector<std::string> frames;
    int naks;
  } cases[] = {
      {"good frame", {good}, {good}, 0},
      {"lowercase checksum is refused", {make_frame("05", "000123", "abc", true)}, {}, 1},
      {"bad checksum is refused", {increment_byte(good, 20)}, {}, 1},
      {"ETX right after STX is too short", {"\x02\x03"}, {}, 1},
      {"two bytes then ETX is too short",
       {"\x02"
        "05\x03"},
       {},
       1},
      {"garbage before STX is ignored", {"\x7f\x01zz\x03" + good}, {good}, 0},
      {"split across reads", {good.substr(0, 5), good.substr(5, 9), good.substr(14)}, {good}, 0},
      {"two frames in one read", {good + other}, {good, other}, 0},
      {"noise between ETX and STX is discarded", {good + "noise\x03" + other}, {good, other}, 0},
      {"STX inside a frame restarts it", {good.substr(0, 10) + good}, {good}, 0},
      {"a frame longer than one read arrives whole", {long_frame}, {long_frame}, 0},
      {"a frame longer than the buffer is dropped", {too_long + good}, {good}, 0},
  };
  for (const Case& c : cases) {
    FrameAssembler a;
    Outcome total;
    for (const std::string& piece : c.reads) {
      Outcome o = feed(a, piece);
      total.frames.insert(total.frames.end(), o.frames.begin(), o.frames.end());
      total.naks += o.naks;
    }
    EXPECT_EQ(total.frames, c.frames) << c.legend;
    EXPECT_EQ(total.naks, c.naks) << c.legend;
  }
}

TEST(FrameAssembler, RefusedFrameKeepsItsCodeAndSequenceForTheNak) {
  FrameAssembler a;
  // A longer frame first, so that its bytes lie in the buffer beyond the short frames' ends.
  const std::string longer = make_frame("44", "000776", std::string(40, 'y'));
  ASSERT_EQ(feed(a, longer).frames.size(), 1u);
  const std::string bad = increment_byte(make_frame("05", "000777", "x"), 14);
  Outcome o = feed(a, bad);
  ASSERT_EQ(o.naks, 1);
  std::string held(reinterpret_cast<const char*>(a.frame()), a.size());
  EXPECT_EQ(held, bad);
  EXPECT_EQ(held.substr(1, 2), "05");
  EXPECT_EQ(held.substr(7, 6), "000777");
  EXPECT_EQ(a.frame()[a.size()], 0);  // terminated after the ETX

  // The same after a frame too short to hold a checksum, and after a good frame.
  ASSERT_EQ(feed(a, longer).frames.size(), 1u);
  ASSERT_EQ(feed(a, "\x02\x03").naks, 1);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.frame()[a.size()], 0);
  ASSERT_EQ(feed(a, longer).frames.size(), 1u);
  const std::string good = make_frame("05", "000778", "x");
  ASSERT_EQ(feed(a, good).frames, std::vector<std::string>{good});
  EXPECT_EQ(a.frame()[a.size()], 0);
}

}  // namespace
}  // namespace appmeter
