// Feeds arbitrary 64-byte event records to the drive-event and authority builders: the first
// 67 bytes are the meter's identity record, the rest is one area of records. Each request must
// be a URL of printable ASCII without a space (a record can never break its query string), and
// each authority document JSON that cJSON reads back.

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/daemon.h"
#include "fuzz_daemon.h"
#include "molit/molit.h"
#include "tacho/tacho.h"

namespace {

void check_json(const std::string& doc) {
  cJSON* parsed = cJSON_Parse(doc.c_str());
  if (parsed == nullptr) std::abort();
  cJSON_Delete(parsed);
}

void check_url(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kRecord = 64;
  if (size < sizeof(appmeter::MeterInfo) + kRecord) return 0;
  static const appmeter::Config config = [] {
    appmeter::Config c = fuzz::offline_config();
    c.drive_event_api_base = "http://127.0.0.1:1";
    c.appmeter_id = "1234567890";
    return c;
  }();
  // One daemon for the whole run (no thread runs): what an input changes, the next overwrites.
  static appmeter::Daemon d(config);
  std::memcpy(&d.meterinfo.value, data, sizeof d.meterinfo.value);
  const uint8_t* area = data + sizeof d.meterinfo.value;
  // The builders read one record at a time: a few records say as much as a whole message's 48,
  // and keep every input quick.
  constexpr size_t kMaxRecords = 8;
  const size_t count = std::min((size - sizeof d.meterinfo.value) / kRecord, kMaxRecords) * kRecord;
  for (size_t at = 0; at < count; at += kRecord) {
    const uint8_t* r = area + at;
    for (int type : {appmeter::kTachoPower, appmeter::kTachoButton, appmeter::kTachoDrive}) {
      std::string url = appmeter::build_tacho_request(d, type, area, r);
      if (!url.empty()) check_url(url);
    }
    check_json(appmeter::power_document(d, r));
    check_json(appmeter::button_document(d, r));
    check_json(appmeter::trip_document(d, appmeter::trip_number(r), r, kRecord));
  }
  return 0;
}
