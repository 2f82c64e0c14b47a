/*
 * Turns UTF-8 text into the word normal form as a character vector, as one string or as one string
 * per character, and into the keep_whitespace form through for_each_kept. The word-form loops
 * decode one character at a time, drop every white-space run and emit one marker where a word
 * ends, so leading and repeated white space vanish.
 */
#include "text/normalize.h"

namespace vt {

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // A byte starts a character unless its top two bits are 10: bytes 68 C3 A9 count 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;  // vectorised by the compiler
  return n;
}

void normalize_chars_into(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  const char* p = text.data();
  const char* end = p + text.size();
  bool in_word = false;
  while (p < end) {
    auto b = static_cast<unsigned char>(*p);
    char32_t c;
    if (b < 0x80) {  // ASCII fast path
      ++p;
      c = b;
    } else {
      // decode_utf8 moves p past the whole sequence, which is what advances this loop.
      c = decode_utf8(p);
    }
    if (is_white_space(c)) {
      if (in_word) out.push_back(END_CHAR);
      in_word = false;
    } else {
      out.push_back(c);
      in_word = true;
    }
  }
  if (in_word) out.push_back(END_CHAR);
}

std::vector<char32_t> normalize_chars(std::string_view text) {
  std::vector<char32_t> out;
  normalize_chars_into(text, out);
  return out;
}

void normalize_to_string(std::string_view text, std::string& out) {
  out.clear();
  const char* p = text.data();
  const char* end = p + text.size();
  const char* word = nullptr;
  while (p < end) {
    const char* at = p;
    auto b = static_cast<unsigned char>(*p);
    bool space;
    if (b < 0x80) {
      ++p;
      // ASCII white space here is the space and 0x09 to 0x0D; other control bytes stay word
      // characters.
      space = b == ' ' || (b >= 0x09 && b <= 0x0D);
    } else {
      space = is_white_space(decode_utf8(p));
    }
    if (space) {
      if (word) {
        // The word's bytes are copied unchanged, from its first byte up to the white space.
        out.append(word, at);
        out += END_TOKEN;
      }
      word = nullptr;
    } else if (!word) {
      word = at;
    }
  }
  if (word) {
    out.append(word, end);
    out += END_TOKEN;
  }
}

void normalize_kept_to_string(std::string_view text, std::string& out) {
  out.clear();
  for_each_kept(
      text,
      [&](char32_t c, const char* b, const char* e) {
        if (c == END_CHAR) {
          // A typed U+0120 becomes the byte 0xFF, where for_each_counted_piece cuts the pieces.
          out += TYPED_END_BYTE;
        } else {
          out.append(b, e);
        }
      },
      [&] { out += END_TOKEN; }, [&](const char* b, const char* e) { out.append(b, e); });
}

void normalize_chars_into(std::string_view text, TextForm form, std::vector<char32_t>& out) {
  if (!form.keep_whitespace) {
    normalize_chars_into(text, out);
    return;
  }
  out.clear();
  for_each_kept(
      text,
      [&](char32_t c, const char*, const char*) {
        // Only the marker callback yields END_CHAR; a typed one is moved beyond Unicode so the two
        // stay apart.
        out.push_back(c == END_CHAR ? TYPED_END_CHAR : c);
      },
      [&] { out.push_back(END_CHAR); },
      [&](const char* b, const char* e) {
        while (b < e) out.push_back(decode_utf8(b));
      });
}

std::vector<std::string> encode_sentence_str(std::string_view text) {
  std::vector<std::string> out;
  const char* p = text.data();
  const char* end = p + text.size();
  bool in_word = false;
  while (p < end) {
    const char* at = p;
    char32_t c = decode_utf8(p);
    if (is_white_space(c)) {
      if (in_word) out.emplace_back(END_TOKEN);
      in_word = false;
    } else {
      out.emplace_back(at, static_cast<std::size_t>(p - at));
      in_word = true;
    }
  }
  if (in_word) out.emplace_back(END_TOKEN);
  return out;
}

}  // namespace vt
