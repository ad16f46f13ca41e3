// The records of one segment: encoding one, and reading them back past damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spool/spool_format.h"

namespace appmeter::spool {

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
inline uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Appends one whole record, header and payload, to `out`.
void encode_record(std::vector<uint8_t>& out, RecordType type, const uint8_t* payload, size_t n);
// Fills in the header of a record whose payload already stands at `record + kHeaderSize`.
void seal_record(uint8_t* record, RecordType type, size_t payload_size);

struct Record {
  RecordType type;
  const uint8_t* payload;
  size_t size;    // payload bytes
  size_t offset;  // of the record's header in the segment
};

// Bytes the reader skipped: from `offset`, `bytes` long, and why. `tail` when no good record
// follows them: a record cut by the end of the data (a torn tail).
struct Drop {
  size_t offset;
  size_t bytes;
  const char* reason;
  bool tail;
};

// Reads the records of one segment held in memory. A record that fails (a length past the end
// or above kMaxPayload, an unknown type, a checksum that does not match) is dropped with every
// byte up to the next offset where a whole record passes; reading carries on there. Looking for
// that offset tests the type, the length and the payload's shape first, the checksum last. The data
// must outlive the reader and the records it hands out.
class LogReader {
 public:
  LogReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // The next good record; false at the end of the data.
  bool next(Record& out);
  // Everything dropped so far, in order.
  const std::vector<Drop>& drops() const { return drops_; }
  // The offset just past the last good record read (0 before the first).
  size_t good_end() const { return good_end_; }

 private:
  // Why the record at `at` is not good, or nullptr when it is.
  const char* check(size_t at) const;
  // Whether a record could start at `at`, by what costs nothing to test: a known type, a length
  // within the data, a payload of the shape its type has. Every good record passes.
  bool plausible(size_t at) const;

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t good_end_ = 0;
  std::vector<Drop> drops_;
};

}  // namespace appmeter::spool
