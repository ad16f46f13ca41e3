// The meter's own state: what it reports in its identity and status messages, and how it
// installs the vehicle data, fare table, city and toll tables, employee information and firmware
// image that the daemon sends it; the log file it holds.

#include <algorithm>

#include "metersim/meter.h"

namespace metersim {
namespace {

// Returns fewer than `width` characters when the data ends early, and none when it ends before the
// offset, so callers need no length check of their own.
std::string text_of(const Bytes& data, size_t offset, size_t width) {
  if (offset >= data.size()) return {};
  size_t n = std::min(width, data.size() - offset);
  return std::string(data.begin() + static_cast<long>(offset),
                     data.begin() + static_cast<long>(offset + n));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string without_trailing_spaces(std::string s) {
  // For text that is empty or all spaces find_last_not_of returns npos, and npos + 1 wraps to 0,
  // so the whole string is erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

}  // namespace

// Name and bytes change under one lock. The two getters below lock separately, so a pair read by
// two calls can straddle a change.
void Meter::set_log_file(std::string name, Bytes bytes) {
  std::lock_guard lk(state_mutex_);
  log_name_ = std::move(name);
  log_bytes_ = std::move(bytes);
}

std::string Meter::log_file_name() const {
  std::lock_guard lk(state_mutex_);
  return log_name_;
}

Bytes Meter::log_file() const {
  std::lock_guard lk(state_mutex_);
  return log_bytes_;
}

// A copy of the latest file begun, possibly still arriving; its `complete` flag tells. Empty until
// a "14" has come.
std::optional<ReceivedFile> Meter::file_from_daemon() const {
  std::lock_guard lk(state_mutex_);
  return file_in_;
}

size_t Meter::files_from_daemon() const {
  std::lock_guard lk(state_mutex_);
  return files_complete_;
}

size_t Meter::firmware_installs() const {
  std::lock_guard lk(state_mutex_);
  return firmware_installs_;
}

Identity Meter::identity() const {
  std::lock_guard lk(state_mutex_);
  return identity_;
}

Status Meter::status() const {
  std::lock_guard lk(state_mutex_);
  return status_;
}

void Meter::set_identity(Identity id) {
  std::lock_guard lk(state_mutex_);
  identity_ = std::move(id);
}

// Replaces the whole status, including the versions and names that installs have written. The
// firmware version set here also decides which image names a later "16" accepts.
void Meter::set_status(Status st) {
  std::lock_guard lk(state_mutex_);
  status_ = std::move(st);
}

void Meter::set_install(bool on) {
  install_ = on;
}

Bytes Meter::vehicle_data() const {
  std::lock_guard lk(state_mutex_);
  return vehicle_data_;
}

Bytes Meter::fare_table() const {
  std::lock_guard lk(state_mutex_);
  return fare_table_;
}

Bytes Meter::employee_info() const {
  std::lock_guard lk(state_mutex_);
  return employee_info_;
}

// The last whole table: blocks collect in city_in_ and are moved here on completion, so a load
// under way or broken off leaves the previous table in place.
Bytes Meter::city_table() const {
  std::lock_guard lk(state_mutex_);
  return city_.table;
}

Bytes Meter::toll_table() const {
  std::lock_guard lk(state_mutex_);
  return toll_.table;
}

// Counts each block accepted, including those of loads later broken off; repeated frames are not
// counted.
size_t Meter::city_blocks() const {
  std::lock_guard lk(state_mutex_);
  return city_.blocks;
}

size_t Meter::toll_blocks() const {
  std::lock_guard lk(state_mutex_);
  return toll_.blocks;
}

TableLoad Meter::city_load() const {
  std::lock_guard lk(state_mutex_);
  return city_;
}

TableLoad Meter::toll_load() const {
  std::lock_guard lk(state_mutex_);
  return toll_;
}

// For "19" and "24" this counts completed tables, not blocks. A code that installs nothing here
// gives 0.
size_t Meter::installed_count(std::string_view code) const {
  std::lock_guard lk(state_mutex_);
  if (code == "17") return vehicle_count_;
  if (code == "18") return fare_count_;
  if (code == "42") return employee_count_;
  if (code == "19") return city_.tables;
  if (code == "24") return toll_.tables;
  return 0;
}

// Covers only "17", "18" and "42" of the wrong size. Refused table blocks are counted in the
// `refused` member of city_load() and toll_load().
size_t Meter::refused_installs() const {
  std::lock_guard lk(state_mutex_);
  return refused_;
}

// Takes no lock itself: the caller must hold state_mutex_, which the getters take to read the same
// members.
void Meter::install_locked(const Frame& f) {
  const Bytes& d = f.data;  // "17", "18" and "42" are not escaped
  if (f.code == "17") {
    // The size is checked before anything is stored, so a refused frame leaves both the old data
    // and the status as they were. "18" and "42" work the same way.
    if (d.size() != kVehicleDataSize) {
      ++refused_;
      return;
    }
    vehicle_data_ = d;
    // The version is copied into the status, so what the meter reports follows what was installed.
    status_.car_version = text_of(d, 0, kVersionWidth);
    ++vehicle_count_;
  } else if (f.code == "18") {
    if (d.size() != kFareTableSize) {
      ++refused_;
      return;
    }
    fare_table_ = d;
    status_.fare_version = text_of(d, 0, kVersionWidth);
    status_.fare_name = text_of(d, kFareNameOffset, kNameWidth);
    status_.vfare_use = text_of(d, kVfareOffset, 1);
    ++fare_count_;
  } else if (f.code == "42") {
    if (d.size() != kEmployeeInfoSize) {
      ++refused_;
      return;
    }
    employee_info_ = d;
    ++employee_count_;
  } else if (f.code == "19") {
    take_block_locked(f, kCityHeaderSize, city_, city_in_);
  } else if (f.code == "24") {
    take_block_locked(f, kTollHeaderSize, toll_, toll_in_);
  }
}

// "14" begins a file, each "15" appends a block and "16" closes it. Like install_locked(), it
// expects state_mutex_ to be held.
void Meter::take_file_frame_locked(const Frame& f) {
  const Bytes& d = f.data;
  if (f.code == "14") {
    ReceivedFile file;
    file.name = without_trailing_spaces(text_of(d, 0, kFileNameWidth));
    std::string size = text_of(d, kFileNameWidth, kFileSizeWidth);
    // A size that is not all digits becomes 0, which cannot match a file with data in it, so such
    // a file is received but not installed as firmware.
    file.announced_size = all_digits(size) ? static_cast<uint32_t>(std::stoul(size)) : 0;
    file_in_ = std::move(file);
    // Forgets the previous file's last block, so an identical first block of the new file is not
    // taken for a repeat.
    file_last_block_.clear();
    return;
  }
  // A closed file is left alone as well, so a repeated "16" neither counts nor installs it twice.
  if (!file_in_ || file_in_->complete) return;  // no file begun: dropped
  if (f.code == "15") {
    // The daemon repeats an unacknowledged frame byte for byte, sequence number included.
    if (f.raw == file_last_block_) return;
    Bytes block = unescape(d);
    file_in_->data.insert(file_in_->data.end(), block.begin(), block.end());
    ++file_in_->blocks;
    file_last_block_ = f.raw;
    return;
  }
  // "16": the file is whole.
  file_in_->complete = true;
  // Counted whether or not the size matches the announced one; the size matters only for the
  // firmware install below.
  ++files_complete_;
  if (!install_) return;
  const std::string prefix = fixed(status_.fw_version, kFwVersionWidth) + "_";
  const std::string& name = file_in_->name;
  constexpr std::string_view kImageSuffix = ".bin";
  // Accepts prefix, release and suffix, with at least one character of release, which also keeps
  // the subtractions below from wrapping. With a prefix of AB01_, the name AB01_0102.bin has the
  // release 0102.
  if (name.size() <= prefix.size() + kImageSuffix.size() ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - kImageSuffix.size(), kImageSuffix.size(), kImageSuffix) != 0) {
    return;
  }
  std::string release =
      name.substr(prefix.size(), name.size() - prefix.size() - kImageSuffix.size());
  if (release.size() > kVersionWidth || file_in_->data.size() != file_in_->announced_size) return;
  // Only the release changes; fw_version stays, so the next image must carry the same prefix.
  status_.fw_release = fixed(release, kVersionWidth);
  ++firmware_installs_;
}

// Collects a table block by block in `in` and moves it to `load` once the announced total is
// reached. A refusal ends the load, and later blocks are refused until a block '0' starts afresh.
void Meter::take_block_locked(const Frame& f, size_t header_size, TableLoad& load,
                              TableInProgress& in) {
  const Bytes& d = f.data;
  // Only the block after the header is escaped.
  if (d.size() < header_size) {
    ++load.refused;
    in.active = false;
    return;
  }
  std::string header = text_of(d, 0, header_size);
  // For the 32-byte city header this is bytes 0..30, with the block number in byte 31. The total
  // is part of it, so the comparison below also catches a total that changes between blocks.
  std::string fixed_part = header.substr(0, header_size - 1);  // without the block number
  std::string total_text = header.substr(header_size - 1 - kTotalWidth, kTotalWidth);
  char number = header.back();
  Bytes block = unescape(std::span(d).subspan(header_size));

  // The daemon repeats a frame byte for byte, sequence number included; sending the same block
  // again takes a new number.
  if (f.raw == in.last_frame) {
    ++load.repeats;
    return;
  }
  // There is no upper limit at '9': next_block goes on through the character codes, so the block
  // after '9' is ':'.
  if (!all_digits(total_text) || number < '0') {
    ++load.refused;
    in.active = false;
    return;
  }
  // Block '0' restarts at any time, discarding whatever an unfinished load had collected.
  if (number == '0') {
    in = TableInProgress{};
    in.active = true;
    in.header = fixed_part;
    in.total = std::stoul(total_text);
  } else if (!in.active || number != in.next_block || fixed_part != in.header) {
    ++load.refused;
    in.active = false;
    return;
  }
  // Checked before appending, so the collected bytes cannot exceed the total and the size test
  // below means exactly equal. With a total of 0, an empty block '0' completes the table at once.
  if (in.bytes.size() + block.size() > in.total) {
    ++load.refused;
    in.active = false;
    return;
  }
  in.bytes.insert(in.bytes.end(), block.begin(), block.end());
  in.sizes.push_back(block.size());
  in.next_block = static_cast<char>(number + 1);
  in.last_frame = f.raw;
  ++load.blocks;
  if (in.bytes.size() < in.total) return;

  // Complete: install what the header says.
  load.table = std::move(in.bytes);
  load.block_sizes = std::move(in.sizes);
  ++load.tables;
  in.active = false;
  // A moved-from vector has an unspecified value, so both are cleared explicitly.
  in.bytes.clear();
  in.sizes.clear();
  if (f.code == "19") {
    // The city header starts with the version and then the name; the toll header starts with a
    // 2-character id and then the version.
    status_.city_version = fixed_part.substr(0, kVersionWidth);
    status_.city_name = fixed_part.substr(kVersionWidth, kNameWidth);
  } else {
    status_.toll_id = fixed_part.substr(0, 2);
    status_.toll_version = fixed_part.substr(2, kVersionWidth);
  }
}

}  // namespace metersim
