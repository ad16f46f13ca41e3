// The console notice for the daemon's own files that cannot be written (a full or read-only
// temp_dir, a folder in a file's place): said once when a kind of file starts failing, and again
// only after it has been written once more in between.
#pragma once

#include <atomic>

namespace appmeter {

enum class OwnFile : int {
  kTrip = 0,      // "trip file error!": a trip file could not be written or read
  kSettings = 1,  // "settings file write error!"
  kReceived = 2,  // "received file write error!": a file from the meter did not reach the disk
  kSpool = 3,     // "spool write error!": the spool folder cannot be written
};

// Any thread may call either member; each kind is one atomic flag.
class FileFaults {
 public:
  // Prints the kind's line on standard output unless it was printed since the last success.
  void failed(OwnFile kind);
  // The kind was written whole: its next failure is said again.
  void succeeded(OwnFile kind);

 private:
  std::atomic<bool> reported_[4] = {};
};

}  // namespace appmeter
