// get_token on an arbitrary reply and key: the bytes before the input's first 0x01 are the key,
// the rest is the text. The value buffer is exactly kTokenValueSize bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* split = static_cast<const uint8_t*>(std::memchr(data, 0x01, size));
  const size_t key_size = split ? static_cast<size_t>(split - data) : 0;
  const size_t text_begin = split ? key_size + 1 : 0;
  std::vector<char> key(data, data + key_size);
  key.push_back('\0');
  std::vector<char> text(data + text_begin, data + size);
  text.push_back('\0');
  const std::vector<char> text_before = text;

  std::vector<char> value(appmeter::kTokenValueSize, 'V');
  const unsigned stored = appmeter::get_token(text.data(), key.data(), value.data());
  if (stored > appmeter::kTokenValueMax) std::abort();
  if (stored == 0) {
    for (char c : value) {
      if (c != 'V') std::abort();  // a missing key leaves the value alone
    }
  } else if (value[stored] != '\0' || std::strlen(value.data()) > stored) {
    std::abort();
  }
  if (text != text_before) std::abort();
  return 0;
}
