// Minimal-token segmentation: a normalized text becomes the fewest
// vocabulary tokens, found by dynamic programming over a TokenTrie.
//
// Rules, identical to the exported script's pure-Python version:
// - cost(p) = fewest tokens covering characters p..n-1, filled from the end;
// - at each p the candidates are the tokens the trie spells from p, shortest
//   first; a candidate replaces the current choice when it costs less, or
//   the same (a longer token then wins the tie);
// - a position where no token starts becomes one unknown token (unk_id);
//   the unknown token is never weighed against a token that does start there;
// - word-start variant: a token marked in the trie is a candidate only at
//   position 0 or right after END_CHAR; a rejected candidate does not stop
//   the walk, so a longer unmarked token on the same path is still seen.
//
// All functions only read the trie and are safe to call from many threads.
// Working arrays are per thread and reused across calls; a call allocates
// only when a text is longer than any before on that thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "encode/trie.h"

namespace vt {

// The normal form (as normalize_chars), mapped to symbols in the same pass: every word
// (a run of non-white-space characters) followed by end_symbol(). `out` is
// cleared first. Input must be valid UTF-8.
void normalize_to_symbols(const TokenTrie& trie, std::string_view text, std::vector<Sym>& out);

// Segments a symbol string, appending nothing but the result to `out`
// (cleared first).
void dp_min_ids_allow_unk(const TokenTrie& trie, std::span<const Sym> syms, TokenId unk_id,
                          std::vector<TokenId>& out);
void dp_min_ids_allow_unk_require_word_start(const TokenTrie& trie, std::span<const Sym> syms,
                                             TokenId unk_id, std::vector<TokenId>& out);

// The same over characters (the end-of-word marker is END_CHAR).
std::vector<TokenId> dp_min_ids_allow_unk(const TokenTrie& trie, std::u32string_view chars,
                                          TokenId unk_id);
std::vector<TokenId> dp_min_ids_allow_unk_require_word_start(const TokenTrie& trie,
                                                             std::u32string_view chars,
                                                             TokenId unk_id);

// Text to ids: normalize, then segment (with the word-start rule when
// `word_start` is set). `out` is cleared first.
void encode_text(const TokenTrie& trie, std::string_view text, TokenId unk_id, bool word_start,
                 std::vector<TokenId>& out);

// The characters of `text` one token covers, as code point indices [start, end).
struct CharSpan {
  std::size_t start;
  std::size_t end;
};

// encode_text plus, per id, its span in `text`. A word character covers
// itself; an end-of-word marker covers the last character of its word (it
// has none of its own), so "the" + END covers "the", a token spanning words
// covers them and the white space between, and a token of markers only
// shares its span with the token before it. `spans` is cleared first.
void encode_text_with_spans(const TokenTrie& trie, std::string_view text, TokenId unk_id,
                            bool word_start, std::vector<TokenId>& out,
                            std::vector<CharSpan>& spans);

// The text options of a vocabulary, for the general path below.
struct EncodeForm {
  bool keep_whitespace = false;       // the keep_whitespace normal form (text/normalize.h)
  const TokenId* byte_ids = nullptr;  // byte fallback: the id of each byte value's token
};

// encode_text (and, with `spans`, encode_text_with_spans) under `form`: with
// keep_whitespace the kept form (a typed U+0120 is no symbol, so no token
// covers it); with byte_ids each position no token covers becomes the ids
// of its character's UTF-8 bytes, all with that character's span. The
// segmentation weighs such a position as one token, as it does the unknown
// token: it is the only way to cover the character either way.
void encode_text_form(const TokenTrie& trie, std::string_view text, TokenId unk_id, bool word_start,
                      const EncodeForm& form, std::vector<TokenId>& out,
                      std::vector<CharSpan>* spans);

}  // namespace vt
