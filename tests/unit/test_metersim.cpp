// The meter simulator itself: its frame builder against worked examples, its parser, and the
// simulated meter over its own pseudo-terminal with the test playing the daemon's side, files
// either way included.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "metersim/metersim.h"
#include "test_support.h"

namespace {

using metersim::Bytes;
using metersim::Frame;
using namespace std::chrono_literals;

// The string_view carries its length, so a string holding a zero byte comes through whole when the
// caller passes a std::string.
Bytes b(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
// Keeps each byte as it is, so results can be compared with string literals and gtest can print
// them. It is the inverse of b().
std::string s(const Bytes& v) {
  return std::string(v.begin(), v.end());
}

// The frame's own claim: byte sum of offsets 1..size-4 plus the checksum value is 0 mod 256.
bool checksum_holds(const Bytes& f) {
  // Works the sum out afresh instead of asking the library, so a wrong rule shared by metersim's
  // builder and parser would still show. The frame must hold at least three bytes, because the
  // digits are found by counting back from its end.
  unsigned sum = 0;
  // Starts after the STX and stops before the two checksum digits and the ETX. In a 20-byte frame
  // the indices summed are 1 to 16.
  for (size_t i = 1; i + 3 < f.size(); ++i) sum += f[i];
  std::string digits = s(Bytes(f.end() - 3, f.end() - 1));
  // stoul would accept lowercase hex as well, so lowercase has to be refused before the
  // conversion.
  if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
  // For example, the request header "120014000000" sums to 0x248 and carries B8: 0x48 + 0xB8 =
  // 0x100, which leaves 0 modulo 256.
  return (sum + std::stoul(digits, nullptr, 16)) % 256 == 0;
}

// STX, ETX and '#' each become '#' followed by the byte plus 0x40: 0x02 gives 23 42, 0x03 gives 23
// 43 and 0x23 gives 23 63. Other bytes pass unchanged, as the 0x41 here does.
TEST(MetersimEscape, WorkedExampleAndRoundTrip) {
  Bytes raw = {0x02, 0x23, 0x41};
  Bytes escaped = {0x23, 0x42, 0x23, 0x63, 0x41};
  EXPECT_EQ(metersim::escape(raw), escaped);
  EXPECT_EQ(metersim::unescape(escaped), raw);
  EXPECT_EQ(metersim::escape(Bytes{0x03}), (Bytes{0x23, 0x43}));

  Bytes every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<uint8_t>(i));
  Bytes e = metersim::escape(every);
  // Of the 256 byte values, three need escaping and grow by one byte each, hence 259.
  EXPECT_EQ(e.size(), 256u + 3u);
  // With no STX or ETX left in the data, a receiver can find the frame's ends by those two bytes
  // alone.
  for (uint8_t c : e) EXPECT_TRUE(c != 0x02 && c != 0x03);
  EXPECT_EQ(metersim::unescape(e), every);
}

// The result is (256 - sum % 256) % 256 as two uppercase digits. The outer modulo matters for the
// empty sum, which must give 00 and not 100. Three 0xFF bytes sum to 0x2FD, and 256 - 0xFD is 3.
TEST(MetersimChecksum, IsTwosComplementOfTheByteSum) {
  struct Case {
    const char* legend;
    std::string in;
    const char* expected;
  } cases[] = {
      {"empty sum", "", "00"},
      {"one byte", "\x01", "FF"},
      {"wraps past 256", std::string(3, '\xFF'), "03"},
      {"request header: sum 0x248", "120014000000", "B8"},
      {"uppercase digits", "\x01\x01", "FE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metersim::checksum_hex(b(c.in)), c.expected) << c.legend;
  }
}

// The layout is STX, two code digits, four length digits, six sequence digits, a "0", the data,
// two checksum digits and ETX. Data therefore starts at offset 14, and the bytes around it come to
// 17.
TEST(MetersimBuild, FrameLayout) {
  Bytes f = metersim::build_frame("05", 42, "ABC");
  std::string body =
      "050003000042"
      "0"
      "ABC";
  // The checksum is taken over the body without STX or ETX, the same range checksum_holds() uses.
  EXPECT_EQ(s(f), "\x02" + body + metersim::checksum_hex(b(body)) + "\x03");
  EXPECT_EQ(f.size(), 3u + 17u);
  EXPECT_TRUE(checksum_holds(f));

  // The length field counts the data as sent, after escaping.
  Bytes e = metersim::build_frame("71", 1, Bytes{0x02, 0x23, 0x41}, true);
  // Offsets 3 to 6 are the length field. The three raw bytes become five when '#' and STX are
  // escaped, so it reads 0005 and not 0003.
  EXPECT_EQ(s(Bytes(e.begin() + 3, e.begin() + 7)), "0005");
  EXPECT_EQ(Bytes(e.begin() + 14, e.begin() + 19), (Bytes{0x23, 0x42, 0x23, 0x63, 0x41}));
  Frame p = metersim::parse_frame(e);
  EXPECT_TRUE(p.checksum_ok);
  EXPECT_TRUE(p.length_ok);
  // payload() takes the escaping off again, so callers compare raw bytes.
  EXPECT_EQ(p.payload(), (Bytes{0x02, 0x23, 0x41}));

  // A table block's header goes out unescaped: a '#' in the city name is a plain byte.
  std::string city_header = "2307010" + std::string("A#B") + std::string(17, ' ') + "8192" + "0";
  // 7 version bytes, 20 for the name, 4 for the total size and 1 for the block number make 32.
  // payload() has to know this size, since it marks where unescaping may begin.
  ASSERT_EQ(city_header.size(), metersim::kCityHeaderSize);
  Bytes block = {0x02, 0x23, 0x41};
  Bytes city_data(city_header.begin(), city_header.end());
  Bytes escaped_block = metersim::escape(block);
  // The name contains "#B", which is 23 42, the escaped form of STX. If payload() unescaped the
  // header too, those two bytes would collapse into 0x02 and the comparison below would fail.
  city_data.insert(city_data.end(), escaped_block.begin(), escaped_block.end());
  Bytes city_expected(city_header.begin(), city_header.end());
  city_expected.insert(city_expected.end(), block.begin(), block.end());
  // The escape flag is left off because city_data already holds an escaped block. Escaping the
  // whole would also alter the '#' in the header.
  EXPECT_EQ(metersim::parse_frame(metersim::build_frame("19", 2, city_data)).payload(),
            city_expected);
  std::string toll_header =
      "02"
      "2307010"
      "1500"
      "0";
  // The toll header is shorter: 2 for the id, 7 for the version, 4 for the size and 1 for the
  // block number, 14 in all. The code in the frame, 19 or 24, decides which header size payload()
  // skips.
  ASSERT_EQ(toll_header.size(), metersim::kTollHeaderSize);
  Bytes toll_data(toll_header.begin(), toll_header.end());
  toll_data.insert(toll_data.end(), escaped_block.begin(), escaped_block.end());
  Bytes toll_expected(toll_header.begin(), toll_header.end());
  toll_expected.insert(toll_expected.end(), block.begin(), block.end());
  EXPECT_EQ(metersim::parse_frame(metersim::build_frame("24", 3, toll_data)).payload(),
            toll_expected);

  // Sequence numbers are six digits and wrap.
  EXPECT_EQ(metersim::parse_frame(metersim::build_frame("05", 999999, "")).seq, "999999");
  // One past 999999 comes out as 000000, so the field stays six digits wide and the offsets after
  // it do not move.
  EXPECT_EQ(metersim::parse_frame(metersim::build_frame("05", 1000000, "")).seq, "000000");
}

// An ACK or NAK carries 22 data bytes: a 14-digit time, the six-digit sequence number of the frame
// it answers, and that frame's code. With the 17 bytes around the data it is 39 bytes long.
TEST(MetersimBuild, AckNakAndRequestLayouts) {
  Frame acked = metersim::parse_frame(metersim::build_request("12", 123, "20240102030405"));
  ASSERT_EQ(acked.raw.size(), metersim::kRequestFrameSize);
  EXPECT_EQ(acked.length_field, "0014");
  EXPECT_TRUE(acked.checksum_ok);

  // The 7 is the ACK's own sequence number; the 123 it answers is taken from the parsed frame.
  Bytes ack = metersim::build_ack("80", 7, acked, "20240102030406");
  std::string body =
      "800022000007"
      "0"
      "20240102030406"
      "000123"
      "12";
  EXPECT_EQ(s(ack), "\x02" + body + metersim::checksum_hex(b(body)) + "\x03");
  ASSERT_EQ(ack.size(), metersim::kAckFrameSize);

  Frame nak = metersim::parse_frame(metersim::build_ack("81", 8, acked, "20240102030406"));
  ASSERT_EQ(nak.raw.size(), 39u);
  EXPECT_EQ(nak.length_field, "0032");  // although it carries 22 data bytes
  // The checksum covers the length field as sent, so it holds with 0032 in place. Checksum and
  // length are judged separately, and a receiver must not refuse a NAK because length_ok is false.
  EXPECT_TRUE(nak.checksum_ok);
  EXPECT_FALSE(nak.length_ok);
  EXPECT_EQ(nak.acked_seq(), "000123");
  EXPECT_EQ(nak.acked_code(), "12");
}

// The digit sums of 0 to 63 run from 0 to 14, so the loop meets 15 different checksums and the
// spoiling is tried on more than one starting value.
TEST(MetersimBuild, CorruptedChecksumStaysUppercaseHex) {
  for (uint32_t seq = 0; seq < 64; ++seq) {
    Bytes bad = metersim::with_bad_checksum(metersim::build_frame("05", seq, "X"));
    EXPECT_FALSE(checksum_holds(bad));
    Frame f = metersim::parse_frame(bad);
    EXPECT_FALSE(f.checksum_ok);
    // The spoiled digit must still be valid uppercase hex, so that the frame is refused for its
    // value and not for the form of its digits.
    EXPECT_NE(std::string("0123456789ABCDEF").find(char(bad[bad.size() - 3])), std::string::npos);
  }
}

TEST(MetersimParser, AssemblesLikeACarefulReceiver) {
  const std::string a = s(metersim::build_frame("05", 1, "ABC"));
  const std::string c = s(metersim::build_frame("57", 2, "XYZ"));
  // A frame whose checksum holds a letter, sent with that letter in lowercase.
  std::string lower;
  // Tries sequence numbers until one gives a checksum with a letter in it, since a checksum of two
  // decimal digits would look the same in lowercase.
  for (uint32_t seq = 0; lower.empty(); ++seq) {
    std::string f = s(metersim::build_frame("05", seq, "ABC"));
    for (size_t i = f.size() - 3; i < f.size() - 1; ++i) {
      if (f[i] >= 'A' && f[i] <= 'F') {
        f[i] = static_cast<char>(f[i] - 'A' + 'a');
        // If both digits are letters this runs twice, and the second copy has both in lowercase.
        lower = f;
      }
    }
  }

  // discarded counts bytes that did not end up in a frame. The noise case gives 4 for "xy" and
  // "zz"; the restart case gives 8, the whole abandoned start including its STX. A bare STX ETX
  // still comes out as a frame, with an empty code and a failed checksum, and counts nothing.
  struct Case {
    const char* legend;
    std::vector<std::string> chunks;
    std::vector<std::string> codes;
    std::vector<bool> checksum_ok;
    size_t discarded;
  } cases[] = {
      {"whole frame", {a}, {"05"}, {true}, 0},
      {"split in three", {a.substr(0, 2), a.substr(2, 9), a.substr(11)}, {"05"}, {true}, 0},
      {"back to back in one read", {a + c}, {"05", "57"}, {true, true}, 0},
      {"noise before and between", {"xy" + a + "zz", c}, {"05", "57"}, {true, true}, 4},
      {"an STX restarts an unfinished frame", {a.substr(0, 8) + c}, {"57"}, {true}, 8},
      {"lowercase checksum", {lower}, {"05"}, {false}, 0},
      {"short frame", {"\x02\x03"}, {""}, {false}, 0},
  };
  for (const Case& t : cases) {
    // A parser keeps an unfinished frame and its discard count between feeds, so each case needs a
    // fresh one.
    metersim::FrameParser parser;
    std::vector<Frame> got;
    for (const std::string& chunk : t.chunks) {
      // Results are gathered over the chunks because one feed may yield no frame, one, or several.
      for (Frame& f : parser.feed(b(chunk))) got.push_back(std::move(f));
    }
    // An assertion, because the loop below indexes got by the expected count.
    ASSERT_EQ(got.size(), t.codes.size()) << t.legend;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].code, t.codes[i]) << t.legend;
      EXPECT_EQ(got[i].checksum_ok, t.checksum_ok[i]) << t.legend;
    }
    EXPECT_EQ(parser.discarded(), t.discarded) << t.legend;
  }
}

