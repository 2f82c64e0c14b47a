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
  std::uint32_t len;  // characters of the chosen first token
  TokenId id;         // its id, or unk_id
};

struct Scratch {
  std::vector<Sym> syms;            // the normalized text
  std::vector<std::uint32_t> cost;  // cost[p]: fewest tokens for p..n-1
  std::vector<Back> back;           // back[p]: the first token of that best
  std::vector<std::uint32_t> path;  // path[k]: node after k steps of the current walk
  void trim() {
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

// The DP, from the last position to the first, over w.syms[0..n).
// Performance notes (English sample, 20k-token vocabulary):
// - A walk step is one 8-byte slot load from the double array (trie.h);
//   walks average under four steps, and most nodes on them end a token.
// - The fast loop keeps one branch per step, the walk's end. A candidate is
//   the 64-bit key (cost << 32 | ~length); a slot without a token, or with a
//   word-start token refused here, adds its penalty to the cost; the choice
//   is the running minimum: lower cost, then the longer token. The node of
//   each step goes to `path`, so the chosen id is read once, at the end.
//   Together with the 8-byte slots this gained a few percent over branching
//   on "ends a token" and "beats the choice" (an eighth fewer mispredicted
//   branches).
// - Measured and dropped: taking the first steps of every walk without any
//   branch (a failed step moving to a node that never matches). Fewer
//   mispredictions, but each step then waits for the compare before the
//   next load, and the loop got slower the more steps it unrolled (-5% for
//   one step, -30% for four): the branch lets the processor run ahead.
// - cost[] is 32-bit and apart from back[]: the walk reads cost[j+1] for a
//   few j ahead, which then share cache lines.
// - No "infinity" start value decides anything in the exact form: the first
//   candidate at p is always taken (back[p] was empty) and later ones need
//   cost <= best; with j growing, equal cost means a strictly longer token.
template <bool kWordStart, bool kFast>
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
  if (w.path.size() < trie.max_depth() + 1) w.path.resize(trie.max_depth() + 1);
  const TrieSlot* slots = trie.slots();
  const TokenId* term_ids = trie.term_ids();
  const Sym* s = w.syms.data();
  const Sym end_sym = trie.end_symbol();
  std::uint32_t* cost = w.cost.data();
  Back* back = w.back.data();
  std::uint32_t* path = w.path.data();
  const Sym* const text_end = s + n;
  const std::uint32_t root_base = slots[0].base();
  cost[n] = 0;
  for (std::size_t p = n; p-- > 0;) {
    std::uint32_t mask = SLOT_NOT_TERMINAL;
    if constexpr (kWordStart) {
      if (p != 0 && s[p - 1] != end_sym) mask |= SLOT_WORD_START;
    }
    std::uint32_t node = 0;
    std::uint32_t base = root_base;
    const std::uint32_t* after = cost + p + 1;  // cost past the current character
    std::uint32_t k = 1;                        // characters walked, this one included
    std::uint32_t best = kFast ? FAST_NONE : 0xFFFFFFFFu;
    std::uint32_t len = 0;  // characters of the chosen token; 0: none yet
    TokenId id = unk_id;
    if constexpr (kFast) {
      std::uint64_t best_key = (std::uint64_t{FAST_NONE} << 32) | 0xFFFFFFFFu;
      for (const Sym* c = s + p; c != text_end; ++c, ++after, ++k) {
        std::uint32_t t = base + *c;
        const TrieSlot& slot = slots[t];
        if (slot.check != node) break;
        node = t;
        base = slot.word & SLOT_BASE_MASK;
        path[k] = t;
        std::uint64_t total = std::uint64_t{*after} + 1 + (slot.word & mask);
        best_key = std::min(best_key, (total << 32) | ~k);
      }
      best = static_cast<std::uint32_t>(best_key >> 32);
      if (best != FAST_NONE) {
        len = ~static_cast<std::uint32_t>(best_key);
        id = term_ids[path[len]];
      }
    } else {
      for (const Sym* c = s + p; c != text_end; ++c, ++after, ++k) {
        std::uint32_t t = base + *c;
        const TrieSlot& slot = slots[t];
        if (slot.check != node) break;
        node = t;
        base = slot.word & SLOT_BASE_MASK;
        if (slot.word & mask) continue;
        std::uint32_t total = *after + 1;
        if (total <= best) {
          best = total;
          len = k;
          id = term_ids[t];
        }
      }
    }
    if (len == 0) {  // no token starts here: one unknown character
      best = cost[p + 1] + 1;
      len = 1;
      id = unk_id;
    }
    cost[p] = best;
    back[p] = Back{len, id};
  }
  out.reserve(cost[0]);
  for (std::size_t p = 0; p < n; p += back[p].len) out.push_back(back[p].id);
}

template <bool kWordStart>
void segment(const TokenTrie& trie, std::size_t n, TokenId unk_id, Scratch& w,
             std::vector<TokenId>& out) {
  if (n < FAST_MAX_CHARS) {
    segment<kWordStart, true>(trie, n, unk_id, w, out);
  } else {
    segment<kWordStart, false>(trie, n, unk_id, w, out);
  }
}

// Room for n symbols in the thread's buffer.
void reserve_syms(Scratch& w, std::size_t n) {
  if (w.syms.size() < n) w.syms.resize(n);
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

}  // namespace vt
