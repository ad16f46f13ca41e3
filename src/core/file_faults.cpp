// The console notice for the daemon's own files.

#include "core/file_faults.h"

#include <cstdio>

namespace appmeter {

namespace {

// Each kind of file has its own atomic flag: failed() sets it and prints the kind's line only if
// it was clear, and succeeded() clears it.
const char* line_of(OwnFile kind) {
  switch (kind) {
    case OwnFile::kTrip:
      return "trip file error!";
    case OwnFile::kSettings:
      return "settings file write error!";
    case OwnFile::kSpool:
      return "spool write error!";
    default:
      return "received file write error!";
  }
}

}  // namespace

void FileFaults::failed(OwnFile kind) {
  // The exchange sets and tests in one step, so threads failing together print once.
  if (reported_[static_cast<int>(kind)].exchange(true)) return;
  std::printf("%s\n", line_of(kind));
  std::fflush(stdout);
}

void FileFaults::succeeded(OwnFile kind) {
  reported_[static_cast<int>(kind)].store(false);
}

}  // namespace appmeter
