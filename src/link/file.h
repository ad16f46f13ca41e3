// File transfers with the meter over the framed link, in both directions: the firmware image to
// the meter (message 14 announces it, the meter pulls it block by block with its
// acknowledgements, message 16 ends it), and a file from the meter (its log), which is written
// under temp_dir and then uploaded to the fleet's FTP server with the curl program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "util/unique_file.h"

namespace appmeter {

class FileFaults;
class MeterLink;
class Trace;
struct Config;
struct SyncCalls;

// State of both directions; fleet worker only.
struct FileTransfer {
  // Sending: the file being sent, open while the transfer is under way, and the sequence number
  // of the 14, 15 or 16 last sent, whose acknowledgement alone moves the transfer on.
  UniqueFile file_handle;
  std::optional<uint32_t> awaiting_seq;
  // Receiving: the file being written, and a received file that is closed but not yet uploaded
  // (a failed upload is tried again on the meter's repeat of message 16).
  UniqueFile dnfile;
  std::string dnfile_path;
  bool dnfile_failed = false;  // a write failed: the file is gone and its message 16 refused
  std::string pending_upload;
  int upload_attempts = 0;
  // The last message 15 written, byte for byte: a repeat (the meter missed its acknowledgement)
  // is answered but not written again. Its decoded block.
  std::vector<uint8_t> last_15;
  uint8_t block[3072] = {};
};

// What the file transfers use: their state, the file being sent, and the few services they
// need. The composition root builds it.
struct FileContext {
  FileTransfer& file;
  UploadFileInfo& upload_fileinfo;  // the file to send: its path, name and size
  const Config& config;
  MeterLink& link;
  const SyncCalls& syncs;   // a received file's syncs
  FileFaults& file_faults;  // the received file's notice
  Trace& trace;             // the upload program's run
};

constexpr size_t kFileNameField = 32;  // message 14: the name, space padded; then 8 size digits
constexpr int kMaxUploadAttempts = 3;

// Opens upload_fileinfo.path for sending (closing a file still open from an earlier transfer)
// and stores its size. 0 open, -1 it could not be opened.
int FileExist(FileContext& d);
// Message 14 announcing upload_fileinfo's name and size (length field "0038"); arms the timer.
void sendFileReady(FileContext& d);
// Reads up to 3072 bytes of the file being sent. 0 with *count set; -1 at the end of the file;
// -2 on a read error.
int ReadFileData(FileContext& d, uint8_t* buf, uint16_t* count);
// Message 15 with the next block; the sequence number is taken before the read. 0 sent; -1 the
// file had no more data and nothing was sent; -2 a read error, nothing sent.
int sendFileData(FileContext& d);
// Message 16 ending the transfer (no body); arms the timer. Closes the file.
int sendFileDone(FileContext& d);
// The meter acknowledged our 14, 15 or 16 with sequence number `seq`: moves the transfer on.
// An acknowledgement of anything but the frame last sent is ignored.
void file_acknowledged(FileContext& d, int code, uint32_t seq);

// Message 14 from the meter: opens temp_dir/<name> for writing (closing, without uploading, a
// file still open). Every 14 starts afresh: an earlier file still waiting for its upload is
// given up. A name that is not a plain file name, or that names a file the daemon or the modem
// keeps in temp_dir, is refused: no file is opened. Returns 0.
int DownloadFileRDY(FileContext& d, const char* name);
// Message 15: appends the block to the open file. 0 written (or no file open); 1 the write
// failed: the partial file is deleted and the file's message 16 will be refused.
int DownloadFile(FileContext& d, const uint8_t* data, size_t count);
// Message 16: closes the file and uploads it. 0 when the meter may be told the file is done
// (uploaded, or no file was open); 1 when the file was not written whole (it is deleted) or the
// upload failed (the file waits for a repeat).
int DownloadFileDONE(FileContext& d);

}  // namespace appmeter
