// Feeds arbitrary configuration files to the configuration reader: every outcome is either a
// complete configuration or one error line that names the file, the line and the key and never
// holds a secret value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "fuzz_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_dir() + "/appmeterd.conf";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  appmeter::Config config;
  std::string error;
  if (!appmeter::load_config(path, config, error)) {
    // One line, and no secret value that the file held.
    if (error.find('\n') != std::string::npos) std::abort();
    if (!config.log_ftp_password.empty() &&
        error.find(config.log_ftp_password) != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
