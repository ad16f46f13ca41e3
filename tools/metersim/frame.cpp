// Frame builder, checker and incremental parser of the meter line.

#include "metersim/frame.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "metersim/messages.h"

namespace metersim {
namespace {

// A view without a copy: the text must outlive the span.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// False for empty text, so a field that passes holds at least one digit and std::stoul has
// something to convert.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The width is a minimum, so callers reduce the value first. 7 at width 6 gives 000007.
std::string digits(uint32_t value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*u", width, value);
  return buf;
}

// Two characters of a code; anything else is padded or cut so a frame is always well shaped.
std::string code_field(std::string_view code) {
  std::string c(code.substr(0, kCodeWidth));
  c.resize(kCodeWidth, '0');
  return c;
}

void append(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Appends checksum and ETX to a frame that holds STX..last data byte.
void finish(Bytes& frame) {
  // Skips the STX, which the sum does not cover. The checksum text is complete before append()
  // grows the frame, so the span is no longer in use if the vector reallocates.
  append(frame, checksum_hex(std::span<const uint8_t>(frame).subspan(1)));
  frame.push_back(kEtx);
}

}  // namespace

// The result may be up to twice as long as the input, so the reserve is only a starting size.
Bytes escape(std::span<const uint8_t> raw) {
  Bytes out;
  out.reserve(raw.size());
  for (uint8_t b : raw) {
    if (b == kStx || b == kEtx || b == kEscape) {
      out.push_back(kEscape);
      // The XOR gives 0x42, 0x43 and 0x63 for STX, ETX and '#', none of which needs escaping
      // itself.
      out.push_back(b ^ kEscapeXor);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

Bytes unescape(std::span<const uint8_t> escaped) {
  Bytes out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == kEscape) {
      // ++i consumes the byte after '#', so it is not examined as an escape of its own: two '#' in
      // a row give the single byte 0x63.
      if (i + 1 < escaped.size()) out.push_back(escaped[++i] ^ kEscapeXor);
    } else {
      out.push_back(escaped[i]);
    }
  }
  return out;
}

std::string checksum_hex(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  char buf[3];
  // The outer modulo turns 256 into 00 when the sum is a multiple of 256; otherwise the result
  // would need three digits. A sum of 501 leaves 245, and 256 - 245 = 11 gives 0B.
  std::snprintf(buf, sizeof buf, "%02X", (256 - sum % 256) % 256);
  return buf;
}

// payload() relies on this to decide whether to unescape. build_frame() does not consult it, so
// its caller must pass a matching `escaped`.
bool is_escaped_code(std::string_view code) {
  return code == "15" || code == "19" || code == "24" || code == "71";
}

std::string local_time_14() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Counts from the STX in raw, so a range near the end can take in the checksum and ETX;
// acked_seq() and acked_code() check the size first for that reason.
std::string Frame::field(size_t offset, size_t width) const {
  if (offset >= raw.size()) return {};
  size_t n = std::min(width, raw.size() - offset);
  return std::string(raw.begin() + offset, raw.begin() + offset + n);
}

Bytes Frame::payload() const {
  if (!is_escaped_code(code)) return data;
  // A table block ("19" city, "24" toll) follows a header that goes out unescaped.
  size_t header = code == "19" ? kCityHeaderSize : code == "24" ? kTollHeaderSize : 0;
  // With nothing after the header there is no block to unescape, and the subspan below needs the
  // header to be whole.
  if (data.size() <= header) return data;
  Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(header));
  Bytes block = unescape(std::span(data).subspan(header));
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

std::string Frame::acked_seq() const {
  // The acknowledged fields sit inside the data, so the checksum and ETX must follow them.
  if (raw.size() < kAckedSeqOffset + kSeqWidth + 3) return {};
  return field(kAckedSeqOffset, kSeqWidth);
}

std::string Frame::acked_code() const {
  // 34 + 2 + 3 makes 39 bytes, the full size of an ACK, so a shorter frame yields no code.
  if (raw.size() < kAckedCodeOffset + kCodeWidth + 3) return {};
  return field(kAckedCodeOffset, kCodeWidth);
}

uint32_t Frame::seq_number() const {
  // Checked before std::stoul, which throws on text without a number. Sequence number 000000 also
  // gives 0.
  if (seq.size() != kSeqWidth || !all_digits(seq)) return 0;
  return static_cast<uint32_t>(std::stoul(seq));
}

// Rejects nothing: a short or damaged run still gives a Frame, with whatever fields could be cut
// from it, and checksum_ok and length_ok tell the caller whether to believe them.
Frame parse_frame(std::span<const uint8_t> raw) {
  Frame f;
  f.raw.assign(raw.begin(), raw.end());
  // Header fields of a frame too short to hold them are cut before its ETX.
  auto header = [&](size_t offset, size_t width) {
    // Leaves the ETX out of the header fields, so the run STX, '8', ETX gives the code "8" rather
    // than '8' followed by the ETX byte.
    size_t end = raw.empty() || raw.back() != kEtx ? raw.size() : raw.size() - 1;
    if (offset >= end) return std::string();
    size_t n = std::min(width, end - offset);
    return std::string(raw.begin() + offset, raw.begin() + offset + n);
  };
  f.code = header(kCodeOffset, kCodeWidth);
  f.length_field = header(kLengthOffset, kLengthWidth);
  f.seq = header(kSeqOffset, kSeqWidth);
  // Checksum and ETX are the last three bytes; the data runs from offset 14 up to them.
  if (raw.size() > kDataOffset + 3) {
    f.data.assign(raw.begin() + kDataOffset, raw.end() - 3);
  }
  if (raw.size() >= 4) {
    // Drops the STX in front and the two checksum digits and ETX behind. A 20-byte frame is summed
    // over offsets 1..16; a 4-byte one over nothing, which expects 00.
    auto sum_span = raw.subspan(1, raw.size() - 4);
    std::string expected = checksum_hex(sum_span);
    f.checksum_ok = raw[raw.size() - 3] == static_cast<uint8_t>(expected[0]) &&
                    raw[raw.size() - 2] == static_cast<uint8_t>(expected[1]);
  }
  // The order of the tests matters: the digits are checked before std::stoul can throw, and the
  // size before the unsigned subtraction can wrap round.
  f.length_ok = f.length_field.size() == kLengthWidth && all_digits(f.length_field) &&
                raw.size() >= kFrameOverhead &&
                std::stoul(f.length_field) == raw.size() - kFrameOverhead;
  return f;
}

Bytes build_frame(std::string_view code, uint32_t seq, std::span<const uint8_t> data,
                  bool escaped) {
  // Escaped before the length is taken, because the length field counts bytes as they stand on the
  // line.
  Bytes body = escaped ? escape(data) : Bytes(data.begin(), data.end());
  Bytes frame;
  frame.reserve(body.size() + kFrameOverhead);
  frame.push_back(kStx);
  append(frame, code_field(code));
  // The modulo holds the field at four digits, so the sequence number and data keep their offsets.
  append(frame, digits(static_cast<uint32_t>(body.size() % 10000), kLengthWidth));
  append(frame, digits(seq % kSeqModulus, kSeqWidth));
  frame.push_back('0');
  frame.insert(frame.end(), body.begin(), body.end());
  finish(frame);
  return frame;
}

Bytes build_frame(std::string_view code, uint32_t seq, std::string_view data, bool escaped) {
  // The span selects the other overload, so this does not call itself.
  return build_frame(code, seq, as_bytes(data), escaped);
}

Bytes build_ack(std::string_view code, uint32_t own_seq, const Frame& acked,
                std::string_view time) {
  std::string acked_seq = acked.seq;
  // The acknowledged frame may have been too short to hold these fields; padding keeps the
  // sequence number at offset 28 and the code at 34.
  acked_seq.resize(kSeqWidth, '0');
  std::string acked_code = acked.code;
  acked_code.resize(kCodeWidth, '0');
  std::string data = time.empty() ? local_time_14() : std::string(time);
  data.resize(kTimeWidth, '0');
  data += acked_seq + acked_code;
  Bytes frame = build_frame(code, own_seq, data);
  if (code == "81") {
    // The NAK's length field reads 0032 while it carries 22 data bytes; the checksum covers the
    // field as sent.
    std::copy(kNakLengthField.begin(), kNakLengthField.end(), frame.begin() + kLengthOffset);
    // Removes the old checksum and ETX so that finish() computes them again. Changing 0022 to 0032
    // raises the byte sum by one, so the old checksum would no longer match.
    frame.resize(frame.size() - 3);
    finish(frame);
  }
  return frame;
}

Bytes build_request(std::string_view code, uint32_t seq, std::string_view time) {
  std::string data = time.empty() ? local_time_14() : std::string(time);
  data.resize(kTimeWidth, '0');
  return build_frame(code, seq, data);
}

Bytes with_bad_checksum(Bytes frame) {
  // Too short to hold a checksum between STX and ETX: returned unchanged.
  if (frame.size() < 4) return frame;
  uint8_t& hi = frame[frame.size() - 3];
  // Changing the first digit by one step keeps it an uppercase hex digit and makes it wrong.
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  size_t pos = kHex.find(static_cast<char>(hi));
  // Steps 7 to 8, 9 to A and F round to 0. A character that is not an uppercase hex digit becomes
  // 0.
  hi = static_cast<uint8_t>(kHex[pos == std::string_view::npos ? 0 : (pos + 1) % 16]);
  return frame;
}

// buffer_ and in_frame_ persist between calls, so a frame may arrive in pieces over several calls,
// and one call may return several frames or none.
std::vector<Frame> FrameParser::feed(std::span<const uint8_t> bytes) {
  std::vector<Frame> frames;
  for (uint8_t b : bytes) {
    if (b == kStx) {
      // Counts the abandoned frame's bytes, its STX included, before the buffer is restarted.
      if (in_frame_) discarded_ += buffer_.size();
      buffer_.assign(1, b);
      in_frame_ = true;
      continue;
    }
    if (!in_frame_) {
      ++discarded_;
      continue;
    }
    buffer_.push_back(b);
    if (b == kEtx) {
      // The ETX alone ends a frame; the length field is not consulted. Frames with a bad checksum
      // or length are returned too, with their flags false.
      frames.push_back(parse_frame(buffer_));
      buffer_.clear();
      in_frame_ = false;
    } else if (buffer_.size() >= kMaxFrameSize) {
      // Reached when the buffer fills to 16384 bytes without an ETX; an ETX as the 16384th byte
      // still completes a frame. What follows counts as noise until the next STX.
      discarded_ += buffer_.size();
      buffer_.clear();
      in_frame_ = false;
    }
  }
  return frames;
}

}  // namespace metersim
