// Choosing the n-gram of the next merge: the eligible key (freq >= 2 and
// admissible) that is greatest by the candidate order (score, then length,
// then ids).
//
// Three mechanisms, one order:
// - `scan_select_literal` looks at every key; the reference, and the
//   selection of the recount-every-step mode.
// - `ScanSelector` (the default mode) returns exactly what the literal scan
//   returns without looking at every key: lazily validated max-heaps, one for
//   keys that rule 5 never concerns and one for multi-word keys, which
//   compete only once V reaches cross_word_start_vocab. The heaps track only
//   keys scoring at least a floor: every eligible key at or above it has an
//   entry whose score is at least its current score (keys whose score rose
//   are offered after each step; a stale entry is corrected when it
//   surfaces). A valid top at or above the floor is therefore the answer;
//   otherwise the floor is lowered by one pass over the statistics.
//   Measured on 4 MB of English: pushing every changed key instead made the
//   heap pushes (a cache miss per level) a third of the training time.
// - Heap mode (`push_candidate`, `pop_best_from_heap`, `rebuild_heap` on
//   `t.heap`) applies the whole decision list when a key is pushed and when
//   it is popped; a key rejected only because V was still small is dropped
//   until its statistics change again.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "trainer/rules.h"
#include "trainer/state.h"

namespace vt {

using Selection = std::optional<std::pair<NgramKey, Stat>>;

Selection scan_select_literal(const StatsMap& stats, const RuleInputs& rules, std::uint64_t v);

// Heap mode.
void push_candidate(VantriTokenizer& t, const NgramKey& key);
Selection pop_best_from_heap(VantriTokenizer& t);
void rebuild_heap(VantriTokenizer& t);
// Drops heap entries that a pop would discard for their statistics and
// re-scores the rest, one entry per key: what later pops return is
// unchanged, the memory of stale entries is returned.
void compact_heap(std::vector<Candidate>& heap, const StatsMap& stats);

class ScanSelector {
 public:
  // min_track: the fewest keys a lowering of the floor brings in.
  explicit ScanSelector(std::size_t min_track = 4096) : min_track_(min_track) {}
  // One candidate per eligible-by-statistics key passing the static rules.
  void rebuild(const StatsMap& stats, const RuleInputs& rules);
  // Offers a key whose statistics changed, with its statistics after the change.
  void offer(const NgramKey& key, const Stat& stat, const RuleInputs& rules);
  // Pops the greatest eligible key at vocabulary size v.
  Selection select(const StatsMap& stats, const RuleInputs& rules, std::uint64_t v);
  // Keeps stale entries from piling up; cheap when nothing is to be done.
  void maybe_compact(const StatsMap& stats);
  std::size_t size() const { return single_.size() + cross_.size(); }
  std::uint64_t floor() const { return floor_; }

 private:
  // Tracks the eligible keys scoring in [new floor, floor_), choosing the
  // new floor so that about `track` keys join.
  void lower_floor(const StatsMap& stats, const RuleInputs& rules);

  std::vector<Candidate> single_;  // keys rule 5 never rejects
  std::vector<Candidate> cross_;   // keys with two or more end markers
  std::size_t min_track_;
  std::uint64_t floor_ = UINT64_MAX;  // tracked: every eligible key scoring >= floor_
  std::size_t compacted_size_ = 0;
};

}  // namespace vt
