// Fleet drive-event reporting.

#include "tacho/tacho.h"

#include "core/daemon.h"
#include "core/worker.h"

namespace appmeter {

void init_tacho(Daemon&) {}

void tachoTASK(Daemon&, std::stop_token stop) {
  while (pause_for(stop, std::chrono::seconds(1))) {
  }
}

}  // namespace appmeter
