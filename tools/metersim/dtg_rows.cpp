// Message "70" over a shift.

#include "metersim/dtg_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace metersim {

namespace {

// Breaks the time down in UTC with gmtime_r, so the same time_t gives the same digits on any host:
// 1766397600 gives 20251222100000. local_time_14() in frame.cpp uses the host's time zone instead.
std::string time_14(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string dtg_row(time_t when, int speed_kmh, int rpm, bool brake, long lon_micro, long lat_micro,
                    int heading, long trip_m, long odometer_m) {
  char buf[160];
  // The field widths 14+3+4+1+9+8+3+8+8+10 add up to kDtgRowSize, 68. Each modulo keeps a
  // non-negative value within its field, since printf widths are minimums and a longer number
  // would shift every field after it.
  std::snprintf(buf, sizeof buf, "%s%03d%04d%c%09ld%08ld%03d%08ld%08ld%010d", time_14(when).c_str(),
                speed_kmh % 1000, rpm % 10000, brake ? '1' : '0', lon_micro % 1000000000L,
                lat_micro % 100000000L, heading % 360, trip_m % 100000000L, odometer_m % 100000000L,
                0);
  return std::string(buf, kDtgRowSize);
}

Bytes dtg_message_data(const std::string& head, const std::string& segment,
                       const std::vector<std::string>& rows) {
  // Cut or padded to exactly 20 bytes, so the segment flag and row count keep their offsets
  // whatever head the caller passes.
  std::string d = head.substr(0, kDtgHeadSize);
  d.resize(kDtgHeadSize, ' ');
  std::string unread = "00637";
  unread.resize(kDtgUnreadSize, ' ');
  d += unread;
  d += segment.substr(0, 2);
  char count[3];
  // Capped at 99 like the loop below, so the count matches the rows appended and stays at two
  // digits, which is all that count[3] holds beside the terminator.
  std::snprintf(count, sizeof count, "%02zu", std::min(rows.size(), kDtgMaxRowsPerMessage));
  d += count;
  for (size_t i = 0; i < rows.size() && i < kDtgMaxRowsPerMessage; ++i) d += rows[i];
  return Bytes(d.begin(), d.end());
}

std::vector<DtgMessage> dtg_shift(const DtgShift& shift) {
  std::vector<DtgMessage> out;
  time_t t = shift.start;
  long odometer = 12345678, lon = 126978000, lat = 37566000;
  // At least 1: with 0 rows per message the loop below would take nothing and never reach n.
  int per = std::clamp(shift.rows_per_message, 1, static_cast<int>(kDtgMaxRowsPerMessage));
  for (size_t s = 0; s < shift.segment_rows.size(); ++s) {
    char trip[32];
    std::snprintf(trip, sizeof trip, "T%05zu", s + 1);
    std::string head = time_14(t) + std::string(trip).substr(0, 6);
    long trip_m = 0;
    std::vector<std::string> rows;
    // t runs on across segments, so with the default shift the second segment starts 45 seconds
    // after the first.
    for (int i = 0; i < shift.segment_rows[s]; ++i, ++t) {
      // A gentle drive: speed rises and falls over a minute, heading turns slowly.
      int speed = static_cast<int>(40 + 30 * std::sin(i / 10.0));
      // Whole metres per second, rounded down: 40 km/h gives 11. Trip and odometer both add this
      // value, so they stay consistent with each other.
      int metres = speed * 1000 / 3600;
      trip_m += metres;
      odometer += metres;
      lon += metres * 11;
      lat += metres * 9;
      rows.push_back(dtg_row(t, speed, 800 + speed * 30, speed < 25, lon, lat, (i * 3) % 360,
                             trip_m, odometer));
    }
    size_t n = rows.size();
    size_t at = 0;
    bool first = true;
    // Runs once even for a segment of no rows, which still gets its opening and closing messages.
    // With 20 rows per message, 45 rows go out as 20 "S-", 20 "--" and 5 "-E"; 7 rows go out as 7
    // "S-" and an empty "-E".
    do {
      size_t take = std::min(n - at, static_cast<size_t>(per));
      bool last = at + take == n;
      std::string flag = first ? "S-" : (last ? "-E" : "--");
      DtgMessage m{{}, head, flag, {rows.begin() + at, rows.begin() + at + take}};
      m.data = dtg_message_data(head, flag, m.rows);
      out.push_back(std::move(m));
      at += take;
      if (first && last) {  // one message held it all: close the segment with an empty one
        out.push_back({dtg_message_data(head, "-E", {}), head, "-E", {}});
      }
      first = false;
    } while (at < n);
  }
  return out;
}

}  // namespace metersim
