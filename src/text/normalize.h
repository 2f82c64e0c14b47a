// The one normal form of text for training and encoding: the text is cut into
// words at white space and every word is followed by END_TOKEN ("Ġ", U+0120).
// White space is exactly the 25 code points of Unicode's White_Space
// property (is_white_space in lib/strings.h); nothing else (no case folding,
// no Unicode normalization) changes.
//
//   normalize_chars("a b")      -> U'a', U'Ġ', U'b', U'Ġ'
//   encode_sentence_str("a b")  -> "a", "Ġ", "b", "Ġ"
//
// With keep_whitespace (TextForm) every white-space character survives: a
// single space between two words is still only the marker after the first
// word, and all other white space (leading, trailing and repeated spaces,
// tabs, newlines, CR, the other White_Space characters) follows the marker
// as ordinary characters, which merge like any other:
//
//   "a b"         -> a Ġ b Ġ
//   "def f():\n    x" -> d e f Ġ f ( ) : Ġ \n ␠ ␠ ␠ ␠ x Ġ
//   " a  b "      -> ␠ a Ġ ␠ ␠ b Ġ ␠
//
// A marker then reads back as one space when a non-white-space character
// follows it and as nothing otherwise (before white space, at the end), so
// the text comes back exactly. A "Ġ" typed in the text is not a marker in
// this form: normalize_chars gives TYPED_END_CHAR for it, which no token
// holds, and the counted sequences are cut there (for_each_counted_piece).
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
// A U+0120 typed in the text under keep_whitespace: beyond Unicode, so no
// vocabulary token holds it and nothing reads it as a marker.
inline constexpr char32_t TYPED_END_CHAR = 0x110120;

// How texts become their normal form; the default is the word form above.
struct TextForm {
  bool keep_whitespace = false;  // every white-space character kept (see above)
};

// Number of characters: bytes that are not continuation bytes 0x80..0xBF.
std::size_t count_chars(std::string_view s);

// The normal form as characters; the second form reuses `out` (cleared first).
std::vector<char32_t> normalize_chars(std::string_view text);
void normalize_chars_into(std::string_view text, std::vector<char32_t>& out);

// The keep_whitespace form as one string, where the byte TYPED_END_BYTE
// (never part of UTF-8) stands for each typed U+0120. `out` is cleared first.
inline constexpr char TYPED_END_BYTE = '\xFF';
void normalize_kept_to_string(std::string_view text, std::string& out);

// The normal form as one UTF-8 string: every word followed by "Ġ". Its
// characters are exactly the strings of encode_sentence_str, so it serves as
// the key of a counted sequence. Appends to `out` after clearing it.
void normalize_to_string(std::string_view text, std::string& out);

// The normal form as one string per character (the markers included).
std::vector<std::string> encode_sentence_str(std::string_view text);

// The normal form under `form` as characters (TYPED_END_CHAR for a typed
// U+0120 with keep_whitespace); `out` is cleared first.
void normalize_chars_into(std::string_view text, TextForm form, std::vector<char32_t>& out);

// The keep_whitespace form, one event at a time, in text order:
// put(c, begin, end) for a word character (its bytes in `text`), marker()
// after a word, white(begin, end) for a run of white space kept as it is.
// A single U+0020 between two words gives no event: the marker stands for it.
template <class Put, class Marker, class White>
void for_each_kept(std::string_view text, Put&& put, Marker&& marker, White&& white) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = nullptr;  // start of the pending white-space run
  bool in_word = false;
  bool seen_word = false;  // a pending run follows a word
  while (p < end) {
    const char* at = p;
    char32_t c = decode_utf8(p);
    if (is_white_space(c)) {
      if (in_word) marker();
      in_word = false;
      if (run == nullptr) run = at;
      continue;
    }
    if (run != nullptr) {
      // A lone space between two words: the marker already stands for it.
      if (!(seen_word && at - run == 1 && *run == ' ')) white(run, at);
      run = nullptr;
    }
    put(c, at, p);
    in_word = seen_word = true;
  }
  if (in_word) marker();
  if (run != nullptr) white(run, end);
}

// Calls each(piece) with the UTF-8 normal form of `text` as the trainer
// counts it: the word form gives one piece (normalize_to_string, empty for
// a text without words); keep_whitespace gives the stretches between typed
// U+0120 characters, the empty ones left out, or one empty piece when all
// are. `buf` is working space.
template <class Each>
void for_each_counted_piece(std::string_view text, TextForm form, std::string& buf, Each&& each) {
  if (!form.keep_whitespace) {
    normalize_to_string(text, buf);
    each(std::string_view(buf));
    return;
  }
  normalize_kept_to_string(text, buf);  // typed U+0120 as TYPED_END_BYTE
  bool any = false;
  std::string_view rest = buf;
  while (!rest.empty()) {
    const std::size_t cut = rest.find(TYPED_END_BYTE);
    std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) {
      each(piece);
      any = true;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!any) each(std::string_view());
}

}  // namespace vt
