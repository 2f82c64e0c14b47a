#include "multiprocess/worker_counted.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "diag/log.h"
#include "trainer/merge.h"

namespace vt::mp {
namespace {

using PairTotals = absl::flat_hash_map<std::uint64_t, std::uint64_t>;
using KeyCounts = absl::flat_hash_map<NgramKey, std::uint64_t, NgramKeyHash, NgramKeyEq>;
using KeySet = absl::flat_hash_set<NgramKey, NgramKeyHash, NgramKeyEq>;

// Fewer entries than this are handled on the calling thread.
constexpr std::size_t PARALLEL_FROM = 512;

// The bit of an n-gram in CountedState::watched_bits.
inline std::size_t watch_bit(const TokenId* ids, std::size_t n) {
  std::uint64_t h = EntryIndex::pair_key(ids[0], ids[1]) * 0x9E3779B97F4A7C15ull;
  h ^= (static_cast<std::uint64_t>(ids[n - 1]) << 8 | n) * 0xC2B2AE3D27D4EB4Full;
  return h >> (64 - 20);
}

bool maybe_watched(const CountedState& c, const TokenId* ids, std::size_t n) {
  const std::size_t b = watch_bit(ids, n);
  return c.watched_bits[b >> 6] >> (b & 63) & 1;
}

void apply_sync(WorkerState& st, const SyncPart& s) {
  CountedState& c = st.counted;
  if (s.reset || !s.pairs.empty()) ++c.pairs_stamp;
  // The counts live in the index, which must list every pair of the share
  // before the first count arrives.
  if (!st.index) st.build_index();
  EntryIndex& index = *st.index;
  if (s.reset) {
    index.clear_values();
    c.watched = {};
  }
  for (const auto& [p, n] : s.pairs) {
    if (n == 0) {
      index.drop(p);  // no entry holds it any more
    } else {
      index.set_value(p, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)));
    }
  }
  if (c.watched_bits.empty() || s.reset) c.watched_bits.assign((std::size_t{1} << 20) / 64, 0);
  for (const auto& k : s.watched) {
    if (k.size() < 2) continue;  // never a removed window of 3 or more
    c.watched.insert(k);
    const std::size_t b = watch_bit(k.data(), k.size());
    c.watched_bits[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
}

template <class Map>
void fold_into(Map& into, Map& from) {
  if (from.size() > into.size()) std::swap(into, from);
  for (auto& [k, v] : from) into[k] += v;
  from = Map();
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
  return worker_pool().run([&] {
    oneapi::tbb::enumerable_thread_specific<KeyCounts> locals;
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, 64),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                KeyCounts& m = locals.local();
                                for (std::size_t i = r.begin(); i != r.end(); ++i) body(i, m);
                              });
    KeyCounts out;
    for (auto& m : locals) fold_into(out, m);
    return out;
  });
}

// Counts split into disjoint parts by key.
struct PartedCounts {
  std::vector<KeyCounts> parts;
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& m : parts) n += m.size();
    return n;
  }
};