// The run opens with an STX and has no ETX, so the parser has to give it up on length alone.
TEST(MetersimParser, DropsOverlongRuns) {
  metersim::FrameParser parser;
  Bytes run(metersim::kMaxFrameSize + 10, 'A');
  run[0] = metersim::kStx;
  EXPECT_TRUE(parser.feed(run).empty());
  // The next STX must start a clean frame: nothing of the dropped run may leak into it, or its
  // checksum would fail.
  auto frames = parser.feed(metersim::build_frame("05", 1, "A"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].checksum_ok);
}

// Offsets in the blocks turn into frame offsets by adding 28, the 14 bytes before the data plus
// the 14-digit time that timed_data() puts in front. Identity offset 19 is thus frame offset 47,
// and status offset 62 is frame offset 90.
TEST(MetersimMessages, IdentityAndStatusBlocks) {
  Bytes id = metersim::identity_data({});
  ASSERT_EQ(id.size(), metersim::kIdentitySize);
  // car_reg_no sits at identity offset 19 (frame offset 47): "12", GA in CP949, "1234", spaces.
  EXPECT_EQ(s(Bytes(id.begin() + 19, id.begin() + 31)),
            "12\xB0\xA1"
            "1234    ");
  EXPECT_EQ(s(Bytes(id.begin() + 59, id.end())), "0001");

  metersim::Status st;
  st.fw_version = "ABG123";
  st.toll_version = "7654321";
  Bytes sd = metersim::status_data(st);
  ASSERT_EQ(sd.size(), metersim::kStatusSize);
  EXPECT_EQ(s(Bytes(sd.begin() + 62, sd.begin() + 68)), "ABG123");  // frame offsets 90-95
  EXPECT_EQ(s(Bytes(sd.end() - 7, sd.end())), "7654321");           // frame offsets 149-155

  Frame f = metersim::parse_frame(metersim::build_frame("57", 0, metersim::timed_data(id)));
  // 14 bytes before the block from the frame, 63 of identity, and 17 for the 14-digit time, the
  // two checksum digits and the ETX: 94 in all.
  EXPECT_EQ(f.raw.size(), 14u + 63u + 17u);
  // field() counts from the STX of the raw frame, so this is identity offset 59 plus 28.
  EXPECT_EQ(f.field(87, 4), "0001");
  EXPECT_NE(metersim::describe(f).find("identity"), std::string::npos);
}

TEST(MetersimDescribe, SaysWhatAFrameIs) {
  Frame req = metersim::parse_frame(metersim::build_request("12", 5));
  EXPECT_NE(metersim::describe(req).find("request"), std::string::npos);
  Frame ack = metersim::parse_frame(metersim::build_ack("80", 9, req));
  std::string line = metersim::describe(ack);
  // The line names the code and the sequence number of the frame answered (5), not the ACK's own
  // number (9).
  EXPECT_NE(line.find("ACK of 12 #000005"), std::string::npos) << line;
  Frame bad =
      metersim::parse_frame(metersim::with_bad_checksum(metersim::build_frame("05", 1, "")));
  EXPECT_NE(metersim::describe(bad).find("BAD CHECKSUM"), std::string::npos);
}

// --- Over the pseudo-terminal, the test playing the daemon ---

