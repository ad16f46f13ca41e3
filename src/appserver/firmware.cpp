// The firmware fetch.

#include "appserver/firmware.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "appserver/appserver.h"
#include "core/config.h"
#include "core/health.h"
#include "core/trace.h"
#include "link/file.h"
#include "util/process.h"
#include "util/signature.h"
#include "util/unique_file.h"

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
                (n.ends_with(".zip") || n.ends_with(".bin") || n.ends_with(".zip.sig"));
    if (ours && !it->is_directory(ec)) ::unlink(it->path().c_str());
  }
}

ProgramResult download(Trace& trace, const Config& c, const std::string& out,
                       const std::string& url) {
  return run_traced(
      trace,
      {c.wget_program, "-t", "1", "--connect-timeout=1", "--progress=dot:mega", "-O", out, url},
      kDownloadLimit);
}

// The detached signature as wget left it, read up to one byte past the longest a signature may
// be (so that a longer file fails the check); empty when it is missing, empty or unreadable.
std::string read_signature(const std::string& path) {
  std::string sig;
  UniqueFile f = open_own_file(path.c_str(), O_RDONLY, "rb");
  if (!f) return sig;
  char buf[kMaxSignatureFile + 1];
  size_t n = std::fread(buf, 1, sizeof buf, f.get());
  if (!std::ferror(f.get())) sig.assign(buf, n);
  return sig;
}

// Why the archive at `archive`, just fetched, is not taken under the configured key: empty when
// its signature (the archive's address plus ".sig", fetched the same way) verifies over the
// archive's bytes. The signature's file is deleted again whatever the answer.
std::string signature_refusal(Trace& trace, const Config& c, const std::string& archive,
                              const std::string& url) {
  const std::string sig_file = archive + ".sig";
  ProgramResult got = download(trace, c, sig_file, url + ".sig");
  std::string sig = got.ok() ? read_signature(sig_file) : std::string();
  ::unlink(sig_file.c_str());
  if (sig.empty()) return "no signature";
  if (!signature_verifies(c.firmware_public_key_pem, archive, sig)) return "bad signature";
  return {};
}

}  // namespace

bool fetch_firmware(AppServerContext& d, std::string_view v, std::string_view r) {
  const Config& c = d.config;
  const std::string stem = std::string(v) + "_" + std::string(r);
  const std::string archive = c.temp_dir + "/" + stem + ".zip";
  const std::string image_name = stem + ".bin";
  const std::string image = c.temp_dir + "/" + image_name;
  ::unlink((c.home_dir + "/" + stem + ".zip").c_str());
  remove_earlier_releases(c.temp_dir, v);

  const std::string url = c.firmware_server_base + "/update/" + stem + ".zip";
  bool ok = download(d.trace, c, archive, url).ok();
  // With a signing key, nothing reads the archive (unzip included) before its signature
  // verifies. A refused release is counted, and the update goes on as when none is offered.
  if (ok && !c.firmware_public_key_pem.empty()) {
    if (std::string why = signature_refusal(d.trace, c, archive, url); !why.empty()) {
      ::unlink(archive.c_str());
      ::unlink(image.c_str());
      d.health.record_firmware_refused(stem, std::move(why));
      return false;
    }
  }
  ok = ok && run_traced(d.trace, {c.unzip_program, "-o", archive, image_name, "-d", c.temp_dir},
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
  return FileExist(d.file_ctx) == 0;
}

}  // namespace appmeter
