// Feeds arbitrary trip files to the trip report: the first 64 bytes are the trip-end record
// (its type forced to 8), the rest is what biz_<n>.dat holds when the trip ends (torn records
// included). Every document built must be JSON that cJSON reads back.

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/daemon.h"
#include "fuzz_daemon.h"
#include "molit/molit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kRecord = 64;
  if (size < kRecord) return 0;
  static const appmeter::Config config = [] {
    appmeter::Config c = fuzz::offline_config();
    c.temp_dir = fuzz::scratch_dir();
    c.appmeter_id = "1234567890";
    return c;
  }();
  uint8_t end[kRecord];
  std::memcpy(end, data, kRecord);
  end[3] = 8;
  const std::string path =
      config.temp_dir + "/biz_" + std::to_string(appmeter::trip_number(end)) + ".dat";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data + kRecord, 1, size - kRecord, f);
  std::fclose(f);

  // One daemon for the whole run (no thread runs): what an input changes, the next overwrites.
  static appmeter::Daemon d(config);
  {
    appmeter::TripWriter w(d);
    if (!w.make_biz_message(end, kRecord) || w.documents().size() != 1) std::abort();
    for (const std::string& doc : w.documents()) {
      cJSON* parsed = cJSON_Parse(doc.c_str());
      if (parsed == nullptr) std::abort();
      cJSON_Delete(parsed);
    }
  }
  std::remove(path.c_str());
  return 0;
}
