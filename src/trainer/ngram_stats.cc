#include "trainer/ngram_stats.h"

#include <malloc.h>
#include <algorithm>
#include <ranges>

#include <absl/container/flat_hash_set.h>
#include <oneapi/tbb/parallel_for.h>

#include "lib/interrupt.h"
#include "lib/result.h"
#include "lib/saturate.h"
#include "trainer/window_marks.h"

namespace vt {
namespace {

// Net change of a pair within a step, and whether any of its windows was
// added (such a pair is offered even when its count did not rise).
struct PairChange {
  std::int64_t delta = 0;
  bool added = false;
  PairChange& operator+=(const PairChange& o) {
    delta += o.delta;
    added |= o.added;
    return *this;
  }
};
using PairDelta = absl::flat_hash_map<std::uint64_t, PairChange, absl::Hash<std::uint64_t>,
                                      std::equal_to<std::uint64_t>,
                                      FailSafeAlloc<std::pair<const std::uint64_t, PairChange>>>;

inline Stat stat_of(std::size_t n, std::uint32_t freq) {
  return Stat{freq, static_cast<std::uint64_t>(n - 1) * freq};
}

inline std::uint64_t score_of(std::size_t n, std::uint64_t freq) { return (n - 1) * freq; }

// Which of `parts` parts a key belongs to. Every thread asks this of every
// window it walks, so it is one multiply of the first two ids and the last,
// not the tables' hash (whose slot choice it need not avoid: a part is
// its own table).
inline std::size_t part_of(NgramView v, std::size_t parts) {
  const std::uint64_t h =
      (pair_key(v.ids[0], v.ids[1]) ^ static_cast<std::uint64_t>(v.ids[v.n - 1]) << 19) *
      0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>((h >> 32) % parts);
}

// Sites per task when the windows around x are counted in parallel.
constexpr std::size_t GRAIN = 128;

// Clears a map that is filled again every step; a large one keeps room for
// its last size (clearing frees it) instead of growing through every rehash.
template <class Map>
void clear_keeping_room(Map& m) {
  std::size_t last = m.size();
  m.clear();
  if (last > 1024) m.reserve(last);
}

// Clears a scratch vector; one that the last step used only a little of
// gives back the room an early, much larger step left.
template <class V>
void clear_vector(V& v) {
  const bool oversized = v.capacity() > (std::size_t{1} << 16) && v.capacity() > 4 * v.size();
  v.clear();
  if (oversized) v.shrink_to_fit();
}

}  // namespace

// Scratch of one task of a merge step; lives for the whole run.
struct NgramStats::Work : RewriteScratch {
  using Slot = LongCounts::iterator;
  PairDelta pair_delta;                                  // net change of each pair
  std::vector<std::pair<Slot, std::uint32_t>> long_dec;  // removed windows: (n-gram, count)
  std::vector<std::pair<Slot, std::uint32_t>> long_inc;  // added windows of materialized n-grams
  LongCounts fresh;                                      // added windows of the others
  PairCountCache pair_cache;                             // counts after the step's pair changes

  void reset() {
    reset_rewrite();
    clear_keeping_room(pair_delta);
    clear_keeping_room(fresh);
    clear_vector(long_dec);
    clear_vector(long_inc);
    pair_cache.invalidate();
  }
};

NgramStats::NgramStats()
    : works_(std::make_unique<oneapi::tbb::enumerable_thread_specific<Work>>()) {}
NgramStats::~NgramStats() = default;
NgramStats::NgramStats(NgramStats&&) noexcept = default;
NgramStats& NgramStats::operator=(NgramStats&&) noexcept = default;

void NgramStats::start_over(std::span<const std::uint64_t> n_values) {
  n_values_.assign(n_values.begin(), n_values.end());
  pairs_counted_ = !n_values_.empty() && n_values_.front() == 2;
  walk_lens_ = {2};
  for (std::uint64_t n : n_values_)
    if (n >= 3) walk_lens_.push_back(n);
  longs_ = LongCounts();
  long_filter_.clear();
  level3_keys_ = 0;
  floor_ = UINT64_MAX;
  long_entries_ = 0;
  positions_ = 0;
}

void NgramStats::build(std::span<const SeqEntry> entries, std::span<const std::uint64_t> n_values,
                       Pool& pool) {
  start_over(n_values);
  const std::uint64_t shortest = n_values_.empty() ? UINT64_MAX : n_values_.front();
  for (const auto& e : entries) {
    long_entries_ += e.tokens.size() >= shortest;
    positions_ += e.tokens.size();
  }

  pairs_ = pool.run([&] {
    oneapi::tbb::enumerable_thread_specific<PairCounts> locals;
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, entries.size(), 64),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
          throw_if_stop_requested();
          PairCounts& m = locals.local();
          for (std::size_t e = r.begin(); e != r.end(); ++e) {
            const auto& t = entries[e].tokens;
            const std::uint32_t f = entries[e].freq;
            for (std::size_t i = 0; i + 1 < t.size(); ++i) {
              auto& c = m[pair_key(t[i], t[i + 1])];
              c = sat_add(c, f);
            }
          }
        });
    PairCounts out;
    for (auto& m : locals) {
      if (m.size() > out.size()) std::swap(m, out);
      for (auto& [k, v] : m) {
        auto& c = out[k];
        c = sat_add(c, v);
      }
      m = PairCounts();
    }
    return out;
  });
}

