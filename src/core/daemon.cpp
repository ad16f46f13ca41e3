// The daemon context: start-up contents of the shared records and their guarded accessors.

#include "core/daemon.h"

#include <cstring>
#include <ctime>

#include "meter/meter_frame.h"

namespace appmeter {

Daemon::Daemon(Config cfg) : config(std::move(cfg)), uart(config.serial_device), link(uart) {
  std::memset(&meterinfo, ' ', sizeof meterinfo);
  char now[15];
  currdatetime_str(now);
  std::memcpy(dtginfo.event_time, now, sizeof dtginfo.event_time);
  std::memcpy(dtginfo.segment_flag, "S-", 2);
}

Daemon::~Daemon() {
  stop.request_stop();
  workers.clear();  // joins
}

MeterInfo Daemon::meterinfo_copy() {
  std::lock_guard lock(meterinfo_mutex);
  return meterinfo;
}

bool Daemon::take_ack71() {
  std::lock_guard lock(ack71_mutex);
  if (ACK71_Buff[0] == 0) return false;
  link.sendACKMETER(ACK71_Buff);
  std::memset(ACK71_Buff, 0, sizeof ACK71_Buff);
  return true;
}

void Daemon::phone_number_copy(char out[12]) {
  std::lock_guard lock(phone_mutex);
  std::memcpy(out, phone_number, 12);
}

}  // namespace appmeter
