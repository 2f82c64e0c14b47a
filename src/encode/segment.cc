#include "encode/segment.h"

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
  std::uint32_t len;  // characters of the chosen first token
  TokenId id;         // its id, or unk_id
};

struct Scratch {
  std::vector<Sym> syms;          // the normalized text
  std::vector<std::uint32_t> cost;  // cost[p]: fewest tokens for p..n-1
  std::vector<Back> back;          // back[p]: the first token of that best
  void trim() {
    if (syms.capacity() > SCRATCH_KEEP) std::vector<Sym>().swap(syms);
    if (cost.capacity() > SCRATCH_KEEP) {
      std::vector<std::uint32_t>().swap(cost);
      std::vector<Back>().swap(back);
    }
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The DP. Performance notes:
// - A walk step is one slot load from the double array (trie.h).
// - cost[] is 32-bit and apart from back[]: the inner loop reads cost[j+1]
//   for a few j ahead, which then share cache lines.
// - The spec-style "infinity" start value is unnecessary: the first
//   candidate at p is always taken (back[p] was empty) and later ones need
//   cost <= best, which is the same rule with an unbounded infinity.
template <bool kWordStart>
void segment(const TokenTrie& trie, std::span<const Sym> syms, TokenId unk_id, Scratch& w,
             std::vector<TokenId>& out) {
  out.clear();
  const std::size_t n = syms.size();
  if (n == 0) return;
  // Counts stay below n + 1; 32 bits hold them for any text that fits in memory here.
  VT_CHECK(n < 0xFFFFFFFFu);
  if (w.cost.size() < n + 1) {
    w.cost.resize(n + 1);
    w.back.resize(n + 1);
  }
  const TrieSlot* slots = trie.slots();
  const Sym* s = syms.data();
  const Sym end_sym = trie.end_symbol();
  std::uint32_t* cost = w.cost.data();
  Back* back = w.back.data();
  cost[n] = 0;
  for (std::size_t p = n; p-- > 0;) {
    std::uint32_t node = 0;
    std::uint32_t best = 0xFFFFFFFFu;
    Back choice{0, unk_id};
    bool at_word_start = true;
    if constexpr (kWordStart) at_word_start = p == 0 || s[p - 1] == end_sym;
    for (std::size_t j = p; j < n; ++j) {
      std::uint32_t t = slots[node].base + s[j];
      if (slots[t].check != node) break;
      node = t;
      std::uint32_t flags = slots[t].flags;
      if (!(flags & SLOT_TERMINAL)) continue;
      if constexpr (kWordStart) {
        if (!at_word_start && (flags & SLOT_WORD_START)) continue;
      }
      std::uint32_t c = cost[j + 1] + 1;
      if (c <= best) {  // j grows: an equal cost means a strictly longer token
        best = c;
        choice = Back{static_cast<std::uint32_t>(j + 1 - p), slots[t].term_id};
      }
    }
    if (choice.len == 0) {  // no token starts here: one unknown character
      best = cost[p + 1] + 1;
      choice = Back{1, unk_id};
    }
    cost[p] = best;
    back[p] = choice;
  }
  out.reserve(cost[0]);
  for (std::size_t p = 0; p < n; p += back[p].len) out.push_back(back[p].id);
}

void to_syms(const TokenTrie& trie, std::u32string_view chars, std::vector<Sym>& out) {
  out.clear();
  out.reserve(chars.size());
  for (char32_t c : chars) out.push_back(trie.symbol_of(c));
}

}  // namespace

void normalize_to_symbols(const TokenTrie& trie, std::string_view text, std::vector<Sym>& out) {
  // The loop of normalize_chars_into, with the symbol lookup fused in.
  out.clear();
  out.reserve(text.size() + 1);
  const char* p = text.data();
  const char* end = p + text.size();
  const Sym end_sym = trie.end_symbol();
  bool in_word = false;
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
    if (sym == WHITE_SYM) {
      if (in_word) out.push_back(end_sym);
      in_word = false;
    } else {
      out.push_back(sym);
      in_word = true;
    }
  }
  if (in_word) out.push_back(end_sym);
}

void dp_min_ids_allow_unk(const TokenTrie& trie, std::span<const Sym> syms, TokenId unk_id,
                          std::vector<TokenId>& out) {
  Scratch& w = scratch();
  segment<false>(trie, syms, unk_id, w, out);
  w.trim();
}

void dp_min_ids_allow_unk_require_word_start(const TokenTrie& trie, std::span<const Sym> syms,
                                             TokenId unk_id, std::vector<TokenId>& out) {
  Scratch& w = scratch();
  segment<true>(trie, syms, unk_id, w, out);
  w.trim();
}

std::vector<TokenId> dp_min_ids_allow_unk(const TokenTrie& trie, std::u32string_view chars,
                                          TokenId unk_id) {
  std::vector<Sym> syms;
  to_syms(trie, chars, syms);
  std::vector<TokenId> out;
  dp_min_ids_allow_unk(trie, syms, unk_id, out);
  return out;
}

std::vector<TokenId> dp_min_ids_allow_unk_require_word_start(const TokenTrie& trie,
                                                             std::u32string_view chars,
                                                             TokenId unk_id) {
  std::vector<Sym> syms;
  to_syms(trie, chars, syms);
  std::vector<TokenId> out;
  dp_min_ids_allow_unk_require_word_start(trie, syms, unk_id, out);
  return out;
}

void encode_text(const TokenTrie& trie, std::string_view text, TokenId unk_id, bool word_start,
                 std::vector<TokenId>& out) {
  Scratch& w = scratch();
  normalize_to_symbols(trie, text, w.syms);
  if (word_start) {
    segment<true>(trie, w.syms, unk_id, w, out);
  } else {
    segment<false>(trie, w.syms, unk_id, w, out);
  }
  w.trim();
}

}  // namespace vt
