#include "multiprocess/worker_counted.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "diag/log.h"
#include "lib/saturate.h"
#include "lib/timing.h"
#include "trainer/merge.h"

namespace vt::mp {
namespace {

using PairTotals = absl::flat_hash_map<std::uint64_t, std::uint64_t>;
using KeyCounts = absl::flat_hash_map<NgramKey, std::uint64_t, NgramKeyHash, NgramKeyEq>;
using KeySet = absl::flat_hash_set<NgramKey, NgramKeyHash, NgramKeyEq>;

// Fewer entries than this are handled on the calling thread.
constexpr std::size_t PARALLEL_FROM = 512;
// A merge that lists fewer entries copies the tokens around its new ids.
constexpr std::size_t COPY_BELOW = 32768;

void apply_sync(WorkerState& st, const SyncPart& s) {
  CountedState& c = st.counted;
  if (s.reset || !s.pairs.empty() || s.rebuild_index) c.pair_cache.invalidate();
  if (s.rebuild_index && st.index.built()) {
    st.index.build(st.entries, st.positions);
    log_lazy(3, "worker", [&] {
      return "entry index rebuilt, " + std::to_string(st.index.index().listed()) + " listed";
    });
    // The old lists' pages go back to the system.
    ::malloc_trim(0);
    c.trim_in = 0;
  }
  // The counts live in the index, which must list every pair of the share
  // before the first count arrives.
  EntryIndex& index = st.built_index().index();
  if (s.reset) {
    index.clear_values();
    c.watched = {};
    c.watched_filter.clear();
  }
  for (const auto& [p, n] : s.pairs) {
    if (n == 0) {
      index.drop(p);  // no entry holds it any more
    } else {
      index.set_value(p, sat32(n));
    }
  }
  for (const auto& k : s.watched) {
    if (k.size() < 2) continue;  // never a removed window of 3 or more
    c.watched.insert(k);
    c.watched_filter.add(k.data(), k.size());
  }
  if (c.watched_filter.crowded()) c.watched_filter.rebuild(c.watched);
}

void add_key(KeyCounts& m, const TokenId* ids, std::size_t n, std::uint64_t f) {
  auto it = m.lazy_emplace(NgramView{ids, n}, [&](const KeyCounts::constructor& ctor) {
    ctor(NgramKey(ids, n), 0u);
  });
  it->second += f;
}

WeightedPairs pairs_of(const PairTotals& m) {
  WeightedPairs out(m.begin(), m.end());
  return out;
}

WeightedKeys keys_of(KeyCounts& m) {
  WeightedKeys out;
  out.reserve(m.size());
  for (auto it = m.begin(); it != m.end();) {
    auto node = m.extract(it++);
    out.emplace_back(std::move(node.key()), node.mapped());
  }
  return out;
}

// Runs body(e, counts) for every entry index in [0, n), in parallel on the
// worker's pool for many, and returns the summed counts.
template <class Body>
KeyCounts count_over(std::size_t n, Body&& body) {
  if (n < PARALLEL_FROM) {
    KeyCounts m;
    for (std::size_t i = 0; i < n; ++i) body(i, m);
    return m;
  }
  return count_in_ranges<KeyCounts>(worker_pool(), n, body,
                                    [](std::uint64_t& into, std::uint64_t c) { into += c; });
}

// Windows of three ids below PACK3_BELOW, as words (pack3).
using PackedCounts = absl::flat_hash_map<std::uint64_t, std::uint64_t>;
inline NgramKey key_of_word(std::uint64_t w) {
  TokenId ids[3];
  unpack3(w, ids);
  return NgramKey(ids, 3);
}

// Counts split into disjoint parts by key: n-gram keys, or (for windows of
// three small ids) packed words.
struct PartedCounts {
  std::vector<KeyCounts> parts;
  std::vector<PackedCounts> packed;
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& m : parts) n += m.size();
    for (const auto& m : packed) n += m.size();
    return n;
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& m : parts)
      for (const auto& [key, c] : m) f(key, c);
    for (const auto& m : packed)
      for (const auto& [w, c] : m) f(key_of_word(w), c);
  }
};

// Counting split by key (count_in_parts): one part per worker thread, one
// in all for few entries.
std::size_t parts_for(std::size_t n) {
  return n < PARALLEL_FROM ? 1 : std::max<std::size_t>(WorkerState::worker_threads(), 1);
}