std::optional<Stat> NgramStats::find(std::span<const TokenId> key) const {
  if (key.size() == 2) {
    if (!pairs_counted_) return std::nullopt;
    auto it = pairs_.find(pair_key(key[0], key[1]));
    if (it == pairs_.end()) return std::nullopt;
    return stat_of(2, it->second);
  }
  if (key.size() < 2) return std::nullopt;
  auto it = longs_.find(NgramView{key.data(), key.size()});
  if (it == longs_.end()) return std::nullopt;
  return stat_of(key.size(), it->second);
}

bool NgramStats::empty() const {
  if (pairs_counted_) return pairs_.empty();
  return long_entries_ == 0;
}

namespace {

// A lowering's counting maps, once freed, stay resident in the allocator's
// arenas (one per pool thread) and add to every later peak. Given back after
// the lowerings that counted a quarter of a million keys or more (the last
// three on 40 MB of English), the peak RSS there fell from about 690 MB to
// under 610 MB in the same CPU time. The smaller ones are kept: trimming
// after each lowering of the 4 MB sample cost 5% of its time for 13 MB.
void release_scratch(std::size_t keys) {
  if (keys >= (std::size_t{1} << 18)) malloc_trim(0);
}

// Fewer keys than this expected at a level of a lowering: the entries are
// split into ranges, one map per task, summed into one, so that each entry
// is walked once. Split by key instead (count_in_parts), every task walks
// every entry: that keeps each key once, which only matters for many keys.
// Per-task maps of fewer keys than this hold a few MB at most.
constexpr std::size_t RANGES_BELOW = std::size_t{1} << 16;

// Counts with visit(e, part, parts, map) for every entry index in [0, n):
// in ranges into one map (part 0 of 1) when fewer than RANGES_BELOW keys
// are expected, in one part of the keys per thread of `pool` otherwise,
// the parts sized for `reserve` keys in all when that is known.
template <class Map, class Visit>
std::vector<Map> count_split(Pool& pool, std::size_t n, std::size_t expect, std::size_t reserve,
                             Visit&& visit) {
  const std::size_t threads = std::max<std::size_t>(pool.concurrency(), 1);
  if (threads == 1 || expect >= RANGES_BELOW)
    return count_in_parts<Map>(pool, threads, n, visit, reserve);
  std::vector<Map> out;
  out.push_back(count_in_ranges<Map>(
      pool, n, [&](std::size_t e, Map& m) { visit(e, 0, 1, m); },
      [](std::uint32_t& into, std::uint32_t c) { sat_add_into(into, c); }));
  return out;
}

}  // namespace

