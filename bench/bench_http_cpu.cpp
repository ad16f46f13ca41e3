// CPU time per delivered report: the authority's report post (HTTPS, "Connection: close", a new
// connection each time) made by this thread through the daemon's exchange, on a fresh transfer
// handle each time and on one kept handle, against the HTTPS stand-in on loopback. The trust
// store is as large as the system's: the system bundle with the stand-in's test CA added (the
// stand-in's certificate is in no system store), so each fresh handle parses as many
// certificates as a daemon without `ca_file` does. Only this thread's CPU time is counted, not
// the stand-in's. Plain program (no benchmark library), so that it also runs under qemu-arm.
//
//   bench_http_cpu [POSTS]      (default 200 each way)

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/http.h"
#include "testbed/testbed.h"

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Figure {
  double cpu_ms = 0, wall_ms = 0;
  int delivered = 0;
};

Figure posts(const std::string& url, const std::string& bundle, int n, appmeter::HttpSession* s) {
  appmeter::HttpRequest req;
  req.url = url;
  req.headers = {"Content-Type: application/json", "Connection: close"};
  req.post = true;
  req.body = std::string(
      "{\"appMeterId\":\"1234567890\",\"carRegNo\":\"12\xEA\xB0\x80"
      "1234\",\"dt\":"
      "\"20261222120000\",\"btn\":1,\"fare\":4800,\"lat\":37.5665350,\"lng\":126.9779690}");
  req.timeout_seconds = 10;
  req.ca_file = bundle;
  req.session = s;
  Figure f;
  double c0 = thread_cpu_ms(), w0 = wall_ms();
  for (int i = 0; i < n; ++i) {
    appmeter::HttpReply r = appmeter::http_exchange(req);
    if (r.done() && r.status == 200) ++f.delivered;
  }
  f.cpu_ms = (thread_cpu_ms() - c0) / n;
  f.wall_ms = (wall_ms() - w0) / n;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/appmeterd-httpcpu-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string host = testbed::Authority::unique_loopback(161);
  testbed::TestCa ca = testbed::TestCa::create(dir / "ca", {host});
  testbed::Authority authority(host, testbed::TlsFiles{ca.cert_file, ca.key_file});
  const std::string bundle = (dir / "bundle.pem").string();
  {
    std::ifstream system(kSystemBundle), test(ca.ca_file);
    std::ofstream out(bundle);
    out << system.rdbuf() << test.rdbuf();
  }
  size_t certs = 0;
  {
    std::ifstream in(bundle);
    std::string line;
    while (std::getline(in, line)) certs += line == "-----BEGIN CERTIFICATE-----";
  }
  const std::string url =
      "https://" + host + ":" + std::to_string(testbed::Authority::kReportPort) + "/app-meter/btn";

  posts(url, bundle, 5, nullptr);  // warm-up: the libraries' own first-use work
  Figure fresh = posts(url, bundle, n, nullptr);
  appmeter::HttpSession session;
  Figure kept = posts(url, bundle, n, &session);
  std::printf(
      "CPU per delivered report (HTTPS post, new connection each, trust store of %zu "
      "certificates), %d posts each:\n",
      certs, n);
  std::printf("| transfer handle | CPU per report | wall time per report | delivered |\n");
  std::printf("|---|---|---|---|\n");
  std::printf("| new for each report | %.2f ms | %.2f ms | %d |\n", fresh.cpu_ms, fresh.wall_ms,
              fresh.delivered);
  std::printf("| kept by the sender thread | %.2f ms | %.2f ms | %d |\n", kept.cpu_ms, kept.wall_ms,
              kept.delivered);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return fresh.delivered == n && kept.delivered == n ? 0 : 1;
}