class DaemonSide {
 public:
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_NONBLOCK makes a
  // full or empty line return at once, so the waiting is done in poll() with a time limit. A
  // failed open leaves fd_ negative, which tests check through ok().
  explicit DaemonSide(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {}
  ~DaemonSide() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  DaemonSide(const DaemonSide&) = delete;
  DaemonSide& operator=(const DaemonSide&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Returns once all bytes are handed to the terminal. The line may take part of a long frame, so
  // the rest is offered again from where the last write stopped.
  void write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        // Nothing was taken, so wait up to 100 ms for room instead of spinning, then try again.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }

  // Next frame from the meter, or nothing within the timeout.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 2000ms) {
    // The deadline is fixed once, so bytes of a half-arrived frame do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // One read may complete several frames. The extra ones wait in pending_ and are handed out by
    // later calls without touching the line.
    while (pending_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Checked before poll(), for which a negative timeout would mean waiting without limit.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted call goes back to the top, where the deadline decides whether
      // to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // End of file or an error ends the wait at once; the caller sees the same empty result as
      // for a timeout.
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      for (Frame& f : parser_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)))) {
        pending_.push_back(std::move(f));
      }
    }
    Frame f = std::move(pending_.front());
    // Taken from the front, so frames come out in the order they arrived.
    pending_.erase(pending_.begin());
    return f;
  }

  // True once the meter's side has gone away (read gives end of file or an error, or hang-up).
  bool sees_hangup(std::chrono::milliseconds timeout) {
    // Waits for something to happen on the line, then tells a hang-up from ordinary data. Silence
    // for the whole timeout counts as still connected.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    uint8_t c;
    // If data is waiting, this takes one byte of it past parser_, which would damage the frame it
    // belongs to. Use sees_hangup() when no more frames are wanted from this side.
    return ::read(fd_, &c, 1) <= 0;
  }

 private:
  int fd_;
  // Holds a partly received frame from one read to the next, and from one call of next() to the
  // next.
  metersim::FrameParser parser_;
  // Complete frames not yet handed out, oldest first.
  std::vector<Frame> pending_;
  bool closed_ = false;
};

// Covers the link's whole life: a plain file already at the path gives way to a symlink, and the
// inner scope ends the Meter so that its destructor's removal of the link can be seen.
TEST(MetersimMeter, SymlinkPointsToTheSlaveAndGoesAway) {
  test_support::TempDir dir;
  std::string link = dir / "ttyMETER";
  test_support::write_file(link, "stale");  // replaced
  std::string device;
  {
    metersim::Meter m(link);
    device = m.device_path();
    EXPECT_EQ(m.slave_path(), link);
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), device);
  }
  // symlink_status() looks at the link itself. A plain exists() follows it, and would report false
  // for a link left behind pointing at a device that is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// Follows six frames in order, three each way, then checks them against the meter's record. The
// waits between the steps fix that order, which the arrays below rely on.
TEST(MetersimMeter, RoundTripWithAutomaticAcks) {
  test_support::TempDir dir;
  metersim::Meter m(dir / "tty");
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());

  // Meter to daemon: exactly the frame it records.
  uint32_t seq = m.send("05", "20240102030405");
  auto got = d.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, "05");
  EXPECT_EQ(got->seq_number(), seq);
  EXPECT_TRUE(got->checksum_ok);

  // A request from the daemon is acknowledged, naming its sequence number and code.
  Frame request = metersim::parse_frame(metersim::build_request("12", 314));
  // The request's number, 314, belongs to the daemon's own count and has nothing to do with the
  // meter's.
  d.write(request.raw);
  auto ack = d.next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->code, "80");
  EXPECT_EQ(ack->raw.size(), 39u);
  EXPECT_EQ(ack->length_field, "0022");
  EXPECT_EQ(ack->acked_seq(), "000314");
  EXPECT_EQ(ack->acked_code(), "12");
  // ACKs draw from the same counter as frames sent with send(), so this one takes the number after
  // the 05.
  EXPECT_EQ(ack->seq_number(), seq + 1);
  ASSERT_TRUE(m.wait_for_code("12", 1000ms));

  // A bad checksum gets a NAK; an 80 from the daemon gets nothing.
  d.write(metersim::with_bad_checksum(metersim::build_frame("18", 315, "F")));
  auto nak = d.next();
  ASSERT_TRUE(nak);
  EXPECT_EQ(nak->code, "81");
  EXPECT_EQ(nak->length_field, "0032");
  EXPECT_EQ(nak->acked_seq(), "000315");
  d.write(metersim::build_ack("80", 316, *got));
  // Waits until the meter has taken in the 80. The silence checked next then shows that it chose
  // not to answer, not that it had yet to read the frame. Answering an ACK with an ACK would go on
  // without end.
  ASSERT_TRUE(m.wait_for_code("80", 1000ms));
  EXPECT_FALSE(d.next(200ms));

  // The record holds every frame both ways, in order.
  auto recs = m.records();
  // An assertion, because the loop below indexes two arrays of six by the record's size.
  ASSERT_EQ(recs.size(), 6u);
  const char* codes[] = {"05", "12", "80", "18", "81", "80"};
  metersim::Direction dirs[] = {metersim::Direction::to_daemon, metersim::Direction::from_daemon,
                                metersim::Direction::to_daemon, metersim::Direction::from_daemon,
                                metersim::Direction::to_daemon, metersim::Direction::from_daemon};
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].frame.code, codes[i]) << i;
    EXPECT_EQ(recs[i].dir, dirs[i]) << i;
    if (i > 0) {
      EXPECT_LE(recs[i - 1].when, recs[i].when);
    }
  }
  // The 12, the 18 and the 80. The 18 counts although its checksum was bad.
  EXPECT_EQ(m.received_count(), 3u);
  EXPECT_EQ(m.received("18").size(), 1u);
}

// Uses one meter for several behaviours in turn, so each step reads the frames it caused before
// the next step starts.
TEST(MetersimMeter, HandlersWithheldAcksAndSplitWrites) {
  metersim::Meter m;
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());
  m.on("12", [](metersim::Meter& meter, const Frame&) {
    meter.send("57", metersim::timed_data(metersim::identity_data({})));
  });

  d.write(metersim::build_request("12", 1));
  auto first = d.next();
  auto second = d.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->code, "80");  // the automatic ACK comes before the scripted answer
  EXPECT_EQ(second->code, "57");
  // 17 bytes around the data, 14 of time and 63 of identity.
  EXPECT_EQ(second->raw.size(), 94u);

  m.set_withhold_acks(true);
  d.write(metersim::build_frame("17", 2, std::string(189, 'V')));
  // The frame must have been received before the silence means anything; otherwise the missing ACK
  // could just be late.
  ASSERT_TRUE(m.wait_for_code("17", 1000ms));
  // The window is waited out with ACKs still withheld, and they are switched on again after it.
  EXPECT_FALSE(d.next(200ms));
  m.set_withhold_acks(false);

  // A frame written in three pieces arrives as one frame.
  Bytes frame = m.make_frame("05", "20240102030405");
  const size_t pieces[] = {5, 10};
  // Two entries make three pieces. The 30 ms pauses let the reader see an unfinished frame, which
  // DaemonSide's parser has to keep between reads.
  m.send_split(frame, pieces, 30ms);
  auto whole = d.next();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->raw, frame);

  // wait_for looks only from since_index on.
  size_t since = m.received_count();
  // The 12 from the start of the test lies before this index, so the wait has to run out. Without
  // the index an old frame would satisfy it at once.
  EXPECT_FALSE(m.wait_for_code("12", 100ms, since));
  d.write(metersim::build_request("12", 3));
  EXPECT_TRUE(m.wait_for_code("12", 1000ms, since));
}

// answer_startup() installs the replies once: a 12 brings a 57 with the identity, a 13 brings a 58
// with the status. The automatic ACK still goes out first in both cases, so two frames are read
// for each request.
TEST(MetersimMeter, StandingStartupAnswers) {
  metersim::Meter m;
  metersim::Status st;
  st.fw_version = "ABG123";
  metersim::answer_startup(m, {}, st);
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());
  d.write(metersim::build_request("12", 1));
  auto ack12 = d.next();
  auto identity = d.next();
  ASSERT_TRUE(ack12 && identity);
  EXPECT_EQ(identity->code, "57");
  // Frame offset 28 is the first byte of the identity, after the 14 bytes before the data and the
  // time.
  EXPECT_EQ(identity->field(28, 17), "KMHSIM00000000001");
  d.write(metersim::build_request("13", 2));
  auto ack13 = d.next();
  auto status = d.next();
  ASSERT_TRUE(ack13 && status);
  EXPECT_EQ(status->code, "58");
  EXPECT_EQ(status->raw.size(), 14u + 128u + 17u);
  EXPECT_EQ(status->field(90, 6), "ABG123");
}