// Runs body(e, sink) for every entry index in [0, n), where the body calls
// sink(ids, len, f) for each window, and returns the counts in parts.
template <class Body>
PartedCounts count_parted(std::size_t n, Body&& body) {
  PartedCounts out;
  out.parts = count_in_parts<KeyCounts>(
      worker_pool(), parts_for(n), n,
      [&](std::size_t e, std::size_t part, std::size_t parts, KeyCounts& m) {
        body(e, [&](const TokenId* ids, std::size_t len, std::uint64_t f) {
          if (parts > 1) {
            const std::uint64_t h =
                (ids[0] * 0x9E3779B97F4A7C15ull) ^ (ids[len - 1] * 0xC2B2AE3D27D4EB4Full);
            if ((h >> 32) % parts != part) return;
          }
          add_key(m, ids, len, f);
        });
      });
  return out;
}

// count_parted for windows of three ids that all lie below PACK3_BELOW
// (body calls sink(ids, f)): a lowering's level 3 holds most of its keys,
// at a third of the bytes.
template <class Body>
std::vector<PackedCounts> count_parted3(std::size_t n, std::size_t expect, Body&& body) {
  return count_in_parts<PackedCounts>(
      worker_pool(), parts_for(n), n,
      [&](std::size_t e, std::size_t part, std::size_t parts, PackedCounts& m) {
        body(e, [&](const TokenId* ids, std::uint64_t f) {
          const std::uint64_t w = pack3(ids);
          if (parts > 1 && ((w * 0x9E3779B97F4A7C15ull) >> 32) % parts != part) return;
          m[w] += f;
        });
      },
      expect);
}

template <class Body>
void for_entries(std::size_t n, Body&& body) {
  worker_pool().run([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, 64),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t e = r.begin(); e != r.end(); ++e) body(e);
                              });
  });
}

// The windows of n tokens around the last merge's new ids. With least > 0,
// only those whose pairs occur at least `least` times by the copy of the
// counts (with !x_pairs_known, pairs holding the new id pass unchecked:
// their counts are not in the copy yet). With `shorter`, only those whose
// two windows of n - 1 tokens are known: without the new id, or listed.
KeyCounts count_around(WorkerState& st, std::size_t n, std::uint64_t least, bool x_pairs_known,
                       const KeySet* shorter) {
  CountedState& c = st.counted;
  const EntryIndex& index = st.index.index();
  const TokenId x = c.x;
  auto pair_count = [&](TokenId a, TokenId b) -> std::uint64_t {
    return index.value(pair_key(a, b));
  };
  // The touched entries of every task, numbered in task order.
  std::vector<std::size_t> starts{0};
  for (const MergeSites& s : c.sites) starts.push_back(starts.back() + s.touched.size());
  // The pair bound in rows (pair_rows) when the copies are there.
  const bool by_rows = least > 0 && c.copied;
  auto around = [&](std::size_t i, KeyCounts& m, auto&& count_of) {
    const std::size_t part =
        static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), i) -
                                 starts.begin()) -
        1;
    const MergeSites& sites = c.sites[part];
    const std::size_t at = i - starts[part];
    const auto& t = sites.touched[at];
    if (!c.copied) {
      // Touched entries lie scattered: fetch those a few ahead (their
      // records first, then their tokens at the new id).
      if (at + 16 < sites.touched.size())
        __builtin_prefetch(&st.entries[sites.touched[at + 16].entry]);
      if (at + 8 < sites.touched.size()) {
        const auto& ahead = sites.touched[at + 8];
        __builtin_prefetch(st.entries[ahead.entry].tokens.data() + sites.positions[ahead.begin]);
      }
    }
    // The copy around x (index = entry position - t.lo), or the entry.
    const TokenId* toks = c.copied ? sites.copy_of(t) : st.entries[t.entry].tokens.data();
    const std::size_t len = c.copied ? t.lo + t.copy_len : st.entries[t.entry].tokens.size();
    const std::uint64_t f = t.freq;
    // known(w) of one window is known(w + 1) of the window before.
    const TokenId* known_at = nullptr;
    bool known_is = false;
    auto known = [&](const TokenId* w) {  // a window of n - 1 tokens
      if (w != known_at) {
        known_at = w;
        known_is =
            std::find(w, w + (n - 1), x) == w + (n - 1) || shorter->contains(NgramView{w, n - 1});
      }
      return known_is;
    };
    const std::uint32_t* rows = nullptr;
    if (by_rows) {
      std::vector<std::uint32_t>& buf = c.row_buffers.local();
      if (buf.size() < t.copy_len) buf.resize(t.copy_len);
      pair_rows(sites, t, buf.data(), [&](std::size_t q) {
        return (!x_pairs_known && (toks[q] == x || toks[q + 1] == x)) ||
               count_of(toks[q], toks[q + 1]) >= least;
      });
      rows = buf.data();
    }
    merge_detail::for_each_window_start(len, sites.of(t), 1, n, [&](std::size_t j) {
      const TokenId* w = toks + (j - t.lo);
      if (rows != nullptr) {
        if (rows[j - t.lo + n - 2] < n - 1) return;
      } else if (least > 0) {
        for (std::size_t q = 0; q + 1 < n; ++q) {
          if (!x_pairs_known && (w[q] == x || w[q + 1] == x)) continue;
          if (count_of(w[q], w[q + 1]) < least) return;
        }
      }
      if (shorter != nullptr && (!known(w) || !known(w + 1))) return;
      add_key(m, w, n, f);
    });
  };
  const std::size_t touched = starts.back();
  if (touched >= PARALLEL_FROM)
    return count_over(touched, [&](std::size_t i, KeyCounts& m) { around(i, m, pair_count); });
  // On this thread, through the pair cache.
  auto cached_count = [&](TokenId a, TokenId b) {
    return c.pair_cache.count(pair_key(a, b),
                              [&](PairKey p) -> std::uint64_t { return index.value(p); });
  };
  KeyCounts m;
  for (std::size_t i = 0; i < touched; ++i) around(i, m, cached_count);
  return m;
}

}  // namespace

