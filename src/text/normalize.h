// The one normal form of text for training and encoding: the text is cut into
// words at white space and every word is followed by END_TOKEN ("Ġ", U+0120).
// White space is exactly the 25 code points of Unicode's White_Space
// property (is_white_space in lib/strings.h); nothing else (no case folding,
// no Unicode normalization) changes.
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

#include "lib/strings.h"  // is_white_space, decode_utf8, append_utf8

namespace vt {

inline constexpr char32_t END_CHAR = U'\u0120';
inline constexpr std::string_view END_TOKEN = "\xC4\xA0";

// Number of characters: bytes that are not continuation bytes 0x80..0xBF.
std::size_t count_chars(std::string_view s);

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