// Starts at the last six-digit number to reach the wrap in one step: 999999 is used, then 0, and 1
// is next. No peer has opened the line; sending does not need one.
TEST(MetersimMeter, SequenceNumbersWrap) {
  metersim::Meter m;
  m.set_next_seq(999999);
  EXPECT_EQ(m.send("05", ""), 999999u);
  EXPECT_EQ(m.send("05", ""), 0u);
  EXPECT_EQ(m.next_seq(), 1u);
}

TEST(MetersimMeter, ClosingTheLineHangsUpTheDaemonSide) {
  metersim::Meter m;
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());
  m.close_line();
  EXPECT_FALSE(m.line_open());
  // Closing the meter's end must reach the daemon's side as a hang-up, not as a line that merely
  // stays quiet.
  EXPECT_TRUE(d.sees_hangup(1000ms));
  m.send("05", "");  // writes nothing, does not crash
  // The frame sent on the closed line is counted here instead of raising an error.
  EXPECT_EQ(m.write_failures(), 1u);
}

// --- The scenarios against a minimal daemon played by the test ---

// Answers like the daemon's link layer: ACK good frames, NAK bad ones, and runs the start-up
// exchange (prompt 12, request 13 for a 57, ACK for a 58).
class FakeDaemon {
 public:
  // The thread is started in the body, when stop_ and thread_ are already constructed; run() uses
  // side_ and stop_ from its first moment.
  explicit FakeDaemon(const std::string& path) : side_(path) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDaemon() {
    // run() sees the flag within about 50 ms, the timeout of its next(). The join has to come
    // before the members go, since the thread still uses side_. In the tests the daemon is
    // declared after the Meter, so it is also gone before the meter is.
    stop_ = true;
    thread_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

 private:
  void run() {
    uint32_t seq = 0;
    // The daemon speaks first: this prompt goes out without waiting for anything from the meter.
    side_.write(metersim::build_request("12", seq++));
    while (!stop_) {
      // The short timeout is there so that stop_ is looked at often; an empty result just goes
      // round again.
      auto f = side_.next(50ms);
      // ACKs and NAKs get no answer, or the two sides would acknowledge each other without end.
      if (!f || f->code == "80" || f->code == "81") continue;
      // Tested before the code is used, so a damaged 57 gets a NAK and does not move the start-up
      // on.
      if (!f->checksum_ok) {
        side_.write(metersim::build_ack("81", seq++, *f));
      } else if (f->code == "57") {
        // Request 13 itself is the answer to a 57; no separate 80 is sent.
        side_.write(metersim::build_request("13", seq++));
      } else {
        side_.write(metersim::build_ack("80", seq++, *f));
      }
    }
  }

  // Used by the thread alone once it runs; DaemonSide has no lock of its own.
  DaemonSide side_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs two scenarios against a peer that follows the protocol, with a new meter and daemon for
// each so that no frame or sequence number carries over. The shortened settle time keeps the test
// quick.
TEST(MetersimScenario, LinkAndStartupPassAgainstAWellBehavedPeer) {
  for (const char* name : {"link", "startup"}) {
    metersim::Meter m;
    FakeDaemon daemon(m.slave_path());
    metersim::ScenarioOptions o;
    o.settle_time = 100ms;
    o.prompt_timeout = 2000ms;
    const metersim::Scenario* sc = metersim::find_scenario(name);
    ASSERT_NE(sc, nullptr);
    metersim::ScenarioResult r = sc->run(m, o);
    EXPECT_TRUE(r.ok) << name << ": " << r.line;
  }
}

// Nobody opens the daemon's side, so the scenario's first frame goes unanswered. The result must
// say what was missing, not just fail, and an unknown scenario name gives a null pointer.
TEST(MetersimScenario, FailsWithAReasonWhenNobodyAnswers) {
  metersim::Meter m;
  metersim::ScenarioOptions o;
  o.settle_time = 50ms;
  o.answer_timeout = 200ms;
  metersim::ScenarioResult r = metersim::find_scenario("link")->run(m, o);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.line.find("no 80"), std::string::npos) << r.line;
  EXPECT_EQ(metersim::find_scenario("nonesuch"), nullptr);
}

// --- Installing what the daemon sends ---

// A city ("19") or toll ("24") block as the daemon builds it: header as it stands, block escaped.
Bytes table_block(std::string_view code, uint32_t seq, const std::string& header_without_number,
                  char number, const Bytes& block) {
  // The header stays unescaped and the one-character block number closes it. Callers pass the
  // header without that number so they can reuse it for each block of a table.
  Bytes data = b(header_without_number);
  data.push_back(static_cast<uint8_t>(number));
  Bytes escaped = metersim::escape(block);
  data.insert(data.end(), escaped.begin(), escaped.end());
  // No escape flag here, since the block has been escaped already and the header must stay plain.
  return metersim::build_frame(code, seq, data);
}

// Writes a frame as the daemon and returns the meter's answer (its ACK).
std::optional<Frame> answer_to(DaemonSide& d, const Bytes& frame) {
  // next() returns the oldest frame waiting, so earlier answers must have been read first.
  // Requests such as 12 and 13 bring a second frame after the ACK, which the caller has to read
  // itself.
  d.write(frame);
  return d.next();
}

// Sends one frame of each kind and follows its contents into the meter's stored data and then into
// the next 58. The steps build on one another: the final status check needs the earlier installs.
TEST(MetersimInstall, DataFramesChangeTheNextStatus) {
  metersim::Meter m;
  metersim::answer_startup(m, {}, {});
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());

  // 7 version characters and 182 more make the 189 bytes a vehicle frame must have.
  std::string vehicle = "2307010" + std::string(182, 'V');
  auto ack = answer_to(d, metersim::build_frame("17", 1, vehicle));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->code, "80");
  EXPECT_EQ(ack->acked_code(), "17");
  EXPECT_EQ(m.status().car_version, "2307010");  // installed by the time the ACK is out
  EXPECT_EQ(s(m.vehicle_data()), vehicle);

  // 7 + 20 + 177 + 1 + 95 = 300 bytes, with the "Y" at offset 204. It reappears as the single
  // vfare_use character at offset 62 of the status frame.
  std::string fare = "2307020" + metersim::fixed("NEW FARE", 20) + std::string(177, '1') + "Y" +
                     std::string(95, ' ');
  ASSERT_EQ(fare.size(), 300u);
  ASSERT_TRUE(answer_to(d, metersim::build_frame("18", 2, fare)));

  // A toll table of one block holding an ETX and a '#'.
  Bytes toll = {'T', 0x03, 'O', 0x23, 'L', 0x02};
  ASSERT_TRUE(answer_to(d, table_block("24", 3,
                                       "022307030"
                                       "0006",
                                       '0', toll)));
  // The header's size, 0006, counts raw bytes. Escaping turns the six into nine on the line, so
  // the meter has to compare sizes after unescaping.
  EXPECT_EQ(m.toll_table(), toll);

  // Employee information is kept; a vehicle frame of the wrong size is refused.
  ASSERT_TRUE(answer_to(d, metersim::build_frame("42", 4,
                                                 "1234567890"
                                                 "0001"
                                                 "123456789")));
  EXPECT_EQ(s(m.employee_info()), "12345678900001123456789");
  // The refused frame is still acknowledged: the ACK says the frame arrived intact, not that its
  // contents were used. refused_installs() is where the difference shows.
  ASSERT_TRUE(answer_to(d, metersim::build_frame("17", 5, std::string(100, 'X'))));
  EXPECT_EQ(m.refused_installs(), 1u);
  // Still one: the refused frame does not count as an installation.
  EXPECT_EQ(m.installed_count("17"), 1u);

  // The next status block reports every new version.
  d.write(metersim::build_request("13", 6));
  auto ack13 = d.next();
  auto status = d.next();
  ASSERT_TRUE(ack13 && status);
  ASSERT_EQ(status->code, "58");
  EXPECT_EQ(status->field(28, 7), "2307010");                         // car_version
  EXPECT_EQ(status->field(35, 20), metersim::fixed("NEW FARE", 20));  // fare_name
  EXPECT_EQ(status->field(55, 7), "2307020");                         // fare_version
  EXPECT_EQ(status->field(62, 1), "Y");                               // vfare_use
  // No 19 was sent, so the city version keeps its starting value while its neighbours change.
  EXPECT_EQ(status->field(83, 7), "0000001");                         // city untouched
  EXPECT_EQ(status->field(147, 2), "02");                             // toll_id
  EXPECT_EQ(status->field(149, 7), "2307030");                        // toll_version

  // Turned off, nothing is installed but the frames are still acknowledged.
  m.set_install(false);
  auto ack_off = answer_to(d, metersim::build_frame("17", 7, "9999999" + std::string(182, 'V')));
  ASSERT_TRUE(ack_off);
  EXPECT_EQ(ack_off->code, "80");
  // The frame carried 9999999; the version from the first install stays.
  EXPECT_EQ(m.status().car_version, "2307010");
}

