/*
 * Implements the UTF-8 helpers declared in strings.h. They encode code points, trim and split on
 * Unicode white space one decoded character at a time, validate multi-byte sequences and quote
 * text for messages. Trimming and splitting rely on valid input, because decode_utf8 reads
 * continuation bytes without checking them.
 */
#include "lib/strings.h"

#include <cstdint>
#include <cstdio>

namespace vt {

// The width depends on the code point's size. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// first stays at end until a non-space character is seen, and last moves past each one, so
// trailing white space is dropped. Empty or all-space input returns an empty view at the start of
// s.
std::string_view trim_white_space(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* first = end;
  const char* last = p;  // one past the last non-space character
  while (p < end) {
    const char* at = p;
    char32_t c = decode_utf8(p);
    if (!is_white_space(c)) {
      if (first == end) first = at;
      last = p;
    }
  }
  if (first == end) return s.substr(0, 0);
  return std::string_view(first, static_cast<std::size_t>(last - first));
}

// word marks the start of the current run. A run still open when the input ends is closed at end.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  const char* p = s.data();
  const char* end = p + s.size();
  const char* word = nullptr;
  while (p < end) {
    const char* at = p;
    char32_t c = decode_utf8(p);
    if (is_white_space(c)) {
      if (word) out.emplace_back(word, static_cast<std::size_t>(at - word));
      word = nullptr;
    } else if (!word) {
      word = at;
    }
  }
  if (word) out.emplace_back(word, static_cast<std::size_t>(end - word));
  return out;
}

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t len;
  std::uint32_t cp;
  // Lead bytes 0xC0 and 0xC1 could only encode ASCII in an overlong form, and 0xF5 and above would
  // exceed U+10FFFF, so both fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example, E0 80 80 decodes to 0, below 0x800, so it is refused as overlong. ED A0 80
  // decodes to 0xD800, a surrogate, and is refused too.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes are valid one at a time. A stray continuation byte makes utf8_sequence_length
    // return 0, so its offset is returned.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(s.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string quote_escaped(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vt
