// Drive records of message 71.

#include "metersim/drive_records.h"

#include <cstring>

namespace metersim {

namespace {

template <typename T>
void put(Bytes& rec, size_t offset, T v) {
  std::memcpy(rec.data() + offset, &v, sizeof v);  // the board and the meter are little-endian
}

}  // namespace

Bytes drive_record(const DriveSample& s) {
  Bytes rec(kEventRecordSize, 0);
  rec[kDriveTypeOffset] = kDriveRecordType;
  put(rec, kDriveTimeOffset, s.time);
  put(rec, kDriveSpeedOffset, s.speed);
  put(rec, kDriveDistanceOffset, s.distance);
  put(rec, kDriveLatitudeOffset, s.latitude_e6);
  put(rec, kDriveLongitudeOffset, s.longitude_e6);
  put(rec, kDriveDriverOffset, s.driver_no);
  return rec;
}

std::vector<DriveSample> drive_shift(size_t minutes, uint32_t start, uint16_t driver_no) {
  // City speeds in km/h, a stop at a light every few minutes.
  static constexpr uint8_t kSpeeds[] = {32, 41, 0, 18, 47, 52, 36, 0, 24, 58, 44, 29};
  std::vector<DriveSample> out;
  uint32_t lat = 37566535, lon = 126977969;
  for (size_t i = 0; i < minutes; ++i) {
    DriveSample s;
    s.time = start + static_cast<uint32_t>(60 * i);
    s.speed = kSpeeds[i % std::size(kSpeeds)];
    s.distance = static_cast<uint16_t>(s.speed * 1000 / 60);  // metres in one minute
    // About 0.7 of the distance north, 0.7 east: 1 m is ~9 millionths of a degree of latitude
    // and ~11 of longitude here.
    lat += s.distance * 9 * 7 / 10;
    lon += s.distance * 11 * 7 / 10;
    s.latitude_e6 = lat;
    s.longitude_e6 = lon;
    s.driver_no = driver_no;
    out.push_back(s);
  }
  return out;
}

Bytes drive_records(std::span<const DriveSample> samples) {
  Bytes out;
  for (const DriveSample& s : samples) {
    Bytes rec = drive_record(s);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

}  // namespace metersim
