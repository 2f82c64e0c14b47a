/*
 * Decides whether an n-gram of token ids may become a token, from the per-token flags, character
 * lengths and end-marker counts kept by the Interner and from the trainer options.
 * passes_static_rules applies the length, word-count, punctuation and cross-word checks.
 * ngram_has_forbidden_punct lifts the punctuation ban for an n-gram with one trailing end marker
 * whose text is an abbreviation, hyphenated word, apostrophe word or word with closing marks. It
 * also lifts it for a multi-word n-gram whose every word is acceptable. admissible adds a
 * vocabulary-size gate for n-grams spanning two or more end markers.
 */
#include "trainer/rules.h"

#include <absl/container/inlined_vector.h>

#include "text/normalize.h"
#include "text/unicode.h"

namespace vt {
namespace {

using Chars = absl::InlinedVector<char32_t, 64>;

constexpr bool is_closing_punct(char32_t c) {
  switch (c) {
    case '!': case '"': case '\'': case ')': case ',': case '.':
    case ':': case ';': case '?': case ']': case '}':
      return true;
    default:
      return false;
  }
}

std::uint8_t flags_or(std::span<const TokenId> k, const Interner& in) {
  std::uint8_t f = 0;
  for (TokenId id : k) f |= in.flags[id];
  return f;
}

// Saturates at 255 so the uint8 result cannot wrap: counts 200 then 100 return 255 at the second
// token, still above any smaller max_token_words.
std::uint8_t end_sum(std::span<const TokenId> k, const Interner& in) {
  unsigned e = 0;
  for (TokenId id : k) {
    e += in.end_counts[id];
    if (e >= 255) return 255;
  }
  return static_cast<std::uint8_t>(e);
}

void append_chars(std::string_view s, Chars& out) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) out.push_back(decode_utf8(p));
}

// Counts of the character classes a relaxation accepts; fails on any other.
struct Walk {
  std::size_t n = 0, alnum = 0, mark = 0;
};
// Stops at the first character past `limit` or at any character that is neither alphanumeric nor
// `mark`; the callers then require at least one of each, so "e.g." with '.' gives alnum 2 and mark
// 2.
bool walk_class(const Chars& cs, std::size_t limit, char32_t mark, Walk& w) {
  for (char32_t c : cs) {
    if (++w.n > limit) return false;
    if (is_alnum(c)) {
      ++w.alnum;
    } else if (c == mark) {
      ++w.mark;
    } else {
      return false;
    }
  }
  return true;
}

bool abbrev_ok(const Chars& cs, std::size_t limit) {  // "U.S.", "e.g.", "3.14"
  Walk w;
  return walk_class(cs, limit, '.', w) && w.alnum > 0 && w.mark > 0;
}
bool hyphen_ok(const Chars& cs, std::size_t limit) {  // "well-known"
  Walk w;
  return walk_class(cs, limit, '-', w) && w.alnum > 0 && w.mark > 0 && is_alnum(cs.front()) &&
         is_alnum(cs.back());
}
bool apostrophe_ok(const Chars& cs, std::size_t limit) {  // "don't", "students'"
  Walk w;
  return walk_class(cs, limit, '\'', w) && w.alnum > 0 && w.mark > 0;
}
// "word," "end.)" "ok?!)": alphanumerics then 1 to 3 closing marks.
bool word_final_ok(const Chars& cs) {
  // Closing marks are counted from the back. A fourth fails, and a word made only of marks fails.
  // Everything before them must be alphanumeric: "ok?!)" has c = 3 and passes on "ok".
  if (cs.empty() || !is_closing_punct(cs.back())) return false;
  std::size_t c = 0;
  while (c < cs.size() && is_closing_punct(cs[cs.size() - 1 - c])) {
    if (++c > 3) return false;
  }
  if (c == cs.size()) return false;
  for (std::size_t i = 0; i + c < cs.size(); ++i)
    if (!is_alnum(cs[i])) return false;
  return true;
}

// A word of a multi-word token with punctuation (1 to 48 characters).
bool cross_word_acceptable(const Chars& w) {
  // The tests run in order, each with its own length cap. A 30-character hyphenated word passes,
  // but a 30-character abbreviation is left to word_final_ok.
  const std::size_t len = w.size();
  bool all_alnum = true, any_alnum = false;
  for (char32_t c : w) {
    bool a = is_alnum(c);
    all_alnum &= a;
    any_alnum |= a;
  }
  if (all_alnum) return true;                             // a plain word
  if (len <= 6 && !any_alnum) return true;                // short pure punctuation
  if (len <= 24 && abbrev_ok(w, 24)) return true;         // an abbreviation or a number
  if (len <= 32 && hyphen_ok(w, 32)) return true;         // a hyphenated word
  if (len <= 32 && apostrophe_ok(w, 32)) return true;     // a word with an apostrophe
  return word_final_ok(w);                                // a word and closing marks
}

}  // namespace

