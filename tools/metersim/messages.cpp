// Data blocks of the meter's identity and status messages.

#include "metersim/messages.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace metersim {

// Builds the data part of the meter's messages as fixed-width text, where a field's position
// follows from the widths before it. The identity and status blocks pass every field through
// fixed(), so a value of the wrong size cannot shift the fields after it. Widths count bytes, so a
// two-byte CP949 character uses up two. timed_data() then puts the 14-digit time in front of a
// block.
std::string fixed(std::string_view value, size_t width) {
  std::string s(value.substr(0, width));
  s.resize(width, ' ');
  return s;
}

Bytes identity_data(const Identity& id) {
  // The widths add up to kIdentitySize: 17 + 2 + 12 + 10 + 18 + 4 = 63. A changed width moves
  // every later field.
  std::string s = fixed(id.vin, 17) + fixed(id.car_type, 2) + fixed(id.car_reg_no, 12) +
                  fixed(id.company_regnum, 10) + fixed(id.driver_code, 18) +
                  fixed(id.driver_num, 4);
  return Bytes(s.begin(), s.end());
}

Bytes status_data(const Status& st) {
  // These widths add up to 128, the value of kStatusSize.
  std::string s = fixed(st.car_version, 7) + fixed(st.fare_name, 20) + fixed(st.fare_version, 7) +
                  fixed(st.vfare_use, 1) + fixed(st.city_name, 20) + fixed(st.city_version, 7) +
                  fixed(st.fw_version, 6) + fixed(st.fw_release, 7) + fixed(st.speed_factor, 5) +
                  fixed(st.unused, 5) + fixed(st.unit_sn, 11) + fixed(st.konai_mid, 15) +
                  fixed(st.konai_tid, 8) + fixed(st.toll_id, 2) + fixed(st.toll_version, 7);
  return Bytes(s.begin(), s.end());
}

Bytes timed_data(std::span<const uint8_t> fields, std::string_view time) {
  std::string t = time.empty() ? local_time_14() : std::string(time);
  // A shorter time is filled with zeros, so "20230719" becomes "20230719000000"; a longer one is
  // cut.
  t.resize(kTimeWidth, '0');
  // Sized once and copied into: GCC 12 for armhf reads the grow-and-insert form as out of bounds.
  Bytes out(t.size() + fields.size());
  std::copy(t.begin(), t.end(), out.begin());
  std::copy(fields.begin(), fields.end(), out.begin() + static_cast<std::ptrdiff_t>(t.size()));
  return out;
}

Bytes default_log_text() {
  static constexpr std::string_view kText =
      "20230719 060001 I power on, firmware AM1000 2307180\n"
      "20230719 060002 I fare table 0000001, city table 0000001, toll table 0000001\n"
      "20230719 060010 I link to the modem up, 115200 baud\n"
      "20230719 061532 I trip #1 start, fare 4800\n"
      "20230719 063004 I trip #1 end, distance 8.4 km, fare 11200, card\n"
      "20230719 064511 W printer paper low\n"
      "20230719 070000 I shift total 11200, trips 1\n";
  return Bytes(kText.begin(), kText.end());
}

Bytes file_ready_data(std::string_view name, size_t size) {
  char digits[16];
  // The remainder holds the number to eight digits: 1234 gives "00001234", and 100000000 wraps to
  // "00000000".
  std::snprintf(digits, sizeof digits, "%08zu", size % 100000000);
  std::string s = fixed(name, kFileNameWidth) + digits;
  return Bytes(s.begin(), s.end());
}

Bytes identity_message_data(const Identity& id) {
  return timed_data(identity_data(id));
}
Bytes status_message_data(const Status& st) {
  return timed_data(status_data(st));
}

}  // namespace metersim
