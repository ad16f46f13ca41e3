// The firmware fetch: the archive <version>_<release>.zip from the firmware server through the
// wget program (and its signature <version>_<release>.zip.sig when a signing key is set), its
// image <version>_<release>.bin unpacked with unzip into temp_dir.
#pragma once

#include <string_view>

namespace appmeter {

struct AppServerContext;

// Fetches and unpacks the image of firmware version `v`, release `r` (both already checked to
// hold only letters, digits, '.', '-' and '_'). Earlier archives and images of that name are
// deleted first, and each program's exit status is checked, so only a freshly fetched image is
// ever announced. With `firmware_public_key` set, the archive's detached signature (its address
// plus ".sig") is fetched the same way and must verify over the archive's bytes before it is
// unpacked; a release refused for it leaves no archive, signature or image behind and is counted
// in the status file. True when the image is open for sending in upload_fileinfo (FileExist).
bool fetch_firmware(AppServerContext& d, std::string_view v, std::string_view r);

}  // namespace appmeter