TEST(MetersimInstall, CityTableAssemblesFromThreeBlocks) {
  metersim::Meter m;
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());
  Bytes table(8192);
  // i * 7 alone repeats every 256 bytes, so all three blocks would begin alike. Adding i >> 9
  // makes them start with 0, 6 and 12, and a swapped or doubled block shows in the comparison.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  // 7 + 20 + 4 = 31 bytes; table_block() adds the block number as the 32nd. The 8192 is the size
  // of the whole table, not of one block.
  const std::string header = "2307010" + metersim::fixed("\xBC\xAD\xBF\xEF", 20) + "8192";
  auto part = [&](size_t from, size_t n) {
    return Bytes(table.begin() + static_cast<long>(from),
                 table.begin() + static_cast<long>(from + n));
  };

  // Kept in a variable because the resend has to match byte for byte, sequence number included.
  Bytes first = table_block("19", 10, header, '0', part(0, 3072));
  ASSERT_TRUE(answer_to(d, first));
  // The daemon's resend of the same frame is not a second block.
  ASSERT_TRUE(answer_to(d, first));
  // Had the resend counted as a second block, the meter would now hold 6144 bytes and the number
  // '1' would no longer fit.
  ASSERT_TRUE(answer_to(d, table_block("19", 11, header, '1', part(3072, 3072))));
  EXPECT_EQ(m.status().city_version, "0000001");  // not before the table is whole
  // Blocks received so far are kept apart from the installed table, so a transfer that breaks off
  // leaves the old table in force.
  EXPECT_TRUE(m.city_table().empty());
  ASSERT_TRUE(answer_to(d, table_block("19", 12, header, '2', part(6144, 2048))));

  EXPECT_EQ(m.city_table(), table);
  EXPECT_EQ(m.city_blocks(), 3u);
  metersim::TableLoad load = m.city_load();
  // Sizes after unescaping; 3072 + 3072 + 2048 = 8192, which is what completes the table.
  EXPECT_EQ(load.block_sizes, (std::vector<size_t>{3072, 3072, 2048}));
  EXPECT_EQ(load.tables, 1u);
  EXPECT_EQ(load.repeats, 1u);
  EXPECT_EQ(load.refused, 0u);
  EXPECT_EQ(m.installed_count("19"), 1u);
  EXPECT_EQ(m.status().city_version, "2307010");
  EXPECT_EQ(m.status().city_name, metersim::fixed("\xBC\xAD\xBF\xEF", 20));

  // Out of order: a block '1' with no table begun, or a block past the total, is refused and
  // changes nothing.
  ASSERT_TRUE(answer_to(
      d, table_block("19", 13, "2307011" + std::string(20, ' ') + "0010", '1', Bytes(5, 'x'))));
  // A first block of 5 bytes against a total of 4.
  ASSERT_TRUE(answer_to(
      d, table_block("19", 14, "2307011" + std::string(20, ' ') + "0004", '0', Bytes(5, 'x'))));
  EXPECT_EQ(m.city_load().refused, 2u);
  // Both refused blocks carried version 2307011; neither it nor their data may replace what was
  // installed.
  EXPECT_EQ(m.status().city_version, "2307010");
  EXPECT_EQ(m.city_table(), table);
}

// The status sent for a 13 is built from what the meter holds at that moment, not from what
// answer_startup() was given. The vehicle frame is therefore sent before the prompts.
TEST(MetersimMeter, LaterPromptsReportTheInstalledStatus) {
  metersim::Meter m;
  metersim::answer_startup(m);
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(answer_to(d, metersim::build_frame("17", 1, "2307010" + std::string(182, ' '))));
  d.write(metersim::build_request("12", 2));
  auto ack12 = d.next();
  auto identity = d.next();
  ASSERT_TRUE(ack12 && identity);
  EXPECT_EQ(identity->code, "57");
  d.write(metersim::build_request("13", 3));
  auto ack13 = d.next();
  auto status = d.next();
  ASSERT_TRUE(ack13 && status);
  EXPECT_EQ(status->field(28, 7), "2307010");
}

// Plays the daemon through start-up and a whole update phase: vehicle data, fare table, a city
// table in three blocks, a toll table in one, each sent when the previous one is acknowledged,
// then request 20.
class UpdatingDaemon {
 public:
  // The plan is complete before the thread starts, so run() can read plan_ without a lock.
  explicit UpdatingDaemon(const std::string& path) : side_(path) {
    // Both tables consist of bytes that need escaping, so each block doubles on the line: 3072
    // bytes go out as 6144. As the bytes are all alike, each block can be cut from the start of
    // the table.
    Bytes city(8192, 0x23);
    Bytes toll(1500, 0x03);
    std::string city_header = "2307010" + metersim::fixed("CITY", 20) + "8192";
    std::string fare = "2307010" + metersim::fixed("FARE", 20) + std::string(273, '0');
    plan_ = {
        metersim::build_frame("17", 100, "2307010" + std::string(182, ' ')),
        metersim::build_frame("18", 101, fare),
        table_block("19", 102, city_header, '0', Bytes(city.begin(), city.begin() + 3072)),
        table_block("19", 103, city_header, '1', Bytes(city.begin(), city.begin() + 3072)),
        table_block("19", 104, city_header, '2', Bytes(city.begin(), city.begin() + 2048)),
        table_block("24", 105,
                    "032307010"
                    "1500",
                    '0', toll),
        metersim::build_request("20", 106),
    };
    thread_ = std::thread([this] { run(); });
  }
  ~UpdatingDaemon() {
    // Stop and join before the members are destroyed, because the thread reads plan_ and uses
    // side_.
    stop_ = true;
    thread_.join();
  }
  UpdatingDaemon(const UpdatingDaemon&) = delete;
  UpdatingDaemon& operator=(const UpdatingDaemon&) = delete;

 private:
  void run() {
    // Start-up frames count from 0 while the plan's frames carry 100 to 106, so the two ranges
    // stay apart.
    uint32_t seq = 0;
    size_t next = 0;
    side_.write(metersim::build_request("12", seq++));
    while (!stop_) {
      auto f = side_.next(50ms);
      if (!f) continue;
      if (f->code == "57") {
        side_.write(metersim::build_request("13", seq++));
      } else if (f->code == "58") {
        // The status is acknowledged first, then the first plan frame follows without waiting.
        // From there on the meter's ACKs drive the sending.
        side_.write(metersim::build_ack("80", seq++, *f));
        side_.write(plan_[next++]);
      } else if (f->code == "80" && f->acked_code() != "12" && f->acked_code() != "13" &&
                 next < plan_.size()) {
        // The ACK of one plan frame releases the next. ACKs of 12 and 13 are left out, as they
        // would start the plan before the status has come. The bound on next covers the ACK of
        // request 20, after which nothing is left to send.
        side_.write(plan_[next++]);
      }
    }
  }

