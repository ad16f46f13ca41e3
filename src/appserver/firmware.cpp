// The firmware fetch.

#include "appserver/firmware.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/daemon.h"
#include "meter/file.h"
#include "util/process.h"

namespace appmeter {

namespace {

// How long the download and the unpacking may block the intake loop at most.
constexpr auto kDownloadLimit = std::chrono::seconds(120);
constexpr auto kUnpackLimit = std::chrono::seconds(60);

}  // namespace

bool fetch_firmware(Daemon& d, std::string_view v, std::string_view r) {
  const Config& c = d.config;
  const std::string stem = std::string(v) + "_" + std::string(r);
  const std::string archive = c.temp_dir + "/" + stem + ".zip";
  const std::string image_name = stem + ".bin";
  const std::string image = c.temp_dir + "/" + image_name;
  ::unlink((c.home_dir + "/" + stem + ".zip").c_str());
  ::unlink(archive.c_str());
  ::unlink(image.c_str());

  ProgramResult got =
      run_program({c.wget_program, "-t", "1", "--connect-timeout=1", "--progress=dot:mega", "-O",
                   archive, c.firmware_server_base + "/update/" + stem + ".zip"},
                  kDownloadLimit);
  bool ok = got.ok() && run_program({c.unzip_program, "-o", archive, image_name, "-d", c.temp_dir},
                                    kUnpackLimit)
                            .ok();
  if (!ok) {
    ::unlink(image.c_str());  // a partial image is never announced
    return false;
  }
  d.upload_fileinfo.path = image;
  std::memset(d.upload_fileinfo.name, 0, sizeof d.upload_fileinfo.name);
  std::memcpy(d.upload_fileinfo.name, image_name.data(), image_name.size());
  return FileExist(d) == 0;
}

}  // namespace appmeter
