// Helpers shared by the test programs: temporary folders and small file utilities.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// A fresh folder under the system's temporary directory, removed with everything in it when the
// object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// One of the process's output streams (1 standard output, 2 standard error) into a file while it
// lives: the daemon's console lines, as a field engineer would read them.
class CapturedOutput {
 public:
  CapturedOutput(int fd, const std::filesystem::path& file);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // Everything written so far (the stream stays captured).
  std::string text() const;

 private:
  int fd_;
  int saved_ = -1;
  std::filesystem::path path_;
};

// Writes text to a file, replacing it.
void write_file(const std::filesystem::path& path, const std::string& text);
// Whole file as text; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
