#include "trainer/select.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "diag/log.h"
#include "lib/timing.h"

namespace vt {
namespace {

// The current statistics of a key, as the heaps look them up.
struct FindIn {
  const NgramStats& stats;
  std::optional<Stat> operator()(std::span<const TokenId> ids) const { return stats.find(ids); }
};

// Calls f(key, stat) for every key of the statistics: pairs (when counted)
// and the materialized longer n-grams.
template <class F>
void for_each_key(const NgramStats& stats, F&& f) {
  if (stats.pairs_counted()) {
    for (const auto& [p, c] : stats.pairs()) {
      const TokenId ids[2] = {pair_first(p), pair_second(p)};
      f(std::span<const TokenId>(ids, 2), Stat{c, c});
    }
  }
  for (const auto& [key, c] : stats.longs())
    f(key.ids(), Stat{c, static_cast<std::uint64_t>(key.size() - 1) * c});
}

class ScanSelector final : public Selector {
 public:
  explicit ScanSelector(FloorFall fall) : fall_(fall) {}

  Status rebuild(const SelectContext& c, std::uint64_t) override {
    eligible_ = eligibility_of(c.rules.options);
    single_ = CandidateHeap(eligible_);
    cross_ = CandidateHeap(eligible_);
    floor_ = c.stats.floor();
    if (floor_ != UINT64_MAX) {
      for_each_key(c.stats, [&](std::span<const TokenId> k, const Stat& s) {
        if (eligible_(s, k.size()) && s.score >= floor_ && passes_static_rules(k, c.rules))
          heap_of(k, c.rules).add(Candidate{NgramKey(k), s.score});
      });
      single_.make();
      cross_.make();
    }
    if (auto st = lower_floor(c); !st) return st;
    compacted_size_ = size();
    return {};
  }

  void offer(const NgramKey& key, const Stat& stat, const RuleInputs& rules,
             std::uint64_t) override {
    if (!eligible_(stat, key.size()) || stat.score < floor_ ||
        !passes_static_rules(key.ids(), rules))
      return;
    heap_of(key.ids(), rules).push(Candidate{key, stat.score});
  }

  Result<Selection> select(const SelectContext& c, std::uint64_t v) override {
    const bool cross_open = v >= c.rules.options.cross_word_start_vocab;
    const FindIn find{c.stats};
    for (;;) {
      const Candidate* a = single_.valid_top(find);
      const Candidate* b = cross_open ? cross_.valid_top(find) : nullptr;
      CandidateHeap* from = nullptr;
      if (a && b) {
        from = *a < *b ? &cross_ : &single_;
      } else if (a) {
        from = &single_;
      } else if (b) {
        from = &cross_;
      }
      // Below the floor an untracked key may score higher: track more first.
      if (floor_ > 0 && (!from || from->top().score < floor_)) {
        if (auto st = lower_floor(c); !st) return st.error();
        continue;
      }
      if (!from) return Selection();
      Candidate cand = from->pop();
      Stat s = *c.stats.find(cand.key.ids());
      return Selection(std::make_pair(std::move(cand.key), s));
    }
  }

  void compact(const NgramStats& stats) override {
    if (size() <= 2 * compacted_size_ + (1u << 20)) return;
    single_.compact(FindIn{stats});
    cross_.compact(FindIn{stats});
    compacted_size_ = size();
  }

  std::size_t size() const override { return single_.size() + cross_.size(); }

 private:
  // Tracks the eligible keys scoring in [new floor, floor). The new floor
  // is a third of the best pair score below the old one (pairs stand in for the
  // scores to come, also when they are no candidates); the longer n-grams
  // that reach it are materialized on the way. Each lowering costs a pass
  // over the entries, so the floor falls geometrically, and no further:
  // a floor that also fell until some thousands of pairs joined went to the
  // bottom at the start of real text (a few thousand distinct pairs of
  // characters), materialized every window there (1 M keys on 4 MB of
  // English) and kept them, for 8 times the time and the memory.
  Status lower_floor(const SelectContext& c) {
    const NgramStats& st = c.stats;
    const std::uint64_t weight = st.pairs_counted() ? 1 : 2;
    std::uint64_t top = 0;
    for (const auto& [p, n] : st.pairs()) {
      if (n < 2 || n * weight >= floor_) continue;
      top = std::max(top, n * weight);
    }
    const std::uint64_t next = fall_ == FloorFall::third ? top / 3 : (top > 0 ? top - 1 : 0);
    auto push = [&](std::span<const TokenId> k, const Stat& s) {
      if (!eligible_(s, k.size()) || s.score < next || s.score >= floor_) return;
      if (!passes_static_rules(k, c.rules)) return;
      heap_of(k, c.rules).add(Candidate{NgramKey(k), s.score});
    };
    if (st.pairs_counted()) {
      for (const auto& [p, n] : st.pairs()) {
        const TokenId ids[2] = {pair_first(p), pair_second(p)};
        push(std::span<const TokenId>(ids, 2), Stat{n, n});
      }
    }
    const auto t0 = Clock::now();
    const std::size_t longs_before = st.longs().size();
    if (auto lowered = c.lower(next, [&](const NgramKey& k, const Stat& s) { push(k.ids(), s); });
        !lowered)
      return lowered;
    single_.make();
    cross_.make();
    log_lazy(3, "select", [&] {
      return "floor " + std::to_string(floor_) + " -> " + std::to_string(next) + ": " +
             std::to_string(st.longs().size() - std::min(st.longs().size(), longs_before)) +
             " longer n-grams materialized, " + std::to_string(size()) + " candidates, " +
             fixed(std::chrono::duration<double>(Clock::now() - t0).count(), 3) + "s";
    });
    floor_ = next;
    return {};
  }

