// Feeds arbitrary bodies to the handling of the fleet server's status, tariff and driver-check
// replies: the first byte picks the reply, the rest is the body. The meter line is closed, no
// server listens (every follow-up exchange fails at once) and no program can be started, so only
// the parsing, the stored fields and the bodies built for the meter are exercised.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "appserver/replies.h"
#include "daemon/daemon.h"
#include "fuzz_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const appmeter::Config config = fuzz::offline_config();
  appmeter::Daemon d(config);
  std::memcpy(d.phone.number, "01212345678", 12);
  d.phone.valid = true;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      appmeter::on_status_reply(d, body.c_str());
      break;
    case 1:
      appmeter::on_fare_reply(d, body.c_str());
      break;
    case 2:
      appmeter::on_city_reply(d, body.c_str());
      break;
    case 3:
      appmeter::on_toll_reply(d, body.c_str());
      break;
    default:
      appmeter::on_employee_reply(d, body.c_str());
      break;
  }
  return 0;
}
