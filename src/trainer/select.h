// Choosing the n-gram of the next merge: the eligible key (freq >= 2 and
// admissible) that is greatest by the candidate order (score, then length,
// then ids).
//
// One interface, three selectors:
// - `ScanSelector` (the default, and heap mode without a multi-word start,
//   where the lazy heap picks the same keys) returns exactly what a scan of
//   every key would, without looking at every key: lazily validated
//   max-heaps, one for keys that the multi-word start never concerns and one
//   for multi-word keys, which compete only once V reaches
//   cross_word_start_vocab. The heaps track the keys scoring at least the
//   statistics' floor: every eligible one has an entry whose score is at
//   least its current score (keys whose score rose are offered after each
//   step; a stale entry is corrected when it surfaces). A valid top at or
//   above the floor is the answer; otherwise the floor is lowered, which
//   also materializes the longer n-grams that reach it (ngram_stats.h).
//   Measured on 4 MB of English: pushing every changed key instead made the
//   heap pushes (a cache miss per level) a third of the training time.
// - `LiteralSelector` looks at every key: the reference the tests compare
//   with.
// - `LazyHeapSelector` (heap mode with a multi-word start) applies every
//   rule (`admissible`) when a key is pushed and when it is popped; a key
//   rejected only because V was still small is dropped until its statistics
//   change again.
//
// The last two need every admissible key: they lower the floor to 0 at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "trainer/ngram_stats.h"
#include "trainer/rules.h"
#include "trainer/types.h"

namespace vt {

using Selection = std::optional<std::pair<NgramKey, Stat>>;

// Lowers the statistics' floor to `to` (NgramStats::lower_floor over the
// entries, or the same done by counting in worker processes, which can
// fail); `fresh` receives every n-gram it materializes.
using LowerFloorFn = std::function<Status(std::uint64_t to, const OfferFn& fresh)>;

// What a selector reads: the statistics, the rules, and how to lower the
// floor.
struct SelectContext {
  NgramStats& stats;
  const RuleInputs& rules;
  const LowerFloorFn& lower;
};

class Selector {
 public:
  virtual ~Selector() = default;
  // Starts over from the statistics as they are, at vocabulary size v.
  // Fails only where lowering the floor fails.
  virtual Status rebuild(const SelectContext& c, std::uint64_t v) = 0;
  // A key whose statistics are new or rose in the last step, with its
  // statistics now; v is the projected vocabulary size of that step.
  virtual void offer(const NgramKey& key, const Stat& stat, const RuleInputs& rules,
                     std::uint64_t v) = 0;
  // Pops the greatest eligible key at vocabulary size v, or nothing. Fails
  // only where lowering the floor fails.
  virtual Result<Selection> select(const SelectContext& c, std::uint64_t v) = 0;
  // Drops stale entries that pile up; cheap when there are few.
  virtual void compact(const NgramStats& stats) = 0;
  // Entries held, for the memory report.
  virtual std::size_t size() const = 0;
};

// min_track: the fewest pairs a lowering of the floor brings in.
std::unique_ptr<Selector> make_scan_selector(std::size_t min_track = 4096);
std::unique_ptr<Selector> make_literal_selector();
std::unique_ptr<Selector> make_lazy_heap_selector();

// The greatest eligible key of a full statistics map (every window counted):
// the selection of the recount-every-step mode.
Selection scan_select_literal(const StatsMap& stats, const RuleInputs& rules, std::uint64_t v);

// Drops heap entries that a pop would discard for their statistics and
// re-scores the rest, one entry per key: what later pops return is
// unchanged, the memory of stale entries is returned.
void compact_heap(std::vector<Candidate>& heap, const NgramStats& stats);

}  // namespace vt
