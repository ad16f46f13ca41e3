// Feeds arbitrary bytes from the "meter" through frame assembly and the dispatcher. The line is
// closed, so answers go nowhere; the fleet server is the in-process stand-in on loopback, so the
// status, tariff and driver replies drive the update chain as a real server's would. No program
// can be started. The sanitizers watch every read and write.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"
#include "fuzz_daemon.h"
#include "testbed/fleet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testbed::FleetServer fleet;
  static const appmeter::Config config = [] {
    appmeter::Config c = fuzz::offline_config();
    c.app_server_base = fleet.base_url();
    return c;
  }();
  fleet.clear_requests();  // the record would grow with every run
  appmeter::Daemon d(config);
  std::memcpy(d.phone.number, testbed::FleetServer::kDefaultMdn.data(), 11);
  d.phone.valid = true;
  // Let message 71 through so that the event records are sorted too.
  d.state_molit_proc.store(appmeter::kMolitAuthed);
  // The fleet worker's jobs run on this thread as soon as a frame has queued one.
  for (size_t i = 0; i < size; ++i) {
    appmeter::ProcAPPMeter(d, data[i]);
    if (data[i] == 0x03) d.fleet.run_pending(d);
  }
  return 0;
}
