// Merge application: every occurrence of K in an entry becomes the id X, and
// the windows that change are reported so that the statistics can be
// corrected without a recount.
//
// Occurrences are found greedily left to right without overlap, so in
// (a, a, a) the key (a, a) occurs once, at 0. Removed windows are the old
// windows overlapping an occurrence; added windows are the new windows
// containing a new X. Every other window is the same before and after, so
// subtracting the removed and adding the added windows (each weighted by the
// entry's count) turns the old statistics into the new ones exactly.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "lib/parallel.h"
#include "trainer/types.h"

namespace vt {

// For a sequence of length len, positions P (ascending), span s and each n
// of n_values: the sorted distinct starts j with j + n <= len of the windows
// of length n that overlap some [p, p + s - 1]. Appends to out[k] for the
// k-th n (out is resized to n_values.size()).
void collect_starts(std::size_t len, std::span<const std::uint32_t> positions, std::size_t span,
                    std::span<const std::uint64_t> n_values,
                    std::vector<std::vector<std::uint32_t>>& out);

// Scratch space of one task, reused for every entry it rewrites.
struct MergeBuffers {
  std::vector<std::uint32_t> occ;      // old positions of the occurrences
  std::vector<std::uint32_t> new_pos;  // their new positions
};

// Rewrites `tokens` in place. For every removed window, before the rewrite,
// calls window(ids, n, -1) over the old sequence; for every added window,
// window(ids, n, +1) over the new one. Returns the number of occurrences
// (0: nothing was called and tokens are unchanged).
template <class Window>
std::size_t apply_merge_entry(std::vector<TokenId>& tokens, std::span<const TokenId> k, TokenId x,
                              std::span<const std::uint64_t> n_values, MergeBuffers& b,
                              Window&& window);

// One entry's change, as maps of unweighted windows (freq 1, score n - 1
// per window).
struct EntryDelta {
  std::vector<TokenId> tokens;  // the sequence after the merge
  StatsMap removed;             // old windows overlapping an occurrence
  StatsMap added;               // new windows containing an X
  std::uint32_t freq = 0;       // the entry's count, unchanged
};

// Rewrites every entry in `pool`: exactly one delta per entry, in order; the
// entries' token vectors are consumed.
std::vector<EntryDelta> apply_merge(std::vector<SeqEntry>& entries, const NgramKey& k, TokenId x,
                                    std::span<const std::uint64_t> n_values, Pool& pool);

// ---------------------------------------------------------------------------

namespace merge_detail {
// The first i in [from, to) with t[i] == v, or `to`. Most listed entries
// hold k's first id rarely: blocks of 8 compared without a branch each
// skip the rest.
inline std::size_t find_id(const TokenId* t, std::size_t from, std::size_t to, TokenId v) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi32(static_cast<int>(v));
  for (; i + 8 <= to; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + 4));
    const __m128i eq = _mm_or_si128(_mm_cmpeq_epi32(a, want), _mm_cmpeq_epi32(b, want));
    if (_mm_movemask_epi8(eq) != 0) break;
  }
#else
  for (; i + 8 <= to; i += 8) {
    unsigned hit = 0;
    for (std::size_t j = 0; j < 8; ++j) hit |= static_cast<unsigned>(t[i + j] == v);
    if (hit) break;
  }
#endif
  for (; i < to; ++i)
    if (t[i] == v) return i;
  return to;
}

// Visits the windows of length n that overlap a span [p, p + s - 1] of the
// sorted positions, each once: the union of [p - n + 1, p + s - 1] clipped
// to the sequence, walked in order.
template <class F>
void for_each_window_start(std::size_t len, std::span<const std::uint32_t> pos, std::size_t s,
                           std::size_t n, F&& f) {
  if (n > len) return;
  const std::size_t last_start = len - n;
  std::size_t next = 0;  // first start not yet visited
  for (std::uint32_t p : pos) {
    std::size_t lo = p + 1 >= n ? p + 1 - n : 0;
    std::size_t hi = std::min<std::size_t>(p + s - 1, last_start);
    if (lo < next) lo = next;
    for (std::size_t j = lo; j <= hi; ++j) f(j);
    if (hi + 1 > next) next = hi + 1;
  }
}
}  // namespace merge_detail

template <class Window>
std::size_t apply_merge_entry(std::vector<TokenId>& tokens, std::span<const TokenId> k, TokenId x,
                              std::span<const std::uint64_t> n_values, MergeBuffers& b,
                              Window&& window) {
  const std::size_t m = k.size();
  const std::size_t len = tokens.size();
  if (len < m) return 0;
  b.occ.clear();
  const TokenId k0 = k[0];
  const TokenId* t = tokens.data();
  for (std::size_t i = merge_detail::find_id(t, 0, len - m + 1, k0); i + m <= len;) {
    if (std::equal(k.begin() + 1, k.end(), t + i + 1)) {
      b.occ.push_back(static_cast<std::uint32_t>(i));
      i += m;
    } else {
      ++i;
    }
    i = merge_detail::find_id(t, i, len - m + 1, k0);
  }
  if (b.occ.empty()) return 0;

  for (std::uint64_t n : n_values)
    merge_detail::for_each_window_start(len, b.occ, m, n, [&](std::size_t j) {
      window(tokens.data() + j, static_cast<std::size_t>(n), -1);
    });

  // In place: each x replaces m >= 1 tokens, so the write position never
  // passes the read position, and the tokens before the first occurrence
  // stay where they are.
  b.new_pos.clear();
  TokenId* d = tokens.data();
  std::size_t w = b.occ.front();
  for (std::size_t i = 0; i < b.occ.size(); ++i) {
    b.new_pos.push_back(static_cast<std::uint32_t>(w));
    d[w++] = x;
    const std::size_t from = b.occ[i] + m;
    const std::size_t to = i + 1 < b.occ.size() ? b.occ[i + 1] : len;
    if (to > from) std::memmove(d + w, d + from, (to - from) * sizeof(TokenId));
    w += to - from;
  }
  tokens.resize(w);
  // Entries shrink as tokens merge; past half, give the room back.
  if (tokens.capacity() > 2 * tokens.size() + 16) tokens.shrink_to_fit();

  const std::size_t new_len = tokens.size();
  for (std::uint64_t n : n_values)
    merge_detail::for_each_window_start(new_len, b.new_pos, 1, n, [&](std::size_t j) {
      window(tokens.data() + j, static_cast<std::size_t>(n), +1);
    });
  return b.occ.size();
}

}  // namespace vt
