// Drive records (type 6) of message 71: one sample per minute of driving, as the meter sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "metersim/frame.h"

namespace metersim {

// Drive record layout, 64 bytes, little-endian, unaligned; other bytes are zero.
//
//   3      record type, 6
//   4..7   u32 Unix time of the sample
//   8      u8  speed, km/h
//   9..10  u16 distance, metres driven in the minute
//   11..14 u32 latitude, millionths of a degree
//   15..18 u32 longitude, millionths of a degree
//   20..21 u16 driver number; 65535: none
inline constexpr size_t kEventRecordSize = 64;
inline constexpr uint8_t kDriveRecordType = 6;
inline constexpr size_t kDriveTypeOffset = 3;
inline constexpr size_t kDriveTimeOffset = 4;
inline constexpr size_t kDriveSpeedOffset = 8;
inline constexpr size_t kDriveDistanceOffset = 9;
inline constexpr size_t kDriveLatitudeOffset = 11;
inline constexpr size_t kDriveLongitudeOffset = 15;
inline constexpr size_t kDriveDriverOffset = 20;
inline constexpr uint16_t kNoDriver = 65535;

struct DriveSample {
  uint32_t time = 0;
  uint8_t speed = 0;
  uint16_t distance = 0;
  uint32_t latitude_e6 = 0;
  uint32_t longitude_e6 = 0;
  uint16_t driver_no = kNoDriver;
};

// The 64 bytes of one drive record.
Bytes drive_record(const DriveSample& s);

// A plausible shift in Seoul: `minutes` samples one minute apart from `start` (Unix time), the
// taxi moving north-east from City Hall (37.566535, 126.977969) at city speeds, stopping now
// and then at lights, driven by `driver_no`.
std::vector<DriveSample> drive_shift(size_t minutes, uint32_t start, uint16_t driver_no = 37);

// The records of the samples back to back, ready to be the data of one message 71.
Bytes drive_records(std::span<const DriveSample> samples);

}  // namespace metersim
