// Data blocks of the meter's own messages, with plausible defaults for a simulated meter.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "metersim/frame.h"

namespace metersim {

// Message "57", identity of vehicle and driver: 63 bytes after the 14-digit time (frame offsets
// 28-90). Fields are fixed width; a shorter value is padded with spaces, a longer one cut.
struct Identity {
  std::string vin = "KMHSIM00000000001";  // 17, ASCII
  std::string car_type = "01";            // 2, digits
  // 12, CP949 text: "12" + the Hangul syllable GA (0xB0 0xA1) + "1234", space padded.
  std::string car_reg_no =
      "12\xB0\xA1"
      "1234";
  std::string company_regnum = "1234567890";  // 10, ASCII
  std::string driver_code =
      "#########123456789";         // 18, ASCII; the driver's id follows the last '#'
  std::string driver_num = "0001";  // 4, ASCII
};
inline constexpr size_t kIdentitySize = 63;

// Message "58", the meter's software and tariff status: 128 bytes after the 14-digit time (frame
// offsets 28-155).
struct Status {
  std::string car_version = "0000001";         // 7
  std::string fare_name = "\xBC\xAD\xBF\xEF";  // 20, CP949 ("Seoul" in Hangul), space padded
  std::string fare_version = "0000001";        // 7
  std::string vfare_use = "N";                 // 1, 'Y' or 'N'
  std::string city_name = "\xBC\xAD\xBF\xEF";  // 20, CP949
  std::string city_version = "0000001";        // 7
  std::string fw_version = "AM1000";           // 6; a third character 'G' marks a meter that sends
                                               // the driver number itself in "59"
  std::string fw_release = "2307180";          // 7
  std::string speed_factor = "00637";          // 5
  std::string unused = "     ";                // 5
  std::string unit_sn = "10000000001";         // 11, digits
  std::string konai_mid = "100000000000001";   // 15, digits
  std::string konai_tid = "10000001";          // 8, digits
  std::string toll_id = "01";                  // 2, digits
  std::string toll_version = "0000001";        // 7
};
inline constexpr size_t kStatusSize = 128;

// Data frames from the daemon that the meter installs. Offsets are into the frame's data (frame
// offset - 14).
//
//   "17" vehicle data, 189 bytes:  0..6 car_version, the rest the vehicle record
//   "18" fare table, 300 bytes:    0..6 fare_version, 7..26 fare_name, 204 vfare_use
//   "19" city block:               0..6 city_version, 7..26 city_name, 27..30 total size of the
//                                  table (4 digits), 31 block number ('0' + n), 32.. the block,
//                                  '#'-escaped (the header is not)
//   "24" toll block:               0..1 toll_id (2 digits), 2..8 toll_version, 9..12 total size,
//                                  13 block number, 14.. the block, '#'-escaped
//   "42" employee information, 23: 0..9 company_regnum, 10..13 driver_num, 14..22 driver code
inline constexpr size_t kVehicleDataSize = 189;
inline constexpr size_t kFareTableSize = 300;
inline constexpr size_t kFareNameOffset = 7;
inline constexpr size_t kVfareOffset = 204;
inline constexpr size_t kEmployeeInfoSize = 23;
inline constexpr size_t kVersionWidth = 7;    // also the firmware release
inline constexpr size_t kFwVersionWidth = 6;  // the firmware line
inline constexpr size_t kNameWidth = 20;
inline constexpr size_t kTotalWidth = 4;
inline constexpr size_t kCityHeaderSize = 32;  // version, name, total, block number
inline constexpr size_t kTollHeaderSize = 14;  // id, version, total, block number
// The daemon sends a table in blocks of at most this many bytes (before escaping).
inline constexpr size_t kMaxBlockSize = 3072;

// Files either way: "14" file ready carries the name left-aligned in 32 spaces and the size as 8
// digits; "15" one block of at most kMaxBlockSize bytes, escaped; "16" file done, no data.
inline constexpr size_t kFileNameWidth = 32;
inline constexpr size_t kFileSizeWidth = 8;
inline constexpr size_t kFileReadySize = kFileNameWidth + kFileSizeWidth;  // 40
// The daemon's own "14" says this in its length field for its 40 data bytes.
inline constexpr std::string_view kDaemonFileReadyLength = "0038";

// The log file a simulated meter holds unless told otherwise: a few hundred bytes of log lines
// in ASCII, one of them with a '#' (so its block needs escaping).
inline constexpr std::string_view kDefaultLogName = "APPMETER.LOG";
Bytes default_log_text();

// The data of "14" for a file of this name and size.
Bytes file_ready_data(std::string_view name, size_t size);

// The 63 identity bytes and the 128 status bytes, without the leading time.
Bytes identity_data(const Identity& id);
Bytes status_data(const Status& st);

// The data of a timed meter message ("03", "57" to "60", "70"): the 14-digit local time (or
// `time` when given) followed by `fields`.
Bytes timed_data(std::span<const uint8_t> fields, std::string_view time = {});

// Whole data of message "57" and "58": the current local time followed by the block.
Bytes identity_message_data(const Identity& id);
Bytes status_message_data(const Status& st);

// Value cut or space padded to exactly `width` bytes.
std::string fixed(std::string_view value, size_t width);

}  // namespace metersim