void NgramStats::lower_floor(std::uint64_t to, std::span<const SeqEntry> entries,
                             const RuleInputs& rules, Pool& pool, const OfferFn& fresh) {
  if (to >= floor_) return;
  const bool longer = !n_values_.empty() && n_values_.back() >= 3;
  if (!longer) {
    floor_ = to;
    return;
  }
  // A window of n tokens reaches `to` only if it occurs at least
  // to / (n - 1) times, and then so does every window inside it. So the
  // windows are counted level by level: at length n only where both windows
  // of length n - 1 inside occur at least `least` times (the need of the
  // longest length), which the level before marked. Counting every window
  // with a pair bound instead held tens of millions of keys in the middle of
  // a 40 MB run.
  const std::uint64_t nmax = n_values_.back();
  // With generalise a key seen fewer than min_freq times never competes, and
  // never will: an n-gram's count only falls once its tokens exist. So such
  // keys are left uncounted, as those below the floor are.
  const bool generalise = rules.options.generalise;
  const Eligibility eligible = eligibility_of(rules.options);
  std::uint64_t least = least_for(to, nmax);
  if (generalise) least = std::max<std::uint64_t>(least, eligible.min_freq);
  auto counted_length = [&](std::uint64_t n) {
    return std::binary_search(n_values_.begin(), n_values_.end(), n);
  };
  auto materialize = [&](LongCounts& counts) {
    for (auto& [key, c] : counts) {
      if (!counted_length(key.size()) || score_of(key.size(), c) < to) continue;
      if (generalise && !eligible(stat_of(key.size(), c), key.size())) continue;
      if (!passes_static_rules(key.ids(), rules)) continue;
      auto [it, inserted] = longs_.emplace(key, c);
      if (inserted) {
        note_long(it->first);
        fresh(it->first, stat_of(key.size(), c));
      }
    }
  };

  // Counts every window that each(e, add) passes to add(p, n) for entry e,
  // about `expect` keys in all (count_split).
  auto count_windows = [&](std::size_t expect, auto&& each) {
    return count_split<LongCounts>(
        pool, entries.size(), expect, 0,
        [&](std::size_t e, std::size_t part, std::size_t parts, LongCounts& m) {
          const TokenId* t = entries[e].tokens.data();
          const std::uint32_t f = entries[e].freq;
          each(e, [&](std::size_t p, std::size_t n) {
            NgramView v{t + p, n};
            if (parts > 1 && part_of(v, parts) != part) return;
            auto it = m.lazy_emplace(
                v, [&](const LongCounts::constructor& ctor) { ctor(NgramKey(v.ids, v.n), 0u); });
            it->second = sat_add(it->second, f);
          });
        });
  };
  // The parts as one map, once they hold only the keys worth keeping.
  // The largest number of keys counted at once, for the trim at the end.
  std::size_t scratch_keys = 0;
  auto note_scratch = [&](const auto& parts) {
    std::size_t n = 0;
    for (const auto& m : parts) n += m.size();
    scratch_keys = std::max(scratch_keys, n);
  };
  auto joined = [](std::vector<LongCounts>& parts) {
    LongCounts one;
    for (auto& m : parts) {
      fold_into(one, m);
      m = LongCounts();
    }
    return one;
  };

  if (least <= 1) {
    // Every window can reach it: one count of them all.
    std::vector<LongCounts> counted = count_windows(SIZE_MAX, [&](std::size_t e, auto&& add) {
      const auto& t = entries[e].tokens;
      for (std::uint64_t n : n_values_) {
        if (n < 3) continue;
        if (n > t.size()) break;
        for (std::size_t p = 0; p + n <= t.size(); ++p)
          if (!longs_.contains(NgramView{t.data() + p, static_cast<std::size_t>(n)}))  // exact already
            add(p, static_cast<std::size_t>(n));
      }
    });
    note_scratch(counted);
    for (auto& m : counted) {
      materialize(m);
      m = LongCounts();
    }
    rebuild_filter();
    release_scratch(scratch_keys);
    floor_ = to;
    return;
  }

  WindowMarks marks(entries);
  auto for_marked = [&](std::size_t e, std::uint64_t n, auto&& f) {
    marks.for_both(e, entries[e].tokens.size(), static_cast<std::size_t>(n), f);
  };
  auto for_entries = [&](auto&& body) {
    pool.run([&] {
      oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, entries.size(), 64),
                                [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                  throw_if_stop_requested();
                                  for (std::size_t e = r.begin(); e != r.end(); ++e) body(e);
                                });
    });
  };
  // Level 2: the pairs that occur often enough.
  HeavyPairs heavy;
  for (const auto& [p, c] : pairs_)
    if (c >= least) heavy.add(p);
  heavy.seal();
  for_entries([&](std::size_t e) { heavy.mark(entries[e].tokens, e, marks); });
  const TokenId top = heavy.top();
  // Keys the last level counted, for the next one's estimate.
  std::size_t level_keys = heavy.size();
  heavy = {};
  std::uint64_t n = 3;
  // Level 3 holds most of a lowering's windows (millions on 4 MB, over a
  // few thousand keys). Every id of a marked window is an id of a heavy
  // pair, so while those fit 21 bits a window is one word (pack3), with no
  // key built until it is kept.
  if (top < PACK3_BELOW) {
    // A lowering's level 3 holds a little more than the last one's: its
    // maps are sized for that instead of growing through every rehash.
    std::vector<PairCounts> parts = count_split<PairCounts>(
        pool, entries.size(), level3_keys_, level3_keys_ + level3_keys_ / 4,
        [&](std::size_t e, std::size_t part, std::size_t np, PairCounts& m) {
          const TokenId* t = entries[e].tokens.data();
          const std::uint32_t f = entries[e].freq;
          for_marked(e, 3, [&](std::size_t p) {
            const std::uint64_t w = pack3(t + p);
            if (np > 1 && ((w * 0x9E3779B97F4A7C15ull) >> 32) % np != part) return;
            sat_add_into(m[w], f);
          });
        });
    note_scratch(parts);
    level3_keys_ = 0;
    for (const auto& m : parts) level3_keys_ += m.size();
    level_keys = level3_keys_;
    PairCounts counts;
    for (auto& m : parts) {
      absl::erase_if(m, [&](const auto& kv) { return kv.second < least; });
      fold_into(counts, m);
      m = PairCounts();
    }
    if (counted_length(3)) {
      LongCounts reach;
      for (const auto& [w, c] : counts) {
        TokenId ids[3];
        unpack3(w, ids);
        if (!longs_.contains(NgramView{ids, 3})) reach.emplace(NgramKey(ids, 3), c);
      }
      materialize(reach);
    }
    n = nmax == 3 || counts.empty() ? nmax + 1 : 4;
    if (n == 4) {
      WindowMarks next = marks.blank();
      for_entries([&](std::size_t e) {
        const TokenId* t = entries[e].tokens.data();
        for_marked(e, 3, [&](std::size_t p) {
          if (counts.contains(pack3(t + p))) next.set(e, p);
        });
      });
      marks = std::move(next);
    }
  }
  for (; n <= nmax; ++n) {
    // Count the windows of length n whose two inner windows are marked:
    // about as many keys as the level before counted.
    std::vector<LongCounts> parts = count_windows(level_keys, [&](std::size_t e, auto&& add) {
      for_marked(e, n, [&](std::size_t p) { add(p, static_cast<std::size_t>(n)); });
    });
    note_scratch(parts);
    level_keys = 0;
    for (const auto& m : parts) level_keys += m.size();
    for (auto& m : parts) absl::erase_if(m, [&](const auto& kv) { return kv.second < least; });
    LongCounts counts = joined(parts);
    if (counted_length(n)) {
      LongCounts reach;
      for (const auto& [key, c] : counts)
        if (!longs_.contains(key)) reach.emplace(key, c);
      materialize(reach);
    }
    if (n == nmax || counts.empty()) break;
    // Mark the windows of length n that occur often enough.
    WindowMarks next = marks.blank();
    for_entries([&](std::size_t e) {
      const auto& t = entries[e].tokens;
      for_marked(e, n, [&](std::size_t p) {
        if (counts.contains(NgramView{t.data() + p, static_cast<std::size_t>(n)})) next.set(e, p);
      });
    });
    marks = std::move(next);
  }
  rebuild_filter();
  release_scratch(scratch_keys);
  floor_ = to;
}

