// The set-aside area: items the senders gave up (records the meter was told were received, which
// no service would take), kept on the medium for a field engineer instead of being deleted, the
// way a message broker keeps a dead-letter queue. Bounded; the oldest go first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace appmeter::spool {

// The area is a folder of its own, "given-up" inside the spool folder (the spool reads only its
// segment files, so the two never meet). Each item is one file, written whole under a temporary
// name, synced, renamed into place and the folder synced: a file of the area is always complete.
//
//   NNNNNNNN.LABEL    NNNNNNNN: eight decimal digits, the item's number, in the order items
//                     were set aside; LABEL: what the item is (kLabel... below), letters,
//                     digits, '_', '-' and '.'. The file holds the item's bytes exactly as its
//                     sender sent them (a DTG block, a JSON document, a request's target or
//                     URL), nothing else; its time of change is when it was set aside.
//   NNNNNNNN.LABEL.tmp   a file being written; a left-over one is removed when the area opens.
inline constexpr char kSetAsideFolder[] = "given-up";
inline constexpr char kTempSuffix[] = ".tmp";
inline constexpr size_t kNumberDigits = 8;
inline constexpr size_t kMaxLabel = 48;

// The labels the senders use.
inline constexpr char kLabelDtgBlock[] = "dtg.block";                // a DTG block, binary
inline constexpr char kLabelPowerReport[] = "authority.power.json";  // authority documents
inline constexpr char kLabelButtonReport[] = "authority.btn.json";
inline constexpr char kLabelTripReport[] = "authority.biz.json";
inline constexpr char kLabelDriveEvent[] = "drive_events.url";         // a drive-event GET URL
inline constexpr char kLabelErrorReport[] = "fleet.errorInfo.target";  // path and query of a 44
inline constexpr char kLabelLogNotice[] = "fleet.logfile.target";      // path and query of a 22

// A label that may stand in a name: 1 to kMaxLabel of [A-Za-z0-9_.-], not ending in ".tmp".
inline bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel || label.ends_with(kTempSuffix)) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// A file name of the area: its number and label; false for any other name (a temporary file
// included).
inline bool parse_set_aside_name(std::string_view name, uint64_t& number, std::string& label) {
  if (name.size() < kNumberDigits + 2 || name[kNumberDigits] != '.') return false;
  uint64_t n = 0;
  for (size_t i = 0; i < kNumberDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  std::string_view l = name.substr(kNumberDigits + 1);
  if (n == 0 || !label_ok(l)) return false;
  number = n;
  label.assign(l);
  return true;
}

// The name of item `number` with `label`.
inline std::string set_aside_name(uint64_t number, std::string_view label) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(number));
  std::string name = digits;
  name += '.';
  name += label;
  return name;
}

struct SetAsideStats {
  uint64_t items = 0;    // on the medium now
  uint64_t bytes = 0;    // their bytes
  uint64_t dropped = 0;  // dropped since start-up to keep the bound (oldest first)
  bool configured = false;
};

// The area of one folder. Every member may be called from any thread; one mutex guards all, and
// is held across the writes and syncs of put().
class SetAside {
 public:
  struct Options {
    std::string parent;                // the spool folder; created 0700 when missing
    uint64_t max_bytes = 1024 * 1024;  // the items' bytes; the oldest go first to stay within
    size_t max_items = 1024;           // and their number
  };

  SetAside() = default;
  ~SetAside();
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

  // Sets the folder and the bound; nothing touches the disk yet. An area never configured (a
  // daemon built by a test without start-up) keeps nothing: put() returns false.
  void configure(Options options);

  // Opens the folder (creating it, and the spool folder, 0700 when missing, each made durable in
  // its parent), counts what it holds and removes left-over temporary files. Never through a
  // symbolic link, and only a folder of the daemon's own user. False when it cannot be used;
  // put() tries again.
  bool open();

  // Sets `size` bytes aside as one item labelled `label`: on the medium (file and folder entry
  // synced) when it returns true. The oldest items are then deleted until the bound holds again;
  // an item larger than the whole bound is kept alone. False when the label is not one a name
  // may hold, or the item could not be written (nothing older is deleted for it then), or its
  // folder entry could not be synced.
  bool put(std::string_view label, const uint8_t* data, size_t size);

  SetAsideStats stats() const;

 private:
  struct Item {
    uint64_t number;
    std::string name;
    uint64_t bytes;
  };
  bool open_locked();
  // Deletes the oldest item; false when its file cannot be deleted.
  bool drop_oldest_locked();
  void close_locked();

  mutable std::mutex mutex_;
  Options options_;
  bool configured_ = false;
  int dir_fd_ = -1;
  std::deque<Item> items_;  // oldest first
  uint64_t bytes_ = 0;
  uint64_t next_number_ = 1;
  uint64_t dropped_ = 0;
};

}  // namespace appmeter::spool
