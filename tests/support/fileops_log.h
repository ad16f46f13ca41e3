// The log the file layer fileops_shim.c writes, and the medium it describes as a power cut leaves
// it: only what was synced survives (a file's data as at its last fsync/fdatasync, a folder's
// entries as at the folder's last fsync), in the manner of SQLite's crash-test file layer and of
// the ALICE study of what applications assume about their file systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace test_support {

// One record of the log (the format is described in fileops_shim.c).
struct FileOp {
  char op = 0;           // N W T S U R L F
  int64_t t_ns = 0;      // CLOCK_MONOTONIC: the clock of std::chrono::steady_clock
  uint64_t ino = 0;      // W T S F: the file or folder; N: the new one
  uint64_t parent = 0;   // N U R: the folder of `name`
  uint64_t parent2 = 0;  // R: the folder of `name2`
  std::string name, name2;
  bool folder = false;  // N
  int64_t offset = 0;   // W
  int64_t length = 0;   // T: the new size
  std::string bytes;    // W L
};

// Every whole record of the log at `path` (a torn last record is left out).
std::vector<FileOp> read_fileops_log(const std::filesystem::path& path);

// What the recorded files and folders hold, as they stand and as synced, record by record.
class SyncedMedium {
 public:
  // Everything under `root` as it is now counts as on the medium (present and synced): take it
  // before the recorded process starts.
  explicit SyncedMedium(const std::filesystem::path& root);

  void apply(const FileOp& op);
  // Writes what a power cut now would leave into `dest` (created; folders 0700, files 0600).
  // Folders named in `volatile_folders` (paths relative to the root) come back empty, as a
  // folder in RAM does.
  void rebuild(const std::filesystem::path& dest,
               const std::set<std::string>& volatile_folders = {}) const;
  // Records about a file or folder the medium did not know (its creation was not seen): each
  // one is a call the file layer missed.
  size_t unknown() const { return unknown_; }
  // Where the files and folders as they stand (synced or not) differ from what is under `root`
  // now, in words; empty when they match. Taken once the recorded process has ended, a
  // difference is a change the file layer did not see (stdio, mmap, a call it does not know).
  std::string differences(const std::filesystem::path& root) const;

 private:
  struct Node {
    bool folder = false;
    std::string data, synced;
    std::map<std::string, size_t> entries, synced_entries;
  };
  Node* node_of(uint64_t ino);
  void take(const std::filesystem::path& path, size_t node);
  void write_out(size_t node, const std::filesystem::path& dest, const std::string& relative,
                 const std::set<std::string>& volatile_folders) const;
  void compare(size_t node, const std::filesystem::path& path, std::string& out) const;

  std::vector<Node> nodes_;                      // each file or folder ever seen, by its own id
  std::unordered_map<uint64_t, size_t> by_ino_;  // inode number -> the node it now names
  size_t root_ = 0;
  size_t unknown_ = 0;
};

}  // namespace test_support