std::uint32_t NgramStats::recount(std::span<const TokenId> key, const MergeStep& s) {
  const EntryIndex& index = s.index.index();
  const std::uint64_t walk = index.rarest_pair(key);
  ++recounts_;
  if (stamp_.size() < s.entries.size()) stamp_.resize(s.entries.size(), 0);
  std::uint64_t total = 0;
  for (std::uint32_t e : index.find_list(walk)) {
    if (stamp_[e] == recounts_) continue;
    stamp_[e] = recounts_;
    const auto& t = s.entries[e].tokens;
    std::uint64_t occ = 0;
    for (std::size_t p = 0; p + key.size() <= t.size(); ++p)
      occ += std::equal(key.begin(), key.end(), t.begin() + p);
    total += occ * s.entries[e].freq;
  }
  return sat32(total);
}

void NgramStats::apply_merge(const MergeStep& s, const OfferFn& offer) {
  for (auto& w : *works_) w.reset();
  const std::uint64_t shortest = n_values_.empty() ? UINT64_MAX : n_values_.front();
  const std::uint64_t reach = walk_lens_.size() < 2 ? 0 : walk_lens_.back() - 1;
  const MergeJob job{s.k.ids(), s.x, walk_lens_, s.walked, true, shortest, reach};
  rewrite(s, job);
  s.index.refill(job, *works_);
  gather_sites(*works_, sites_);
  const std::vector<PairKey> rose = update_pairs(s.index.index());
  if (reach > 0 && floor_ > 0) pair_counts_around(s, least_to_count());
  std::vector<std::pair<NgramKey, std::uint32_t>> born = count_new_windows(s);
  update_longs(std::move(born), offer);
  offer_pairs(rose, offer);
}

