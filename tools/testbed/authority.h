// The authority's app-meter service stand-in: driver authentication over HTTPS on port 55000 and
// the power, button and trip reports over HTTPS on port 45000, both on one loopback address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testbed/service.h"
#include "testbed/test_ca.h"

namespace testbed {

// Both services answer {"status":1} (accepted) until told otherwise. The ports are the
// authority's own and fixed, so each test gives its stand-in a loopback address of its own
// (unique_loopback()) and a certificate that names it.
class Authority {
 public:
  static constexpr int kAuthPort = 55000;
  static constexpr int kReportPort = 45000;
  static constexpr std::string_view kAuthPath = "/app-meter/auth/appmt";
  static constexpr std::string_view kPowerPath = "/app-meter/power";
  static constexpr std::string_view kButtonPath = "/app-meter/btn";
  static constexpr std::string_view kTripPath = "/app-meter/biz";

  // Listens on host (numeric loopback) with the certificate and key of `tls`.
  Authority(const std::string& host, const TlsFiles& tls);

  Service& auth() { return auth_; }
  Service& reports() { return reports_; }
  const std::string& host() const { return auth_.host(); }

  // Standing replies {"status":N} for the authentication / for all three report paths.
  void set_auth_status(int status);
  void set_report_status(int status);
  // Standing reply for every report path.
  void set_report_reply(const Reply& r);
  // Both services down (connections refused) or up again.
  void set_outage(bool down);

  // Every report received, all paths together, in arrival order.
  std::vector<Request> reports_received() const { return reports_.requests(); }

  static std::string status_body(int status);
  // A loopback address no other test process uses at the same time: 127.<n>.<pid high>.<pid
  // low>; a process that needs several passes a different n (1..254) for each.
  static std::string unique_loopback(int n);

 private:
  Service auth_;
  Service reports_;
};

}  // namespace testbed
