// Data messages to the meter: vehicle data, fare table, city and toll blocks, employee
// information. Each is built in the transmit buffer so that the resend timer can repeat it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/records.h"

namespace appmeter {

class MeterLink;

// What the update phase's frames use: the link, the tables being sent and the sequence number
// the chain waits on. The composition root builds it.
struct MeterDataContext {
  MeterLink& link;
  UpdateInfo& updateinfo;
  std::optional<uint32_t>& update_awaiting_seq;  // set to the frame sent
};

constexpr size_t kVehicleBodySize = 189;
constexpr size_t kFareBodySize = 300;

// Message 17 with the 189-byte vehicle body; does not arm the resend timer.
void sendVehicleInfo(MeterDataContext& d, const uint8_t* body);
// Message 18 with the 300-byte fare body; arms the resend timer.
void sendFareInfo(MeterDataContext& d, const uint8_t* body);
// Message 19 / 24: the next block (at most 3072 bytes) of the city / toll table held in
// updateinfo; advances its sent count and block number. Do not arm the resend timer.
void sendCityInfo(MeterDataContext& d);
void sendTollInfo(MeterDataContext& d);
// Message 42: company registration number, driver number and the driver's licence number from
// the meter's identity `m`; arms the resend timer. Runs on the authority sender thread.
void sendEmployeeInfo(MeterLink& link, const MeterInfo& m);

}  // namespace appmeter
