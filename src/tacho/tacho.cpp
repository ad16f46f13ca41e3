// Fleet drive-event reporting.

#include "tacho/tacho.h"

#include "core/daemon.h"
#include "core/worker.h"

namespace appmeter {

// Placeholders until the request builder lands.
int gen_tacho_message(Daemon&, int, const uint8_t*, size_t) {
  return 0;
}
size_t tacho_requests_for(int, const uint8_t*, size_t count) {
  return count / 64;
}

void init_tacho(Daemon&) {}

void tachoTASK(Daemon&, std::stop_token stop) {
  while (pause_for(stop, std::chrono::seconds(1))) {
  }
}

}  // namespace appmeter
