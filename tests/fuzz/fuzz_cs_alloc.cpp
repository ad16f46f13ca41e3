// Feeds arbitrary answers of the DTG channel allocation to apply_allocation. Whatever the
// answer, the channel in memory stays one the settings file may hold (an IPv4 host or none, a
// port within range, a block limit of 0 or 10..300), and when the answer changed it, the file
// written reads back as the same record.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/daemon.h"
#include "dtg/dtg.h"
#include "fuzz_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const appmeter::Config config = [] {
    appmeter::Config c = fuzz::offline_config();
    c.settings_file = fuzz::scratch_dir() + "/appmeter.ini";
    return c;
  }();
  // One daemon for the whole run (no thread runs): what an input changes, the next overwrites.
  static appmeter::Daemon d(config);
  d.dtg.config = appmeter::dtg::ChannelConfig{};  // every answer meets the start-up channel
  std::string answer(reinterpret_cast<const char*>(data), size);
  if (appmeter::apply_allocation(d, answer.c_str())) {
    const appmeter::dtg::ChannelConfig kept = d.dtg.channel();
    appmeter::ReadConfig(d);
    if (!appmeter::dtg::same_settings(kept, d.dtg.channel())) std::abort();
  }
  fuzz::check_channel(d.dtg.channel());
  return 0;
}