  CandidateHeap& heap_of(std::span<const TokenId> k, const RuleInputs& rules) {
    return needs_cross_word_vocab(k, rules) ? cross_ : single_;
  }

  Eligibility eligible_;
  CandidateHeap single_;  // keys the multi-word start never rejects
  CandidateHeap cross_;   // keys with two or more end markers
  FloorFall fall_;
  std::uint64_t floor_ = UINT64_MAX;  // the statistics' floor: tracked above it
  std::size_t compacted_size_ = 0;
};

class LiteralSelector final : public Selector {
 public:
  Status rebuild(const SelectContext& c, std::uint64_t) override {
    return c.lower(0, [](const NgramKey&, const Stat&) {});
  }
  void offer(const NgramKey&, const Stat&, const RuleInputs&, std::uint64_t) override {}
  Result<Selection> select(const SelectContext& c, std::uint64_t v) override {
    const Eligibility eligible = eligibility_of(c.rules.options);
    Selection best;
    for_each_key(c.stats, [&](std::span<const TokenId> k, const Stat& s) {
      if (!eligible(s, k.size())) return;
      if (best) {
        NgramKey key(k);
        if (!candidate_less(best->second.score, best->first, s.score, key)) return;
      }
      if (!admissible(k, c.rules, v)) return;
      best.emplace(NgramKey(k), s);
    });
    return best;
  }
  void compact(const NgramStats&) override {}
  std::size_t size() const override { return 0; }
};

class LazyHeapSelector final : public Selector {
 public:
  Status rebuild(const SelectContext& c, std::uint64_t v) override {
    if (auto st = c.lower(0, [](const NgramKey&, const Stat&) {}); !st) return st;
    heap_ = CandidateHeap(eligibility_of(c.rules.options));
    for_each_key(c.stats, [&](std::span<const TokenId> k, const Stat& s) {
      if (heap_.eligible()(s, k.size()) && admissible(k, c.rules, v))
        heap_.add(Candidate{NgramKey(k), s.score});
    });
    heap_.make();
    compacted_size_ = heap_.size();
    return {};
  }
  void offer(const NgramKey& key, const Stat& stat, const RuleInputs& rules,
             std::uint64_t v) override {
    if (!heap_.eligible()(stat, key.size()) || !admissible(key.ids(), rules, v)) return;
    heap_.push(Candidate{key, stat.score});
  }
  Result<Selection> select(const SelectContext& c, std::uint64_t v) override {
    if (c.stats.empty()) {
      heap_.clear();
      return Selection();
    }
    return heap_.pop_admissible(FindIn{c.stats}, c.rules, v);
  }
  void compact(const NgramStats& stats) override {
    if (heap_.size() <= 2 * compacted_size_ + (1u << 20)) return;
    heap_.compact(FindIn{stats});
    compacted_size_ = heap_.size();
  }
  std::size_t size() const override { return heap_.size(); }

 private:
  CandidateHeap heap_;
  std::size_t compacted_size_ = 0;
};

}  // namespace

std::unique_ptr<Selector> make_scan_selector(FloorFall fall) {
  return std::make_unique<ScanSelector>(fall);
}
std::unique_ptr<Selector> make_literal_selector() { return std::make_unique<LiteralSelector>(); }
std::unique_ptr<Selector> make_lazy_heap_selector() { return std::make_unique<LazyHeapSelector>(); }

Selection scan_select_literal(const StatsMap& stats, const RuleInputs& rules, std::uint64_t v) {
  const Eligibility eligible = eligibility_of(rules.options);
  const NgramKey* best = nullptr;
  const Stat* best_stat = nullptr;
  for (const auto& [key, s] : stats) {
    if (!eligible(s, key.size())) continue;
    if (best && !candidate_less(best_stat->score, *best, s.score, key)) continue;
    if (!admissible(key.ids(), rules, v)) continue;
    best = &key;
    best_stat = &s;
  }
  if (!best) return std::nullopt;
  return std::make_pair(*best, *best_stat);
}

}  // namespace vt
