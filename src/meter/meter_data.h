// Data messages to the meter: vehicle data, fare table, city and toll blocks, employee
// information. Each is built in the transmit buffer so that the resend timer can repeat it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace appmeter {

struct Daemon;

constexpr size_t kVehicleBodySize = 189;
constexpr size_t kFareBodySize = 300;

// Message 17 with the 189-byte vehicle body; does not arm the resend timer.
void sendVehicleInfo(Daemon& d, const uint8_t* body);
// Message 18 with the 300-byte fare body; arms the resend timer.
void sendFareInfo(Daemon& d, const uint8_t* body);
// Message 19 / 24: the next block (at most 3072 bytes) of the city / toll table held in
// updateinfo; advances its sent count and block number. Do not arm the resend timer.
void sendCityInfo(Daemon& d);
void sendTollInfo(Daemon& d);
// Message 42: company registration number, driver number and the driver's licence number from
// meterinfo; arms the resend timer. Runs on the authority sender thread.
void sendEmployeeInfo(Daemon& d);

}  // namespace appmeter
