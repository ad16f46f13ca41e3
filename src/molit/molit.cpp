// Authority app-meter reporting.

#include "molit/molit.h"

#include "core/daemon.h"
#include "core/worker.h"

namespace appmeter {

void molitTASK(Daemon&, std::stop_token stop) {
  while (pause_for(stop, std::chrono::seconds(1))) {
  }
}

}  // namespace appmeter
