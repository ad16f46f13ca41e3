// DTG upload.

#include "dtg/dtg.h"

#include "core/daemon.h"
#include "core/worker.h"

namespace appmeter {

void init_dtg(Daemon&) {}
void ReadConfig(Daemon&) {}
void get_derpersion_message(Daemon&) {}

void dtgTASK(Daemon&, std::stop_token stop) {
  while (pause_for(stop, std::chrono::seconds(1))) {
  }
}

}  // namespace appmeter
