// Byte layout of the spool: segment files of records, each with its length, type and checksum,
// and the payloads the daemon keeps in them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace appmeter::spool {

// A spool folder holds segment files named by their number, eight decimal digits and ".log"
// ("00000001.log"), written in that order. A segment is records back to back from offset 0;
// only the newest segment is ever appended to. Integers are little-endian.
//
// Record:
//   0..3   checksum: CRC-32C of the type byte and the payload (bytes 8 .. 8 + length)
//   4..7   length of the payload in bytes
//   8      type (RecordType)
//   9..    payload
//
// A record counts once it is synced; a record cut by a power cut (a torn tail) fails its length
// or its checksum and is simply not there. A reader that meets a bad record drops bytes up to
// the next offset where a whole record passes its checksum, and carries on there.
constexpr size_t kChecksumOffset = 0;
constexpr size_t kLengthOffset = 4;
constexpr size_t kTypeOffset = 8;
constexpr size_t kHeaderSize = 9;
// No record is longer: a length above it is a corrupt length, not a record to wait for.
constexpr uint32_t kMaxPayload = 1u << 20;

// The format this build writes, in every start record. A later build may add entry kinds (see
// EntryKind) and fields at the end of the start record, never record types: this build reads a
// later build's folder by those rules, skipping (and counting) what it does not know. A start
// record of 12 bytes is version 1: no version field, no digests.
constexpr uint16_t kFormatVersion = 2;

enum RecordType : uint8_t {
  // First record of every segment:
  //   0..7   the next item id to be given out
  //   8..11  the owner's counter (the daemon: the next DTG block sequence number)
  //   12..13 the format version (kFormatVersion)
  //   14     n: how many frame digests follow
  //   15..   n times: message code (1), then the digest of the last frame committed with that
  //          code: its size (4) and CRC-32C (4); so a repeat is still recognised once the
  //          segment that held the frame is gone
  kStart = 1,
  // Everything one acknowledged frame left to be kept, written and synced whole:
  //   0..3   the frame's size        } the frame's digest: a repeat of it (its acknowledgement
  //   4..7   CRC-32C of the frame    } lost) is recognised after a restart
  //   8..15  id of the first item entry below; the next item entries take the next ids
  //   16..19 the owner's counter after this frame
  //   20     the frame's message code (70, 44, 22, 71)
  //   21..   entries, each: kind (1 byte, EntryKind), body length (4), body
  kFrame = 2,
  // Items delivered (or given up): 8 bytes per item id, one or more.
  kDone = 3,
  // What an older segment still held, copied forward so that the segment can go: the layout of
  // a frame record with a zero digest (no frame of its own). Its items keep their ids, so an item
  // found both here and in the older segment (a cut between the copy and the delete) is one
  // item. A held entry in it is the whole set of rows held at the copy: it replaces the rows
  // held before it.
  kCarry = 4,
};
constexpr uint8_t kMaxRecordType = kCarry;

constexpr size_t kStartIdOffset = 0;
constexpr size_t kStartCounterOffset = 8;
constexpr size_t kStartVersionOffset = 12;
constexpr size_t kStartDigestCountOffset = 14;
constexpr size_t kStartDigestsOffset = 15;
constexpr size_t kStartDigestSize = 9;    // code, size, CRC
constexpr size_t kStartPayloadSize = 12;  // the least a start record holds (version 1)
// No start record is longer, whatever its version.
constexpr size_t kMaxStartPayload = 4096;
constexpr size_t kDigestSizeOffset = 0;
constexpr size_t kDigestCrcOffset = 4;
constexpr size_t kFirstIdOffset = 8;
constexpr size_t kCounterOffset = 16;
constexpr size_t kCodeOffset = 20;
constexpr size_t kFrameHeadSize = 21;  // also the offset of the first entry
constexpr size_t kEntryHeadSize = 5;
constexpr size_t kIdSize = 8;

enum EntryKind : uint8_t {
  // Kind 0 is never written.
  // DTG rows held for a block that is not yet closed: the 36 bytes of the trip header fields
  // (header data, event time, segment flag) as they stand after the frame, then the rows the
  // frame added, 68 bytes each. The next block entry, in this record or a later one, holds
  // them: it supersedes every held entry before it.
  kHeld = 1,
  // An item: a complete DTG block, byte for byte as it is posted (its sequence number included).
  kBlock = 2,
  // An item: the meter's frame of an error report (44) or a log notice (22), whole.
  kReport = 3,
  // New kinds: an item (an entry that takes an id and waits for its delivery mark) from
  // kFirstLaterItemKind on, any other kind from 4 to 0x7f. A build that does not know a kind
  // skips its entries and counts them, and still numbers the items after them right.
  //
  // Items of a message 71 whose acknowledgement is held back until its reports have left:
  // an authority report: its kind (1 byte), its trip number (4, 0xffffffff: none), its JSON text;
  kAuthorityReport = 0x80,
  // a drive-event request: its kind (1 byte, the record type), its path and query (the address
  // configured when it is sent goes before them; a text not beginning with '/' is a whole URL);
  kDriveEvent = 0x81,
  // the held acknowledgement itself, marked once it is sent: frame bytes 0-13 of the message,
  // then its digest (size 4, CRC-32C 4), by which the meter's repeat is known after a restart.
  kHeldAck = 0x82,
  // A trip's unit records from one message: the trip number (4), then the records, 64 bytes
  // each, as the meter sent them. The trip file gets them too, written but not synced: this item
  // is what makes them durable, and start-up writes them into the trip file again (and syncs it)
  // before anything is answered. Marked once the trip's document has left its queue.
  kTripUnits = 0x83,
};
constexpr uint8_t kFirstLaterItemKind = 0x80;
constexpr size_t kAuthorityReportHead = 5;
constexpr size_t kDriveEventHead = 1;
constexpr size_t kHeldAckSize = 14 + 8;
constexpr size_t kTripUnitsHead = 4;

// Whether entries of this kind are items, known to this build or not.
constexpr bool takes_id(uint8_t kind) {
  return kind == kBlock || kind == kReport || kind >= kFirstLaterItemKind;
}
constexpr bool known_kind(uint8_t kind) {
  return kind == kHeld || kind == kBlock || kind == kReport || kind == kAuthorityReport ||
         kind == kDriveEvent || kind == kHeldAck || kind == kTripUnits;
}
constexpr size_t kTripFieldsSize = 36;
constexpr size_t kRowSize = 68;

// Segment names: 8 digits and ".log".
constexpr size_t kSegmentNameSize = 12;

}  // namespace appmeter::spool