  DaemonSide side_;
  std::vector<Bytes> plan_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The scenario's line must report sizes after unescaping, 8192 and 1500, although twice as many
// table bytes crossed the line.
TEST(MetersimScenario, UpdateInstallsWhatTheDaemonSends) {
  metersim::Meter m;
  UpdatingDaemon daemon(m.slave_path());
  metersim::ScenarioOptions o;
  o.prompt_timeout = 2000ms;
  o.update_timeout = 5000ms;
  metersim::ScenarioResult r = metersim::find_scenario("update")->run(m, o);
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_NE(r.line.find("vehicle data 2307010, fare table 2307010, 3 city blocks / 8192 bytes, "
                        "1 toll block / 1500 bytes"),
            std::string::npos)
      << r.line;
  // The toll id is the first two characters of the 24's header.
  EXPECT_EQ(m.status().toll_id, "03");
  EXPECT_EQ(m.status().city_name, metersim::fixed("CITY", 20));
}

// FakeDaemon acknowledges the 58 and then stays quiet, so the scenario gets through start-up and
// must give up in the update phase. update_timeout is short because the test waits it out.
TEST(MetersimScenario, UpdateFailsWithoutRequest20) {
  metersim::Meter m;
  FakeDaemon daemon(m.slave_path());  // start-up only, never 20
  metersim::ScenarioOptions o;
  o.prompt_timeout = 2000ms;
  o.update_timeout = 300ms;
  metersim::ScenarioResult r = metersim::find_scenario("update")->run(m, o);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.line.find("no request 20"), std::string::npos) << r.line;
}

// --- Files either way ---

// The daemon's "14": 40 data bytes under a length field that says 0038, checksum over that.
Bytes daemon_file_ready(uint32_t seq, std::string_view name, size_t size) {
  // Built as an ordinary frame first: 32 bytes of name and 8 digits of size, 40 in all. The length
  // field is then overwritten.
  Bytes f = metersim::build_frame("14", seq, metersim::file_ready_data(name, size));
  const std::string_view length = metersim::kDaemonFileReadyLength;
  std::copy(length.begin(), length.end(), f.begin() + metersim::kLengthOffset);
  // Changing the length digits makes the old checksum wrong. The two digits and the ETX are cut
  // off, the sum is taken again from the byte after the STX, and both are put back.
  f.resize(f.size() - 3);
  std::string sum = metersim::checksum_hex(std::span<const uint8_t>(f).subspan(1));
  f.insert(f.end(), sum.begin(), sum.end());
  f.push_back(metersim::kEtx);
  return f;
}

// Bytes that need escaping, in an order that is not a plain count.
Bytes file_bytes(size_t n) {
  Bytes out(n);
  // The i >> 7 term shifts the pattern every 128 bytes, so blocks cut at 3072 and 6144 start with
  // 24 and 48 instead of repeating the first block's 0.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + (i >> 7));
  return out;
}

Bytes part(const Bytes& all, size_t from, size_t n) {
  // from + n must not pass the end of the data; callers work the last block's size out first.
  return Bytes(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(from + n));
}

// Sends a whole file as the daemon does, each frame after the meter's ACK; `resend` repeats the
// frame of block number `resend` (counted from 0) byte for byte.
void daemon_sends_file(DaemonSide& d, uint32_t seq, std::string_view name, const Bytes& bytes,
                       int resend = -1) {
  // Sends one frame and checks that the 80 names that very frame. The lambda returns nothing
  // because ASSERT_TRUE needs a void function, and a failed assertion leaves just the lambda.
  auto acked = [&](const Bytes& frame) {
    auto a = answer_to(d, frame);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, "80");
    EXPECT_EQ(a->acked_seq(), metersim::parse_frame(frame).seq);
  };
  acked(daemon_file_ready(seq++, name, bytes.size()));
  int block = 0;
  // The last block is whatever remains, and an empty file sends no 15 at all.
  for (size_t at = 0; at < bytes.size(); at += metersim::kMaxBlockSize, ++block) {
    Bytes frame = metersim::build_frame(
        "15", seq++, part(bytes, at, std::min(metersim::kMaxBlockSize, bytes.size() - at)), true);
    acked(frame);
    // Sent after the ACK of the first copy, as if the daemon had missed that ACK. The sequence
    // number stays the same, which is how the meter can tell a repeat from new data.
    if (block == resend) acked(frame);
  }
  // For 7000 bytes from number 10, the 14 is 10, the blocks are 11 to 13, and the 16 goes out as
  // 15, leaving 14 out. The meter must accept the gap.
  acked(metersim::build_frame("16", seq + 1, ""));  // a number was used up by the empty read
}

// Walks through the edges of one transfer: blocks before a 14, a block repeated under the same
// number, equal data under a new number, and a second 16.
TEST(MetersimFile, TakesAFileOfThreeBlocksWithAResentBlock) {
  metersim::Meter m;
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());
  // Blocks and a done message with no file begun are acknowledged and dropped.
  ASSERT_TRUE(answer_to(d, metersim::build_frame("15", 1, "stray", true)));
  ASSERT_TRUE(answer_to(d, metersim::build_frame("16", 2, "")));
  EXPECT_FALSE(m.file_from_daemon());
  EXPECT_EQ(m.files_from_daemon(), 0u);

  const Bytes bytes = file_bytes(7000);
  daemon_sends_file(d, 10, "SOME_FILE.DAT", bytes, 1);
  std::optional<metersim::ReceivedFile> f = m.file_from_daemon();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "SOME_FILE.DAT");
  EXPECT_EQ(f->announced_size, 7000u);
  // Four 15 frames were sent, but the repeat is not counted or stored twice.
  EXPECT_EQ(f->blocks, 3u);
  EXPECT_TRUE(f->complete);
  EXPECT_EQ(f->data, bytes);
  EXPECT_EQ(m.files_from_daemon(), 1u);
  // The file is whole but its name is not that of a firmware image, so it is kept and the release
  // stays.
  EXPECT_EQ(m.firmware_installs(), 0u);
  EXPECT_EQ(m.status().fw_release, "2307180");

  // The same block sent again under a new number is new data; a done message repeated after
  // the file is whole changes nothing.
  ASSERT_TRUE(answer_to(d, metersim::build_frame("14", 30, metersim::file_ready_data("B", 6))));
  ASSERT_TRUE(answer_to(d, metersim::build_frame("15", 31, "abc", true)));
  ASSERT_TRUE(answer_to(d, metersim::build_frame("15", 32, "abc", true)));
  f = m.file_from_daemon();
  ASSERT_TRUE(f);
  EXPECT_EQ(s(f->data), "abcabc");
  // All six announced bytes are there, yet the file counts as complete only with the 16.
  EXPECT_FALSE(f->complete);
  EXPECT_EQ(m.files_from_daemon(), 1u);
  ASSERT_TRUE(answer_to(d, metersim::build_frame("16", 33, "")));
  ASSERT_TRUE(answer_to(d, metersim::build_frame("16", 34, "")));
  // Two: the first transfer and this one. The second 16 finds no open transfer and adds nothing.
  EXPECT_EQ(m.files_from_daemon(), 2u);
  EXPECT_EQ(m.file_from_daemon()->blocks, 2u);
}

// An image is installed when its name starts with the meter's own firmware version, AM1000 here,
// its size matches the one announced, and installing is on. The release is the part between the
// underscore and ".bin". Each condition is broken once.
TEST(MetersimFile, InstallsItsOwnFirmwareImage) {
  metersim::Meter m;
  metersim::answer_startup(m);
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());
  const Bytes image = file_bytes(5000);

  // Another line, and an image shorter than announced, are taken but not installed.
  daemon_sends_file(d, 1, "AM2000_2307190.bin", image);
  EXPECT_EQ(m.files_from_daemon(), 1u);
  // Announces 6000 bytes and delivers 5000.
  ASSERT_TRUE(answer_to(d, daemon_file_ready(10, "AM1000_2307190.bin", 6000)));
  ASSERT_TRUE(answer_to(d, metersim::build_frame("15", 11, image, true)));
  ASSERT_TRUE(answer_to(d, metersim::build_frame("16", 12, "")));
  EXPECT_EQ(m.files_from_daemon(), 2u);
  EXPECT_EQ(m.firmware_installs(), 0u);
  EXPECT_EQ(m.status().fw_release, "2307180");

  daemon_sends_file(d, 20, "AM1000_2307190.bin", image);
  EXPECT_EQ(m.firmware_installs(), 1u);
  EXPECT_EQ(m.status().fw_release, "2307190");
  EXPECT_EQ(m.file_from_daemon()->data, image);

  // The next status reports the new release (frame offsets 96-102).
  d.write(metersim::build_request("13", 40));
  auto ack13 = d.next();
  auto status = d.next();
  ASSERT_TRUE(ack13 && status);
  ASSERT_EQ(status->code, "58");
  EXPECT_EQ(status->field(90, 6), "AM1000");
  EXPECT_EQ(status->field(96, 7), "2307190");

  // A shorter release is space padded; with installing off, an image is only taken.
  daemon_sends_file(d, 50, "AM1000_24.bin", Bytes(10, 'x'));
  // The status field is seven characters wide, so "24" gets five spaces and the fields behind it
  // keep their offsets.
  EXPECT_EQ(m.status().fw_release, "24     ");
  m.set_install(false);
  daemon_sends_file(d, 60, "AM1000_2400000.bin", Bytes(10, 'y'));
  EXPECT_EQ(m.status().fw_release, "24     ");
  // 2307190 and 24.
  EXPECT_EQ(m.firmware_installs(), 2u);
  // All five transfers count as taken: the other line, the short one, the two installed and the
  // one with installing off.
  EXPECT_EQ(m.files_from_daemon(), 5u);
}