bool ngram_has_single_trailing_end(std::span<const TokenId> k, const Interner& in) {
  // Holds only if the last token ends with the end marker, no earlier token holds one, the last
  // token's final bytes equal END_TOKEN and its end count is exactly 1. The size guard keeps
  // substr in range.
  if (k.empty()) return false;
  const TokenId last = k.back();
  if (!(in.flags[last] & FLAG_ENDS_WITH_END)) return false;
  for (std::size_t i = 0; i + 1 < k.size(); ++i)
    if (in.flags[k[i]] & FLAG_HAS_END) return false;
  const std::string& s = in.tokens[last];
  if (s.size() <= 1 || s.substr(s.size() - 2) != END_TOKEN) return false;
  return in.end_counts[last] == 1;
}

bool ngram_has_forbidden_punct(std::span<const TokenId> k, const TrainerOptions& o,
                               const Interner& in) {
  if (!o.forbid_punct_tokens) return false;
  const std::uint8_t f = flags_or(k, in);
  if (!(f & FLAG_PUNCT)) return false;
  const bool t = ngram_has_single_trailing_end(k, in);
  // Pure punctuation ending in a single marker is allowed when space-punctuation tokens are.
  if (o.allow_space_punct_tokens && !(f & FLAG_ALNUM) && t) return false;

  if (t && (o.allow_abbrev_tokens || o.allow_hyphen_tokens || o.allow_apostrophe_tokens ||
            o.allow_word_final_punct_tokens)) {
    // The characters without the final marker; t guarantees no other marker.
    Chars cs;
    for (TokenId id : k) append_chars(in.tokens[id], cs);
    cs.pop_back();
    if (o.allow_abbrev_tokens && abbrev_ok(cs, 24)) return false;
    if (o.allow_hyphen_tokens && !cs.empty() && hyphen_ok(cs, 32)) return false;
    if (o.allow_apostrophe_tokens && apostrophe_ok(cs, 32)) return false;
    if (o.allow_word_final_punct_tokens && cs.size() <= 32 && word_final_ok(cs)) return false;
  }

  // Words are split at END_CHAR. Each must be non-empty and acceptable, and one reaching 48
  // characters rejects at once. Text after the last marker, or fewer than two words, also rejects,
  // so two complete words pass.
  if (!o.allow_cross_word_punct_word_mix_tokens) return true;
  Chars word;
  std::size_t words = 0;
  for (TokenId id : k) {
    const std::string& s = in.tokens[id];
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
      char32_t c = decode_utf8(p);
      if (c == END_CHAR) {
        if (word.empty() || !cross_word_acceptable(word)) return true;
        ++words;
        word.clear();
      } else {
        if (word.size() == 48) return true;
        word.push_back(c);
      }
    }
  }
  return !word.empty() || words < 2;
}

bool passes_static_rules(std::span<const TokenId> k, const RuleInputs& in) {
  const TrainerOptions& o = in.options;
  const Interner& it = in.interner;
  // A limit of 0 disables the character cap; otherwise the summed char_lens of all tokens must not
  // exceed it.
  if (o.max_token_chars > 0) {
    std::uint64_t chars = 0;
    for (TokenId id : k) chars += it.char_lens[id];
    if (chars > o.max_token_chars) return false;
  }
  const std::uint8_t f = flags_or(k, it);
  if (o.forbid_punct_word_mix && (f & FLAG_ALNUM) && (f & FLAG_PUNCT)) return false;
  if (o.forbid_punct_tokens && ngram_has_forbidden_punct(k, o, it)) return false;
  if (o.max_token_words > 0 && end_sum(k, it) > o.max_token_words) return false;
  // An n-gram that crosses a word end must itself finish on one.
  if (o.forbid_incomplete_cross_word && (f & FLAG_HAS_END) &&
      !(it.flags[k.back()] & FLAG_ENDS_WITH_END))
    return false;
  return true;
}

bool needs_cross_word_vocab(std::span<const TokenId> k, const RuleInputs& in) {
  return end_sum(k, in.interner) >= 2;
}

// An n-gram spanning two or more end markers is admitted only once the vocabulary size v reaches
// cross_word_start_vocab.
bool admissible(std::span<const TokenId> k, const RuleInputs& in, std::uint64_t v) {
  if (!passes_static_rules(k, in)) return false;
  return !(needs_cross_word_vocab(k, in) && v < in.options.cross_word_start_vocab);
}

}  // namespace vt
