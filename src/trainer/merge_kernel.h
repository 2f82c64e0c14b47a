// One merge step over indexed entries, as the threaded trainer and every
// worker process run it:
//
//   1. the entries that may hold k are the entry index's list of k's rarest
//      pair (`StepIndex::collect`);
//   2. each is rewritten (every occurrence of k becomes x) in parallel, one
//      scratch per task; the removed and added windows go to the caller's
//      visitor, and the scratch records where x now is, which entries still
//      hold the walked pair, and the pairs x formed (`rewrite_listed`);
//   3. the index is refilled from that record (`StepIndex::refill`) and
//      rebuilt once it lists half again what a fresh one would.
//
// What the windows change (statistics, counts sent to a coordinator) is the
// caller's; so are the windows counted around x afterwards, for which the
// positions of x are gathered into `MergeSites`. Beside it, two lookup
// shortcuts both sides use: `NgramFilter` (one bit per n-gram of a set) and
// `PairCountCache` (pair counts met during one step).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "lib/interrupt.h"
#include "lib/parallel.h"
#include "trainer/entry_index.h"
#include "trainer/merge.h"
#include "trainer/types.h"

namespace vt {

// Where x is after a step: per touched entry, its new positions, and, when
// the job asks for a reach, per run of nearby x's in it, a copy of the
// entry's tokens from `reach` before the run's first x to `reach` after its
// last. The windows around x are counted
// length by length after the step; read from the copy they are one
// sequential buffer instead of a cache miss into every touched entry per
// length.
struct MergeSites {
  struct Touched {
    std::uint32_t entry;
    std::uint32_t begin, end;  // positions[begin, end), in the entry
    std::uint32_t freq;
    std::uint32_t lo;          // the copy starts at this position of the entry
    std::uint32_t copy_begin;  // ... and at tokens[copy_begin]
    std::uint32_t copy_len;
  };
  std::vector<Touched> touched;
  std::vector<std::uint32_t> positions;
  std::vector<TokenId> tokens;

  std::span<const std::uint32_t> of(const Touched& t) const {
    return {positions.data() + t.begin, t.end - t.begin};
  }
  // The copy, indexed by entry position minus t.lo.
  const TokenId* copy_of(const Touched& t) const { return tokens.data() + t.copy_begin; }
  void clear() {
    touched.clear();
    positions.clear();
    tokens.clear();
  }
};

// The pair bound of the windows around x, in rows: out[i] becomes the
// number of pairs in a row, up to and including pair i of the copy of t
// (tokens i and i + 1), for which meets(i) holds, so that the window of n
// tokens at copy index j passes when out[j + n - 2] >= n - 1: one load
// instead of n - 1. Only windows with an x are counted, so only rows that
// reach an x matter: meets is asked outwards from each x, up to the first
// pair that fails, and at most once per pair. out holds copy_len - 1 slots.
template <class Meets>
void pair_rows(const MergeSites& sites, const MergeSites::Touched& t, std::uint32_t* out,
               Meets&& meets) {
  if (t.copy_len < 2) return;
  const std::size_t pairs = t.copy_len - 1;
  constexpr std::uint32_t UNSEEN = 2, SHORT = 0, MEETS = 1;
  std::fill(out, out + pairs, UNSEEN);
  auto met = [&](std::size_t i) {
    if (out[i] == UNSEEN) out[i] = meets(i) ? MEETS : SHORT;
    return out[i] == MEETS;
  };
  for (std::uint32_t at : sites.of(t)) {
    const std::size_t q = at - t.lo;  // x; pair q - 1 ends at it, pair q starts there
    for (std::size_t i = q; i-- > 0 && met(i);) {
    }
    for (std::size_t i = q; i < pairs && met(i); ++i) {
    }
  }
  std::uint32_t row = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    row = out[i] == MEETS ? row + 1 : 0;
    out[i] = row;
  }
}

// What one step rewrites.
struct MergeJob {
  std::span<const TokenId> k;
  TokenId x;
  std::span<const std::uint64_t> lens;  // window lengths reported to the visitor
  PairKey walked;                       // the pair whose list named the entries
  bool walked_list;                     // false: every entry was visited (k of one token)
  std::uint64_t shortest;               // the shortest counted length
  std::uint64_t reach = 0;              // tokens copied on each side of x (0: none)
};

