// Feeds arbitrary bytes from the "meter" through frame assembly and the dispatcher. The line is
// closed, so answers go nowhere; the sanitizers watch every read and write.

#include <cstdint>
#include <cstdio>

#include "core/daemon.h"
#include "fuzz_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const appmeter::Config config = fuzz::offline_config();
  appmeter::Daemon d(config);
  // Let message 71 through so that the event records are sorted too.
  d.state_molit_proc.store(appmeter::kMolitAuthed);
  // The fleet worker's jobs run on this thread as soon as a frame has queued one.
  for (size_t i = 0; i < size; ++i) {
    appmeter::ProcAPPMeter(d, data[i]);
    if (data[i] == 0x03) d.fleet.run_pending(d);
  }
  return 0;
}
