#include "multiprocess/counted_stats.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "lib/interrupt.h"
#include "lib/saturate.h"
#include "trainer/entry_index.h"

namespace vt::mp {
namespace {

// Occurrences of a merged n-gram from which the windows around x come in
// a request of their own (CountedStats::merge). Measured on real English
// 40 MB to 20000 tokens: 0.91 times the wall of always asking with the
// merge.
constexpr std::uint64_t AROUND_AFTER_FROM = 1024;

// Adds one worker's counts to the total and frees them.
void sum_into(LongCounts& total, WeightedKeys& counts) {
  for (auto& [key, c] : counts) {
    auto [it, inserted] = total.try_emplace(std::move(key), 0u);
    sat_add_into(it->second, c);
  }
  counts = {};
}

}  // namespace

CountedStats::CountedStats(WorkerGroup& pool, std::span<const std::uint64_t> n_values,
                           const RuleInputs& rules)
    : pool_(pool), rules_(rules), n_values_(n_values.begin(), n_values.end()) {
  VT_CHECK(!n_values_.empty() && n_values_.front() == 2);
  for (std::uint64_t n : n_values_)
    if (n >= 3) walk_lens_.push_back(n);
}

SyncPart CountedStats::take_sync() {
  SyncPart s;
  s.reset = pending_reset_;
  s.pairs = std::move(pending_pairs_);
  s.watched = std::move(pending_watched_);
  s.rebuild_index = pending_rebuild_;
  pending_rebuild_ = false;
  pending_reset_ = false;
  pending_pairs_.clear();
  pending_watched_.clear();
  return s;
}

Result<LongCounts> CountedStats::count(const CountWindows& request, const char* what) {
  auto replies = pool_.exchange<WindowCounts>([&](std::size_t) { return WorkerRequest(request); }, what);
  if (!replies) return std::move(replies).error();
  LongCounts total;
  for (auto& r : *replies) sum_into(total, r.counts);
  return total;
}

Status CountedStats::recount() {
  check_interrupt();
  pending_reset_ = true;
  CountWindows req;
  static_cast<SyncPart&>(req) = take_sync();
  req.n = 2;
  auto counted = count(req, "pairs");
  if (!counted) return std::move(counted).error();
  PairCounts pairs;
  pairs.reserve(counted->size());
  for (const auto& [key, c] : *counted) pairs.emplace(pair_key(key[0], key[1]), c);
  pending_pairs_.reserve(pairs.size());
  for (const auto& [p, c] : pairs) pending_pairs_.emplace_back(p, c);
  stats_.adopt_pairs(n_values_, std::move(pairs));
  return {};
}

Status CountedStats::lower(std::uint64_t to, const OfferFn& fresh) {
  if (to >= stats_.floor()) return {};
  check_interrupt();
  const std::uint64_t nmax = n_values_.back();
  if (nmax < 3) {
    stats_.lowered_to(to);
    return {};
  }
  const OfferFn watch = [&](const NgramKey& key, const Stat& s) {
    pending_watched_.push_back(key);
    fresh(key, s);
  };
  auto level = [&](std::uint64_t n, std::uint64_t least, std::vector<NgramKey>&& shorter) {
    CountWindows req;
    static_cast<SyncPart&>(req) = take_sync();
    req.n = n;
    req.least = least;
    req.use_shorter = !shorter.empty() || n > 3;
    req.shorter = std::move(shorter);
    return count(req, "lower");
  };
  const std::uint64_t least = least_for(to, nmax);
  if (least <= 1) {
    // Every window can reach it: count them all.
    for (std::uint64_t n : walk_lens_) {
      auto counts = level(n, 0, {});
      if (!counts) return std::move(counts).error();
      stats_.materialize_counted(to, *counts, rules_, watch);
    }
  } else {
    // Level by level: a window of n tokens is counted only where both
    // windows of n - 1 inside occur at least `least` times.
    std::vector<NgramKey> shorter;
    for (std::uint64_t n = 3; n <= nmax; ++n) {
      auto counted = level(n, least, std::move(shorter));
      if (!counted) return std::move(counted).error();
      LongCounts& counts = *counted;
      absl::erase_if(counts, [&](const auto& kv) { return kv.second < least; });
      stats_.materialize_counted(to, counts, rules_, watch);
      if (n == nmax || counts.empty()) break;
      shorter.clear();
      shorter.reserve(counts.size());
      for (auto& kv : counts) shorter.push_back(kv.first);
    }
  }
  stats_.lowered_to(to);
  return {};
}

Result<std::vector<StepCounts>> CountedStats::send_merge(std::span<const TokenId> k, TokenId x,
                                                         std::uint64_t around_n, std::uint64_t around_least) {
  check_interrupt();
  MergeCounted req;
  static_cast<SyncPart&>(req) = take_sync();
  req.ngram.assign(k.begin(), k.end());
  req.new_id = x;
  req.around_n = around_n;
  req.around_least = around_least;
  auto replies =
      pool_.exchange<StepCounts>([&](std::size_t) { return WorkerRequest(req); }, "merge");
  if (replies)
    for (const StepCounts& r : *replies) pending_rebuild_ |= r.index_stale;
  return replies;
}

Result<std::uint64_t> CountedStats::merge_only(std::span<const TokenId> k, TokenId x) {
  auto replies = send_merge(k, x, 0, 0);
  if (!replies) return std::move(replies).error();
  std::uint64_t occ = 0;
  for (const auto& r : *replies) occ += r.occurrences;
  return occ;
}

Result<std::uint64_t> CountedStats::merge(std::span<const TokenId> k, TokenId x, const OfferFn& offer) {
  // The windows of 3 or more tokens around x, as the threaded trainer counts
  // them (ngram_stats.cc, step 4, for a new x); the first length comes with
  // the merge's replies.
  const std::uint64_t floor = stats_.floor();
  const std::uint64_t least = least_for(floor, walk_lens_.empty() ? 2 : walk_lens_.back());
  const std::uint64_t first_least = floor > 0 ? least : 0;
  // The merge's reply can bring the first length's windows and save a
  // round trip, but they are bounded only by the pairs without x (x's
  // pairs are counted by this very step), and most pass that bound: three
  // in four on real English 40 MB, where the threaded trainer's bound with
  // x's pairs keeps about one in nine on the 4 MB sample. For a frequent
  // n-gram those windows cost far more than the round trip, so they are
  // asked for after the step.
  const bool first_in_reply =
      !walk_lens_.empty() && stats_.find(k).value_or(Stat{}).freq < AROUND_AFTER_FROM;
  auto replies = send_merge(k, x, first_in_reply ? walk_lens_.front() : 0, first_least);
  if (!replies) return std::move(replies).error();
  std::uint64_t occ = 0;
  struct Net {
    std::int64_t delta = 0;
    bool added = false;
  };
  absl::flat_hash_map<std::uint64_t, Net> net;
  LongCounts removed_long, first_level;
  for (auto& r : *replies) {
    occ += r.occurrences;
    sum_into(first_level, r.around);
    for (const auto& [p, c] : r.pairs_removed) net[p].delta -= static_cast<std::int64_t>(c);
    for (const auto& [p, c] : r.pairs_added) {
      Net& n = net[p];
      n.delta += static_cast<std::int64_t>(c);
      n.added = true;
    }
    for (auto& [key, c] : r.watched_removed) {
      auto [it, inserted] = removed_long.try_emplace(std::move(key), 0u);
      sat_add_into(it->second, c);
    }
  }
  replies->clear();
  if (occ == 0) return occ;

  // The pairs' counts after the step go to the workers' copies first: the
  // windows around x are bounded by them.
  std::vector<NgramStats::CountedPair> changes;
  changes.reserve(net.size());
  for (const auto& [p, n] : net) changes.push_back({p, n.delta, n.added});
  std::vector<std::uint32_t> after;
  stats_.change_pairs(changes, after);
  for (std::size_t i = 0; i < changes.size(); ++i)
    pending_pairs_.emplace_back(changes[i].pair, after[i]);

  std::vector<std::pair<NgramKey, std::uint32_t>> born;
  bool filter = false;
  std::uint64_t prev_n = 0;
  std::vector<NgramKey> shorter;
  for (std::uint64_t n : walk_lens_) {
    filter = filter && prev_n + 1 == n;
    const bool first = prev_n == 0 && first_in_reply;
    prev_n = n;
    // Every window here holds x in one of its two shorter windows, so with
    // none of those known nothing is counted.
    if (filter && shorter.empty()) continue;
    LongCounts level;
    if (first) {
      level = std::move(first_level);
    } else {
      CountWindows req;
      static_cast<SyncPart&>(req) = take_sync();
      req.n = n;
      req.around_merge = true;
      req.least = first_least;
      req.use_shorter = filter;
      req.shorter = std::move(shorter);
      shorter.clear();
      auto counted = count(req, "around");
      if (!counted) return std::move(counted).error();
      level = std::move(*counted);
    }
    for (const auto& [key, c] : level) {
      if ((n - 1) * std::uint64_t{c} < floor || !passes_static_rules(key.ids(), rules_)) continue;
      born.emplace_back(key, c);
    }
    filter = floor > 0;
    if (filter)
      for (auto& [key, c] : level)
        if (c >= least) shorter.push_back(key);
  }
  for (const auto& [key, c] : born) pending_watched_.push_back(key);

  std::vector<std::pair<NgramKey, std::uint64_t>> removed;
  removed.reserve(removed_long.size());
  for (auto& [key, c] : removed_long) removed.emplace_back(key, c);
  stats_.apply_counted(changes, after, removed, std::move(born), offer);
  return occ;
}

}  // namespace vt::mp
