/*
 * Gives the tests throw-away folders, capture of an output stream, and whole-file reading and
 * writing. CapturedOutput points the stream's descriptor at a file and puts the old one back when
 * destroyed; text() reads that file.
 */
#include "test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "appmeterd-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The form with an error code does not throw, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

CapturedOutput::CapturedOutput(int fd, const std::filesystem::path& file) : fd_(fd), path_(file) {
  // Text buffered before the switch must go to the old destination, not into the capture file.
  std::fflush(nullptr);
  saved_ = ::dup(fd_);
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_ < 0 || out < 0) throw std::runtime_error("cannot capture an output stream");
  ::dup2(out, fd_);
  ::close(out);
}

CapturedOutput::~CapturedOutput() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
}

std::string CapturedOutput::text() const {
  std::fflush(nullptr);
  return read_file(path_);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace test_support
