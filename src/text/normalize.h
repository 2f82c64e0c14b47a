// The one normal form of text for training and encoding: the text is cut into
// words at white space and every word is followed by END_TOKEN ("Ġ", U+0120).
// White space is exactly the 25 code points of Unicode's White_Space
// property; nothing else (no case folding, no Unicode normalization) changes.
//
//   normalize_chars("a b")      -> U'a', U'Ġ', U'b', U'Ġ'
//   encode_sentence_str("a b")  -> "a", "Ġ", "b", "Ġ"
//
// Input must be valid UTF-8. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

inline constexpr char32_t END_CHAR = U'\u0120';
inline constexpr std::string_view END_TOKEN = "\xC4\xA0";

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

// Number of characters: bytes that are not continuation bytes 0x80..0xBF.
std::size_t count_chars(std::string_view s);

std::string_view trim_white_space(std::string_view s);
std::vector<std::string_view> split_white_space(std::string_view s);

// The normal form as characters; the second form reuses `out` (cleared first).
std::vector<char32_t> normalize_chars(std::string_view text);
void normalize_chars_into(std::string_view text, std::vector<char32_t>& out);

// The normal form as one UTF-8 string: every word followed by "Ġ". Its
// characters are exactly the strings of encode_sentence_str, so it serves as
// the key of a counted sequence. Appends to `out` after clearing it.
void normalize_to_string(std::string_view text, std::string& out);

// The normal form as one string per character (the markers included).
std::vector<std::string> encode_sentence_str(std::string_view text);

}  // namespace vt
