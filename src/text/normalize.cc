#include "text/normalize.h"

namespace vt {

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

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;  // vectorised by the compiler
  return n;
}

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
      space = b == ' ' || (b >= 0x09 && b <= 0x0D);
    } else {
      space = is_white_space(decode_utf8(p));
    }
    if (space) {
      if (word) {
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