// 1. Rewrite the listed entries; note each pair's net change and the
// removed windows of materialized n-grams.
void NgramStats::rewrite(const MergeStep& s, const MergeJob& job) {
  const bool probe_longs = !longs_.empty();
  rewrite_listed(s.entries, s.todo, job, *works_, s.pool,
                 [&](Work& w, const SeqEntry& entry, const TokenId* ids, std::size_t n, int sign) {
                   if (n == 2) {
                     PairChange& c = w.pair_delta[pair_key(ids[0], ids[1])];
                     c.delta += sign * static_cast<std::int64_t>(entry.freq);
                     c.added |= sign > 0;
                   } else if (sign < 0 && probe_longs && long_filter_.maybe(ids, n)) {
                     auto it = longs_.find(NgramView{ids, n});
                     if (it != longs_.end()) w.long_dec.emplace_back(it, entry.freq);
                   }
                 });
}

// 2. Pairs, exact; returns the ones with added windows, offered at the end.
// Materialized n-grams lose their removed windows.
std::vector<PairKey> NgramStats::update_pairs(EntryIndex& index) {
  // Summed into the largest task's map, which keeps its room for the next
  // step.
  PairDelta* total = nullptr;
  for (auto& w : *works_)
    if (total == nullptr || w.pair_delta.size() > total->size()) total = &w.pair_delta;
  for (auto& w : *works_)
    if (&w.pair_delta != total) fold_into(*total, w.pair_delta);
  std::vector<PairKey> rose;
  // The counts table is far larger than the cache: the slot of a pair a
  // few ahead is fetched while this one is updated.
  auto ahead = total->begin();
  for (int i = 0; i < 8 && ahead != total->end(); ++i) pairs_.prefetch((ahead++)->first);
  for (const auto& [p, ch] : *total) {
    if (ahead != total->end()) pairs_.prefetch((ahead++)->first);
    if (ch.added) rose.push_back(p);
    const std::int64_t d = ch.delta;
    if (d > 0) {
      auto& c = pairs_[p];
      c = sat_add(c, static_cast<std::uint64_t>(d));
    } else if (d < 0) {
      auto it = pairs_.find(p);
      if (it == pairs_.end()) continue;
      const auto drop = static_cast<std::uint64_t>(-d);
      if (it->second <= drop) {
        pairs_.erase(it);
        index.drop(p);
      } else {
        it->second -= static_cast<std::uint32_t>(drop);
      }
    }
  }
  for (auto& w : *works_) {
    long_entries_ -= std::min<std::uint64_t>(long_entries_, w.shrunk);
    positions_ -= std::min<std::uint64_t>(positions_, w.merged);
    for (auto& [it, f] : w.long_dec) it->second = it->second > f ? it->second - f : 0;
  }
  return rose;
}

