// The trainer's token table: dense ids in order of first interning, and per
// id the facts the admissibility rules read on every candidate (character
// length, flag bits, end-marker count) in flat arrays. Only grows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "lib/strings.h"  // StrHash, StrEq
#include "text/tokens.h"

namespace vt {

inline constexpr std::uint8_t FLAG_ALNUM = 1;          // an alphanumeric character
inline constexpr std::uint8_t FLAG_PUNCT = 2;          // a character neither alnum nor U+0120
inline constexpr std::uint8_t FLAG_HAS_END = 4;        // a U+0120
inline constexpr std::uint8_t FLAG_ENDS_WITH_END = 8;  // U+0120 as the last character

// Flag bits of a token string (0 for the empty string).
std::uint8_t token_flags(std::string_view s);
// Number of U+0120 characters, saturating at 255.
std::uint8_t end_count(std::string_view s);

class Interner {
 public:
  // The id of s, appending it (and its facts) when new.
  TokenId intern(std::string_view s);
  std::optional<TokenId> find(std::string_view s) const;
  std::size_t size() const { return tokens.size(); }
  const std::string& str(TokenId id) const { return tokens[id]; }

  // Recompute one per-token vector from `tokens`, for callers that filled
  // `tokens` and `index` directly.
  void rebuild_char_lens();
  void rebuild_flags();
  void rebuild_end_counts();

  std::vector<std::string> tokens;      // id -> token string
  std::vector<std::uint32_t> char_lens; // id -> characters
  std::vector<std::uint8_t> flags;      // id -> FLAG_* bits
  std::vector<std::uint8_t> end_counts; // id -> U+0120 count, saturating at 255
  absl::flat_hash_map<std::string, TokenId, StrHash, StrEq> index;  // token string -> id
};

}  // namespace vt
