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

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "lib/result.h"
#include "trainer/ngram_stats.h"
#include "trainer/rules.h"
#include "trainer/types.h"

namespace vt {

using Selection = std::optional<std::pair<NgramKey, Stat>>;

// A lazily checked max-heap of candidates (candidate order): every eligible
// key has an entry scoring at least its current score; a stale entry is
// re-scored and a dead one dropped when it surfaces, so what a pop returns
// is what a scan of every key would. `find(ids)` gives a key's current
// statistics (std::optional<Stat>).
class CandidateHeap {
 public:
  explicit CandidateHeap(Eligibility eligible = {}) : eligible_(eligible) {}
  const Eligibility& eligible() const { return eligible_; }
  void clear() { h_.clear(); }
  std::size_t size() const { return h_.size(); }
  void push(Candidate c) {
    h_.push_back(std::move(c));
    std::push_heap(h_.begin(), h_.end());
  }
  // Adds without ordering; make() orders everything added so.
  void add(Candidate c) { h_.push_back(std::move(c)); }
  void make() { std::make_heap(h_.begin(), h_.end()); }
  const Candidate& top() const { return h_.front(); }
  Candidate pop() {
    std::pop_heap(h_.begin(), h_.end());
    Candidate c = std::move(h_.back());
    h_.pop_back();
    return c;
  }

  // The current top, left in place, once stale entries above it are
  // corrected; null when none is left.
  template <class Find>
  const Candidate* valid_top(Find&& find) {
    while (!h_.empty()) {
      auto st = find(h_.front().key.ids());
      if (!st || !eligible_(*st, h_.front().key.size())) {
        pop();
        continue;
      }
      if (st->score != h_.front().score) {
        Candidate c = pop();
        c.score = st->score;
        push(std::move(c));
        continue;
      }
      return &h_.front();
    }
    return nullptr;
  }

  // Pops the greatest current key that is admissible at vocabulary size v;
  // the inadmissible ones met on the way are dropped.
  template <class Find>
  Selection pop_admissible(Find&& find, const RuleInputs& rules, std::uint64_t v) {
    while (valid_top(find) != nullptr) {
      Candidate c = pop();
      if (!admissible(c.key.ids(), rules, v)) continue;
      auto st = find(c.key.ids());
      return std::make_pair(std::move(c.key), *st);
    }
    return std::nullopt;
  }

  // Drops what a pop would discard and re-scores the rest, one entry per
  // key: later pops return the same, the memory of stale entries goes.
  template <class Find>
  void compact(Find&& find);

 private:
  std::vector<Candidate> h_;
  Eligibility eligible_;
};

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

// How far the scan selector's floor falls at a lowering: to a third of the best
// pair score below it (each lowering is a pass over the entries: on
// real English a third took 0.91x the time of a half, in the same memory), or (to exercise the
// floor in tests) just below it.
enum class FloorFall { third, just_below };
std::unique_ptr<Selector> make_scan_selector(FloorFall fall = FloorFall::third);
std::unique_ptr<Selector> make_literal_selector();
std::unique_ptr<Selector> make_lazy_heap_selector();

// The greatest eligible key of a full statistics map (every window counted):
// the selection of the recount-every-step mode.
Selection scan_select_literal(const StatsMap& stats, const RuleInputs& rules, std::uint64_t v);

template <class Find>
void CandidateHeap::compact(Find&& find) {
  absl::flat_hash_set<NgramKey, NgramKeyHash, NgramKeyEq> seen;
  std::size_t out = 0;
  for (std::size_t i = 0; i < h_.size(); ++i) {
    auto st = find(h_[i].key.ids());
    if (!st || !eligible_(*st, h_[i].key.size())) continue;
    if (!seen.insert(h_[i].key).second) continue;
    h_[i].score = st->score;
    if (out != i) h_[out] = std::move(h_[i]);
    ++out;
  }
  h_.resize(out);
  h_.shrink_to_fit();
  make();
}

}  // namespace vt
