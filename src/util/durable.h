// How the daemon's own files reach the medium: a file's data synced, and the entry of every file
// or folder it creates or removes synced in the folder that holds it.
#pragma once

#include <unistd.h>

#include <string>

namespace appmeter {

// The two syncs, as one replaceable pair: a test puts failing or counting ones in their place.
struct SyncCalls {
  int (*fdatasync)(int) = ::fdatasync;
  int (*fsync)(int) = ::fsync;
};

// Syncs the entries of the folder `dir`. False when it cannot be opened or synced.
bool sync_folder(const SyncCalls& s, const std::string& dir);

// Makes `dir` a folder of the daemon's own (created 0700 when missing, its entry then synced in
// its parent; never through a symbolic link). False when it cannot be used.
bool make_durable_folder(const SyncCalls& s, const std::string& dir);

// Removes the file `name` from folder `dir` and syncs the folder, so that a file removed does
// not come back after a power cut. True when the file is gone for good (or was not there).
bool remove_durably(const SyncCalls& s, const std::string& dir, const std::string& name);

}  // namespace appmeter