namespace {

// A task of the worker's merge: the kernel's scratch, and what the
// coordinator is told.
struct MergeWork : RewriteScratch {
  PairTotals removed, added;  // pair windows
  KeyCounts watched;          // removed windows of watched n-grams
};

void log_merge_memory(const WorkerState& st) {
  const CountedState& c = st.counted;
  log_lazy(3, "worker", [&] {
    std::size_t tokens = 0;
    for (const auto& e : st.entries) tokens += e.tokens.capacity();
    return "memory after " + std::to_string(c.merges) +
           " merges: tokens=" + std::to_string(tokens >> 18) +
           " MB index=" + std::to_string(st.index.index().bytes() >> 20) +
           " MB pairs=" + std::to_string(st.index.index().pairs()) +
           " watched=" + std::to_string(c.watched.size());
  });
}

}  // namespace

Result<StepCounts> worker_merge_counted(WorkerState& st, const MergeCounted& req) {
  const auto t0 = std::chrono::steady_clock::now();
  CountedState& c = st.counted;
  apply_sync(st, req);
  const std::span<const TokenId> k(req.ngram);
  if (k.empty()) return Error("merge counted: empty n-gram");
  const std::uint64_t longest = st.n_values.empty() ? 0 : st.n_values.back();
  if (req.around_n != 0 && (req.around_n < 3 || req.around_n > longest))
    return Error("merge counted: window length " + std::to_string(req.around_n) +
                 " is out of range");
  c.marks = {};  // a lowering's marks are done with
  c.sites.clear();  // and the last merge's sites
  c.marks_len = 0;

  // Longer removed windows matter only for the watched n-grams.
  std::vector<std::uint64_t> lens{2};
  if (!c.watched.empty())
    for (std::uint64_t n : st.n_values)
      if (n >= 3) lens.push_back(n);
  std::vector<std::uint32_t> todo;
  const PairKey walked = st.index.collect(k, st.entries.size(), todo);
  // The windows around x are counted after the merge. Most merges touch
  // few entries: a copy of the tokens the windows can reach, made while
  // each entry is in cache, spares a miss per entry and length. The first
  // merges touch most entries, where copies would be the worker's peak:
  // those windows are read in the entries, which stay as they are until the
  // next merge.
  c.copied = todo.size() < COPY_BELOW && longest >= 3;
  const MergeJob job{k, req.new_id, lens, walked, k.size() >= 2, 0, c.copied ? longest - 1 : 0};

  oneapi::tbb::enumerable_thread_specific<MergeWork> works;
  rewrite_listed(
      st.entries, todo, job, works, worker_pool(),
      [&](MergeWork& w, const SeqEntry& entry, const TokenId* ids, std::size_t n, int sign) {
        if (n == 2) {
          (sign < 0 ? w.removed : w.added)[pair_key(ids[0], ids[1])] += entry.freq;
        } else if (sign < 0 && c.watched_filter.maybe(ids, n) &&
                   c.watched.contains(NgramView{ids, n})) {
          add_key(w.watched, ids, n, entry.freq);
        }
      });
  st.index.refill(job, works);
  c.x = req.new_id;
  // The tasks' records are kept as they are (a gathered copy would double
  // them at the worker's peak, in the first merges); the links are in the
  // index now.
  for (MergeWork& w : works) {
    w.links = {};
    w.keep = {};
    if (!w.sites.touched.empty()) c.sites.push_back(std::move(w.sites));
  }

  StepCounts out;
  PairTotals removed, added;
  KeyCounts watched;
  std::uint64_t merged = 0;  // tokens the merge removed
  for (MergeWork& w : works) {
    out.occurrences += w.occurrences;
    merged += w.merged;
    fold_into(removed, w.removed);
    fold_into(added, w.added);
    fold_into(watched, w.watched);
  }
  st.positions -= std::min(st.positions, merged);
  out.index_stale = st.index.stale(st.positions);
  // Freed blocks stay in the heap: its free pages go back to the system
  // after a rebuild (the old lists) and every so many steps.
  if (++c.trim_in >= 256) {
    ::malloc_trim(0);
    c.trim_in = 0;
  }
  if (++c.merges % 1000 == 0) log_merge_memory(st);

  out.pairs_removed = pairs_of(removed);
  out.pairs_added = pairs_of(added);
  out.watched_removed = keys_of(watched);
  if (req.around_n != 0) {
    KeyCounts around =
        count_around(st, static_cast<std::size_t>(req.around_n), req.around_least, false, nullptr);
    out.around = keys_of(around);
  }
  log_lazy(3, "worker", [&] {
    std::size_t touched = 0;
    for (const MergeSites& s : c.sites) touched += s.touched.size();
    return "merge counted walked=" + std::to_string(todo.size()) +
           " touched=" + std::to_string(touched) +
           " occurrences=" + std::to_string(out.occurrences) +
           " listed=" + std::to_string(st.index.index().listed()) + " elapsed=" + elapsed(t0) + "s";
  });
  return out;
}

