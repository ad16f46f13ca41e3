// What the fuzz targets share: a daemon configuration that reaches nothing (no line, no file, no
// program, no server that listens), and a quiet standard output.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "dtg/dtg_format.h"

namespace fuzz {

inline appmeter::Config offline_config() {
  appmeter::Config c;
  c.serial_device = "/nonexistent/tty";
  c.phone_number_file = "/nonexistent/phone_number";
  c.reboot_program = "/nonexistent/reboot";
  c.app_server_base = "http://127.0.0.1:1";
  c.firmware_server_base = "http://127.0.0.1:1";
  c.temp_dir = "/nonexistent";
  c.home_dir = "/nonexistent";
  c.spool_dir = "/nonexistent/spool";
  c.wget_program = "/nonexistent/wget";
  c.unzip_program = "/nonexistent/unzip";
  c.curl_program = "/nonexistent/curl";
  c.settings_file = "/nonexistent/appmeter.ini";  // authority_host stays empty: no allocation
  return c;
}

// A folder of the fuzzer's own under $TMPDIR (or /tmp) for the files a target makes, made once
// per process. Long runs go faster with TMPDIR on a RAM disk.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string name =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/appmeter-fuzz-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) std::abort();
    return name;
  }();
  return dir;
}

// A channel the daemon may hold: an IPv4 host of digits and dots, terminated, or none; a port
// 0..65535; a block limit of 0 or 10..300. Aborts otherwise.
inline void check_channel(const appmeter::dtg::ChannelConfig& c) {
  const size_t n = strnlen(c.host, sizeof c.host);
  if (n > 15) std::abort();
  for (size_t i = 0; i < n; ++i) {
    if ((c.host[i] < '0' || c.host[i] > '9') && c.host[i] != '.') std::abort();
  }
  if (c.port < 0 || c.port > appmeter::dtg::kMaxPort) std::abort();
  if (c.vdr_blk != 0 &&
      (c.vdr_blk < appmeter::dtg::kMinVdrBlk || c.vdr_blk > appmeter::dtg::kMaxVdrBlk))
    std::abort();
}

}  // namespace fuzz

// Every answer fails to reach the closed line and says so; keep the run quiet.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}
