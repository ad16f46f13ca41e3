// Message "70" as a meter sends it over a shift: DTG rows of plausible driving data, grouped in
// segments, each segment spread over several messages.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "metersim/frame.h"

namespace metersim {

// Data of message "70" (frame offsets 14 on):
//
//   14..33  header data, 20 bytes: the 14-digit segment start time and a 6-character trip id
//   34..47  14 bytes the daemon does not read (here: the vehicle's speed factor and spaces)
//   48..49  segment flag: "S-" opens a segment, '-' first otherwise, 'E' second closes it
//   50..51  rows in this message, 2 digits, 00..99
//   52..    the rows, 68 bytes each
inline constexpr size_t kDtgHeadSize = 20;
inline constexpr size_t kDtgUnreadSize = 14;
inline constexpr size_t kDtgRowSize = 68;
inline constexpr size_t kDtgMaxRowsPerMessage = 99;

// One row, 68 ASCII bytes (the daemon passes rows on unread):
//   0..13 time YYYYMMDDhhmmss, 14..16 speed km/h, 17..20 engine rpm, 21 brake '0'/'1',
//   22..30 longitude x 1e6, 31..38 latitude x 1e6, 39..41 heading, 42..49 trip metres,
//   50..57 odometer metres, 58..67 status digits
std::string dtg_row(time_t when, int speed_kmh, int rpm, bool brake, long lon_micro, long lat_micro,
                    int heading, long trip_m, long odometer_m);

// A shift: segments of these many rows (one row a second from `start`), sent in messages of at
// most `rows_per_message` rows. Each segment's first message says "S-" and its last "-E" (a
// segment that fits one message gets a closing "-E" message of no rows), the others "--".
struct DtgShift {
  time_t start = 1766397600;  // 2025-12-22 10:00:00 UTC
  std::vector<int> segment_rows = {45, 130, 7};
  int rows_per_message = 20;
};

struct DtgMessage {
  Bytes data;                     // the message's data, frame offset 14 on
  std::string head;               // its 20 header bytes
  std::string segment;            // its segment flag
  std::vector<std::string> rows;  // its rows
};

std::vector<DtgMessage> dtg_shift(const DtgShift& shift);

// The data of one message "70".
Bytes dtg_message_data(const std::string& head, const std::string& segment,
                       const std::vector<std::string>& rows);

}  // namespace metersim
