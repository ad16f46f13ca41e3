// Feeds arbitrary bytes from the "meter" through frame assembly and the dispatcher. The line is
// closed, so answers go nowhere; the sanitizers watch every read and write.

#include <cstdint>
#include <cstdio>

#include "core/daemon.h"

namespace {

appmeter::Config fuzz_config() {
  appmeter::Config c;
  c.serial_device = "/nonexistent/tty";
  c.phone_number_file = "/nonexistent/phone_number";
  c.reboot_program = "/nonexistent/reboot";
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every answer fails to reach the closed line and says so; keep the run quiet.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const appmeter::Config config = fuzz_config();
  appmeter::Daemon d(config);
  // Let message 71 through so that the event records are sorted too.
  d.state_molit_proc.store(appmeter::kMolitAuthed);
  for (size_t i = 0; i < size; ++i) appmeter::ProcAPPMeter(d, data[i]);
  return 0;
}
