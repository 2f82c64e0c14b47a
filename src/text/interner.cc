/*
 * Maps each distinct string to a dense TokenId, the string's position in tokens. It keeps
 * char_lens, flags and end_counts in step with tokens: intern appends to all four together. The
 * rebuild_ methods resize one array to tokens.size() and recompute every element from the stored
 * strings.
 */
#include "text/interner.h"

#include "lib/result.h"
#include "text/normalize.h"
#include "text/unicode.h"

namespace vt {

// Each decoded code point ORs in one class bit, so a mixed token carries several flags.
std::uint8_t token_flags(std::string_view s) {
  if (s.empty()) return 0;
  std::uint8_t f = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    char32_t c = decode_utf8(p);
    if (c == END_CHAR) {
      f |= FLAG_HAS_END;
    } else if (is_alnum(c)) {
      f |= FLAG_ALNUM;
    } else {
      f |= FLAG_PUNCT;
    }
  }
  // Only the last two bytes are compared with END_TOKEN; a one-byte string skips the test.
  if (s.size() > 1 && s.substr(s.size() - 2) == END_TOKEN) f |= FLAG_ENDS_WITH_END;
  return f;
}

// Counts END_CHAR code points, stopping at 255 so the count fits in a uint8_t.
std::uint8_t end_count(std::string_view s) {
  unsigned n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end && n < 255) n += decode_utf8(p) == END_CHAR;
  return static_cast<std::uint8_t>(n);
}

TokenId Interner::intern(std::string_view s) {
  // A repeated string returns its existing id and appends nothing.
  if (auto it = index.find(s); it != index.end()) return it->second;
  // Ids are 32-bit, so the count is checked before the next id is taken.
  VT_CHECK(tokens.size() < (std::size_t{1} << 32));
  auto id = static_cast<TokenId>(tokens.size());
  tokens.emplace_back(s);
  index.emplace(tokens.back(), id);
  char_lens.push_back(static_cast<std::uint32_t>(count_chars(s)));
  flags.push_back(token_flags(s));
  end_counts.push_back(end_count(s));
  return id;
}

std::optional<TokenId> Interner::find(std::string_view s) const {
  if (auto it = index.find(s); it != index.end()) return it->second;
  return std::nullopt;
}

void Interner::rebuild_char_lens() {
  char_lens.resize(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i)
    char_lens[i] = static_cast<std::uint32_t>(count_chars(tokens[i]));
}

void Interner::rebuild_flags() {
  flags.resize(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) flags[i] = token_flags(tokens[i]);
}

void Interner::rebuild_end_counts() {
  end_counts.resize(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) end_counts[i] = end_count(tokens[i]);
}

}  // namespace vt
