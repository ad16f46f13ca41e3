// KStoUTF8 on arbitrary bytes: reads only the input, writes only the documented output size, and
// always produces valid UTF-8 that never uses an overlong form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/HCode_Conv.h"

namespace {

// Length of the valid UTF-8 sequence at s[0..n), or 0.
size_t utf8_sequence(const uint8_t* s, size_t n) {
  if (s[0] < 0x80) return 1;
  if (s[0] < 0xE0 || s[0] > 0xEF || n < 3) return 0;  // KStoUTF8 only writes three-byte forms
  if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
  const unsigned u = (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
  if (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF)) return 0;
  return 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copies at exactly their sizes, so that any access beyond them is caught.
  std::vector<uint8_t> src(data, data + size);
  std::vector<char> dst(appmeter::kstoutf8_capacity(size));
  const size_t n = appmeter::KStoUTF8(src.data(), dst.data(), src.size());
  if (n >= dst.size() || dst[n] != '\0') std::abort();
  const auto* out = reinterpret_cast<const uint8_t*>(dst.data());
  for (size_t i = 0; i < n;) {
    const size_t step = utf8_sequence(out + i, n - i);
    if (step == 0) std::abort();
    i += step;
  }
  return 0;
}
