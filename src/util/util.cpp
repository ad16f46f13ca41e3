// Field helpers over caller-owned buffers.
#include "util/util.h"

#include <cstdint>
#include <cstring>

namespace appmeter {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool kept_in_url(unsigned char b) {
  if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
  switch (b) {
    case '-':
    case '.':
    case '/':
    case ':':
    case '@':
    case '_':
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_line_break(char c) {
  return c == '\r' || c == '\n';
}

// Trailing spaces of the first len bytes of text are overwritten with terminators.
void trim_spaces(char* text, size_t len) {
  while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';
}

// strncpy's copy: n bytes, stopping at a zero byte of src, the rest filled with zeros.
void bounded_copy(char* dst, const char* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i] != '\0'; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = '\0';
}

}  // namespace

EncodedText URLencode(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t len = std::strlen(text);
  if (len > (SIZE_MAX - 1) / 3) return nullptr;
  EncodedText out(static_cast<char*>(std::malloc(3 * len + 1)));
  if (!out) return nullptr;
  char* o = out.get();
  for (size_t i = 0; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (kept_in_url(b)) {
      *o++ = static_cast<char>(b);
    } else {
      *o++ = '%';
      *o++ = kLowerHex[b >> 4];
      *o++ = kLowerHex[b & 0x0F];
    }
  }
  *o = '\0';
  return out;
}

char* URLdecode(char* text) {
  if (text == nullptr) return nullptr;
  char* o = text;
  for (const char* p = text; *p != '\0'; ++p) {
    int hi = 0;
    int lo = 0;
    // The second digit is looked at only when the first is one, so the terminator stops us.
    if (*p == '%' && (hi = hex_value(p[1])) >= 0 && (lo = hex_value(p[2])) >= 0) {
      *o++ = static_cast<char>(hi << 4 | lo);
      p += 2;
    } else if (*p == '+') {
      *o++ = ' ';
    } else {
      *o++ = *p;
    }
  }
  *o = '\0';
  return text;
}

unsigned get_token(const char* text, const char* key, char* value) {
  if (text == nullptr || key == nullptr || value == nullptr) return 0;
  // A private copy of at most kTokenTextMax characters; every line break becomes a terminator.
  char copy[kTokenTextMax + 1];
  size_t len = 0;
  for (; len < kTokenTextMax && text[len] != '\0'; ++len) {
    copy[len] = is_line_break(text[len]) ? '\0' : text[len];
  }
  copy[len] = '\0';

  const size_t key_len = std::strlen(key);
  for (size_t start = 0; start < len;) {
    if (copy[start] == '\0') {  // runs of line breaks are one separator
      ++start;
      continue;
    }
    const size_t line_len = std::strlen(&copy[start]);
    if (line_len >= key_len && std::memcmp(&copy[start], key, key_len) == 0) {
      const char* p = &copy[start + key_len];
      if (*p == ' ') ++p;
      // The first character is taken whatever it is; a terminator here gives an empty value.
      unsigned stored = 0;
      value[stored++] = *p;
      if (*p != '\0') {
        for (++p; stored < kTokenValueMax && *p != '\0' && *p != ' '; ++p) value[stored++] = *p;
      }
      value[stored] = '\0';
      return stored;
    }
    start += line_len;
  }
  return 0;
}

unsigned getDriverID(const char* field, char* out, unsigned width) {
  const void* zero = std::memchr(field, '\0', kDriverCodeSize);
  const size_t len =
      zero ? static_cast<size_t>(static_cast<const char*>(zero) - field) : kDriverCodeSize;
  size_t begin = 0;
  for (size_t i = len; i > 0; --i) {
    if (field[i - 1] == '#') {
      begin = i;
      break;
    }
  }
  size_t count = len - begin;
  if (count > width) {
    begin += count - width;
    count = width;
  }
  std::memcpy(out, field + begin, count);
  out[count] = '\0';
  trim_spaces(out, count);
  return static_cast<unsigned>(count);
}

char* strncpy_RTrim(char* dst, const char* src, size_t n) {
  if (n == 0) return dst;
  bounded_copy(dst, src, n);
  dst[n - 1] = '\0';
  trim_spaces(dst, std::strlen(dst));
  return dst;
}

char* strncpy_ex(char* dst, const char* src, size_t n) {
  bounded_copy(dst, src, n);
  dst[n] = '\0';
  return dst;
}

int IsDigit(const char* field, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = field[i];
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 1;
}

int IsAscii(const char* field, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c < 0x20 || c > 0x7E) return 0;
  }
  return 1;
}

int IsNull(const char* field, size_t n) {
  return n > 0 && std::memchr(field, '\0', n) != nullptr ? 1 : 0;
}

char* strRTrim(char* text) {
  trim_spaces(text, std::strlen(text));
  return text;
}

char* removechar(char* text, char c) {
  char* o = text;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != c) *o++ = *p;
  }
  *o = '\0';
  return o;
}

void Bcd2Asc(char* out, const uint8_t* bytes, size_t n) {
  if (n > kBcdMaxBytes) n = kBcdMaxBytes;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kUpperHex[bytes[i] >> 4];
    out[2 * i + 1] = kUpperHex[bytes[i] & 0x0F];
  }
}

int64_t Bcd2Int(const uint8_t* bytes, size_t n) {
  if (n > kBcdIntMaxBytes) n = kBcdIntMaxBytes;
  char digits[2 * kBcdIntMaxBytes + 1];
  Bcd2Asc(digits, bytes, n);
  digits[2 * n] = '\0';
  int64_t value = 0;  // at most ten digits: no overflow
  for (const char* p = digits; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  return value;
}

void HexPrint(const char* caption, const uint8_t* data, size_t n, size_t per_line, FILE* out) {
  if (caption != nullptr) std::fputs(caption, out);
  for (size_t i = 0; i < n; ++i) {
    std::fprintf(out, "%02X", data[i]);
    if (per_line != 0 && (i + 1) % per_line == 0) std::fputs("\r\n", out);
  }
  std::fputs("\r\n", out);
}

}  // namespace appmeter