namespace {

Result<PartedCounts> count_windows(WorkerState& st, const CountWindows& req) {
  const auto t0 = std::chrono::steady_clock::now();
  CountedState& c = st.counted;
  apply_sync(st, req);
  const std::size_t n = static_cast<std::size_t>(req.n);
  if (req.n < 2 || req.n > UINT32_MAX)
    return Error("count windows: window length " + std::to_string(req.n) + " is out of range");
  const std::vector<SeqEntry>& entries = st.entries;
  const EntryIndex& index = st.index.index();  // built by apply_sync

  PartedCounts counts;
  if (req.around_merge && (n < 3 || req.n > (st.n_values.empty() ? 0 : st.n_values.back())))
    return Error("count windows: window length " + std::to_string(req.n) +
                 " around a merge is out of range");
  if (req.around_merge) {
    KeySet shorter;
    if (req.use_shorter) shorter.insert(req.shorter.begin(), req.shorter.end());
    counts.parts.push_back(count_around(st, n, req.least, true, req.use_shorter ? &shorter : nullptr));
  } else if (n == 2 || req.least == 0) {
    // Every window of n tokens.
    counts = count_parted(entries.size(), [&](std::size_t e, auto&& sink) {
      const auto& t = entries[e].tokens;
      const std::uint64_t f = entries[e].freq;
      for (std::size_t p = 0; p + n <= t.size(); ++p) sink(t.data() + p, n, f);
    });
  } else {
    // A lowering: level n counts the windows whose two windows of n - 1
    // tokens are marked; the marks of level n - 1 come from `shorter`.
    if (n == 3) {
      // The peak of a lowering comes at its level 3: free pages that
      // earlier steps left in the heap go back to the system first.
      ::malloc_trim(0);
      c.marks = WindowMarks(entries);
      HeavyPairs heavy;
      index.for_each_value([&](PairKey p, std::uint32_t v) {
        if (v >= req.least) heavy.add(p);
      });
      heavy.seal();
      for_entries(entries.size(),
                  [&](std::size_t e) { heavy.mark(entries[e].tokens, e, c.marks); });
      c.marks_top = heavy.top();
    } else {
      if (c.marks_len + 2 != n || c.marks.entries() != entries.size())
        return Error("count windows: level " + std::to_string(n) + " does not follow level " +
                     std::to_string(c.marks_len + 1));
      WindowMarks next = c.marks.blank();
      if (n == 4 && c.marks_top < PACK3_BELOW) {
        // Every id of a marked window of 3 is below PACK3_BELOW here: the
        // windows are asked as words. A key with a larger id (another
        // worker's) can match none of them.
        absl::flat_hash_set<std::uint64_t> shorter;
        for (const auto& k : req.shorter)
          if (k.size() == 3 &&
              std::all_of(k.begin(), k.end(), [](TokenId t) { return t < PACK3_BELOW; }))
            shorter.insert(pack3(k.data()));
        for_entries(entries.size(), [&](std::size_t e) {
          const auto& t = entries[e].tokens;
          c.marks.for_both(e, t.size(), 3, [&](std::size_t p) {
            if (shorter.contains(pack3(t.data() + p))) next.set(e, p);
          });
        });
      } else {
        KeySet shorter(req.shorter.begin(), req.shorter.end());
        for_entries(entries.size(), [&](std::size_t e) {
          const auto& t = entries[e].tokens;
          c.marks.for_both(e, t.size(), n - 1, [&](std::size_t p) {
            if (shorter.contains(NgramView{t.data() + p, n - 1})) next.set(e, p);
          });
        });
      }
      c.marks = std::move(next);
    }
    c.marks_len = n - 1;
    if (n == 3 && c.marks_top < PACK3_BELOW) {
      // A lowering's level 3 holds a little more than the last one's: its
      // maps are sized for that (the worker's peak comes at the last one).
      const std::size_t expect = c.level3_keys + c.level3_keys / 4;
      counts.packed = count_parted3(entries.size(), expect, [&](std::size_t e, auto&& sink) {
        const auto& t = entries[e].tokens;
        const std::uint64_t f = entries[e].freq;
        c.marks.for_both(e, t.size(), 3, [&](std::size_t p) { sink(t.data() + p, f); });
      });
      c.level3_keys = counts.size();
    } else {
      counts = count_parted(entries.size(), [&](std::size_t e, auto&& sink) {
        const auto& t = entries[e].tokens;
        const std::uint64_t f = entries[e].freq;
        c.marks.for_both(e, t.size(), n, [&](std::size_t p) { sink(t.data() + p, n, f); });
      });
    }
  }
  log_lazy(3, "worker", [&] {
    return "count windows n=" + std::to_string(n) +
           " around_merge=" + (req.around_merge ? "true" : "false") +
           " least=" + std::to_string(req.least) +
           " shorter=" + std::to_string(req.shorter.size()) +
           " keys=" + std::to_string(counts.size()) + " elapsed=" + elapsed(t0) + "s";
  });
  return counts;
}

}  // namespace

Result<WindowCounts> worker_count_windows(WorkerState& st, const CountWindows& req) {
  auto counts = count_windows(st, req);
  if (!counts) return std::move(counts).error();
  WindowCounts out;
  for (auto& m : counts->parts) {
    auto keys = keys_of(m);
    out.counts.insert(out.counts.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  }
  for (const auto& m : counts->packed)
    for (const auto& [w, c] : m) out.counts.emplace_back(key_of_word(w), c);
  return out;
}

Status reply_count_windows(FdWriter& out, WorkerState& st, const CountWindows& req) {
  auto counts = count_windows(st, req);
  if (!counts) return write_msg(out, WorkerResponse(ErrorReply{counts.error().message()}));
  return write_window_counts(out, counts->size(), [&](const KeyCountSink& sink) {
    counts->for_each([&](const NgramKey& key, std::uint64_t c) { sink(key, c); });
  });
}

}  // namespace vt::mp