// Runs body(e, sink) for every entry index in [0, n), where the body calls
// sink(ids, len, f) for each window, and returns the counts in one part per
// worker thread: each thread walks every entry and keeps the keys of its
// part. Thread-local maps would each hold most keys of a lowering's level,
// then be summed into one more; the parts hold each key once, and the
// walks cost no more than the sum did.
template <class Body>
PartedCounts count_parted(std::size_t n, Body&& body) {
  PartedCounts out;
  const std::size_t parts = n < PARALLEL_FROM ? 1 : std::max<std::size_t>(WorkerState::worker_threads(), 1);
  out.parts.resize(parts);
  auto walk = [&](std::size_t part) {
    KeyCounts& m = out.parts[part];
    for (std::size_t e = 0; e < n; ++e) {
      body(e, [&](const TokenId* ids, std::size_t len, std::uint64_t f) {
        if (parts > 1) {
          const std::uint64_t h = (ids[0] * 0x9E3779B97F4A7C15ull) ^ (ids[len - 1] * 0xC2B2AE3D27D4EB4Full);
          if ((h >> 32) % parts != part) return;
        }
        add_key(m, ids, len, f);
      });
    }
  };
  if (parts == 1) {
    walk(0);
  } else {
    worker_pool().run([&] { oneapi::tbb::parallel_for(std::size_t{0}, parts, std::size_t{1}, walk); });
  }
  return out;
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
  const std::vector<SeqEntry>& entries = st.entries;
  const EntryIndex& index = *st.index;
  const TokenId x = c.x;
  auto pair_count = [&](TokenId a, TokenId b) -> std::uint64_t {
    return index.value(EntryIndex::pair_key(a, b));
  };
  auto known = [&](const TokenId* w) {  // a window of n - 1 tokens
    if (std::find(w, w + (n - 1), x) == w + (n - 1)) return true;
    return shorter->contains(NgramView{w, n - 1});
  };
  auto around = [&](std::size_t i, KeyCounts& m, auto&& count_of) {
    const auto& t = c.touched[i];
    const auto& toks = entries[t.entry].tokens;
    const std::uint64_t f = entries[t.entry].freq;
    std::span<const std::uint32_t> pos(c.positions.data() + t.begin, t.end - t.begin);
    merge_detail::for_each_window_start(toks.size(), pos, 1, n, [&](std::size_t j) {
      const TokenId* w = toks.data() + j;
      if (least > 0) {
        for (std::size_t q = 0; q + 1 < n; ++q) {
          if (!x_pairs_known && (w[q] == x || w[q + 1] == x)) continue;
          if (count_of(w[q], w[q + 1]) < least) return;
        }
      }
      if (shorter != nullptr && (!known(w) || !known(w + 1))) return;
      add_key(m, w, n, f);
    });
  };
  if (c.touched.size() >= PARALLEL_FROM)
    return count_over(c.touched.size(), [&](std::size_t i, KeyCounts& m) { around(i, m, pair_count); });
  // On this thread, through the pair cache.
  if (c.pair_cache.empty()) c.pair_cache.resize(std::size_t{1} << 14);
  auto cached_count = [&](TokenId a, TokenId b) -> std::uint64_t {
    const std::uint64_t p = EntryIndex::pair_key(a, b);
    auto& slot = c.pair_cache[(p * 0x9E3779B97F4A7C15ull) >> 50];
    if (slot.stamp != c.pairs_stamp || slot.pair != p) slot = {p, pair_count(a, b), c.pairs_stamp};
    return slot.count;
  };
  KeyCounts m;
  for (std::size_t i = 0; i < c.touched.size(); ++i) around(i, m, cached_count);
  return m;
}

}  // namespace

