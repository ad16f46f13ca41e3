// Feeds arbitrary settings files to ReadConfig: whatever the file holds, the channel loaded is
// one the daemon can use (a terminated IPv4 host or none, a port within range, a block limit of
// 0 or 10..300), or all zero.

#include <cstdint>
#include <cstdio>

#include "daemon/daemon.h"
#include "dtg/dtg.h"
#include "fuzz_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const appmeter::Config config = [] {
    appmeter::Config c = fuzz::offline_config();
    c.settings_file = fuzz::scratch_dir() + "/appmeter.ini";
    return c;
  }();
  std::FILE* f = std::fopen(config.settings_file.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // One daemon for the whole run (no thread runs): what an input changes, the next overwrites.
  static appmeter::Daemon d(config);
  appmeter::ReadConfig(d);
  fuzz::check_channel(d.dtg.channel());
  return 0;
}