// One task's scratch of the rewrite, reused from step to step; each side
// derives its own task state from it.
struct RewriteScratch {
  MergeBuffers buf;
  MergeSites sites;
  std::vector<std::uint32_t> keep;                       // still hold the walked pair
  std::vector<std::pair<PairKey, std::uint32_t>> links;  // (pair x formed, entry)
  std::vector<PairKey> pairs;                            // one entry's, scratch
  std::uint64_t occurrences = 0;
  std::uint64_t merged = 0;  // tokens the step removed
  std::uint64_t shrunk = 0;  // entries that fell below the shortest counted length

  void reset_rewrite();
};

// Rewrites entry e of `entries` and records it in `w`; window(ids, n, sign)
// receives each removed (-1, before the rewrite) and added (+1) window of
// the lengths job.lens.
template <class Window>
void rewrite_entry(std::vector<SeqEntry>& entries, std::uint32_t e, const MergeJob& job,
                   RewriteScratch& w, Window&& window) {
  std::vector<TokenId>& toks = entries[e].tokens;
  const std::size_t before = toks.size();
  const std::size_t occ = apply_merge_entry(toks, job.k, job.x, job.lens, w.buf, window);
  // A pair of two ids is gone wherever it was merged (only a pair of one id
  // twice can be left over, in a run of three).
  const bool none_left = job.k.size() == 2 && job.k[0] != job.k[1];
  if (job.walked_list && !none_left) {
    const TokenId wa = pair_first(job.walked), wb = pair_second(job.walked);
    const std::size_t len = toks.size();
    const TokenId* t = toks.data();
    for (std::size_t i = len < 2 ? len : merge_detail::find_id(t, 0, len - 1, wa); i + 1 < len;
         i = merge_detail::find_id(t, i + 1, len - 1, wa)) {
      if (t[i + 1] == wb) {
        w.keep.push_back(e);
        break;
      }
    }
  }
  if (occ == 0) return;
  w.occurrences += occ;
  w.merged += before - toks.size();
  if (before >= job.shortest && toks.size() < job.shortest) ++w.shrunk;
  const auto begin = static_cast<std::uint32_t>(w.sites.positions.size());
  w.sites.positions.insert(w.sites.positions.end(), w.buf.new_pos.begin(), w.buf.new_pos.end());
  if (job.reach == 0) {
    w.sites.touched.push_back(
        {e, begin, static_cast<std::uint32_t>(w.sites.positions.size()), entries[e].freq, 0, 0, 0});
  } else {
    // One record per run of x's closer than two reaches: no window reaches
    // x's of two runs, and a long entry is not copied whole for x's at its
    // two ends.
    const std::vector<std::uint32_t>& at = w.buf.new_pos;
    for (std::size_t i = 0; i < at.size();) {
      std::size_t last = i;
      while (last + 1 < at.size() && at[last + 1] - at[last] <= 2 * job.reach) ++last;
      const std::size_t lo = at[i] > job.reach ? at[i] - job.reach : 0;
      const std::size_t hi = std::min<std::size_t>(toks.size(), at[last] + job.reach + 1);
      w.sites.touched.push_back(
          {e, static_cast<std::uint32_t>(begin + i), static_cast<std::uint32_t>(begin + last + 1),
           entries[e].freq, static_cast<std::uint32_t>(lo),
           static_cast<std::uint32_t>(w.sites.tokens.size()), static_cast<std::uint32_t>(hi - lo)});
      w.sites.tokens.insert(w.sites.tokens.end(), toks.begin() + lo, toks.begin() + hi);
      i = last + 1;
    }
  }
  w.pairs.clear();
  for (std::uint32_t q : w.buf.new_pos) {
    if (q > 0) w.pairs.push_back(pair_key(toks[q - 1], job.x));
    if (q + 1 < toks.size()) w.pairs.push_back(pair_key(job.x, toks[q + 1]));
  }
  std::sort(w.pairs.begin(), w.pairs.end());
  w.pairs.erase(std::unique(w.pairs.begin(), w.pairs.end()), w.pairs.end());
  for (PairKey p : w.pairs) w.links.emplace_back(p, e);
}

