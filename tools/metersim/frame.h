// The meter line's frame, as the meter's side sees it: builder, checker and an incremental parser.
// Written independently of the daemon's own frame code so that each checks the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metersim {

using Bytes = std::vector<uint8_t>;

// Frame layout (both directions), offsets in bytes:
//
//   0      STX 0x02
//   1..2   message code, 2 decimal digits
//   3..6   length L, 4 decimal digits: data bytes as they stand on the line (after escaping)
//   7..12  sender's sequence number, 6 decimal digits
//   13     '0' (not examined on receipt)
//   14..   L data bytes
//   14+L   checksum, 2 uppercase hex digits: two's complement of the byte sum of offsets 1..13+L
//   16+L   ETX 0x03
//
// A frame is L + 17 bytes. Data holding arbitrary bytes ('#'-escaped codes) never carries a raw
// STX, ETX or '#': each is sent as '#' followed by the byte XOR 0x40.
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kEscape = 0x23;  // '#'
inline constexpr uint8_t kEscapeXor = 0x40;

inline constexpr size_t kCodeOffset = 1;
inline constexpr size_t kCodeWidth = 2;
inline constexpr size_t kLengthOffset = 3;
inline constexpr size_t kLengthWidth = 4;
inline constexpr size_t kSeqOffset = 7;
inline constexpr size_t kSeqWidth = 6;
inline constexpr size_t kFlagOffset = 13;
inline constexpr size_t kDataOffset = 14;
inline constexpr size_t kFrameOverhead = 17;      // everything except the data
inline constexpr uint32_t kSeqModulus = 1000000;  // 000000..999999, then 000000 again

// Link-control frames: ACK "80" and NAK "81", 39 bytes, data = local time (14 digits), the
// acknowledged frame's sequence number (6) and code (2). The NAK's length field reads 0032
// although it carries the same 22 data bytes as the ACK (0022).
inline constexpr size_t kTimeWidth = 14;
inline constexpr size_t kAckedSeqOffset = kDataOffset + kTimeWidth;          // 28
inline constexpr size_t kAckedCodeOffset = kAckedSeqOffset + kSeqWidth;      // 34
inline constexpr size_t kAckDataSize = kTimeWidth + kSeqWidth + kCodeWidth;  // 22
inline constexpr size_t kAckFrameSize = kAckDataSize + kFrameOverhead;       // 39
inline constexpr std::string_view kAckLengthField = "0022";
inline constexpr std::string_view kNakLengthField = "0032";
// Request frames from the daemon: 31 bytes, length 0014, data = local time.
inline constexpr size_t kRequestFrameSize = kTimeWidth + kFrameOverhead;  // 31

// The longest frame the protocol allows is a fully escaped 3072-byte block plus its header
// (6193 bytes); anything past this limit is not a frame and is dropped by the parser.
inline constexpr size_t kMaxFrameSize = 16384;

// '#'-escaping of raw data and its inverse. unescape() turns '#' + b into b ^ 0x40 for any b; a
// trailing lone '#' is dropped.
Bytes escape(std::span<const uint8_t> raw);
Bytes unescape(std::span<const uint8_t> escaped);

// Two uppercase hex digits: (256 - byte sum mod 256) mod 256 over the given bytes, which are the
// frame's offsets 1 to 13+L.
std::string checksum_hex(std::span<const uint8_t> frame_from_offset1_to_last_data_byte);

// True for the codes whose data is '#'-escaped: "15", "71" from the meter; "15", "19", "24" from
// the daemon ("19" and "24": the block after the header).
bool is_escaped_code(std::string_view code);

// The current local time as 14 digits, YYYYMMDDhhmmss.
std::string local_time_14();

// A frame as it came off (or went onto) the line, split into its fields. Fields that the frame is
// too short to hold are left empty.
struct Frame {
  Bytes raw;                 // STX..ETX as on the line
  std::string code;          // offsets 1-2
  std::string length_field;  // offsets 3-6
  std::string seq;           // offsets 7-12 as text
  Bytes data;                // offsets 14 .. size-4 as on the line (still escaped)
  bool checksum_ok = false;  // the two characters before ETX equal checksum_hex() of the rest
  bool length_ok = false;    // length field equals raw.size() - 17 (never true for a NAK "81")

  // Data unescaped for the escaped codes ("15", "19", "24", "71"), otherwise data as it is. For
  // "19" and "24" only the block is escaped: their header (32 and 14 bytes) stays as it is.
  Bytes payload() const;
  // For "80"/"81": the acknowledged frame's sequence number (frame offsets 28-33) and code
  // (offsets 34-35); empty when the frame is too short.
  std::string acked_seq() const;
  std::string acked_code() const;
  // Data as text (for the text messages), bytes as they are.
  std::string text() const { return std::string(data.begin(), data.end()); }
  // Frame offsets [offset, offset + width) as text, cut at the end of the frame.
  std::string field(size_t offset, size_t width) const;
  // Sequence number as a number; 0 when the field is not six digits.
  uint32_t seq_number() const;
};

// Splits a complete STX..ETX byte run into its fields and checks it.
Frame parse_frame(std::span<const uint8_t> raw);

// Builds a whole frame. `data` is given raw and is '#'-escaped when `escaped` is true; the length
// field counts the bytes as sent. The sequence number is taken modulo 1000000.
Bytes build_frame(std::string_view code, uint32_t seq, std::span<const uint8_t> data,
                  bool escaped = false);
Bytes build_frame(std::string_view code, uint32_t seq, std::string_view data, bool escaped = false);

// Link-control frame "80" (ACK) or "81" (NAK) acknowledging `acked`, with the sender's own
// sequence number and the current local time (or `time`, 14 digits, when given).
Bytes build_ack(std::string_view code, uint32_t own_seq, const Frame& acked,
                std::string_view time = {});

// Request frame (31 bytes, data = 14-digit local time) as the daemon sends them.
Bytes build_request(std::string_view code, uint32_t seq, std::string_view time = {});

// The same frame with a wrong checksum that is still two uppercase hex digits.
Bytes with_bad_checksum(Bytes frame);

// Incremental parser, assembling frames the way a careful receiver does: an STX always starts a
// new frame (dropping an unfinished one), bytes outside STX..ETX are discarded, and a run longer
// than kMaxFrameSize is dropped. Not thread-safe; one parser per byte stream.
class FrameParser {
 public:
  std::vector<Frame> feed(std::span<const uint8_t> bytes);
  // Bytes thrown away so far: noise outside frames, unfinished and overlong frames.
  size_t discarded() const { return discarded_; }
  // True while an STX has been seen and its ETX has not.
  bool in_frame() const { return in_frame_; }

 private:
  Bytes buffer_;
  bool in_frame_ = false;
  size_t discarded_ = 0;
};

// Meaning of a code in words, by direction where codes mean different things each way.
enum class Direction { to_daemon, from_daemon };

// One human-readable line: code, meaning in words, sequence number and the key fields. The
// direction is guessed from the frame's shape (a 31-byte frame with length 0014 is a request).
std::string describe(const Frame& f);
std::string describe(const Frame& f, Direction dir);

}  // namespace metersim
