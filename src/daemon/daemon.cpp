// The daemon context: start-up contents of the shared records and their guarded accessors.

#include "daemon/daemon.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "link/meter_frame.h"

namespace appmeter {

namespace {

// The log notice was confirmed: the flag that asks the meter for its log belongs to the fleet
// worker, which clears it in its turn.
void job_log_confirmed(DispatchContext& d, const uint8_t*, size_t) {
  d.updateinfo.logfile_upload = 'N';
}

}  // namespace

// A daemon built without run_daemon (tests, fuzzers) starts from the same contents; start-up
// runs init_dtg again in its place in the order, which changes only the stamped time.
Daemon::Daemon(Config cfg)
    : config(std::move(cfg)), trace(config), uart(config.serial_device), link(uart) {
  uart.set_trace(&trace);
  init_dtg(*this);
  app_ctx.log_confirmed = [this] {
    const uint8_t none[1] = {0};
    fleet.post(job_log_confirmed, none, sizeof none);
  };
}

Daemon::~Daemon() {
  stop.request_stop();
  workers.clear();  // joins
}

}  // namespace appmeter