Result<StepCounts> worker_merge_counted(WorkerState& st, const MergeCounted& req) {
  const auto t0 = std::chrono::steady_clock::now();
  CountedState& c = st.counted;
  apply_sync(st, req);
  const std::span<const TokenId> k(req.ngram);
  if (k.empty()) return Error("merge counted: empty n-gram");
  if (req.around_n != 0 && (req.around_n < 3 || req.around_n > UINT32_MAX))
    return Error("merge counted: window length " + std::to_string(req.around_n) + " is out of range");
  const TokenId x = req.new_id;
  c.marks = {};  // a lowering's marks are done with
  c.marks_len = 0;

  const bool walk_list = k.size() >= 2;
  std::uint64_t walked = 0;
  const std::vector<std::uint32_t> todo = st.entries_to_visit(k, walked);
  EntryIndex& index = *st.index;
  // Longer removed windows matter only for the watched n-grams.
  std::vector<std::uint64_t> lens{2};
  if (!c.watched.empty())
    for (std::uint64_t n : st.n_values)
      if (n >= 3) lens.push_back(n);

  struct Work {
    MergeBuffers buf;
    PairTotals removed, added;
    KeyCounts watched;
    std::vector<CountedState::Touched> touched;
    std::vector<std::uint32_t> positions;
    std::vector<std::uint32_t> keep;                             // still hold the walked pair
    std::vector<std::pair<std::uint64_t, std::uint32_t>> links;  // (new pair with x, entry)
    std::vector<std::uint64_t> pairs;                            // one entry's, scratch
    std::uint64_t occurrences = 0;
  };
  const TokenId wa = static_cast<TokenId>(walked >> 32), wb = static_cast<TokenId>(walked);
  auto rewrite = [&](std::uint32_t e, Work& w) {
    SeqEntry& entry = st.entries[e];
    const std::uint64_t f = entry.freq;
    const std::size_t occ = apply_merge_entry(
        entry.tokens, k, x, lens, w.buf, [&](const TokenId* ids, std::size_t n, int sign) {
          if (n == 2) {
            (sign < 0 ? w.removed : w.added)[EntryIndex::pair_key(ids[0], ids[1])] += f;
          } else if (sign < 0 && maybe_watched(c, ids, n) && c.watched.contains(NgramView{ids, n})) {
            add_key(w.watched, ids, n, f);
          }
        });
    const auto& t = entry.tokens;
    if (walk_list) {
      for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i] == wa && t[i + 1] == wb) {
          w.keep.push_back(e);
          break;
        }
      }
    }
    if (occ == 0) return;
    w.occurrences += occ;
    const auto begin = static_cast<std::uint32_t>(w.positions.size());
    w.positions.insert(w.positions.end(), w.buf.new_pos.begin(), w.buf.new_pos.end());
    w.touched.push_back({e, begin, static_cast<std::uint32_t>(w.positions.size())});
    w.pairs.clear();
    for (std::uint32_t q : w.buf.new_pos) {
      if (q > 0) w.pairs.push_back(EntryIndex::pair_key(t[q - 1], x));
      if (q + 1 < t.size()) w.pairs.push_back(EntryIndex::pair_key(x, t[q + 1]));
    }
    std::sort(w.pairs.begin(), w.pairs.end());
    w.pairs.erase(std::unique(w.pairs.begin(), w.pairs.end()), w.pairs.end());
    for (std::uint64_t p : w.pairs) w.links.emplace_back(p, e);
  };

  oneapi::tbb::enumerable_thread_specific<Work> works;
  if (todo.size() < PARALLEL_FROM) {
    Work& w = works.local();
    for (std::uint32_t e : todo) rewrite(e, w);
  } else {
    worker_pool().run([&] {
      oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, todo.size(), 128),
                                [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                  Work& w = works.local();
                                  for (std::size_t i = r.begin(); i != r.end(); ++i) rewrite(todo[i], w);
                                });
    });
  }

  StepCounts out;
  PairTotals removed, added;
  KeyCounts watched;
  std::vector<std::uint32_t> keep;
  c.x = x;
  c.touched.clear();
  c.positions.clear();
  for (Work& w : works) {
    out.occurrences += w.occurrences;
    fold_into(removed, w.removed);
    fold_into(added, w.added);
    fold_into(watched, w.watched);
    keep.insert(keep.end(), w.keep.begin(), w.keep.end());
    const auto shift = static_cast<std::uint32_t>(c.positions.size());
    c.positions.insert(c.positions.end(), w.positions.begin(), w.positions.end());
    for (auto t : w.touched) c.touched.push_back({t.entry, t.begin + shift, t.end + shift});
  }
  // The index: the walked list keeps the entries that still hold its pair,
  // and the pairs the new id formed list their entries.
  if (walk_list) index.refill(walked, keep.begin(), keep.end());
  for (Work& w : works)
    for (const auto& [p, e] : w.links) index.add(p, e);

  std::uint64_t merged = 0;  // tokens the merge removed
  for (const auto& t : c.touched) merged += (t.end - t.begin) * (k.size() - 1);
  st.positions -= std::min(st.positions, merged);
  const double expected = static_cast<double>(st.listed_at_build) * static_cast<double>(st.positions) /
                          static_cast<double>(std::max<std::uint64_t>(st.positions_at_build, 1));
  if (static_cast<double>(index.listed()) > 1.5 * expected + (1 << 20)) {
    log_at(3, "worker", "entry index rebuilt, " + std::to_string(index.listed()) + " listed");
    st.build_index();
    ::malloc_trim(0);  // the old lists' pages go back to the system
  }

  if (++c.merges % 1000 == 0 && log_enabled(3)) {
    std::size_t tokens = 0;
    for (const auto& e : st.entries) tokens += e.tokens.capacity();
    log_at(3, "worker",
           "memory after " + std::to_string(c.merges) + " merges: tokens=" + std::to_string(tokens >> 18) +
               " MB index=" + std::to_string(st.index->bytes() >> 20) + " MB pairs=" +
               std::to_string(st.index->pairs()) + " watched=" + std::to_string(c.watched.size()));
  }

  out.pairs_removed = pairs_of(removed);
  out.pairs_added = pairs_of(added);
  out.watched_removed = keys_of(watched);
  if (req.around_n != 0) {
    KeyCounts around = count_around(st, static_cast<std::size_t>(req.around_n), req.around_least, false, nullptr);
    out.around = keys_of(around);
  }
  if (log_enabled(3))  // every step: the line is not built unless shown
    log_at(3, "worker",
           "merge counted walked=" + std::to_string(todo.size()) + " touched=" +
               std::to_string(c.touched.size()) + " occurrences=" + std::to_string(out.occurrences) +
               " listed=" + std::to_string(st.index->listed()) + " elapsed=" + seconds_since(t0) + "s");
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
  const EntryIndex& index = *st.index;  // built by apply_sync
  auto pair_count = [&](TokenId a, TokenId b) -> std::uint64_t {
    return index.value(EntryIndex::pair_key(a, b));
  };

  PartedCounts counts;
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
      c.marks = WindowMarks(entries);
      for_entries(entries.size(), [&](std::size_t e) {
        const auto& t = entries[e].tokens;
        for (std::size_t i = 0; i + 1 < t.size(); ++i)
          if (pair_count(t[i], t[i + 1]) >= req.least) c.marks.set(e, i);
      });
    } else {
      if (c.marks_len + 2 != n || c.marks.entries() != entries.size())
        return Error("count windows: level " + std::to_string(n) + " does not follow level " +
                     std::to_string(c.marks_len + 1));
      KeySet shorter(req.shorter.begin(), req.shorter.end());
      WindowMarks next = c.marks.blank();
      for_entries(entries.size(), [&](std::size_t e) {
        const auto& t = entries[e].tokens;
        c.marks.for_both(e, t.size(), n - 1, [&](std::size_t p) {
          if (shorter.contains(NgramView{t.data() + p, n - 1})) next.set(e, p);
        });
      });
      c.marks = std::move(next);
    }
    c.marks_len = n - 1;
    counts = count_parted(entries.size(), [&](std::size_t e, auto&& sink) {
      const auto& t = entries[e].tokens;
      const std::uint64_t f = entries[e].freq;
      c.marks.for_both(e, t.size(), n, [&](std::size_t p) { sink(t.data() + p, n, f); });
    });
  }
  if (log_enabled(3))
    log_at(3, "worker",
           "count windows n=" + std::to_string(n) + " around_merge=" + (req.around_merge ? "true" : "false") +
               " least=" + std::to_string(req.least) + " shorter=" + std::to_string(req.shorter.size()) +
               " keys=" + std::to_string(counts.size()) + " elapsed=" + seconds_since(t0) + "s");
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
  return out;
}

Status reply_count_windows(FdWriter& out, WorkerState& st, const CountWindows& req) {
  auto counts = count_windows(st, req);
  if (!counts) return write_msg(out, WorkerResponse(ErrorReply{counts.error().message()}));
  return write_window_counts(out, counts->size(), [&](const KeyCountSink& sink) {
    for (const auto& m : counts->parts)
      for (const auto& [key, c] : m) sink(key, c);
  });
}

}  // namespace vt::mp
