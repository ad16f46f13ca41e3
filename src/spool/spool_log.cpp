// Spool records: encoding and the damage-tolerant reader.

#include "spool/spool_log.h"

#include "spool/crc32c.h"

namespace appmeter::spool {

// The checksum covers the type byte and the payload, so both must be in place before it is
// computed; the length field lies outside it.
void seal_record(uint8_t* record, RecordType type, size_t payload_size) {
  record[kTypeOffset] = type;
  put32(record + kLengthOffset, static_cast<uint32_t>(payload_size));
  put32(record + kChecksumOffset, crc32c(record + kTypeOffset, 1 + payload_size));
}

// The payload must not point into out, because the resize may move its storage before the copy.
void encode_record(std::vector<uint8_t>& out, RecordType type, const uint8_t* payload, size_t n) {
  size_t at = out.size();
  out.resize(at + kHeaderSize + n);
  if (n > 0)
    std::copy(payload, payload + n, out.begin() + static_cast<ptrdiff_t>(at + kHeaderSize));
  seal_record(out.data() + at, type, n);
}

const char* LogReader::check(size_t at) const {
  // Needs at <= size_, or the unsigned subtraction wraps. The length tests below keep the
  // checksum's reads inside the data.
  size_t left = size_ - at;
  if (left < kHeaderSize) return "record header cut short";
  uint32_t length = get32(data_ + at + kLengthOffset);
  if (length > kMaxPayload) return "record length too large";
  if (length > left - kHeaderSize) return "record cut short";
  uint8_t type = data_[at + kTypeOffset];
  uint32_t crc = crc32c(data_ + at + kTypeOffset, 1 + static_cast<size_t>(length));
  if (crc != get32(data_ + at + kChecksumOffset)) return "checksum mismatch";
  if (type == 0 || type > kMaxRecordType) return "unknown record type";
  return nullptr;
}

bool LogReader::plausible(size_t at) const {
  size_t left = size_ - at;
  if (left < kHeaderSize) return false;
  uint8_t type = data_[at + kTypeOffset];
  if (type == 0 || type > kMaxRecordType) return false;
  uint32_t length = get32(data_ + at + kLengthOffset);
  if (length > kMaxPayload || length > left - kHeaderSize) return false;
  const uint8_t* p = data_ + at + kHeaderSize;
  switch (type) {
    case kStart:
      return length >= kStartPayloadSize && length <= kMaxStartPayload;
    case kDone:
      return length > 0 && length % kIdSize == 0;
    default: {  // a frame or a carry: its entries add up to its length
      if (length < kFrameHeadSize) return false;
      size_t e = kFrameHeadSize;
      while (e < length) {
        if (length - e < kEntryHeadSize || p[e] == 0) return false;
        uint32_t body = get32(p + e + 1);
        if (body > length - e - kEntryHeadSize) return false;
        e += kEntryHeadSize + body;
      }
      return true;
    }
  }
}

bool LogReader::next(Record& out) {
  if (pos_ >= size_) return false;
  const char* why = check(pos_);
  if (why != nullptr) {
    // Resynchronise: the next offset at which a whole record passes its checksum. The cheap
    // checks go first, so that the checksum is computed at the few offsets that could start a
    // record, not over whatever length every offset claims.
    size_t at = pos_ + 1;
    while (at < size_ && (!plausible(at) || check(at) != nullptr)) ++at;
    drops_.push_back({pos_, at - pos_, why, at >= size_});
    pos_ = at;
    if (pos_ >= size_) return false;
  }
  uint32_t length = get32(data_ + pos_ + kLengthOffset);
  out.type = static_cast<RecordType>(data_[pos_ + kTypeOffset]);
  out.payload = data_ + pos_ + kHeaderSize;
  out.size = length;
  out.offset = pos_;
  pos_ += kHeaderSize + length;
  good_end_ = pos_;
  return true;
}

}  // namespace appmeter::spool
