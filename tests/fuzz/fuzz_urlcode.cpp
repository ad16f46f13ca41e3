// URLencode then URLdecode on arbitrary text: the escaped form uses only the kept characters and
// "%xx", and decoding it gives the text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text is the input up to its first zero byte.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const std::string original(text.data());

  appmeter::EncodedText encoded = appmeter::URLencode(text.data());
  if (!encoded) std::abort();
  const size_t len = std::strlen(encoded.get());
  if (len > 3 * original.size()) std::abort();
  for (size_t i = 0; i < len; ++i) {
    const char c = encoded[i];
    if (c == ' ' || c == '+' || static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  // Decode a copy of exactly the encoded size.
  std::vector<char> round(encoded.get(), encoded.get() + len + 1);
  appmeter::URLdecode(round.data());
  if (original != round.data()) std::abort();

  // Decoding arbitrary text stays inside it and never grows it.
  appmeter::URLdecode(text.data());
  if (std::strlen(text.data()) > original.size()) std::abort();
  return 0;
}
