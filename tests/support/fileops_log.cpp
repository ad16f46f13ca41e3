/*
 * Reads the recorded file operations and replays them on an in-memory tree that keeps two states
 * of each node: as it stands and as last synced. The tree is loaded from the real folder first,
 * then `apply` must get the records in log order, since each one builds on the state left by those
 * before. `rebuild` can be called between any two records and writes out the synced state, while
 * `differences` compares the standing state with the disk.
 */
#include "fileops_log.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

// Reading stops at the first record that is incomplete or does not parse, and what came before it
// is returned; a log that cannot be opened gives an empty list. Fields are split on white space,
// so recorded names must contain none.
std::vector<FileOp> read_fileops_log(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<FileOp> ops;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    std::istringstream line(text.substr(at, eol - at));
    at = eol + 1;
    FileOp op;
    int folder = 0;
    line >> op.op >> op.t_ns;
    switch (op.op) {
      case 'N':
        line >> op.parent >> op.name >> op.ino >> folder;
        op.folder = folder != 0;
        break;
      case 'W':
        line >> op.ino >> op.offset >> op.length;
        break;
      case 'T':
        line >> op.ino >> op.length;
        break;
      case 'S':
      case 'F':
        line >> op.ino;
        break;
      case 'U':
        line >> op.parent >> op.name;
        break;
      case 'R':
        line >> op.parent >> op.name >> op.parent2 >> op.name2;
        break;
      case 'L':
        line >> op.length;
        break;
      default:
        return ops;  // not a record: the rest cannot be trusted
    }
    if (!line) return ops;
    // The payload is taken by length, not by line, as it may itself contain newlines. After the
    // header "W 5 12 0 3", `at` stands on the first of 3 bytes, and adding 3 brings it to the next
    // header.
    if (op.op == 'W' || op.op == 'L') {
      if (at + static_cast<size_t>(op.length) > text.size()) return ops;  // torn
      op.bytes = text.substr(at, static_cast<size_t>(op.length));
      at += static_cast<size_t>(op.length);
      if (op.op == 'L') op.length = 0;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

SyncedMedium::SyncedMedium(const fs::path& root) {
  nodes_.emplace_back();
  root_ = 0;
  take(root, root_);
}

// Nodes are named by index because `nodes_` grows during the recursion, which may move its
// elements; a reference held across the loop would dangle.
void SyncedMedium::take(const fs::path& path, size_t node) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read " + path.string());
  by_ino_[st.st_ino] = node;
  if (S_ISDIR(st.st_mode)) {
    nodes_[node].folder = true;
    for (const auto& e : fs::directory_iterator(path)) {
      size_t child = nodes_.size();
      nodes_.emplace_back();
      nodes_[node].entries[e.path().filename().string()] = child;
      take(e.path(), child);
    }
    nodes_[node].synced_entries = nodes_[node].entries;
  } else {
    std::ifstream in(path, std::ios::binary);
    nodes_[node].data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    nodes_[node].synced = nodes_[node].data;
  }
}

// The pointer is good only until `nodes_` next grows.
SyncedMedium::Node* SyncedMedium::node_of(uint64_t ino) {
  auto it = by_ino_.find(ino);
  if (it == by_ino_.end()) {
    ++unknown_;
    return nullptr;
  }
  return &nodes_[it->second];
}

void SyncedMedium::apply(const FileOp& op) {
  switch (op.op) {
    case 'N': {
      Node* parent = node_of(op.parent);
      if (parent == nullptr) return;
      size_t id = nodes_.size();
      parent->entries[op.name] = id;  // `parent` stays valid: nothing added to nodes_ yet
      nodes_.emplace_back();
      nodes_.back().folder = op.folder;
      // An inode number freed by a removal can come back for a new file, so the newest creation
      // wins. The old node stays in `nodes_`, where a folder's synced entries may still lead to
      // it.
      by_ino_[op.ino] = id;
      return;
    }
    case 'W': {
      Node* n = node_of(op.ino);
      if (n == nullptr) return;
      size_t end = static_cast<size_t>(op.offset) + op.bytes.size();
      // A write past the end leaves a gap of zeros: with 4 bytes held, 2 bytes at offset 6 make
      // the size 8 and bytes 4 and 5 zero.
      if (n->data.size() < end) n->data.resize(end, '\0');
      n->data.replace(static_cast<size_t>(op.offset), op.bytes.size(), op.bytes);
      return;
    }
    case 'T': {
      Node* n = node_of(op.ino);
      if (n != nullptr) n->data.resize(static_cast<size_t>(op.length), '\0');
      return;
    }
    case 'S': {
      Node* n = node_of(op.ino);
      if (n == nullptr) return;
      // Syncing a file does not sync its name: until its folder is synced too, a new file is
      // absent from the rebuilt tree. With only the folder synced, it comes back empty.
      if (n->folder) {
        n->synced_entries = n->entries;
      } else {
        n->synced = n->data;
      }
      return;
    }
    case 'U': {
      Node* parent = node_of(op.parent);
      // Only the standing entry goes; the synced one brings the file back until the folder's next
      // sync.
      if (parent != nullptr) parent->entries.erase(op.name);
      return;
    }
    case 'R': {
      Node* from = node_of(op.parent);
      Node* to = node_of(op.parent2);
      if (from == nullptr || to == nullptr) return;
      auto it = from->entries.find(op.name);
      if (it == from->entries.end()) {
        ++unknown_;
        return;
      }
      // The id is copied out before the erase invalidates `it`. Setting the new name replaces any
      // entry already there. After a move between folders, syncing only the target rebuilds the
      // file under both names, and syncing only the source under neither.
      size_t id = it->second;
      from->entries.erase(it);
      to->entries[op.name2] = id;
      return;
    }
    default:
      return;  // L and F change nothing on the medium
  }
}

void SyncedMedium::rebuild(const fs::path& dest,
                           const std::set<std::string>& volatile_folders) const {
  write_out(root_, dest, "", volatile_folders);
}

void SyncedMedium::write_out(size_t node, const fs::path& dest, const std::string& relative,
                             const std::set<std::string>& volatile_folders) const {
  const Node& n = nodes_[node];
  if (!n.folder) {
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    out << n.synced;
    out.close();
    fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
    return;
  }
  fs::create_directories(dest);
  fs::permissions(dest, fs::perms::owner_all);
  // The check comes after the folder is created, so a volatile folder exists but nothing below it
  // is written.
  if (volatile_folders.count(relative) > 0) return;
  for (const auto& [name, child] : n.synced_entries) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    write_out(child, dest / name, rel, volatile_folders);
  }
}

std::string SyncedMedium::differences(const fs::path& root) const {
  std::string out;
  compare(root_, root, out);
  return out;
}

// Walks the standing entries, not the synced ones. A missing path or a mismatch of kind ends the
// descent there, giving one line for a whole subtree.
void SyncedMedium::compare(size_t node, const fs::path& path, std::string& out) const {
  const Node& n = nodes_[node];
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) {
    out += path.string() + ": missing on the disk\n";
    return;
  }
  if (n.folder != fs::is_directory(status)) {
    out += path.string() + ": a " + (n.folder ? "folder" : "file") + " here, not on the disk\n";
    return;
  }
  if (!n.folder) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data != n.data) {
      out += path.string() + ": " + std::to_string(n.data.size()) + " bytes here, " +
             std::to_string(data.size()) + " different ones on the disk\n";
    }
    return;
  }
  // Names found only on the disk are reported here, without descending; those found only in the
  // tree are reported by the recursive call below.
  for (const auto& e : fs::directory_iterator(path)) {
    if (n.entries.count(e.path().filename().string()) == 0) {
      out += e.path().string() + ": on the disk, not here\n";
    }
  }
  for (const auto& [name, child] : n.entries) compare(child, path / name, out);
}

}  // namespace test_support
