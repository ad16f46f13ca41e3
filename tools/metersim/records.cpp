// The meter's event records, written at their offsets.

#include "metersim/records.h"

#include <bit>
#include <cstring>

namespace metersim {
namespace {

static_assert(std::endian::native == std::endian::little,
              "records are written in the host's order, which must be the meter's");

// The buffer starts zeroed, so offsets no put() reaches stay zero. The width written is that of
// the member passed in, so a member's type is part of the layout: daily_seq at 25 fills 25 and 26,
// and driver_no follows at 27.
class Writer {
 public:
  explicit Writer(uint8_t type) : bytes_(kEventRecordSize, 0) { bytes_[3] = type; }
  template <typename T>
  Writer& put(size_t offset, T v) {
    // Copied bytewise because many offsets are unaligned for their type, such as the double at 10
    // in a button record. Nothing checks the range: offset plus sizeof v must stay within
    // kEventRecordSize.
    std::memcpy(bytes_.data() + offset, &v, sizeof v);
    return *this;
  }
  // Moves the buffer out, so this has to be the last call on a Writer.
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

}  // namespace

Bytes record(const PowerRecord& r) {
  return Writer(3)
      .put(4, r.event_time)
      .put(8, r.latitude)
      .put(16, r.longitude)
      .put(24, r.power_state)
      .put(25, r.daily_seq)
      .put(27, r.driver_no)
      .take();
}

Bytes record(const ButtonRecord& r) {
  // head_value lies before the type byte at offset 3, so it must stay two bytes wide.
  return Writer(5)
      .put(1, r.head_value)
      .put(4, r.event_time)
      .put(8, r.button)
      .put(9, r.button_state)
      .put(10, r.longitude_e6)
      .put(18, r.latitude_e6)
      .put(27, r.fare)
      .put(31, r.distance)
      .put(35, r.call_fare)
      .put(37, r.add_fare)
      .put(41, r.pay_type)
      .put(42, r.drive_subkey)
      .put(43, r.daily_seq)
      .put(45, r.hipass_fare)
      .put(47, r.driver_no)
      .put(49, r.voucher_fare)
      .take();
}

Bytes record(const TripUnitRecord& r) {
  return Writer(7)
      .put(1, r.trip_no)
      .put(4, r.unit_idx)
      .put(6, r.event_time)
      .put(10, r.longitude)
      .put(18, r.latitude)
      .put(26, r.speed)
      .put(34, r.unit_dist)
      .put(42, r.pay_flags)
      .put(43, r.remain_dist)
      .put(51, r.remain_sec)
      .put(52, r.added_pay)
      .put(54, r.sum_pay)
      .put(58, r.unit_flags)
      .put(59, r.unit_flags2)
      .put(60, r.trip_no_alt)
      .take();
}

Bytes record(const TripEndRecord& r) {
  // Positions are four-byte floats here, not the doubles of the other records, hence the steps of
  // 4 from 19 to 47.
  return Writer(8)
      .put(1, r.trip_no)
      .put(4, r.event_time)
      .put(8, r.pay)
      .put(12, r.call_pay)
      .put(14, r.etc_pay)
      .put(18, r.ext)
      .put(19, r.in_time)
      .put(23, r.in_longitude)
      .put(27, r.in_latitude)
      .put(31, r.out_time)
      .put(35, r.out_longitude)
      .put(39, r.out_latitude)
      .put(43, r.on_dist)
      .put(47, r.empty_dist)
      .put(51, r.trip_type)
      .put(52, r.trepay)
      .put(53, r.surge_rate)
      .put(54, r.rate_plan_type)
      .put(55, r.rate_plan_dtl_type)
      .put(56, r.pltfom_se_type)
      .put(57, r.pltfom_fee_type)
      .put(58, r.trip_no_alt)
      .take();
}

Bytes plain_record(uint8_t type) {
  return Writer(type).take();
}

Bytes event_data(std::span<const Bytes> records) {
  Bytes out;
  // No count or separator goes between records; three of them simply make 192 bytes.
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace metersim