// 3. The added windows of 3 or more tokens, around the new x, length by
// length. A window is counted only if its pairs (counts after this step)
// allow it to reach the floor, and, when x is new, only if the windows one
// shorter inside it that hold x occurred at least `least` times in this
// step: all their occurrences are in this step, and a window reaching the
// floor occurs at least floor / (n - 1) >= least times, as does every window
// inside it. Without the second filter the first steps of a large corpus
// counted millions of windows that could never reach the floor. Returns the
// n-grams with x that reach the floor, with their exact counts; raises the
// materialized ones that were already there (long_inc).
std::vector<std::pair<NgramKey, std::uint32_t>> NgramStats::count_new_windows(const MergeStep& s) {
  std::vector<std::pair<NgramKey, std::uint32_t>> born;
  if (walk_lens_.size() < 2) return born;
  const std::uint64_t least = least_to_count();
  LongCounts shorter;  // the previous length's counts of at least `least`
  bool filter = false;
  std::uint64_t prev_n = 0;
  for (std::uint64_t n : walk_lens_) {
    if (n < 3) continue;
    filter = filter && prev_n + 1 == n;
    count_windows_of_length(s, n, filter ? &shorter : nullptr);
    LongCounts level;
    for (auto& w : *works_) fold_into(level, w.fresh);
    // Exact when x is new; otherwise recounted (the rules first: a recount
    // walks entries).
    for (auto& [key, c] : level) {
      if (s.x_is_new) {
        if (score_of(n, c) < floor_ || !passes_static_rules(key.ids(), s.rules)) continue;
        born.emplace_back(key, c);
      } else {
        const std::uint32_t exact = recount(key.ids(), s);
        if (exact > 0 && score_of(n, exact) >= floor_) born.emplace_back(key, exact);
      }
    }
    filter = s.x_is_new && floor_ > 0;
    if (filter) {
      absl::erase_if(level, [&](const auto& kv) { return kv.second < least; });
      shorter = std::move(level);
      shorter_filter_.rebuild(std::views::keys(shorter));
    }
    prev_n = n;
  }
  return born;
}

std::uint64_t least_for(std::uint64_t floor, std::uint64_t nmax) {
  if (floor == 0 || nmax < 3) return 0;
  if (floor == UINT64_MAX) return UINT64_MAX;
  return (floor + nmax - 2) / (nmax - 1);
}

std::uint64_t NgramStats::least_to_count() const { return least_for(floor_, walk_lens_.back()); }

// body(touched record, task scratch) for every record of sites_: on this
// thread for few, in the pool otherwise.
template <class Body>
void NgramStats::for_each_touched(const MergeStep& s, Body&& body) {
  const auto& touched = sites_.touched;
  if (touched.size() < REWRITE_PARALLEL_FROM) {
    Work& w = works_->local();
    for (const auto& t : touched) body(t, w);
    return;
  }
  s.pool.run([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, touched.size(), GRAIN),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                throw_if_stop_requested();
                                Work& w = works_->local();
                                for (std::size_t i = r.begin(); i != r.end(); ++i)
                                  body(touched[i], w);
                              });
  });
}

// The count of every pair in the copies around x (after this step's
// changes), for the pair bound of the windows counted there. When x is new
// the bound is the same at every length (each pair at least `least`), so
// rows are kept instead (pair_rows): the counts table is far larger than
// the cache, and late in a run most pairs next to x already fall short.
void NgramStats::pair_counts_around(const MergeStep& s, std::uint64_t least) {
  const std::size_t need = sites_.tokens.size();
  if (around_pairs_.capacity() > (std::size_t{1} << 16) && around_pairs_.capacity() > 4 * need)
    around_pairs_ = {};  // room an early, larger step left
  around_pairs_.resize(need);
  auto count_of = [&](const TokenId* toks, std::size_t i, Work& w) -> std::uint64_t {
    return w.pair_cache.count(pair_key(toks[i], toks[i + 1]), [&](PairKey p) -> std::uint64_t {
      auto it = pairs_.find(p);
      return it == pairs_.end() ? 0 : it->second;
    });
  };
  auto fill_counts = [&](const MergeSites::Touched& t, Work& w) {
    const TokenId* toks = sites_.copy_of(t);
    std::uint32_t* out = around_pairs_.data() + t.copy_begin;
    for (std::size_t i = 0; i + 1 < t.copy_len; ++i)
      out[i] = static_cast<std::uint32_t>(count_of(toks, i, w));
  };
  auto fill_rows = [&](const MergeSites::Touched& t, Work& w) {
    const TokenId* toks = sites_.copy_of(t);
    pair_rows(sites_, t, around_pairs_.data() + t.copy_begin,
              [&](std::size_t i) { return count_of(toks, i, w) >= least; });
  };
  if (s.x_is_new) {
    for_each_touched(s, fill_rows);
  } else {
    for_each_touched(s, fill_counts);
  }
}

