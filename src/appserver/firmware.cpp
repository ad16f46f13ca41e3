// The firmware fetch.

#include "appserver/firmware.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/daemon.h"
#include "meter/file.h"
#include "util/process.h"

namespace appmeter {

namespace {

// How long the download and the unpacking may hold the fleet worker at most.
constexpr auto kDownloadLimit = std::chrono::seconds(120);
constexpr auto kUnpackLimit = std::chrono::seconds(60);

// Firmware archives and images of this firmware line ("<version>_<release>.zip" and ".bin")
// left in `dir` by earlier fetches. Files received from the meter never have these names: such
// names are refused on receipt.
void remove_earlier_releases(const std::string& dir, std::string_view version) {
  namespace fs = std::filesystem;
  const std::string prefix = std::string(version) + "_";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view n(name);
    bool ours = n.size() > prefix.size() + 4 && n.substr(0, prefix.size()) == prefix &&
                (n.ends_with(".zip") || n.ends_with(".bin"));
    if (ours && !it->is_directory(ec)) ::unlink(it->path().c_str());
  }
}

}  // namespace

bool fetch_firmware(Daemon& d, std::string_view v, std::string_view r) {
  const Config& c = d.config;
  const std::string stem = std::string(v) + "_" + std::string(r);
  const std::string archive = c.temp_dir + "/" + stem + ".zip";
  const std::string image_name = stem + ".bin";
  const std::string image = c.temp_dir + "/" + image_name;
  ::unlink((c.home_dir + "/" + stem + ".zip").c_str());
  remove_earlier_releases(c.temp_dir, v);

  ProgramResult got =
      run_traced(d.trace,
                 {c.wget_program, "-t", "1", "--connect-timeout=1", "--progress=dot:mega", "-O",
                  archive, c.firmware_server_base + "/update/" + stem + ".zip"},
                 kDownloadLimit);
  bool ok = got.ok() &&
            run_traced(d.trace, {c.unzip_program, "-o", archive, image_name, "-d", c.temp_dir},
                       kUnpackLimit)
                .ok();
  ::unlink(archive.c_str());  // unpacked or not, the archive is no longer needed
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
