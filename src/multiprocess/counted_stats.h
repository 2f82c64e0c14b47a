// The coordinator's statistics in training without spill files: the
// threaded trainer's NgramStats (every pair exact, the longer n-grams that
// can reach the floor materialized and exact), kept up to date from counts
// the workers send instead of from every changed window.
//
// A merge step is one MergeCounted (each worker rewrites its entries and
// reports its pair changes, the removed windows of the n-grams the
// coordinator watches, and, for a rare n-gram, the windows of the first
// counted length >= 3 around the new ids), then, for each other counted
// length, one CountWindows of the windows around the new ids, bounded by
// the pairs' counts after the step and level by level as the threaded
// trainer does.
// A lowering of the floor is one CountWindows per level. The workers keep a
// copy of every pair's count and of the watched n-grams, brought up to date
// with the next request.
//
// Measured on the generated 40 MB corpus to 8000 tokens: the spill files
// carried about 40 window records per occurrence of the merged n-gram, to
// be hashed three times; these counts carry a few.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/result.h"
#include "multiprocess/worker_group.h"
#include "trainer/ngram_stats.h"
#include "trainer/rules.h"

namespace vt::mp {

class CountedStats {
 public:
  // n_values must start with 2.
  CountedStats(WorkerGroup& pool, std::span<const std::uint64_t> n_values, const RuleInputs& rules);

  NgramStats& stats() { return stats_; }
  const NgramStats& stats() const { return stats_; }

  // Counts every pair anew and forgets the longer n-grams; the floor starts
  // over above every score (a selector's rebuild lowers it).
  Status recount();
  // Lowers the floor to `to` (the selectors' LowerFloorFn).
  Status lower(std::uint64_t to, const OfferFn& fresh);
  // Every worker rewrites k as x, which must be a new token; the statistics
  // follow and `offer` receives every key whose statistics are new or rose.
  // Returns the occurrences of k over all workers (0: nothing changed).
  Result<std::uint64_t> merge(std::span<const TokenId> k, TokenId x, const OfferFn& offer);
  // Every worker rewrites k as x with no statistics kept (a recount
  // follows). Returns the occurrences.
  Result<std::uint64_t> merge_only(std::span<const TokenId> k, TokenId x);

 private:
  // The copies' changes not sent yet, for every worker's next request.
  SyncPart take_sync();
  // around_n and around_least: MergeCounted's (0: no windows counted).
  Result<std::vector<StepCounts>> send_merge(std::span<const TokenId> k, TokenId x, std::uint64_t around_n,
                                             std::uint64_t around_least);
  // Sums the workers' counts of one CountWindows.
  Result<LongCounts> count(const CountWindows& request, const char* what);

  WorkerGroup& pool_;
  const RuleInputs& rules_;
  std::vector<std::uint64_t> n_values_;
  std::vector<std::uint64_t> walk_lens_;  // every counted length >= 3
  NgramStats stats_;
  bool pending_reset_ = false;
  WeightedPairs pending_pairs_;
  std::vector<NgramKey> pending_watched_;
  bool pending_rebuild_ = false;  // a worker's entry index is stale
};

}  // namespace vt::mp