// Plays the daemon's side on its own thread: `answer` is called for every frame from the meter.
class ScriptedDaemon {
 public:
  using Answer = std::function<void(DaemonSide&, const Frame&)>;
  // side_ and answer_ are set before the thread starts. The callback runs on that thread, so
  // whatever it shares with the test body needs a lock or an atomic.
  ScriptedDaemon(const std::string& path, Answer answer) : side_(path), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        // next() gives up after 50 ms so that stop_ is checked even when the meter is quiet.
        if (auto f = side_.next(50ms)) answer_(side_, *f);
      }
    });
  }
  ~ScriptedDaemon() {
    // After the join the callback cannot run again. Objects it refers to must be declared before
    // the daemon, so that they are destroyed after it.
    stop_ = true;
    thread_.join();
  }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

 private:
  DaemonSide side_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a daemon got of a file sent to it, frame by frame.
struct Got {
  // Filled on the daemon's thread and read by the test, so add() and all() take this lock.
  std::mutex mutex;
  std::vector<Frame> frames;
  // Runs parallel to frames: when[i] is the time frames[i] was recorded, before it was answered.
  std::vector<std::chrono::steady_clock::time_point> when;
  bool early = false;  // a frame came before the previous one was answered

  void add(const Frame& f) {
    std::lock_guard lk(mutex);
    frames.push_back(f);
    when.push_back(std::chrono::steady_clock::now());
  }
  std::vector<Frame> all() {
    std::lock_guard lk(mutex);
    // A copy, so the test can look through it while the daemon's thread goes on adding.
    return frames;
  }
};

// ACKs every frame, after checking that nothing more comes before the answer.
ScriptedDaemon::Answer acking(Got& got, int nak_first_16s = 0) {
  // The counters sit behind shared pointers because the lambda is stored in a std::function, which
  // may copy it. Copies then share one count, and the lambda need not be mutable.
  auto naks = std::make_shared<int>(nak_first_16s);
  auto seq = std::make_shared<uint32_t>(500);
  return [&got, naks, seq](DaemonSide& d, const Frame& f) {
    // Answers from the meter are neither recorded nor answered, so frames holds just what the
    // meter sent of its own accord.
    if (f.code == "80" || f.code == "81") return;
    got.add(f);
    // Holds the answer back for 30 ms and listens. A sender that waits for its ACK stays silent
    // here; a frame that does come sets early and is not recorded. add() has already released the
    // lock, so it can be taken again.
    if (auto more = d.next(30ms)) {
      std::lock_guard lk(got.mutex);
      got.early = true;
    }
    // Refuses the first nak_first_16s frames with code 16 and accepts later ones. 14 and 15 are
    // acknowledged whatever the count.
    if (f.code == "16" && *naks > 0) {
      --*naks;
      d.write(metersim::build_ack("81", (*seq)++, f));
    } else {
      d.write(metersim::build_ack("80", (*seq)++, f));
    }
  };
}

// 7000 bytes go out as a 14, three 15s and a 16. send_file() returns only after the last answer,
// so the frames can be examined without further waiting.
TEST(MetersimSendFile, SendsAFileToAnAckingDaemon) {
  metersim::Meter m;
  Got got;
  ScriptedDaemon daemon(m.slave_path(), acking(got));
  const Bytes bytes = file_bytes(7000);
  ASSERT_TRUE(m.send_file("METER.LOG", bytes, 2000ms));

  std::vector<Frame> frames = got.all();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_FALSE(got.early);
  const Frame& ready = frames[0];
  EXPECT_EQ(ready.code, "14");
  // The meter's own 14 states its true data size of 40, unlike the daemon's, which says 0038; so
  // length_ok holds here.
  EXPECT_EQ(ready.length_field, "0040");
  EXPECT_TRUE(ready.length_ok && ready.checksum_ok);
  EXPECT_EQ(ready.field(14, 32), metersim::fixed("METER.LOG", 32));
  // The size follows the 32-byte name: 14 + 32 = 46. It counts raw bytes, before escaping.
  EXPECT_EQ(ready.field(46, 8), "00007000");
  EXPECT_EQ(ready.raw.size(), 57u);
  Bytes joined;
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(frames[i].code, "15");
    EXPECT_TRUE(frames[i].length_ok && frames[i].checksum_ok);
    Bytes block = frames[i].payload();
    EXPECT_LE(block.size(), metersim::kMaxBlockSize);
    joined.insert(joined.end(), block.begin(), block.end());
  }
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(frames[4].code, "16");
  EXPECT_EQ(frames[4].raw.size(), 17u);

  // An empty file is a "14" and a "16".
  ASSERT_TRUE(m.send_file("EMPTY", {}, 2000ms));
  frames = got.all();
  // The five frames from before and two more; an empty file has no 15 between them.
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[5].field(46, 8), "00000000");
  EXPECT_EQ(frames[6].code, "16");
}

// The log text fits in one block, so the frames are 14, 15, the refused 16 and its repeat.
TEST(MetersimSendFile, RepeatsTheEndAfterANak) {
  metersim::Meter m;
  Got got;
  ScriptedDaemon daemon(m.slave_path(), acking(got, 1));
  ASSERT_TRUE(m.send_file("A.LOG", metersim::default_log_text(), 2000ms));
  std::vector<Frame> frames = got.all();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].code, "16");
  EXPECT_EQ(frames[3].raw, frames[2].raw);  // byte for byte, sequence number included
  auto gap = got.when[3] - got.when[2];
  // The meter pauses about a second before repeating. The bounds are wide enough for timer
  // rounding and a slow machine, yet an immediate repeat would fail.
  EXPECT_GE(gap, 900ms);
  EXPECT_LT(gap, 3000ms);
}

TEST(MetersimSendFile, GivesUpAfterThreeRepeats) {
  metersim::Meter m;
  Got got;
  // 100 refusals are more than the sender will use up, so the limit that ends the test is its own.
  ScriptedDaemon daemon(m.slave_path(), acking(got, 100));
  EXPECT_FALSE(m.send_file("A.LOG", Bytes{'x'}, 2000ms));
  std::vector<Frame> frames = got.all();
  ASSERT_EQ(frames.size(), 6u);  // 14, 15, and the 16 four times
  // The three repeats match the first 16 byte for byte, so none of them took a new sequence
  // number.
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(frames[i].raw, frames[2].raw);

  // Nobody answering: false once the step's time is up.
  metersim::Meter silent;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.send_file("A.LOG", Bytes{'x'}, 200ms));
  // Well above the 200 ms step, so this shows that the wait ends without depending on exact
  // timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

// send_file() waits for ACKs that the reader thread has to read. Called from a handler, which runs
// on that thread, it would wait for itself, so it throws std::logic_error instead.
TEST(MetersimSendFile, NotOnTheReaderThread) {
  metersim::Meter m;
  std::atomic<int> refused{0};
  m.on("12", [&refused](metersim::Meter& meter, const Frame&) {
    try {
      meter.send_file("X", Bytes{}, 100ms);
    } catch (const std::logic_error&) {
      ++refused;
    }
  });
  DaemonSide d(m.slave_path());
  ASSERT_TRUE(d.ok());
  d.write(metersim::build_request("12", 1));
  ASSERT_TRUE(m.wait_for_code("12", 1000ms));
  // The frame can be recorded before its handler has finished, so the count is polled for up to a
  // second, 100 times 10 ms.
  for (int i = 0; i < 100 && refused == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refused, 1);
}

