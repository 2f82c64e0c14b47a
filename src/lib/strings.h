// Small text helpers shared by the core: UTF-8 decoding, encoding and
// validation, Unicode white space, quoting for messages, and hashing for
// maps keyed by string. The text model (text/normalize.h) builds its normal
// form on these; the log and the resource report use them without it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

namespace vt {

// Transparent string hashing, so lookups by string_view build no string.
struct StrHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
  }
};
struct StrEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// White space is exactly the 25 code points of Unicode's White_Space property.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character at p (valid UTF-8) and advances p past it.
inline char32_t decode_utf8(const char*& p) {
  auto c = static_cast<unsigned char>(*p);
  if (c < 0x80) {
    ++p;
    return c;
  }
  if (c < 0xE0) {
    char32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(p[1]) & 0x3Fu);
    p += 2;
    return cp;
  }
  if (c < 0xF0) {
    char32_t cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(p[1]) & 0x3Fu) << 6) |
                  (static_cast<unsigned char>(p[2]) & 0x3Fu);
    p += 3;
    return cp;
  }
  char32_t cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(p[1]) & 0x3Fu) << 12) |
                ((static_cast<unsigned char>(p[2]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(p[3]) & 0x3Fu);
  p += 4;
  return cp;
}

// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);

// Valid UTF-8 in, views into it out.
std::string_view trim_white_space(std::string_view s);
std::vector<std::string_view> split_white_space(std::string_view s);

// Length (2 to 4) of the valid multi-byte UTF-8 sequence at the start of s,
// or 0 when it is not one (overlong, surrogate, above U+10FFFF, truncated).
std::size_t utf8_sequence_length(std::string_view s);

// Offset of the first byte that does not start a valid UTF-8 sequence, or
// std::string_view::npos when all of s is valid.
std::size_t first_invalid_utf8(std::string_view s);

// s between double quotes, with a backslash before '"' and '\', "\n", "\r",
// "\t" escaped and other control characters as "\u{hex}".
std::string quote_escaped(std::string_view s);

}  // namespace vt