// The windows of n tokens around x that can reach the floor (see
// count_new_windows), into each task's `fresh`, or `long_inc` for the
// materialized ones when x is not new.
void NgramStats::count_windows_of_length(const MergeStep& s, std::uint64_t n,
                                         const LongCounts* shorter) {
  const std::uint64_t floor = floor_;
  const std::size_t len = static_cast<std::size_t>(n);
  auto around = [&](const MergeSites::Touched& t, Work& out) {
    // Read from the copy around x: index = entry position - t.lo.
    const TokenId* toks = sites_.copy_of(t);
    const std::uint32_t* counts = around_pairs_.data() + t.copy_begin;
    const std::uint32_t f = t.freq;
    // known(j) of one window is known(j + 1) of the window before.
    std::size_t known_at = SIZE_MAX;
    bool known_is = false;
    auto known = [&](std::size_t j) {  // the window [j, j + n - 1) if it holds x
      if (j != known_at) {
        const TokenId* w = toks + j;
        known_at = j;
        known_is = std::find(w, w + (len - 1), s.x) == w + (len - 1) ||
                   (shorter_filter_.maybe(w, len - 1) && shorter->contains(NgramView{w, len - 1}));
      }
      return known_is;
    };
    merge_detail::for_each_window_start(
        t.lo + t.copy_len, sites_.of(t), 1, len, [&](std::size_t at) {
          const std::size_t j = at - t.lo;
          if (floor > 0) {
            // Windows of x that a longer window may need must all be counted (a
            // pair count of `least` suffices); others must be able to reach the
            // floor themselves.
            if (s.x_is_new) {
              if (counts[j + len - 2] < len - 1) return;  // rows (pair_counts_around)
            } else {
              std::uint64_t mn = UINT64_MAX;
              for (std::size_t i = j; i + 1 < j + len && mn != 0; ++i)
                mn = std::min<std::uint64_t>(mn, counts[i]);
              if (score_of(len, mn) < floor) return;
            }
          }
          if (shorter != nullptr && (!known(j) || !known(j + 1))) return;
          NgramView v{toks + j, len};
          if (!s.x_is_new) {
            if (!passes_static_rules({v.ids, v.n}, s.rules)) return;
            auto it = longs_.find(v);
            if (it != longs_.end()) {
              out.long_inc.emplace_back(it, f);
              return;
            }
          }
          auto fit = out.fresh.lazy_emplace(
              v, [&](const LongCounts::constructor& ctor) { ctor(NgramKey(v.ids, v.n), 0u); });
          fit->second = sat_add(fit->second, f);
        });
  };
  for_each_touched(s, around);
}

// 4. Materialized n-grams: increments, then the ones below the floor leave;
// then the n-grams with x that reach the floor for the first time. Offers
// every key whose statistics are new or rose. Iterators stay valid until
// the first erase or insertion.
void NgramStats::update_longs(std::vector<std::pair<NgramKey, std::uint32_t>>&& born,
                              const OfferFn& offer) {
  using Slot = LongCounts::iterator;
  std::vector<Slot> rose_long, gone;
  for (auto& w : *works_)
    for (auto& [it, f] : w.long_inc) {
      it->second = sat_add(it->second, f);
      rose_long.push_back(it);
    }
  auto below = [&](Slot it) {
    return it->second == 0 || score_of(it->first.size(), it->second) < floor_;
  };
  for (auto& w : *works_)
    for (auto& [it, f] : w.long_dec)
      if (below(it)) gone.push_back(it);
  for (Slot it : rose_long)
    if (below(it)) gone.push_back(it);
  auto by_slot = [](Slot a, Slot b) { return &*a < &*b; };
  auto same_slot = [](Slot a, Slot b) { return &*a == &*b; };
  std::sort(rose_long.begin(), rose_long.end(), by_slot);
  rose_long.erase(std::unique(rose_long.begin(), rose_long.end(), same_slot), rose_long.end());
  std::sort(gone.begin(), gone.end(), by_slot);
  gone.erase(std::unique(gone.begin(), gone.end(), same_slot), gone.end());
  for (Slot it : rose_long)
    if (!below(it)) offer(it->first, stat_of(it->first.size(), it->second));
  for (Slot it : gone) longs_.erase(it);

  for (auto& [key, c] : born) {
    auto [it, inserted] = longs_.emplace(std::move(key), c);
    if (inserted) {
      note_long(it->first);
      offer(it->first, stat_of(it->first.size(), c));
    }
  }
}

// 5. Pairs with added windows.
void NgramStats::offer_pairs(std::span<const PairKey> rose, const OfferFn& offer) {
  if (!pairs_counted_) return;
  for (PairKey p : rose) {
    auto it = pairs_.find(p);
    if (it == pairs_.end()) continue;
    offer(pair_ngram(p), stat_of(2, it->second));
  }
}

