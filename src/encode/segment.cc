#include "encode/segment.h"

#include <algorithm>
#include <cstdint>

#include "lib/result.h"
#include "text/normalize.h"

namespace vt {
namespace {

// Working arrays of one thread, reused by every call on it. A very long text
// would otherwise pin its arrays for the thread's life, so they are dropped
// after a call that grew them past SCRATCH_KEEP positions.
constexpr std::size_t SCRATCH_KEEP = std::size_t{1} << 20;

struct Back {
  std::uint32_t len;   // characters of the chosen first token
  std::uint32_t node;  // its trie node; 0 for the unknown token
};

struct Scratch {
  std::vector<Sym> syms;            // the normalized text
  std::vector<std::uint32_t> cost;  // cost[p]: fewest tokens for p..n-1
  std::vector<Back> back;           // back[p]: the first token of that best
  std::vector<std::uint32_t> path;  // nodes of the two current walks, by step
  std::vector<std::size_t> chars;   // code point index of each symbol (spans only)
  void trim() {
    if (chars.capacity() > SCRATCH_KEEP) std::vector<std::size_t>().swap(chars);
    if (syms.capacity() > SCRATCH_KEEP) std::vector<Sym>().swap(syms);
    if (cost.capacity() > SCRATCH_KEEP) {
      std::vector<std::uint32_t>().swap(cost);
      std::vector<Back>().swap(back);
    }
    if (path.capacity() > SCRATCH_KEEP) std::vector<std::uint32_t>().swap(path);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// a when `take`, else b; masks rather than ?:, which compilers may turn into
// a branch, and such branches mispredict here.
inline std::uint32_t pick(bool take, std::uint32_t a, std::uint32_t b) {
  std::uint32_t m = 0u - static_cast<std::uint32_t>(take);
  return (a & m) | (b & ~m);
}

// Texts below this many characters take the fast loop, whose costs and
// penalties share 32 bits: cost <= n + 1 < FAST_NONE < 2^30 <= any penalty.
constexpr std::size_t FAST_MAX_CHARS = std::size_t{1} << 29;
constexpr std::uint32_t FAST_NONE = 0x3FFFFFFFu;
constexpr std::uint64_t NO_CANDIDATE = (std::uint64_t{FAST_NONE} << 32) | 0xFFFFFFFFu;

// The candidate key of a token of k characters whose rest costs `after`:
// lower keys win, so lower cost first, then the longer token.
inline std::uint64_t candidate(std::uint64_t after, std::uint32_t word, std::uint32_t mask,
                               std::uint32_t k) {
  return ((after + 1 + (word & mask)) << 32) | ~k;
}

// The DP, from the last position to the first, over w.syms[0..n).
// Performance notes (English sample; the 20k-token vocabulary trained on it
// has many long multi-word tokens, 180k trie slots):
// - A walk step is one 8-byte slot load from the double array (trie.h);
//   walks average about four steps, and most nodes on them end a token.
// - A candidate is a 64-bit key (cost << 32 | ~length); a slot without a
//   token, or with a word-start token refused here, adds its penalty to the
//   cost; the choice is the running minimum: lower cost, then the longer
//   token. So the only branch of a step is the walk's end. The node of each
//   step goes to a path array, and back[] keeps the chosen node: ids are
//   read (from their own array) only for the tokens of the result, a quarter
//   of the positions (+2%).
//   With the 8-byte slots this gained a few percent over branching on "ends
//   a token" and "beats the choice" (an eighth fewer mispredictions).
// - Two walks at a time, from p-1 and p-2, in lockstep: both read the same
//   character, and their loads and their exits overlap. +20% on the trained
//   20k vocabulary. The walk from p-2 takes its first step alone, because
//   that candidate needs cost[p-1], which the other walk decides; it is
//   folded in after, and the minimum does not depend on the order.
// - Measured and dropped: steps without any branch, a failed walk moving to
//   a node that never matches (for the first steps of every walk, and for 2,
//   4 or 8 walks in lockstep). Fewer mispredictions, but each step then waits
//   for its compare before the next load: 5% to 30% slower.
// - A NO_SYM after the text ends every walk, so steps need no bounds check.
// - No "infinity" start value decides anything in the exact form: the first
//   candidate at p is always taken (back[p] was empty) and later ones need
//   cost <= best; with j growing, equal cost means a strictly longer token.

// Walks on from `node` (k-1 steps done, its base given) along c, folding the
// candidates into key; cost_at[k] is the cost after k characters.
inline void walk_on(const TrieSlot* slots, const Sym* c, std::uint32_t node, std::uint32_t base,
                    std::uint32_t k, const std::uint32_t* cost_at, std::uint32_t mask,
                    std::uint32_t* path, std::uint64_t& key) {
  for (;; ++c, ++k) {
    std::uint32_t t = base + *c;
    const TrieSlot& slot = slots[t];
    if (slot.check != node) return;
    node = t;
    base = slot.word & SLOT_BASE_MASK;
    path[k] = t;
    key = std::min(key, candidate(cost_at[k], slot.word, mask, k));
  }
}

template <bool kWordStart>
void segment_fast(const TokenTrie& trie, std::size_t n, Scratch& w) {
  const TrieSlot* slots = trie.slots();
  const Sym* s = w.syms.data();
  const Sym end_sym = trie.end_symbol();
  std::uint32_t* cost = w.cost.data();
  Back* back = w.back.data();
  const std::size_t stride = trie.max_depth() + 2;
  std::uint32_t* path_a = w.path.data();
  std::uint32_t* path_b = path_a + stride;
  const std::uint32_t root_base = slots[0].base();
  auto mask_at = [&](std::size_t q) {
    std::uint32_t mask = SLOT_NOT_TERMINAL;
    if constexpr (kWordStart) {
      if (q != 0 && s[q - 1] != end_sym) mask |= SLOT_WORD_START;
    }
    return mask;
  };
  auto finish = [&](std::size_t q, std::uint64_t key, const std::uint32_t* path) {
    if (key == NO_CANDIDATE) {  // no token starts here: one unknown character
      cost[q] = cost[q + 1] + 1;
      back[q] = Back{1, 0};
    } else {
      std::uint32_t len = ~static_cast<std::uint32_t>(key);
      cost[q] = static_cast<std::uint32_t>(key >> 32);
      back[q] = Back{len, path[len]};
    }
  };
  std::size_t p = n;
  for (; p >= 2; p -= 2) {
    const std::size_t a = p - 1;
    const std::size_t b = p - 2;
    const std::uint32_t mask_a = mask_at(a);
    const std::uint32_t mask_b = mask_at(b);
    std::uint64_t key_a = NO_CANDIDATE;
    std::uint64_t key_b = NO_CANDIDATE;
    // 1. B's first step alone.
    std::uint32_t node_b = root_base + s[b];
    if (slots[node_b].check != 0) {  // nothing starts at b
      walk_on(slots, s + a, 0, root_base, 1, cost + a, mask_a, path_a, key_a);
      finish(a, key_a, path_a);
      finish(b, NO_CANDIDATE, path_b);
      continue;
    }
    const std::uint32_t first_b = slots[node_b].word;
    std::uint32_t base_b = first_b & SLOT_BASE_MASK;
    path_b[1] = node_b;
    // 2. Lockstep: A's step k and B's step k+1 read the same character and
    //    end at the same position, cost[a + k].
    std::uint32_t node_a = 0;
    std::uint32_t base_a = root_base;
    const Sym* c = s + a;
    for (std::uint32_t k = 1;; ++k, ++c) {
      std::uint32_t ta = base_a + *c;
      std::uint32_t tb = base_b + *c;
      const TrieSlot& sa = slots[ta];
      const TrieSlot& sb = slots[tb];
      bool ok_a = sa.check == node_a;
      bool ok_b = sb.check == node_b;
      if (!(ok_a & ok_b)) {  // one walk ended (or both): the other goes on alone
        if (ok_a) walk_on(slots, c, node_a, base_a, k, cost + a, mask_a, path_a, key_a);
        if (ok_b) walk_on(slots, c, node_b, base_b, k + 1, cost + b, mask_b, path_b, key_b);
        break;
      }
      node_a = ta;
      node_b = tb;
      base_a = sa.word & SLOT_BASE_MASK;
      base_b = sb.word & SLOT_BASE_MASK;
      path_a[k] = ta;
      path_b[k + 1] = tb;
      const std::uint64_t after = cost[a + k];
      key_a = std::min(key_a, candidate(after, sa.word, mask_a, k));
      key_b = std::min(key_b, candidate(after, sb.word, mask_b, k + 1));
    }
    // 3. A decides cost[a]; then B's first candidate can be weighed.
    finish(a, key_a, path_a);
    key_b = std::min(key_b, candidate(cost[a], first_b, mask_b, 1));
    finish(b, key_b, path_b);
  }
  if (p == 1) {  // position 0 is left over when n is odd
    std::uint64_t key = NO_CANDIDATE;
    walk_on(slots, s, 0, root_base, 1, cost, mask_at(0), path_a, key);
    finish(0, key, path_a);
  }
}

// The plain loop, for texts too long for the fast one's 32-bit sums.
template <bool kWordStart>
void segment_long(const TokenTrie& trie, std::size_t n, Scratch& w) {
  const TrieSlot* slots = trie.slots();
  const Sym* s = w.syms.data();
  const Sym end_sym = trie.end_symbol();
  std::uint32_t* cost = w.cost.data();
  Back* back = w.back.data();
  for (std::size_t p = n; p-- > 0;) {
    std::uint32_t mask = SLOT_NOT_TERMINAL;
    if constexpr (kWordStart) {
      if (p != 0 && s[p - 1] != end_sym) mask |= SLOT_WORD_START;
    }
    std::uint32_t node = 0;
    std::uint32_t base = slots[0].base();
    std::uint32_t best = 0xFFFFFFFFu;
    Back choice{0, 0};
    std::uint32_t k = 1;
    for (const Sym* c = s + p;; ++c, ++k) {
      std::uint32_t t = base + *c;
      const TrieSlot& slot = slots[t];
      if (slot.check != node) break;
      node = t;
      base = slot.base();
      if (slot.word & mask) continue;
      std::uint32_t total = cost[p + k] + 1;
      if (total <= best) {
        best = total;
        choice = Back{k, t};
      }
    }
    if (choice.len == 0) {  // no token starts here: one unknown character
      best = cost[p + 1] + 1;
      choice = Back{1, 0};
    }
    cost[p] = best;
    back[p] = choice;
  }
}

// Segments w.syms[0..n) (the buffer has room for one more symbol).
template <bool kWordStart>
void segment(const TokenTrie& trie, std::size_t n, TokenId unk_id, Scratch& w,
             std::vector<TokenId>& out) {
  out.clear();
  if (n == 0) return;
  // Counts stay below n + 1; 32 bits hold them for any text that fits in memory here.
  VT_CHECK(n < 0xFFFFFFFFu);
  if (w.cost.size() < n + 1) {
    w.cost.resize(n + 1);
    w.back.resize(n + 1);
  }
  if (w.path.size() < 2 * (trie.max_depth() + 2)) w.path.resize(2 * (trie.max_depth() + 2));
  w.syms[n] = NO_SYM;
  w.cost[n] = 0;
  if (n < FAST_MAX_CHARS) {
    segment_fast<kWordStart>(trie, n, w);
  } else {
    segment_long<kWordStart>(trie, n, w);
  }
  out.reserve(w.cost[0]);
  const TokenId* term_ids = trie.term_ids();
  for (std::size_t p = 0; p < n; p += w.back[p].len) {
    std::uint32_t node = w.back[p].node;
    out.push_back(node == 0 ? unk_id : term_ids[node]);
  }
}

// Room for n symbols and the NO_SYM after them in the thread's buffer.
void reserve_syms(Scratch& w, std::size_t n) {
  if (w.syms.size() < n + 1) w.syms.resize(n + 1);
}

// normalize_to_symbols into a buffer of at least text.size() + 1 symbols
// (a text of b bytes has at most b + 1 characters in normal form); returns
// the count. The loop of normalize_chars_into with the symbol lookup fused in;
// for ASCII each byte is written unconditionally and the position advanced
// or not, so white space costs no branch.
std::size_t normalize_into(const TokenTrie& trie, std::string_view text, Sym* out) {
  const char* p = text.data();
  const char* end = p + text.size();
  const Sym end_sym = trie.end_symbol();
  std::size_t k = 0;
  std::size_t in_word = 0;
  while (p < end) {
    auto b = static_cast<unsigned char>(*p);
    Sym sym;
    if (b < 0x80) {
      ++p;
      sym = trie.ascii_symbol(b);
    } else {
      char32_t c = decode_utf8(p);
      sym = is_white_space(c) ? WHITE_SYM : trie.symbol_of(c);
    }
    // At white space a marker is written and kept only after a word.
    std::size_t white = sym == WHITE_SYM;
    out[k] = pick(white, end_sym, sym);
    k += 1 - (white & (in_word ^ 1));
    in_word = white ^ 1;
  }
  if (in_word) out[k++] = end_sym;
  return k;
}

// normalize_into, also writing for each symbol the code point index it
// comes from: its own for a word character, the word's last one for a marker.
std::size_t normalize_with_chars(const TokenTrie& trie, std::string_view text, Sym* out,
                                 std::size_t* chars) {
  const char* p = text.data();
  const char* end = p + text.size();
  const Sym end_sym = trie.end_symbol();
  std::size_t k = 0;
  std::size_t index = 0;  // code point index of the character at p
  bool in_word = false;
  for (; p < end; ++index) {
    auto b = static_cast<unsigned char>(*p);
    Sym sym;
    if (b < 0x80) {
      ++p;
      sym = trie.ascii_symbol(b);
    } else {
      char32_t c = decode_utf8(p);
      sym = is_white_space(c) ? WHITE_SYM : trie.symbol_of(c);
    }
    if (sym == WHITE_SYM) {
      if (in_word) {
        out[k] = end_sym;
        chars[k++] = index - 1;
      }
      in_word = false;
    } else {
      out[k] = sym;
      chars[k++] = index;
      in_word = true;
    }
  }
  if (in_word) {
    out[k] = end_sym;
    chars[k++] = index - 1;
  }
  return k;
}

// The UTF-8 bytes of a scalar value c into `out`; returns their count.
std::size_t utf8_encode(char32_t c, unsigned char* out) {
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

// The keep_whitespace form of normalize_with_chars: a marker comes from the
// last character of its word, a kept white-space character from itself; a
// typed U+0120 gets NO_SYM.
std::size_t normalize_kept_with_chars(const TokenTrie& trie, std::string_view text, Sym* out,
                                      std::size_t* chars) {
  std::size_t k = 0;
  const char* seen = text.data();  // code point index of the byte at `seen` is `index`
  std::size_t index = 0;
  std::size_t last = 0;  // index of the last word character
  auto index_of = [&](const char* at) {
    for (; seen < at; ++seen) index += (static_cast<unsigned char>(*seen) & 0xC0) != 0x80;
    return index;
  };
  for_each_kept(
      text,
      [&](char32_t c, const char* at, const char*) {
        out[k] = c == END_CHAR ? NO_SYM : trie.symbol_of(c);
        chars[k++] = last = index_of(at);
      },
      [&] {
        out[k] = trie.end_symbol();
        chars[k++] = last;
      },
      [&](const char* b, const char* e) {
        while (b < e) {
          const std::size_t i = index_of(b);
          out[k] = trie.symbol_of(decode_utf8(b));
          chars[k++] = i;
        }
      });
  return k;
}

template <bool kWordStart>
void segment_span(const TokenTrie& trie, std::span<const Sym> syms, TokenId unk_id,
                  std::vector<TokenId>& out) {
  Scratch& w = scratch();
  reserve_syms(w, syms.size());
  std::copy(syms.begin(), syms.end(), w.syms.begin());
  segment<kWordStart>(trie, syms.size(), unk_id, w, out);
  w.trim();
}

std::vector<TokenId> segment_chars(const TokenTrie& trie, std::u32string_view chars,
                                   TokenId unk_id, bool word_start) {
  std::vector<Sym> syms;
  syms.reserve(chars.size());
  for (char32_t c : chars) syms.push_back(trie.symbol_of(c));
  std::vector<TokenId> out;
  if (word_start) {
    segment_span<true>(trie, syms, unk_id, out);
  } else {
    segment_span<false>(trie, syms, unk_id, out);
  }
  return out;
}

}  // namespace

void normalize_to_symbols(const TokenTrie& trie, std::string_view text, std::vector<Sym>& out) {
  out.resize(text.size() + 1);
  out.resize(normalize_into(trie, text, out.data()));
}

void dp_min_ids_allow_unk(const TokenTrie& trie, std::span<const Sym> syms, TokenId unk_id,
                          std::vector<TokenId>& out) {
  segment_span<false>(trie, syms, unk_id, out);
}

void dp_min_ids_allow_unk_require_word_start(const TokenTrie& trie, std::span<const Sym> syms,
                                             TokenId unk_id, std::vector<TokenId>& out) {
  segment_span<true>(trie, syms, unk_id, out);
}

std::vector<TokenId> dp_min_ids_allow_unk(const TokenTrie& trie, std::u32string_view chars,
                                          TokenId unk_id) {
  return segment_chars(trie, chars, unk_id, false);
}

std::vector<TokenId> dp_min_ids_allow_unk_require_word_start(const TokenTrie& trie,
                                                             std::u32string_view chars,
                                                             TokenId unk_id) {
  return segment_chars(trie, chars, unk_id, true);
}

void encode_text(const TokenTrie& trie, std::string_view text, TokenId unk_id, bool word_start,
                 std::vector<TokenId>& out) {
  Scratch& w = scratch();
  reserve_syms(w, text.size() + 1);
  std::size_t n = normalize_into(trie, text, w.syms.data());
  if (word_start) {
    segment<true>(trie, n, unk_id, w, out);
  } else {
    segment<false>(trie, n, unk_id, w, out);
  }
  w.trim();
}

void encode_text_form(const TokenTrie& trie, std::string_view text, TokenId unk_id, bool word_start,
                      const EncodeForm& form, std::vector<TokenId>& out,
                      std::vector<CharSpan>* spans) {
  Scratch& w = scratch();
  // The kept form has a symbol per character and a marker per word: for b
  // bytes at most b + b / 2 + 1 (a word of one byte and a white-space byte,
  // repeated), more than the word form's b + 1.
  const std::size_t most =
      form.keep_whitespace ? text.size() + text.size() / 2 + 1 : text.size() + 1;
  reserve_syms(w, most);
  if (w.chars.size() < most + 1) w.chars.resize(most + 1);
  std::size_t n = form.keep_whitespace
                      ? normalize_kept_with_chars(trie, text, w.syms.data(), w.chars.data())
                      : normalize_with_chars(trie, text, w.syms.data(), w.chars.data());
  if (word_start) {
    segment<true>(trie, n, unk_id, w, out);
  } else {
    segment<false>(trie, n, unk_id, w, out);
  }
  // back[] still holds the chosen tokens, first to last; node 0 marks a
  // position no token covers. Without such a position (the usual case) the
  // ids stand as they are.
  bool fallback = false;
  if (form.byte_ids != nullptr) {
    for (std::size_t p = 0; p < n && !fallback; p += w.back[p].len)
      fallback = w.back[p].node == 0 && w.syms[p] != trie.end_symbol();
  }
  if (spans) {
    spans->clear();
    spans->reserve(out.size());
  }
  if (!fallback) {
    for (std::size_t p = 0; spans && p < n; p += w.back[p].len)
      spans->push_back(CharSpan{w.chars[p], w.chars[p + w.back[p].len - 1] + 1});
    w.trim();
    return;
  }
  // Rebuild the ids with each uncovered character's byte tokens (the
  // buffers are the thread's, reused).
  thread_local std::vector<TokenId> chosen;
  thread_local std::vector<char32_t> text_chars;
  chosen.swap(out);
  out.clear();
  text_chars.clear();
  for (const char* c = text.data(); c < text.data() + text.size();)
    text_chars.push_back(decode_utf8(c));
  std::size_t t = 0;
  for (std::size_t p = 0; p < n; p += w.back[p].len, ++t) {
    const CharSpan span{w.chars[p], w.chars[p + w.back[p].len - 1] + 1};
    std::size_t k = 1;
    unsigned char bytes[4];
    if (w.back[p].node != 0 || w.syms[p] == trie.end_symbol()) {
      out.push_back(chosen[t]);
    } else {
      k = utf8_encode(text_chars[w.chars[p]], bytes);
      for (std::size_t i = 0; i < k; ++i) out.push_back(form.byte_ids[bytes[i]]);
    }
    for (std::size_t i = 0; spans && i < k; ++i) spans->push_back(span);
  }
  if (chosen.capacity() > SCRATCH_KEEP) std::vector<TokenId>().swap(chosen);
  if (text_chars.capacity() > SCRATCH_KEEP) std::vector<char32_t>().swap(text_chars);
  w.trim();
}

void encode_text_with_spans(const TokenTrie& trie, std::string_view text, TokenId unk_id,
                            bool word_start, std::vector<TokenId>& out,
                            std::vector<CharSpan>& spans) {
  Scratch& w = scratch();
  reserve_syms(w, text.size() + 1);
  if (w.chars.size() < text.size() + 1) w.chars.resize(text.size() + 1);
  std::size_t n = normalize_with_chars(trie, text, w.syms.data(), w.chars.data());
  if (word_start) {
    segment<true>(trie, n, unk_id, w, out);
  } else {
    segment<false>(trie, n, unk_id, w, out);
  }
  // back[] still holds the chosen tokens, first to last.
  spans.clear();
  spans.reserve(out.size());
  for (std::size_t p = 0; p < n; p += w.back[p].len) {
    spans.push_back(CharSpan{w.chars[p], w.chars[p + w.back[p].len - 1] + 1});
  }
  w.trim();
}

}  // namespace vt
