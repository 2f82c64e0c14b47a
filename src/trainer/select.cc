#include "trainer/select.h"

#include <algorithm>
#include <functional>

#include <absl/container/flat_hash_set.h>

namespace vt {
namespace {

void heap_push(std::vector<Candidate>& h, Candidate c) {
  h.push_back(std::move(c));
  std::push_heap(h.begin(), h.end());
}

Candidate heap_pop(std::vector<Candidate>& h) {
  std::pop_heap(h.begin(), h.end());
  Candidate c = std::move(h.back());
  h.pop_back();
  return c;
}

// Pops entries until the top is current (stale ones re-pushed with their
// current score, dead ones dropped). Returns the current top, left in place.
const Candidate* valid_top(std::vector<Candidate>& h, const StatsMap& stats) {
  while (!h.empty()) {
    const Candidate& top = h.front();
    auto it = stats.find(top.key);
    if (it == stats.end() || it->second.freq < 2) {
      heap_pop(h);
      continue;
    }
    if (it->second.score != top.score) {
      Candidate c = heap_pop(h);
      c.score = it->second.score;
      heap_push(h, std::move(c));
      continue;
    }
    return &h.front();
  }
  return nullptr;
}

}  // namespace

Selection scan_select_literal(const StatsMap& stats, const RuleInputs& rules, std::uint64_t v) {
  const NgramKey* best = nullptr;
  const Stat* best_stat = nullptr;
  for (const auto& [key, s] : stats) {
    if (s.freq < 2) continue;
    if (best && !candidate_less(best_stat->score, *best, s.score, key)) continue;
    if (!admissible(key.ids(), rules, v)) continue;
    best = &key;
    best_stat = &s;
  }
  if (!best) return std::nullopt;
  return std::make_pair(*best, *best_stat);
}

void push_candidate(VantriTokenizer& t, const NgramKey& key) {
  const RuleInputs rules{t.options, t.interner};
  if (!admissible(key.ids(), rules, t.projected_vocab_size())) return;
  if (t.stats.empty()) return;
  auto it = t.stats.find(key);
  if (it == t.stats.end() || it->second.freq < 2) return;
  heap_push(t.heap, Candidate{key, it->second.score});
}

Selection pop_best_from_heap(VantriTokenizer& t) {
  const RuleInputs rules{t.options, t.interner};
  const std::uint64_t v = t.projected_vocab_size();
  while (!t.heap.empty()) {
    Candidate c = heap_pop(t.heap);
    if (t.stats.empty()) continue;
    auto it = t.stats.find(c.key);
    if (it == t.stats.end() || it->second.freq < 2) continue;
    if (it->second.score != c.score) {
      c.score = it->second.score;
      heap_push(t.heap, std::move(c));
      continue;
    }
    if (!admissible(c.key.ids(), rules, v)) continue;
    return std::make_pair(std::move(c.key), it->second);
  }
  return std::nullopt;
}

void rebuild_heap(VantriTokenizer& t) {
  const RuleInputs rules{t.options, t.interner};
  const std::uint64_t v = t.projected_vocab_size();
  t.heap.clear();
  for (const auto& [key, s] : t.stats) {
    if (s.freq >= 2 && admissible(key.ids(), rules, v)) t.heap.push_back(Candidate{key, s.score});
  }
  std::make_heap(t.heap.begin(), t.heap.end());
}

void compact_heap(std::vector<Candidate>& heap, const StatsMap& stats) {
  absl::flat_hash_set<NgramKey, NgramKeyHash, NgramKeyEq> seen;
  std::size_t out = 0;
  for (std::size_t i = 0; i < heap.size(); ++i) {
    auto it = stats.find(heap[i].key);
    if (it == stats.end() || it->second.freq < 2) continue;
    if (!seen.insert(heap[i].key).second) continue;
    heap[i].score = it->second.score;
    if (out != i) heap[out] = std::move(heap[i]);
    ++out;
  }
  heap.resize(out);
  heap.shrink_to_fit();
  std::make_heap(heap.begin(), heap.end());
}

void ScanSelector::rebuild(const StatsMap& stats, const RuleInputs& rules) {
  single_.clear();
  cross_.clear();
  floor_ = UINT64_MAX;
  lower_floor(stats, rules);
  compacted_size_ = size();
}

void ScanSelector::lower_floor(const StatsMap& stats, const RuleInputs& rules) {
  const std::size_t track = std::max<std::size_t>(min_track_, stats.size() / 256);
  std::vector<std::uint64_t> scores;
  for (const auto& [key, s] : stats)
    if (s.freq >= 2 && s.score < floor_) scores.push_back(s.score);
  std::uint64_t next = 0;
  if (scores.size() > track) {
    std::nth_element(scores.begin(), scores.begin() + (track - 1), scores.end(),
                     std::greater<>());
    next = scores[track - 1];
  }
  for (const auto& [key, s] : stats) {
    if (s.freq < 2 || s.score < next || s.score >= floor_) continue;
    if (!passes_static_rules(key.ids(), rules)) continue;
    (needs_cross_word_vocab(key.ids(), rules) ? cross_ : single_).push_back(Candidate{key, s.score});
  }
  std::make_heap(single_.begin(), single_.end());
  std::make_heap(cross_.begin(), cross_.end());
  floor_ = next;
}

void ScanSelector::offer(const NgramKey& key, const Stat& stat, const RuleInputs& rules) {
  if (stat.freq < 2 || stat.score < floor_ || !passes_static_rules(key.ids(), rules)) return;
  heap_push(needs_cross_word_vocab(key.ids(), rules) ? cross_ : single_,
            Candidate{key, stat.score});
}

Selection ScanSelector::select(const StatsMap& stats, const RuleInputs& rules, std::uint64_t v) {
  const bool cross_open = v >= rules.options.cross_word_start_vocab;
  for (;;) {
    const Candidate* a = valid_top(single_, stats);
    const Candidate* b = cross_open ? valid_top(cross_, stats) : nullptr;
    std::vector<Candidate>* from = nullptr;
    if (a && b) {
      from = *a < *b ? &cross_ : &single_;
    } else if (a) {
      from = &single_;
    } else if (b) {
      from = &cross_;
    }
    // Below the floor an untracked key may score higher: track more first.
    if (floor_ > 0 && (!from || from->front().score < floor_)) {
      lower_floor(stats, rules);
      continue;
    }
    if (!from) return std::nullopt;
    Candidate c = heap_pop(*from);
    Stat s = stats.find(c.key)->second;
    return std::make_pair(std::move(c.key), s);
  }
}

void ScanSelector::maybe_compact(const StatsMap& stats) {
  if (size() <= 2 * compacted_size_ + (1u << 20)) return;
  compact_heap(single_, stats);
  compact_heap(cross_, stats);
  compacted_size_ = size();
}

}  // namespace vt
