/*
 * Counts every window of each configured length over the frequency-weighted entries into a map of
 * key to frequency and score, where score adds (n - 1) per occurrence. Counting runs in parallel
 * into per-thread maps that are summed afterwards. Also rebuilds a run's statistics with timing
 * logs, formats length lists, and tallies how two maps differ.
 */
#include "trainer/stats.h"

#include <chrono>
#include <cstdio>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "diag/log.h"
#include "lib/interrupt.h"
#include "trainer/state.h"

namespace vt {

void count_windows_into(StatsMap& map, std::span<const SeqEntry> entries,
                        std::span<const std::uint64_t> n_values) {
  for (const SeqEntry& e : entries) {
    const auto& toks = e.tokens;
    const std::uint32_t f = e.freq;
    const std::size_t len = toks.size();
    for (std::uint64_t n : n_values) {
      // A length beyond the sequence gives no window. Otherwise there are len - n + 1 windows: len
      // 4 and n 2 give positions 0, 1 and 2.
      if (n > len) continue;
      for (std::size_t p = 0; p + n <= len; ++p) {
        NgramView v{toks.data() + p, static_cast<std::size_t>(n)};
        // The owning NgramKey is built only when the view is new, so a repeated window costs a
        // lookup and no copy.
        auto it = map.lazy_emplace(v, [&](const StatsMap::constructor& ctor) {
          ctor(NgramKey(v.ids, v.n), Stat{});
        });
        it->second.freq += f;
        // A 3-gram in an entry with freq 5 adds 5 to freq and 10 to score.
        it->second.score += (n - 1) * f;
      }
    }
  }
}

StatsMap compute_stats_full(std::span<const SeqEntry> entries,
                            std::span<const std::uint64_t> n_values, Pool& pool) {
  return pool.run([&] {
    // Per-thread maps (a map per entry would churn the allocator), summed
    // afterwards; integer sums make the result independent of the split.
    oneapi::tbb::enumerable_thread_specific<StatsMap> locals;
    // Chunks of at least 64 entries, so each task does enough work to amortize its overhead.
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, entries.size(), 64),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
          // A stop request is checked once per chunk and thrown out of the parallel loop.
          throw_if_stop_requested();
          count_windows_into(locals.local(), entries.subspan(r.begin(), r.size()), n_values);
        });
    StatsMap out;
    for (auto& m : locals) {
      // Swapping keeps the larger map as the destination, so fewer keys are inserted one by one.
      // On the first pass out is empty and simply takes the map over.
      if (m.size() > out.size()) std::swap(m, out);
      merge_stats_into(out, std::move(m));
    }
    return out;
  });
}

StatsMap compute_stats_full(const TrainerState& t) {
  Pool pool(t.options.num_workers);
  return compute_stats_full(t.entries, t.options.n_values, pool);
}

void rebuild_global_stats(TrainerState& t) {
  auto t0 = std::chrono::steady_clock::now();
  log_at(2, "stats",
         "rebuild_global_stats start entries=" + std::to_string(t.entries.size()) +
             " n_values=" + n_values_text(t.options.n_values) +
             " num_workers=" + std::to_string(t.options.num_workers));
  {
    // The pool exists only inside this block, so it is destroyed before the elapsed time is taken.
    Pool pool(t.options.num_workers);
    t.stats.build(t.entries, t.options.n_values, pool);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", secs);
  log_at(2, "stats",
         "rebuild_global_stats done keys=" + std::to_string(t.stats.size()) + " elapsed=" + buf +
             "s");
}

void merge_stats_into(StatsMap& dst, StatsMap&& src) {
  if (dst.empty()) {
    dst = std::move(src);
    return;
  }
  for (auto& [key, s] : src) {
    // A new key gets a copy of s; an existing key gets both sums added.
    auto [it, inserted] = dst.try_emplace(key, s);
    if (!inserted) {
      it->second.freq += s.freq;
      it->second.score += s.score;
    }
  }
  // src is left empty either way.
  src.clear();
}

// {2, 3} gives "[2, 3]"; an empty list gives "[]".
std::string n_values_text(std::span<const std::uint64_t> v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// missing counts keys of full absent from stats, diff counts shared keys with unequal Stat, and
// extra counts keys only in stats. All three are zero exactly when the maps are equal.
StatsDiff compare_stats(const StatsMap& full, const StatsMap& stats) {
  StatsDiff d;
  for (const auto& [key, s] : full) {
    auto it = stats.find(key);
    if (it == stats.end()) {
      ++d.missing;
    } else if (!(it->second == s)) {
      ++d.diff;
    }
  }
  for (const auto& kv : stats) d.extra += !full.contains(kv.first);
  return d;
}

}  // namespace vt