void NgramStats::adopt_pairs(std::span<const std::uint64_t> n_values, PairCounts pairs) {
  start_over(n_values);
  VT_CHECK(pairs_counted_);
  pairs_ = std::move(pairs);
}

void NgramStats::materialize_counted(std::uint64_t to, const LongCounts& counts, const RuleInputs& rules,
                                     const OfferFn& fresh) {
  for (const auto& [key, c] : counts) {
    if (!std::binary_search(n_values_.begin(), n_values_.end(), std::uint64_t{key.size()})) continue;
    if (key.size() < 3 || c == 0 || score_of(key.size(), c) < to) continue;
    if (longs_.contains(key) || !passes_static_rules(key.ids(), rules)) continue;
    auto [it, inserted] = longs_.emplace(key, c);
    note_long(it->first);
    fresh(it->first, stat_of(key.size(), c));
  }
}

void NgramStats::lowered_to(std::uint64_t to) {
  if (to >= floor_) return;
  rebuild_filter();
  floor_ = to;
}

void NgramStats::change_pairs(std::span<const CountedPair> pairs,
                              std::vector<std::uint32_t>& after) {
  after.resize(pairs.size());
  // The counts table is far larger than the cache: the slot of a pair a
  // few ahead is fetched while this one is changed.
  constexpr std::size_t AHEAD = 8;
  for (std::size_t i = 0; i < std::min(AHEAD, pairs.size()); ++i) pairs_.prefetch(pairs[i].pair);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i + AHEAD < pairs.size()) pairs_.prefetch(pairs[i + AHEAD].pair);
    const CountedPair& ch = pairs[i];
    after[i] = 0;
    if (ch.delta > 0) {
      auto& c = pairs_[ch.pair];
      c = sat_add(c, static_cast<std::uint64_t>(ch.delta));
      after[i] = c;
      continue;
    }
    auto it = pairs_.find(ch.pair);
    if (it == pairs_.end()) continue;
    const auto drop = static_cast<std::uint64_t>(-ch.delta);
    if (it->second <= drop && drop > 0) {
      pairs_.erase(it);
    } else {
      it->second -= static_cast<std::uint32_t>(drop);
      after[i] = it->second;
    }
  }
}

void NgramStats::apply_counted(std::span<const CountedPair> pairs,
                               std::span<const std::uint32_t> after,
                               std::span<const std::pair<NgramKey, std::uint64_t>> removed,
                               std::vector<std::pair<NgramKey, std::uint32_t>>&& born,
                               const OfferFn& offer) {
  // Removed windows, each key once: those left below the floor go.
  for (const auto& [key, f] : removed) {
    auto it = longs_.find(key);
    if (it == longs_.end()) continue;
    it->second = it->second > f ? static_cast<std::uint32_t>(it->second - f) : 0;
    if (it->second == 0 || score_of(key.size(), it->second) < floor_) longs_.erase(it);
  }
  for (auto& [key, c] : born) {
    auto [it, inserted] = longs_.emplace(std::move(key), c);
    if (inserted) {
      note_long(it->first);
      offer(it->first, stat_of(it->first.size(), c));
    }
  }
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].added && after[i] > 0) offer(pair_ngram(pairs[i].pair), stat_of(2, after[i]));
}

void NgramStats::rebuild_filter() { long_filter_.rebuild(std::views::keys(longs_)); }

void NgramStats::note_long(const NgramKey& key) {
  long_filter_.add(key.data(), key.size());
  if (long_filter_.crowded()) rebuild_filter();
}

NgramStats::Bytes NgramStats::bytes() const {
  auto table = [](const auto& m) {
    using Slot = typename std::decay_t<decltype(m)>::value_type;
    return m.capacity() * (sizeof(Slot) + 1);
  };
  Bytes b;
  b.pairs = table(pairs_);
  b.longs = table(longs_);
  for (const auto& w : *works_)
    b.scratch += table(w.pair_delta) + table(w.fresh) +
                 (w.long_dec.capacity() + w.long_inc.capacity()) * 24 +
                 w.sites.positions.capacity() * 4;
  b.scratch +=
      sites_.positions.capacity() * 4 + sites_.tokens.capacity() * 4 + around_pairs_.capacity() * 4;
  return b;
}

}  // namespace vt
