// Exact statistics of the n-grams that can still be selected.
//
// Every adjacent pair of tokens is counted, always: pairs are candidates
// (when 2 is a counted length) and they bound everything longer. A window of
// n >= 3 tokens occurs at most as often as each adjacent pair inside it, so
// its score is at most (n - 1) times the smallest of those pair counts (its
// bound). A longer n-gram is counted ("materialized") only when it passes the
// static rules and scores at least the floor; the selection lowers the floor
// when nothing eligible is left above it. The invariant:
//
//   every n-gram of 3 or more tokens that passes the static rules and scores
//   at least the floor is materialized; every materialized one is exact.
//
// A merge step keeps it: n-grams without the merged token X only lose
// occurrences, so an unmaterialized one stays below the floor. Those with X
// are counted from the step's own windows, which hold all their occurrences
// when X is new; when the merged string already was a token, the ones whose
// bound reaches the floor are recounted from the entry index. Materialized
// n-grams that fall below the floor are dropped.
//
// With floor 0 every n-gram that passes the static rules is materialized:
// the statistics that the reference selection modes scan.
//
// Measured on 40 MB of distinct lines to 20000 tokens: counting every window
// of 2 to 6 tokens took 6 GB and most of the time, for keys most of which
// occur once and none of which can be selected before the floor reaches them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include "lib/alloc.h"
#include "lib/parallel.h"
#include "trainer/entry_index.h"
#include "trainer/merge.h"
#include "trainer/merge_kernel.h"
#include "trainer/rules.h"
#include "trainer/types.h"

namespace vt {

using PairCounts = absl::flat_hash_map<std::uint64_t, std::uint32_t, absl::Hash<std::uint64_t>,
                                       std::equal_to<std::uint64_t>,
                                       FailSafeAlloc<std::pair<const std::uint64_t, std::uint32_t>>>;
using LongCounts = absl::flat_hash_map<NgramKey, std::uint32_t, NgramKeyHash, NgramKeyEq,
                                       FailSafeAlloc<std::pair<const NgramKey, std::uint32_t>>>;

// The fewest times a window of n tokens (and every window inside it) occurs
// when its score reaches `floor`, for the longest counted length nmax.
std::uint64_t least_for(std::uint64_t floor, std::uint64_t nmax);

// Receives a key whose statistics are new or rose, with its statistics now.
using OfferFn = std::function<void(const NgramKey&, const Stat&)>;

// One merge step, as the statistics see it.
struct MergeStep {
  std::vector<SeqEntry>& entries;
  std::span<const std::uint32_t> todo;  // every entry that may hold k, each once
  const NgramKey& k;
  TokenId x;                            // the merged token
  bool x_is_new;                        // x was interned by this step
  PairKey walked;                       // the pair whose index list named `todo`
  const RuleInputs& rules;
  Pool& pool;
  StepIndex& index;
};

class NgramStats {
 public:
  NgramStats();
  ~NgramStats();
  NgramStats(NgramStats&&) noexcept;
  NgramStats& operator=(NgramStats&&) noexcept;

  // Counts every pair of `entries`; nothing longer is materialized yet (the
  // floor starts above every score). `n_values` are the counted lengths.
  void build(std::span<const SeqEntry> entries, std::span<const std::uint64_t> n_values,
             Pool& pool);

  // The statistics of a counted n-gram, if it has any (a pair when pairs are
  // not a counted length has none). A longer n-gram below the floor may
  // have occurrences and still none here.
  std::optional<Stat> find(std::span<const TokenId> key) const;
  // No window of a counted length exists in the entries.
  bool empty() const;
  std::uint64_t floor() const { return floor_; }
  std::size_t size() const { return pairs_.size() + longs_.size(); }
  // Tokens in all entries (each entry once, not weighted).
  std::size_t positions() const { return positions_; }
  bool pairs_counted() const { return pairs_counted_; }
  const PairCounts& pairs() const { return pairs_; }
  const LongCounts& longs() const { return longs_; }
  std::span<const std::uint64_t> n_values() const { return n_values_; }

  // Lowers the floor to `to`, materializing the longer n-grams that pass the
  // static rules and score in [to, floor) by one pass over the entries;
  // `fresh` receives each with its statistics.
  void lower_floor(std::uint64_t to, std::span<const SeqEntry> entries, const RuleInputs& rules,
                   Pool& pool, const OfferFn& fresh);

