// The handling of the fleet server's replies, from a completed transfer's body on: what each
// reply stores and sends to the meter. The exchanges of appserver.h call these after their GET;
// they can be given any body without a server (the fuzzer does).
#pragma once

namespace appmeter {

struct AppServerContext;

// Steps 2 onward of the status reply: "mdn", firmware, stored flags, vehicle data, tariff chain.
int on_status_reply(AppServerContext& d, const char* body);
// The tariff replies; results as queryFareInfo, queryCityInfo and queryTollInfo give them.
int on_fare_reply(AppServerContext& d, const char* body);
int on_city_reply(AppServerContext& d, const char* body);
int on_toll_reply(AppServerContext& d, const char* body);
// The driver check's reply: the driver id stored, or request 41 for an unusable reply; results
// as queryEmployeeInfo gives them for a completed transfer.
int on_employee_reply(AppServerContext& d, const char* body);

}  // namespace appmeter
