// Byte layout of the meter frame and of the link-control frames the daemon builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace appmeter::frame {

// Every frame, in both directions (offsets in bytes):
//
//   0      STX 0x02
//   1..2   message code, 2 decimal digits
//   3..6   length L, 4 decimal digits: data bytes as they stand on the line (after escaping)
//   7..12  sender's sequence number, 6 decimal digits
//   13     '0' in every frame the daemon sends; never examined on receipt
//   14..   L data bytes
//   14+L   checksum, 2 uppercase hexadecimal digits: two's complement of the byte sum of
//          offsets 1..13+L, so that sum + checksum == 0 modulo 256
//   16+L   ETX 0x03
//
// Inside a frame the bytes STX, ETX and '#' never appear raw: messages that carry arbitrary
// bytes send each of them as '#' followed by (byte ^ 0x40).
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEscape = 0x23;  // '#'
constexpr uint8_t kEscapeXor = 0x40;

constexpr size_t kCodeOffset = 1;
constexpr size_t kCodeWidth = 2;
constexpr size_t kLengthOffset = 3;
constexpr size_t kLengthWidth = 4;
constexpr size_t kSeqOffset = 7;
constexpr size_t kSeqWidth = 6;
constexpr size_t kFlagOffset = 13;
constexpr size_t kDataOffset = 14;  // also the size of the header before the data
constexpr size_t kChecksumWidth = 2;
constexpr size_t kOverhead = kDataOffset + kChecksumWidth + 1;  // a frame is L + 17 bytes

constexpr uint32_t kSeqModulus = 1000000;  // sequence numbers run 000000..999999

// Link-control frames begin their data with the local time, 14 digits YYYYMMDDhhmmss.
constexpr size_t kTimeOffset = kDataOffset;
constexpr size_t kTimeWidth = 14;

// Acknowledgement "80" and negative acknowledgement "81", 39 bytes:
//   14..27 local time, 28..33 sequence number of the frame answered, 34..35 its code.
// The NAK's length field says 0032 although it carries the same 22 data bytes as the ACK; the
// meter has always been sent it that way.
constexpr size_t kAckDataLength = 22;
constexpr size_t kAckSize = kAckDataLength + kOverhead;  // 39
constexpr size_t kAckSeqOffset = 28;
constexpr size_t kAckCodeOffset = 34;
constexpr char kAckCode[] = "80";
constexpr char kNakCode[] = "81";
constexpr char kAckLengthField[] = "0022";
constexpr char kNakLengthField[] = "0032";

// Request frame, 31 bytes: the request code, length 0014, and the local time as its data.
constexpr size_t kRequestSize = kTimeWidth + kOverhead;  // 31
constexpr char kRequestLengthField[] = "0014";

// Largest data block of a data frame before escaping, and the transmit buffer that holds the
// largest frame the daemon builds: a 3072-byte block whose every byte needs escaping.
constexpr size_t kMaxBlock = 3072;
constexpr size_t kTxBufferSize = 2 * kMaxBlock + 49;  // 6193

// Receive buffer: the longest frame the meter may send is a fully escaped 3072-byte block
// (6161 bytes) or a DTG message of 99 rows (6787 bytes); a frame longer than this is dropped.
constexpr size_t kRxBufferSize = 8192;

}  // namespace appmeter::frame