// Fewer listed entries than this are rewritten on the calling thread.
inline constexpr std::size_t REWRITE_PARALLEL_FROM = 512;

// Rewrites every entry of `todo` with rewrite_entry, each task with its own
// Work (derived from RewriteScratch) of `works`: on this thread for few
// entries, inside `pool` otherwise. window(work, entry, ids, n, sign).
template <class Work, class Window>
void rewrite_listed(std::vector<SeqEntry>& entries, std::span<const std::uint32_t> todo,
                    const MergeJob& job, oneapi::tbb::enumerable_thread_specific<Work>& works,
                    Pool& pool, Window&& window) {
  auto one = [&](std::uint32_t e, Work& w) {
    const SeqEntry& entry = entries[e];
    rewrite_entry(entries, e, job, w, [&](const TokenId* ids, std::size_t n, int sign) {
      window(w, entry, ids, n, sign);
    });
  };
  // Listed entries lie scattered on the heap and most are short: fetching
  // an entry's tokens while earlier ones are rewritten hides the miss.
  auto run = [&](std::size_t begin, std::size_t end, Work& w) {
    for (std::size_t i = begin; i != end; ++i) {
      if (i + 8 < end) __builtin_prefetch(&entries[todo[i + 8]]);
      if (i + 4 < end) __builtin_prefetch(entries[todo[i + 4]].tokens.data());
      one(todo[i], w);
    }
  };
  if (todo.size() < REWRITE_PARALLEL_FROM) {
    run(0, todo.size(), works.local());
    return;
  }
  pool.run([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, todo.size(), 128),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                throw_if_stop_requested();
                                run(r.begin(), r.end(), works.local());
                              });
  });
}

// Every task's sites in one list (the order of the tasks, then of their
// entries).
template <class Works>
void gather_sites(Works& works, MergeSites& out) {
  out.clear();
  bool first = true;
  for (auto& w : works) {
    const auto shift = static_cast<std::uint32_t>(out.positions.size());
    const auto tshift = static_cast<std::uint32_t>(out.tokens.size());
    out.positions.insert(out.positions.end(), w.sites.positions.begin(), w.sites.positions.end());
    // The copies can be as large as the entries they were taken from: the
    // first task's move instead of being copied again.
    if (first) {
      out.tokens = std::move(w.sites.tokens);
      w.sites.tokens.clear();
      first = false;
    } else {
      out.tokens.insert(out.tokens.end(), w.sites.tokens.begin(), w.sites.tokens.end());
    }
    for (auto t : w.sites.touched) {
      t.begin += shift;
      t.end += shift;
      t.copy_begin += tshift;
      out.touched.push_back(t);
    }
  }
}

// The entry index of a set of entries, and what a step needs of it.
class StepIndex {
 public:
  // Lists every pair of `entries` anew (values of pairs still held stay);
  // `positions` is their number of tokens. In `pool` when one is given.
  void build(std::span<const SeqEntry> entries, std::uint64_t positions, Pool* pool = nullptr);
  bool built() const { return built_; }
  EntryIndex& index() { return index_; }
  const EntryIndex& index() const { return index_; }

  // Fills `todo` with the entries that may hold k, each once: the list of
  // k's rarest pair, or every one of `entry_count` entries for a k of one
  // token. Returns the walked pair (0 for a k of one token).
  PairKey collect(std::span<const TokenId> k, std::size_t entry_count,
                  std::vector<std::uint32_t>& todo);

  // After the rewrite: the walked list keeps the entries that still hold
  // its pair (refilled from a copy: an insertion may move every list),
  // then entries join the lists of the pairs x formed.
  template <class Works>
  void refill(const MergeJob& job, Works& works) {
    kept_.clear();
    for (auto& w : works) kept_.insert(kept_.end(), w.keep.begin(), w.keep.end());
    if (job.walked_list) index_.refill(job.walked, kept_.begin(), kept_.end());
    // The index is far larger than the cache: a link's slot is fetched a
    // few links ahead.
    constexpr std::size_t AHEAD = 8;
    for (auto& w : works) {
      const auto& links = w.links;
      for (std::size_t i = 0; i < links.size(); ++i) {
        if (i + AHEAD < links.size()) index_.prefetch(links[i + AHEAD].first);
        index_.add(links[i].first, links[i].second);
      }
    }
  }

