// Exchanges with the fleet app server: the status query that drives the update phase, the
// tariff queries, the driver check, the error report and the log-upload notice. They run on the
// fleet worker (the error report and the notice on the notice sender), one at a time, and block
// that thread, never the intake loop, for up to 20 seconds each.
#pragma once

#include <atomic>
#include <functional>

#include "core/records.h"
#include "core/retry.h"
#include "core/shared.h"

namespace appmeter {

class Health;
class MeterLink;
class Notices;
class Trace;
struct Config;
struct FileContext;
struct MeterDataContext;
namespace spool {
class SetAside;
class Spool;
}  // namespace spool

// What the exchanges with the fleet app server, the firmware fetch and the notice sender use:
// the update phase's state and the few services they need. The composition root builds it.
struct AppServerContext {
  // ---- Fleet worker only: the update phase.
  AppMeterInfo& appmeterinfo;  // the status the update chain works from
  UpdateInfo& updateinfo;
  uint8_t& retryCount;               // failed status queries in a row; saturates at 255
  UploadFileInfo& upload_fileinfo;   // the firmware image to send
  MeterDataContext& meter_data_ctx;  // the update frames to the meter
  FileContext& file_ctx;             // the firmware image goes to the meter as a file
  // ---- Services.
  const Config& config;
  MeterLink& link;
  Health& health;
  Trace& trace;
  Guarded<MeterInfo>& meterinfo;
  PhoneNumber& phone;
  std::atomic<int>& state_sys_proc;
  // ---- The notice sender.
  Notices& notices;
  spool::Spool& spool;
  spool::SetAside& given_up;  // notices given up
  // The log notice was confirmed: the flag that asks the meter for its log is cleared, on the
  // fleet worker, which owns it.
  std::function<void()> log_confirmed;
};

// Reports the meter's identity and versions and acts on the answer: firmware, vehicle data,
// then the tariff chain. 1 when the vehicle data (or a firmware file) went to the meter, -1 on
// an "mdn" mismatch, 0 otherwise.
int queryAppmeterInfo(AppServerContext& d);

// The tariff chain, in the order fare, city, toll; ends with request 20 when nothing is due.
// A city table is due when the server announced one whose version or name differs from the
// meter's.
bool city_table_due(const AppServerContext& d);
int checkFareCity(AppServerContext& d);
int checkToll(AppServerContext& d);
// 1 when a table was accepted (and its first part sent), 0 nothing to send or a bad reply, -1 a
// failed transfer or an "mdn" mismatch.
int queryFareInfo(AppServerContext& d);
int queryCityInfo(AppServerContext& d);
int queryTollInfo(AppServerContext& d);

// The driver check of the employee number in meterinfo: 0 the driver is known and the driver
// field now holds nine '#' and the server's driver id; 1 unknown driver or a bad reply (request
// 41 to the meter); -1 the server could not be reached (request 43).
int queryEmployeeInfo(AppServerContext& d);
// Reports a meter error number; 0 sent, -1 the transfer failed.
int sendErrorInfo(AppServerContext& d, int error_no);
// Confirms the delivered log file; clears updateinfo.logfile_upload when the server says "ok".
int logFileDone(AppServerContext& d);

// The same two exchanges as the notice sender judges them: delivered on a 2xx answer, an HTTP
// error on any other status, a transport failure when no answer came. `confirmed`: the log
// notice's answer says "ok" (the caller clears the flag on the fleet worker).
Delivery error_report_exchange(AppServerContext& d, int error_no);
Delivery log_notice_exchange(AppServerContext& d, bool& confirmed);
// The path and query those exchanges ask for: "/errorInfo?mdn=...&error_no=N" for a 44, or
// "/logfile?mdn=..." for a 22.
std::string notice_target(AppServerContext& d, uint8_t code, int error_no);

}  // namespace appmeter