  // Rewrites the listed entries (every occurrence of k becomes x), keeps the
  // entry index and the statistics exact, and offers every key whose
  // statistics are new or rose.
  void apply_merge(const MergeStep& step, const OfferFn& offer);

  // --- Kept from outside the entries: the coordinator of worker processes
  // holds these statistics while the workers hold the entries and count
  // for it (the same invariant, the same floor).

  // Starts over from every pair's count over all entries; nothing longer
  // is materialized, the floor is above every score. Pairs must be a
  // counted length.
  void adopt_pairs(std::span<const std::uint64_t> n_values, PairCounts pairs);
  // Materializes the n-grams of `counts` (their exact counts) that have a
  // counted length, pass the static rules, score at least `to` and are not
  // materialized yet; `fresh` receives each.
  void materialize_counted(std::uint64_t to, const LongCounts& counts, const RuleInputs& rules,
                           const OfferFn& fresh);
  // Ends a lowering to `to` done with materialize_counted.
  void lowered_to(std::uint64_t to);
  // One merge step whose token is new, as the workers reported it, in two
  // calls. change_pairs: each changed pair's net change and whether it had
  // added windows; after[i] becomes pairs[i]'s count after the step (0: no
  // entry holds it). apply_counted, with the same pairs and counts: the
  // removed windows of materialized n-grams (others are ignored) and the
  // n-grams with the new token that reach the floor, with their exact
  // counts. Offers as apply_merge does.
  struct CountedPair {
    std::uint64_t pair;
    std::int64_t delta;
    bool added;
  };
  void change_pairs(std::span<const CountedPair> pairs, std::vector<std::uint32_t>& after);
  void apply_counted(std::span<const CountedPair> pairs, std::span<const std::uint32_t> after,
                     std::span<const std::pair<NgramKey, std::uint64_t>> removed,
                     std::vector<std::pair<NgramKey, std::uint32_t>>&& born, const OfferFn& offer);

  // Bytes held, by part, for the memory report.
  struct Bytes {
    std::size_t pairs = 0, longs = 0, scratch = 0;
  };
  Bytes bytes() const;

 private:
  struct Work;  // scratch of one task, reused across steps

  // Counted lengths set, nothing counted, the floor above every score.
  void start_over(std::span<const std::uint64_t> n_values);
  // The phases of apply_merge.
  void rewrite(const MergeStep& s, const MergeJob& job);
  std::vector<PairKey> update_pairs(EntryIndex& index);
  std::vector<std::pair<NgramKey, std::uint32_t>> count_new_windows(const MergeStep& s);
  template <class Body>
  void for_each_touched(const MergeStep& s, Body&& body);
  // The least count of a window with x that a longer one may need (see
  // count_new_windows).
  std::uint64_t least_to_count() const;
  void pair_counts_around(const MergeStep& s, std::uint64_t least);
  void count_windows_of_length(const MergeStep& s, std::uint64_t n, const LongCounts* shorter);
  void update_longs(std::vector<std::pair<NgramKey, std::uint32_t>>&& born, const OfferFn& offer);
  void offer_pairs(std::span<const PairKey> rose, const OfferFn& offer);
  std::uint32_t recount(std::span<const TokenId> key, const MergeStep& step);
  void note_long(const NgramKey& key);
  void rebuild_filter();  // drops the bits of n-grams that left

  std::vector<std::uint64_t> n_values_;   // counted lengths, ascending
  std::vector<std::uint64_t> walk_lens_;  // 2 and every counted length >= 3
  bool pairs_counted_ = true;
  std::size_t long_entries_ = 0;  // entries with at least n_values_[0] tokens
  std::size_t positions_ = 0;
  PairCounts pairs_;
  LongCounts longs_;
  // One bit per materialized n-gram (by length, first pair and last id;
  // bits are only cleared by a build): a removed window whose bit is clear
  // needs no lookup.
  NgramFilter long_filter_;
  NgramFilter shorter_filter_;  // count_new_windows: the last length's n-grams kept
  std::uint64_t floor_ = UINT64_MAX;
  std::size_t level3_keys_ = 0;  // keys the last lowering counted at length 3
  std::unique_ptr<oneapi::tbb::enumerable_thread_specific<Work>> works_;
  MergeSites sites_;                         // where x is after the step, and the tokens around it
  std::vector<std::uint32_t> around_pairs_;  // along sites_.tokens (pair_counts_around)
  std::vector<std::uint64_t> stamp_;  // recount: last recount that visited an entry
  std::uint64_t recounts_ = 0;
};

}  // namespace vt
