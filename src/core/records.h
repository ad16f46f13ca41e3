// Fixed-layout records the daemon shares between its subsystems: the meter's identity and status,
// tariff data on its way to the meter, the DTG trip header and rows, the held-back
// acknowledgement and the board's telephone number. The dispatcher copies frame bytes into them
// whole and the DTG block copies them out whole, so their layouts are checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace appmeter {

// Vehicle and driver identity, 67 bytes of space-padded text; all spaces at start-up.
struct MeterInfo {
  char vin[17];             // message 57 frame bytes 28-44
  char car_type[2];         // 45-46
  char car_reg_no[12];      // 47-58, CP949 text
  char company_regnum[10];  // 59-68
  char driver_code[18];     // 69-86; message 60 bytes 28-45
  char driver_num[4];       // 87-90
  char employee_num[4];     // set from driver_num with every 57; message 59 bytes 28-31
};
static_assert(sizeof(MeterInfo) == 67);
static_assert(offsetof(MeterInfo, car_type) == 17 && offsetof(MeterInfo, car_reg_no) == 19 &&
              offsetof(MeterInfo, company_regnum) == 31 && offsetof(MeterInfo, driver_code) == 41 &&
              offsetof(MeterInfo, driver_num) == 59 && offsetof(MeterInfo, employee_num) == 63);
// Message 57 carries vin .. driver_num: frame bytes 28-90.
constexpr size_t kIdentityFrameOffset = 28;
constexpr size_t kIdentitySize = offsetof(MeterInfo, employee_num);  // 63

// The meter's software and tariff status, 128 bytes: a copy of message 58 frame bytes 28-155,
// all zero until the first 58 and replaced whole by each later one.
struct AppMeterInfo {
  char car_version[7];   // 28-34
  char fare_name[20];    // 35-54, CP949 text
  char fare_version[7];  // 55-61
  char vfare_use[1];     // 62
  char city_name[20];    // 63-82, CP949 text
  char city_version[7];  // 83-89
  char fw_version[6];    // 90-95; third character 'G': the meter sends the driver number itself
  char fw_release[7];    // 96-102
  char speed_factor[5];  // 103-107
  char reserved[5];      // 108-112, not read
  char unit_sn[11];      // 113-123
  char konai_mid[15];    // 124-138
  char konai_tid[8];     // 139-146
  char toll_id[2];       // 147-148
  char toll_version[7];  // 149-155
};
static_assert(sizeof(AppMeterInfo) == 128);
static_assert(offsetof(AppMeterInfo, fare_name) == 7 && offsetof(AppMeterInfo, vfare_use) == 34 &&
              offsetof(AppMeterInfo, city_name) == 35 && offsetof(AppMeterInfo, fw_version) == 62 &&
              offsetof(AppMeterInfo, speed_factor) == 75 && offsetof(AppMeterInfo, unit_sn) == 85 &&
              offsetof(AppMeterInfo, konai_tid) == 111 && offsetof(AppMeterInfo, toll_id) == 119 &&
              offsetof(AppMeterInfo, toll_version) == 121);
constexpr size_t kStatusFrameOffset = 28;

// Tariff data (fare, city and toll) from the fleet server on its way to the meter. All zero at
// start. Invariants: city_data_sent <= city_data_len <= 8192, toll_data_sent <= toll_data_len <=
// 4096.
struct UpdateInfo {
  char logfile_upload;  // 'Y': the fleet server wants the meter's log file
  char fare_update;     // 'Y': a new fare table is available
  char fare_version[7];
  char fare_name[20];  // NUL-terminated, at most 19 characters
  char vfare_use;      // 'N' by default
  char city_update;    // 'Y': a new city table is available
  char city_version[7];
  char city_name[20];  // NUL-terminated, at most 19 characters
  uint16_t city_data_len;
  uint16_t city_data_sent;
  uint8_t city_block_no;
  uint8_t city_data[8192];
  uint8_t toll_id;
  char toll_version[7];
  uint16_t toll_data_len;
  uint16_t toll_data_sent;
  uint8_t toll_block_no;
  uint8_t toll_data[4096];
};

// Header of every DTG block, 39 bytes.
struct DtgInfo {
  char head_data[20];    // message 70 frame bytes 14-33 of the latest header taken
  char event_time[14];   // YYYYMMDDhhmmss: start time, then message 03 (flag '1') bytes 14-27
  char segment_flag[2];  // 'S' opens a segment, 'E' as second character ends it, '-' otherwise
  char row_count[3];     // place of the row count; only the outgoing block carries it
};
static_assert(sizeof(DtgInfo) == 39);
static_assert(offsetof(DtgInfo, event_time) == 20 && offsetof(DtgInfo, segment_flag) == 34 &&
              offsetof(DtgInfo, row_count) == 36);

constexpr size_t kDtgRowSize = 68;
constexpr size_t kDtgRows = 300;

// The acknowledgement of a message 71 held back until its reports have left the queues:
// frame bytes 0-13 of that message, then zeros. Pending exactly while byte 0 (the STX) is set.
// The 64-byte event records of message 71 (record type at offset 3): power and button records,
// per-minute drive records, trip units and trip ends. One message carries at most 48 of them
// (a 3,072-byte block); every report builder reads them.
constexpr size_t kEventRecordSize = 64;
constexpr size_t kMaxEventRecords = 3072 / kEventRecordSize;  // 48

constexpr size_t kAck71Size = 32;

// File-transfer descriptor shared by both directions of a file transfer. The path is not a
// fixed field: the folder it lies in is configurable.
struct UploadFileInfo {
  std::string path;  // full path of a file sent to the meter; folder of a file received
  char name[32];     // as announced in message 14, at most 31 characters
  int32_t size;      // measured for a file sent, as announced for a file received
};

}  // namespace appmeter
