// The authority's app-meter service stand-in.

#include "testbed/authority.h"

#include <unistd.h>

namespace testbed {

// Both servers share one host and differ by port; each starts with status 1 in its replies, so a
// test sets only what it changes.
Authority::Authority(const std::string& host, const TlsFiles& tls)
    : auth_(host, kAuthPort, tls), reports_(host, kReportPort, tls) {
  set_auth_status(1);
  set_report_status(1);
}

std::string Authority::status_body(int status) {
  return "{\"status\":" + std::to_string(status) + "}";
}

void Authority::set_auth_status(int status) {
  auth_.set_reply(std::string(kAuthPath), Reply{.status = 200, .body = status_body(status)});
}

void Authority::set_report_status(int status) {
  set_report_reply(Reply{.status = 200, .body = status_body(status)});
}

// One reply serves all three report paths; the auth reply stays as it was.
void Authority::set_report_reply(const Reply& r) {
  for (std::string_view p : {kPowerPath, kButtonPath, kTripPath}) {
    reports_.set_reply(std::string(p), r);
  }
}

void Authority::set_outage(bool down) {
  auth_.set_outage(down);
  reports_.set_outage(down);
}

// The last two octets are the low 16 bits of the process id, so concurrent processes get different
// addresses unless their ids differ by a multiple of 65536: n = 1 and pid 4660 give 127.1.18.52.
// Keep n within 0 to 255.
std::string Authority::unique_loopback(int n) {
  auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(n) + "." + std::to_string((pid >> 8) & 255) + "." +
         std::to_string(pid & 255);
}

}  // namespace testbed