TEST(MetersimSendFile, AnswersRequest21WithTheLogFileAnd22) {
  metersim::Meter m;
  metersim::answer_log_request(m, 2000ms);
  const Bytes log = m.log_file();
  EXPECT_EQ(m.log_file_name(), "APPMETER.LOG");
  EXPECT_GT(log.size(), 200u);
  // A '#' in the log means that the payload check below also covers escaping.
  EXPECT_NE(std::find(log.begin(), log.end(), '#'), log.end());

  Got got;
  std::atomic<bool> asked{false};
  ScriptedDaemon daemon(m.slave_path(), [&](DaemonSide& d, const Frame& f) {
    // exchange() returns the old value, so the first frame from the meter triggers request 21 and
    // later ones do not.
    if (!asked.exchange(true)) d.write(metersim::build_request("21", 1));
    // The meter's ACK of request 21 must not be answered or recorded, or the count of five would
    // be off.
    if (f.code == "80" || f.code == "81") return;
    got.add(f);
    d.write(metersim::build_ack("80", 2, f));
  });
  // The daemon's thread speaks once something comes: give it a first frame.
  m.send("05", metersim::timed_data({}));
  // The file is sent in the background, so the test polls for up to two seconds until five frames
  // are in.
  for (int i = 0; i < 200 && got.all().size() < 5; ++i) std::this_thread::sleep_for(10ms);
  std::vector<Frame> frames = got.all();
  ASSERT_EQ(frames.size(), 5u);
  // The 22 comes last: it tells the daemon that the file is through, so it must not overtake the
  // 16.
  const char* codes[] = {"05", "14", "15", "16", "22"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(frames[i].code, codes[i]) << i;
  EXPECT_EQ(frames[1].field(14, 32), metersim::fixed("APPMETER.LOG", 32));
  EXPECT_EQ(frames[2].payload(), log);
  EXPECT_EQ(frames[4].raw.size(), 17u);
  EXPECT_FALSE(m.task_pending());
}

// Plays the daemon through a firmware update and a log request: the first status gets the image
// (14, blocks, 16), the second the update frames and request 20; a 03 gets request 21 and every
// file frame an ACK.
TEST(MetersimScenario, FirmwareThenLogfile) {
  // Two scenarios run on one meter and one daemon, so the release installed by the first is still
  // in place when the second starts.
  metersim::Meter m;
  const Bytes image = file_bytes(7000);
  Bytes toll(100, 0x23);
  std::vector<Bytes> plan = {
      daemon_file_ready(100, "AM1000_2307190.bin", image.size()),
      metersim::build_frame("15", 101, part(image, 0, 3072), true),
      metersim::build_frame("15", 102, part(image, 3072, 3072), true),
      metersim::build_frame("15", 103, part(image, 6144, 856), true),
      metersim::build_frame("16", 105, ""),
  };
  std::vector<Bytes> update = {
      metersim::build_frame("17", 200, "2307010" + std::string(182, ' ')),
      table_block("24", 201, "032307010" + std::string("0100"), '0', toll),
      metersim::build_request("20", 202),
  };
  // Touched by the daemon's thread alone, so they need no lock.
  size_t next = 0, next_update = 0, statuses = 0;
  uint32_t seq = 0;
  std::mutex log_mutex;  // the pseudo-terminal is no synchronisation a race detector sees
  std::string log_name;
  Bytes log;
  ScriptedDaemon daemon(m.slave_path(), [&](DaemonSide& d, const Frame& f) {
    // This daemon acts only when a frame arrives. The first one makes it send the prompt, and
    // seq++ keeps that from happening again.
    if (seq == 0) d.write(metersim::build_request("12", seq++));
    if (f.code == "57") {
      d.write(metersim::build_request("13", seq++));
    } else if (f.code == "58") {
      d.write(metersim::build_ack("80", seq++, f));
      // The first status is answered with the firmware transfer, the second with the update
      // frames.
      d.write(statuses++ == 0 ? plan[next++] : update[next_update++]);
    } else if (f.code == "80") {
      const std::string c = f.acked_code();
      // ACKs of 14 and 15 release the next frame of the image. The ACK of the 16 releases nothing;
      // the update waits for the second status.
      if ((c == "14" || c == "15") && next < plan.size()) d.write(plan[next++]);
      if ((c == "17" || c == "24") && next_update < update.size()) {
        d.write(update[next_update++]);
      }
    } else if (f.code == "03") {
      d.write(metersim::build_ack("80", seq++, f));
      d.write(metersim::build_request("21", seq++));
    } else if (f.code == "14" || f.code == "15" || f.code == "16" || f.code == "22") {
      // The lock covers the whole branch, so the name and the data are written before the ACK lets
      // the meter go on.
      std::lock_guard lk(log_mutex);
      if (f.code == "14") log_name = f.field(14, 32);
      if (f.code == "15") {
        Bytes block = f.payload();
        log.insert(log.end(), block.begin(), block.end());
      }
      d.write(metersim::build_ack("80", seq++, f));
    }
  });
  m.send("05", metersim::timed_data({}));  // wakes the daemon's side

  metersim::ScenarioOptions o;
  o.prompt_timeout = 2000ms;
  o.update_timeout = 5000ms;
  o.transfer_timeout = 5000ms;
  metersim::ScenarioResult fw = metersim::find_scenario("firmware")->run(m, o);
  ASSERT_TRUE(fw.ok) << fw.line;
  EXPECT_NE(fw.line.find("image AM1000_2307190.bin, 7000 bytes, 3 blocks, new release 2307190; "
                         "update: vehicle data 2307010"),
            std::string::npos)
      << fw.line;
  EXPECT_EQ(m.status().fw_release, "2307190");
  // Counts the 58s in the record. The second must already carry the new release, which shows that
  // the meter reported again after installing.
  size_t statuses_sent = 0;
  for (const metersim::Record& r : m.records()) {
    if (r.dir == metersim::Direction::to_daemon && r.frame.code == "58") {
      ++statuses_sent;
      if (statuses_sent == 2) {
        EXPECT_EQ(r.frame.field(96, 7), "2307190");
      }
    }
  }
  EXPECT_EQ(statuses_sent, 2u);

  metersim::ScenarioResult lf = metersim::find_scenario("logfile")->run(m, o);
  ASSERT_TRUE(lf.ok) << lf.line;
  EXPECT_NE(lf.line.find("logfile: APPMETER.LOG, " + std::to_string(m.log_file().size()) +
                         " bytes, 1 block delivered"),
            std::string::npos)
      << lf.line;
  // The daemon's thread is still running, so its copy of the log is read under the lock.
  std::lock_guard lk(log_mutex);
  EXPECT_EQ(log_name, metersim::fixed("APPMETER.LOG", 32));
  EXPECT_EQ(log, m.log_file());
}

// The 14 and 15 are accepted and the 16 is refused each time, so the transfer fails at its last
// step. The message must name the file, the frame and the number of refusals.
TEST(MetersimScenario, LogfileSaysWhyTheFileDidNotGetThrough) {
  metersim::Meter m;
  std::atomic<uint32_t> seq{0};
  ScriptedDaemon daemon(m.slave_path(), [&seq](DaemonSide& d, const Frame& f) {
    if (f.code == "03") {
      d.write(metersim::build_ack("80", seq++, f));
      d.write(metersim::build_request("21", seq++));
    } else if (f.code == "16") {
      d.write(metersim::build_ack("81", seq++, f));  // the upload failed, every time
    } else if (f.code != "80" && f.code != "81") {
      d.write(metersim::build_ack("80", seq++, f));
    }
  });
  metersim::ScenarioOptions o;
  o.transfer_timeout = 2000ms;
  metersim::ScenarioResult r = metersim::find_scenario("logfile")->run(m, o);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.line.find("APPMETER.LOG did not get through: 16 #"), std::string::npos) << r.line;
  // The first 16 and its three repeats.
  EXPECT_NE(r.line.find("refused (NAK) 4 times"), std::string::npos) << r.line;
  for (const metersim::Record& rec : m.records()) {
    // A 22 would tell the daemon that the file had arrived, so it must not follow a failed
    // transfer.
    EXPECT_FALSE(rec.dir == metersim::Direction::to_daemon && rec.frame.code == "22");
  }
}

}  // namespace