  // Lists keep entries that no longer hold their pair. A fresh index
  // shrinks with the entries; past half again its expected size (by the
  // tokens now left) it is stale, and rebuild_if_stale builds a fresh one
  // (true when it did).
  bool stale(std::uint64_t positions) const;
  bool rebuild_if_stale(std::span<const SeqEntry> entries, std::uint64_t positions,
                        Pool* pool = nullptr);

 private:
  EntryIndex index_;
  bool built_ = false;
  std::uint64_t listed_at_build_ = 0;
  std::uint64_t positions_at_build_ = 0;
  std::vector<std::uint64_t> stamp_;  // the last collect that listed an entry
  std::uint64_t collects_ = 0;
  std::vector<std::uint32_t> kept_;
};

// One bit per n-gram of a set, by length, first pair and last id: a window
// whose bit is clear is not in the set, found with a few loads instead of a
// hash lookup. Bits are only cleared all at once. Sized by the keys it is
// to hold: every removed window of a merge asks it (tens of millions on the
// 4 MB sample), and a filter of a few hundred keys then stays in L1.
class NgramFilter {
 public:
  NgramFilter() { reset(0); }
  // Cleared, with room for `keys` keys.
  void reset(std::size_t keys) {
    const std::size_t want =
        std::clamp<std::size_t>(std::bit_ceil(keys * BITS_PER_KEY + 1), std::size_t{1} << MIN_BITS,
                                std::size_t{1} << MAX_BITS);
    shift_ = 64 - std::countr_zero(want);
    bits_.assign(want / 64, 0);
    added_ = 0;
  }
  void clear() { reset(0); }
  // Cleared and filled with `keys` (n-grams), with room for as many again
  // (a set that keeps growing is not crowded again at once).
  template <class Keys>
  void rebuild(const Keys& keys) {
    reset(2 * keys.size());
    for (const auto& k : keys) add(k.data(), k.size());
  }
  void add(const TokenId* ids, std::size_t n) {
    const std::size_t b = bit(ids, n);
    bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
    ++added_;
  }
  bool maybe(const TokenId* ids, std::size_t n) const {
    const std::size_t b = bit(ids, n);
    return bits_[b >> 6] >> (b & 63) & 1;
  }
  // More keys were added than it has room for (false hits grow): reset
  // it for more and add them again.
  bool crowded() const {
    return added_ * (BITS_PER_KEY / 2) > bits_.size() * 64 && shift_ > 64 - MAX_BITS;
  }
  std::size_t bytes() const { return bits_.size() * sizeof(std::uint64_t); }

 private:
  // About one false hit in 64 (a hash lookup of a long key, ten times the
  // cost of a bit read outside L1), one in 32 before it is crowded.
  static constexpr std::size_t BITS_PER_KEY = 64;
  static constexpr int MIN_BITS = 12;
  static constexpr int MAX_BITS = 23;
  std::size_t bit(const TokenId* ids, std::size_t n) const {
    std::uint64_t h = pair_key(ids[0], ids[1]) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<std::uint64_t>(ids[n - 1]) << 8 | n) * 0xC2B2AE3D27D4EB4Full;
    return h >> shift_;
  }
  std::vector<std::uint64_t> bits_;
  int shift_ = 64;
  std::size_t added_ = 0;
};

// Pair counts met since the counts last changed, direct-mapped: the windows
// around a merge look up the same pairs at every length, and the counts
// table is far larger than the cache. One per thread.
class PairCountCache {
 public:
  // The counts changed: every slot is stale.
  void invalidate() { ++stamp_; }
  template <class Lookup>
  std::uint64_t count(PairKey p, Lookup&& lookup) {
    if (slots_.empty()) slots_.resize(std::size_t{1} << 14);
    Slot& s = slots_[(p * 0x9E3779B97F4A7C15ull) >> 50];
    if (s.stamp != stamp_ || s.pair != p) s = {p, lookup(p), stamp_};
    return s.count;
  }

 private:
  struct Slot {
    PairKey pair = 0;
    std::uint64_t count = 0;
    std::uint64_t stamp = 0;  // 0: never filled (pair 0 is a real pair)
  };
  std::vector<Slot> slots_;
  std::uint64_t stamp_ = 1;
};

}  // namespace vt
