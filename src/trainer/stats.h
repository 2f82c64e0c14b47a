// N-gram statistics: for every window of every length in n_values of every
// entry, freq += entry.freq and score += (n - 1) * entry.freq.
//
// A full count of every window (compute_stats_full) serves the checks and
// the recount-every-step mode; training keeps exact statistics of what it
// can select (ngram_stats.h). Dropping n-grams seen once, the cheap
// alternative, loses every n-gram that gains one occurrence per line, which
// in a corpus of distinct lines is almost every n-gram containing a merged
// token: measured on 300 KB of English it cost 30% more tokens after 1500
// merges.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/parallel.h"
#include "trainer/state.h"

namespace vt {

// Adds every window of `entries` into `map` on the calling thread: the
// weighted count that compute_stats_full sums over its tasks.
void count_windows_into(StatsMap& map, std::span<const SeqEntry> entries,
                        std::span<const std::uint64_t> n_values);

// Full statistics of `entries` for `n_values`, computed in `pool`. The
// result does not depend on the number of threads.
StatsMap compute_stats_full(std::span<const SeqEntry> entries,
                            std::span<const std::uint64_t> n_values, Pool& pool);
// The same in a pool of num_workers threads (the default pool when 0).
StatsMap compute_stats_full(const TrainerState& t);

// Builds t.stats from the entries (logging start and end): every pair is
// counted; longer n-grams are materialized as the selection needs them.
void rebuild_global_stats(TrainerState& t);

// Adds every entry of src (consumed) into dst.
void merge_stats_into(StatsMap& dst, StatsMap&& src);

struct StatsDiff {
  std::size_t diff = 0;     // keys in both with different freq or score
  std::size_t missing = 0;  // keys of the recount absent from stats
  std::size_t extra = 0;    // keys of stats absent from the recount
  bool any() const { return diff || missing || extra; }
};
StatsDiff compare_stats(const StatsMap& full, const StatsMap& stats);

// "[2, 3, 4, 5, 6]", as the log lines show the n-gram lengths.
std::string n_values_text(std::span<const std::uint64_t> n_values);

}  // namespace vt
