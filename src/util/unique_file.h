// A stdio file that closes itself.
#pragma once

#include <cstdio>
#include <memory>

namespace appmeter {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace appmeter
