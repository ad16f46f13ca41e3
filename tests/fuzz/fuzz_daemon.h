// What the fuzz targets share: a daemon configuration that reaches nothing (no line, no file, no
// program, no server that listens), and a quiet standard output.
#pragma once

#include <cstdio>

#include "core/config.h"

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
  c.wget_program = "/nonexistent/wget";
  c.unzip_program = "/nonexistent/unzip";
  c.curl_program = "/nonexistent/curl";
  c.settings_file = "/nonexistent/appmeter.ini";  // authority_host stays empty: no allocation
  return c;
}

}  // namespace fuzz

// Every answer fails to reach the closed line and says so; keep the run quiet.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}
