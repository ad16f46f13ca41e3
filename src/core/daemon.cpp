// The daemon context: start-up contents of the shared records and their guarded accessors.

#include "core/daemon.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "meter/meter_frame.h"

namespace appmeter {

// A daemon built without run_daemon (tests, fuzzers) starts from the same contents; start-up
// runs init_dtg again in its place in the order, which changes only the stamped time.
Daemon::Daemon(Config cfg) : config(std::move(cfg)), uart(config.serial_device), link(uart) {
  init_dtg(*this);
}

Daemon::~Daemon() {
  stop.request_stop();
  workers.clear();  // joins
}

AppMeterInfo Daemon::status_copy() {
  std::lock_guard lock(status_mutex);
  return status_received;
}

void Daemon::note_update_progress() {
  update_progress_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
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

void Daemon::hold_ack71(const uint8_t* frame) {
  std::lock_guard lock(ack71_mutex);
  std::memset(ACK71_Buff, 0, sizeof ACK71_Buff);
  std::memcpy(ACK71_Buff, frame, frame::kDataOffset);
  ack71_molit_target = molit.molit_msg_q.pushed();
  ack71_tacho_target = tacho.tacho_msg_q.pushed();
}

bool Daemon::recheck_ack71() {
  std::lock_guard lock(ack71_mutex);
  if (ACK71_Buff[0] == 0) return false;
  // Counts wrap at 2^32: the difference says how many of the items before the target are
  // still queued or in flight.
  if (static_cast<int32_t>(ack71_molit_target - molit.molit_msg_q.popped()) > 0) return false;
  if (static_cast<int32_t>(ack71_tacho_target - tacho.tacho_msg_q.popped()) > 0) return false;
  link.sendACKMETER(ACK71_Buff);
  std::memset(ACK71_Buff, 0, sizeof ACK71_Buff);
  return true;
}

void Daemon::phone_number_copy(char out[12]) {
  std::lock_guard lock(phone_mutex);
  std::memcpy(out, phone_number, 12);
}

}  // namespace appmeter
