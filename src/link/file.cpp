// File transfers with the meter.

#include "link/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "core/config.h"
#include "core/file_faults.h"
#include "core/trace.h"
#include "link/meter_frame.h"
#include "link/meter_link.h"
#include "util/durable.h"
#include "util/process.h"

namespace appmeter {

using namespace frame;

namespace {

// The upload of a received file may hold the fleet worker this long at most.
constexpr auto kUploadLimit = std::chrono::seconds(120);

void close_sending(FileContext& d) {
  d.file.file_handle.reset();
  d.file.awaiting_seq.reset();
}

// A plain file name: 1 to 31 letters, digits, '.', '-' and '_', not beginning with '.' or '-'.
bool plain_name(std::string_view n) {
  if (n.empty() || n.size() >= kFileNameField || n[0] == '.' || n[0] == '-') return false;
  return std::all_of(n.begin(), n.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Files the daemon or the modem keeps in temp_dir, which a name from the meter may not replace:
// the telephone-number and settings files, trip files, firmware archives and images.
bool reserved_name(const FileContext& d, std::string_view n) {
  namespace fs = std::filesystem;
  fs::path target = (fs::path(d.config.temp_dir) / std::string(n)).lexically_normal();
  for (const std::string& kept : {d.config.phone_number_file, d.config.settings_file}) {
    if (fs::path(kept).lexically_normal() == target) return true;
  }
  if (n.substr(0, 4) == "biz_" && ends_with(n, ".dat")) return true;
  return ends_with(n, ".zip") || ends_with(n, ".bin");
}

// curl reads its user option from standard input, so the password never stands on a command
// line. Inside a quoted option value '\' and '"' are escaped.
std::string curl_user_option(const Config& c) {
  std::string out = "user = \"";
  for (char ch : c.log_ftp_user + ":" + c.log_ftp_password) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  return out + "\"\n";
}

}  // namespace

int FileExist(FileContext& d) {
  close_sending(d);
  UniqueFile f(std::fopen(d.upload_fileinfo.path.c_str(), "rbe"));
  if (!f) return -1;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return -1;
  long size = std::ftell(f.get());
  if (size < 0 || size > 99999999 || std::fseek(f.get(), 0, SEEK_SET) != 0) return -1;
  d.upload_fileinfo.size = static_cast<int32_t>(size);
  d.file.file_handle = std::move(f);
  return 0;
}

void sendFileReady(FileContext& d) {
  const UploadFileInfo& u = d.upload_fileinfo;
  d.file.awaiting_seq = d.link.send_data_frame(
      "14", true,
      [&](uint32_t, uint8_t* f) {
        uint8_t* at = f + kDataOffset;
        std::memset(at, ' ', kFileNameField);
        std::memcpy(at, u.name, strnlen(u.name, kFileNameField - 1));
        decstr(reinterpret_cast<char*>(at + kFileNameField), static_cast<uint32_t>(u.size), 8, 0);
        return kFileNameField + 8;
      },
      "0038");  // the meter has always been sent 38 here, for a 40-byte body
}

int ReadFileData(FileContext& d, uint8_t* buf, uint16_t* count) {
  std::FILE* f = d.file.file_handle.get();
  if (f == nullptr) return -1;
  size_t n = std::fread(buf, 1, kMaxBlock, f);
  if (n == 0) return std::ferror(f) ? -2 : -1;
  *count = static_cast<uint16_t>(n);
  return 0;
}

int sendFileData(FileContext& d) {
  int result = 0;
  auto seq = d.link.send_data_frame("15", true, [&](uint32_t, uint8_t* f) -> std::optional<size_t> {
    uint8_t block[kMaxBlock];
    uint16_t count = 0;
    result = ReadFileData(d, block, &count);
    if (result != 0) return std::nullopt;
    size_t n = count;
    dle_adder(f + kDataOffset, block, &n);
    return n;
  });
  if (seq) d.file.awaiting_seq = seq;
  return result;
}

int sendFileDone(FileContext& d) {
  d.file.file_handle.reset();
  d.file.awaiting_seq =
      d.link.send_data_frame("16", true, [](uint32_t, uint8_t*) { return size_t{0}; });
  return 0;
}

void file_acknowledged(FileContext& d, int code, uint32_t seq) {
  if (!d.file.awaiting_seq || *d.file.awaiting_seq != seq) return;  // duplicate or late
  d.link.clear_timer();
  if (code == 16) {
    d.file.awaiting_seq.reset();  // the transfer is over
    return;
  }
  switch (sendFileData(d)) {
    case 0:
      break;
    case -1:
      sendFileDone(d);
      break;
    default:
      close_sending(d);  // a read error ends the transfer without a done message
      break;
  }
}

namespace {

// A received file that was not written whole is never uploaded: it is deleted.
void lose_received_file(FileContext& d) {
  FileTransfer& t = d.file;
  d.file_faults.failed(OwnFile::kReceived);
  t.dnfile.reset();
  if (!t.dnfile_path.empty()) ::unlink(t.dnfile_path.c_str());
  t.dnfile_path.clear();
  t.dnfile_failed = true;
}

}  // namespace

int DownloadFileRDY(FileContext& d, const char* name) {
  FileTransfer& t = d.file;
  t.dnfile.reset();  // a file still open is abandoned, not uploaded
  t.dnfile_path.clear();
  t.dnfile_failed = false;
  t.pending_upload.clear();  // each received file stands alone
  t.upload_attempts = 0;
  t.last_15.clear();
  d.upload_fileinfo.path = d.config.temp_dir + "/";
  std::memset(d.upload_fileinfo.name, 0, sizeof d.upload_fileinfo.name);
  std::string_view n(name);
  if (!plain_name(n) || reserved_name(d, n)) return 0;
  std::memcpy(d.upload_fileinfo.name, n.data(), n.size());
  std::string path = d.upload_fileinfo.path + std::string(n);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A link in the file's place is refused like a name that is not plain. Any other failure
    // (a full or read-only disk, a folder of that name) loses the file: its 16 is refused.
    if (errno != ELOOP) lose_received_file(d);
    return 0;
  }
  t.dnfile_path = path;
  t.dnfile.reset(::fdopen(fd, "wb"));
  if (!t.dnfile) {  // out of memory: the file cannot be written, so it is lost like one above
    ::close(fd);
    lose_received_file(d);
  }
  return 0;
}

int DownloadFile(FileContext& d, const uint8_t* data, size_t count) {
  FileTransfer& t = d.file;
  std::FILE* f = t.dnfile.get();
  if (f == nullptr) return t.dnfile_failed ? 1 : 0;
  if (std::fwrite(data, 1, count, f) == count) return 0;
  lose_received_file(d);
  return 1;
}

int DownloadFileDONE(FileContext& d) {
  FileTransfer& t = d.file;
  if (t.dnfile) {
    // Buffered blocks reach the disk only here: the flush and the close are checked too. The
    // file, and its entry in the folder, are on the medium before the 16 is acknowledged.
    std::FILE* f = t.dnfile.release();
    bool whole = std::fflush(f) == 0 && d.syncs.fdatasync(::fileno(f)) == 0;
    whole = std::fclose(f) == 0 && whole;
    whole = whole && sync_folder(d.syncs, d.config.temp_dir);
    if (!whole) {
      lose_received_file(d);
      return 1;
    }
    d.file_faults.succeeded(OwnFile::kReceived);
    t.pending_upload = t.dnfile_path;
    t.dnfile_path.clear();
    t.upload_attempts = 0;
  }
  if (t.dnfile_failed) return 1;
  if (t.pending_upload.empty()) return 0;  // nothing open: a repeat after a done upload
  if (t.upload_attempts >= kMaxUploadAttempts) return 1;  // given up; the file stays
  ++t.upload_attempts;
  const Config& c = d.config;
  ProgramResult r = run_traced(
      d.trace, {c.curl_program, "-s", "-S", "-K", "-", "-T", t.pending_upload, c.log_ftp_url},
      kUploadLimit, curl_user_option(c));
  if (!r.ok()) return 1;
  t.pending_upload.clear();
  return 0;
}

}  // namespace appmeter
