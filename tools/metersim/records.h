// The 64-byte event records the meter sends in message "71": power, button, trip-unit and
// trip-end records, built field by field at their offsets (little-endian, unaligned).
#pragma once

#include <cstdint>
#include <span>

#include "metersim/drive_records.h"
#include "metersim/frame.h"

namespace metersim {

inline constexpr uint16_t kNoValue16 = 65535;

// Record type 3.
struct PowerRecord {
  uint32_t event_time = 0;  // Unix time
  double latitude = 37.5665;
  double longitude = 126.978;
  uint8_t power_state = 1;  // e.g. 1 on, 0 off
  uint16_t daily_seq = kNoValue16;
  uint16_t driver_no = kNoValue16;
};

// Record type 5.
struct ButtonRecord {
  uint16_t head_value = 0;  // offsets 1-2
  uint32_t event_time = 0;
  uint8_t button = 1;
  uint8_t button_state = 0;
  double longitude_e6 = 126978000.0;  // millionths of a degree
  double latitude_e6 = 37566500.0;
  uint32_t fare = 0;
  uint32_t distance = 0;
  uint16_t call_fare = 0;
  uint32_t add_fare = 0;
  uint8_t pay_type = 0;
  uint8_t drive_subkey = 0;
  uint16_t daily_seq = 1;
  uint16_t hipass_fare = kNoValue16;
  uint16_t driver_no = kNoValue16;
  uint32_t voucher_fare = 0xFFFFFFFFu;
};

// Record type 7.
struct TripUnitRecord {
  uint16_t trip_no = 1;  // 65535: trip_no_alt holds it
  uint16_t unit_idx = 0;
  uint32_t event_time = 0;
  double longitude = 126.978;
  double latitude = 37.5665;
  double speed = 30.0;
  double unit_dist = 0.132;
  uint8_t pay_flags = 0;
  double remain_dist = 100.0;
  uint8_t remain_sec = 0;
  uint16_t added_pay = 100;
  uint32_t sum_pay = 4800;
  uint8_t unit_flags = 0;
  uint8_t unit_flags2 = 0;
  uint16_t trip_no_alt = 0;
};

// Record type 8.
struct TripEndRecord {
  uint16_t trip_no = 1;
  uint32_t event_time = 0;
  uint32_t pay = 4800;
  uint16_t call_pay = 0;
  uint32_t etc_pay = 0;
  uint8_t ext = 0;
  uint32_t in_time = 0;
  float in_longitude = 126.978f;
  float in_latitude = 37.5665f;
  uint32_t out_time = 0;
  float out_longitude = 127.0276f;
  float out_latitude = 37.4979f;
  float on_dist = 5.25f;
  float empty_dist = 1.5f;
  uint8_t trip_type = 1;
  uint8_t trepay = 0;
  uint8_t surge_rate = 0;
  uint8_t rate_plan_type = 1;
  uint8_t rate_plan_dtl_type = 0;
  uint8_t pltfom_se_type = 0;
  uint8_t pltfom_fee_type = 0;
  uint16_t trip_no_alt = 0;
};

Bytes record(const PowerRecord& r);
Bytes record(const ButtonRecord& r);
Bytes record(const TripUnitRecord& r);
Bytes record(const TripEndRecord& r);
// A record of any other type (type 4, unknown types): the type at offset 3, zeros elsewhere.
// Drive records (type 6) are built by drive_record().
Bytes plain_record(uint8_t type);

// The data of one message "71" (before escaping): the records back to back.
Bytes event_data(std::span<const Bytes> records);

}  // namespace metersim
