#include "trainer/train_single.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "diag/log.h"
#include "lib/env.h"
#include "lib/interrupt.h"
#include "lib/parallel.h"
#include "trainer/entry_index.h"
#include "trainer/merge.h"
#include "trainer/rules.h"
#include "trainer/select.h"
#include "trainer/stats.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;

float seconds_since(Clock::time_point t0) {
  return std::chrono::duration<float>(Clock::now() - t0).count();
}

std::string fixed(float v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
  return buf;
}

// Net change of one key within a step, weighted by entry counts.
struct Delta {
  std::int64_t freq = 0;  // added minus removed occurrences
  bool added = false;     // appeared among the added windows
};
using DeltaMap = absl::flat_hash_map<NgramKey, Delta, NgramKeyHash, NgramKeyEq,
                                     FailSafeAlloc<std::pair<const NgramKey, Delta>>>;

// Scratch of one task of a merge step; lives for the whole run.
struct StepWork {
  MergeBuffers buf;
  DeltaMap delta;
  std::vector<std::uint32_t> keep;                            // entries still holding the walked pair
  std::vector<std::pair<std::uint64_t, std::uint32_t>> links; // (new pair with X, entry)
  std::vector<std::uint64_t> pairs;                           // per-entry scratch

  // Clears for the next step; a large map is re-reserved at its last size
  // (clearing frees it) so that it does not grow through every rehash again.
  void reset() {
    std::size_t last = delta.size();
    delta.clear();
    if (last > 1024) delta.reserve(last);
    keep.clear();
    links.clear();
  }
};

// Applies a net change; returns the key's statistics afterwards, or null
// when the key left (valid until the map changes again).
const Stat* apply_delta(StatsMap& stats, const NgramKey& key, std::int64_t df) {
  const std::uint64_t n1 = key.size() - 1;
  if (df > 0) {
    auto [it, inserted] = stats.try_emplace(key, Stat{});
    Stat& s = it->second;
    std::uint64_t f = s.freq + static_cast<std::uint64_t>(df);
    s.freq = f > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(f);
    s.score += n1 * static_cast<std::uint64_t>(df);
    return &s;
  }
  auto it = stats.find(key);
  if (it == stats.end()) return nullptr;
  Stat& s = it->second;
  if (df == 0) return &s;
  const auto d = static_cast<std::uint64_t>(-df);
  s.freq = s.freq > d ? static_cast<std::uint32_t>(s.freq - d) : 0;
  s.score = s.score > n1 * d ? s.score - n1 * d : 0;
  if (s.freq == 0) {
    stats.erase(it);
    return nullptr;
  }
  return &s;
}

class Trainer {
 public:
  Trainer(VantriTokenizer& t, SelectKind kind, std::size_t selector_track)
      : t_(t), rules_{t.options, t.interner}, pool_(t.options.num_workers),
        scan_sel_(selector_track) {
    const auto& o = t.options;
    if (o.recompute_each_step) {
      mode_ = Mode::Recount;
    } else if (o.use_heap && (o.cross_word_start_vocab > 0 || kind == SelectKind::LazyHeap)) {
      mode_ = Mode::LazyHeap;
    } else if (!o.use_heap && kind == SelectKind::Literal) {
      mode_ = Mode::Literal;
    } else {
      mode_ = Mode::Selector;
    }
  }

  void run();

 private:
  bool step(std::uint64_t s);
  void rewrite(const NgramKey& k, TokenId x);
  void process_entry(std::uint32_t e, const NgramKey& k, TokenId x, std::uint64_t walked,
                     StepWork& w);
  Selection select(std::uint64_t v);
  void verify(const char* label, std::uint64_t s);

  enum class Mode { Selector, Literal, LazyHeap, Recount };

  VantriTokenizer& t_;
  Mode mode_;
  RuleInputs rules_;
  Pool pool_;
  EntryIndex index_;
  ScanSelector scan_sel_;
  std::vector<std::uint64_t> stamp_;  // last step that listed an entry
  std::vector<std::uint32_t> todo_;   // entries of the current step
  std::vector<DeltaMap::value_type*> pending_;  // net changes of the step
  StepWork main_work_;
  oneapi::tbb::enumerable_thread_specific<StepWork> works_;
  Clock::time_point t0_;
  bool verify_stats_ = false;
  bool verify_pre_ = false;
  std::size_t heap_compacted_ = 0;
};

void Trainer::run() {
  const auto& o = t_.options;
  t0_ = Clock::now();
  log_at(2, "train_single",
         "start merges=" + std::to_string(o.num_merges) + " n_values=" + n_values_text(o.n_values) +
             " recompute_each_step=" + (o.recompute_each_step ? "true" : "false") +
             " use_heap=" + (o.use_heap ? "true" : "false") +
             " num_workers=" + std::to_string(o.num_workers));
  verify_stats_ = env::switch_on("VERIFY_STATS");
  verify_pre_ = env::switch_on("VERIFY_PRE");
  if (mode_ == Mode::LazyHeap) {
    rebuild_heap(t_);
  } else {
    t_.heap.clear();
  }
  heap_compacted_ = t_.heap.size();
  if (mode_ == Mode::Selector) scan_sel_.rebuild(t_.stats, rules_);
  index_.build(t_.entries);
  stamp_.assign(t_.entries.size(), 0);

  for (std::uint64_t s = 0; s < o.num_merges; ++s) {
    if (!step(s)) break;
  }

  const std::uint64_t tokens = total_tokens(t_);
  const float tpc = t_.total_chars == 0
                        ? 0.0f
                        : static_cast<float>(tokens) / static_cast<float>(t_.total_chars);
  log_at(2, "tpc",
         "total_tokens=" + std::to_string(tokens) + " total_chars=" +
             std::to_string(t_.total_chars) + " tpc=" + fixed(tpc, 6) +
             " tok/char elapsed=" + fixed(seconds_since(t0_), 3) + "s [single]");
}

Selection Trainer::select(std::uint64_t v) {
  switch (mode_) {
    case Mode::LazyHeap: return pop_best_from_heap(t_);
    case Mode::Literal: return scan_select_literal(t_.stats, rules_, v);
    default: return scan_sel_.select(t_.stats, rules_, v);
  }
}

void Trainer::verify(const char* label, std::uint64_t s) {
  StatsMap full = compute_stats_full(t_.entries, t_.options.n_values, pool_);
  StatsDiff d = compare_stats(full, t_.stats);
  if (d.any())
    log_at(3, "train_single",
           std::string("[") + label + "] step " + std::to_string(s) +
               " diff=" + std::to_string(d.diff) + ", missing=" + std::to_string(d.missing) +
               ", extra=" + std::to_string(d.extra));
}

bool Trainer::step(std::uint64_t s) {
  const auto& o = t_.options;
  const auto ts = Clock::now();
  check_interrupt();

  // 1. Diagnostics before the step.
  std::optional<std::pair<TokenId, TokenId>> debug_pair;
  if (auto dp = env::get_utf8("DEBUG_PAIR")) {
    auto comma = dp->find(',');
    if (comma != std::string::npos) {
      auto rest = std::string_view(*dp).substr(comma + 1);
      auto second = rest.substr(0, rest.find(','));
      TokenId a = t_.interner.intern(std::string_view(*dp).substr(0, comma));
      TokenId b = t_.interner.intern(second);
      debug_pair.emplace(a, b);
      log_at(3, "train_single",
             "[debug-pair-ids] step " + std::to_string(s) + " ids=(" + std::to_string(a) + ", " +
                 std::to_string(b) + ")");
    }
  }
  StatsMap local;  // the recount of recompute_each_step
  StatsMap* stats = &t_.stats;
  if (o.recompute_each_step) {
    local = compute_stats_full(t_.entries, o.n_values, pool_);
    stats = &local;
  } else if (verify_pre_) {
    verify("verify-pre", s);
  }
  if (stats->empty()) {
    log_at(2, "train_single",
           "step " + std::to_string(s) + " stats empty, stop (elapsed_total=" +
               fixed(seconds_since(t0_), 2) + "s)");
    return false;
  }

  // 2. Select.
  const std::uint64_t v = t_.projected_vocab_size();
  Selection sel = o.recompute_each_step ? scan_select_literal(local, rules_, v) : select(v);
  if (!sel) return false;
  const NgramKey k = std::move(sel->first);
  const Stat st = sel->second;
  if (debug_pair) {
    TokenId ids[2] = {debug_pair->first, debug_pair->second};
    auto it = stats->find(NgramView{ids, 2});
    log_at(3, "train_single",
           it == stats->end()
               ? "[debug-pair-lookup] step " + std::to_string(s) + " not found"
               : "[debug-pair-lookup] step " + std::to_string(s) +
                     " freq=" + std::to_string(it->second.freq) +
                     " score=" + std::to_string(it->second.score));
  }
  const float sel_secs = seconds_since(ts);
  const auto ta = Clock::now();

  // 3. Intern the new token.
  MergeRule rule;
  rule.parts.reserve(k.size());
  for (TokenId id : k) {
    rule.parts.push_back(t_.interner.str(id));
    rule.merged += rule.parts.back();
  }
  const TokenId x = t_.interner.intern(rule.merged);
  if (stamp_.size() < t_.entries.size()) stamp_.resize(t_.entries.size(), 0);

  // 4. Rewrite the entries that hold k and update the statistics.
  rewrite(k, x);

  // 5. Record and log.
  rule.score = st.score;
  rule.freq = st.freq;
  t_.merges.push_back(std::move(rule));
  char idx[32];
  std::snprintf(idx, sizeof idx, "%6llu", static_cast<unsigned long long>(s));
  log_at(2, "merge",
         std::string(idx) + ": freq=" + std::to_string(st.freq) + " score=" +
             std::to_string(st.score) + " stats=" + fixed(sel_secs, 3) + "s apply=" +
             fixed(seconds_since(ta), 3) + "s total=" + fixed(seconds_since(t0_), 1) +
             "s [single]");

  // 6. Stop rule, then the check after the step.
  const std::uint64_t v_after = t_.projected_vocab_size();
  if (o.aim_token_num > 0 && v_after >= o.aim_token_num) {
    log_at(2, "train_single",
           "reach aim_token_num=" + std::to_string(o.aim_token_num) +
               " (vocab_size=" + std::to_string(v_after) + "), stop at step " +
               std::to_string(s + 1) + " (elapsed_total=" + fixed(seconds_since(t0_), 2) + "s)");
    return false;
  }
  if (verify_stats_ && !o.recompute_each_step) verify("verify", s);
  return true;
}

void Trainer::process_entry(std::uint32_t e, const NgramKey& k, TokenId x, std::uint64_t walked,
                            StepWork& w) {
  auto& entry = t_.entries[e];
  const auto f = static_cast<std::int64_t>(entry.freq);
  const bool track = !t_.options.recompute_each_step;
  std::size_t occ = apply_merge_entry(
      entry.tokens, k.ids(), x, t_.options.n_values, w.buf,
      [&](const TokenId* ids, std::size_t n, int sign) {
        if (!track) return;
        NgramView view{ids, n};
        auto it = w.delta.lazy_emplace(view, [&](const DeltaMap::constructor& ctor) {
          ctor(NgramKey(ids, n), Delta{});
        });
        it->second.freq += sign * f;
        it->second.added |= sign > 0;
      });
  const auto& toks = entry.tokens;
  const TokenId wa = static_cast<TokenId>(walked >> 32);
  const TokenId wb = static_cast<TokenId>(walked);
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i] == wa && toks[i + 1] == wb) {
      w.keep.push_back(e);
      break;
    }
  }
  if (occ == 0) return;
  w.pairs.clear();
  for (std::uint32_t q : w.buf.new_pos) {
    if (q > 0) w.pairs.push_back(EntryIndex::pair_key(toks[q - 1], x));
    if (q + 1 < toks.size()) w.pairs.push_back(EntryIndex::pair_key(x, toks[q + 1]));
  }
  std::sort(w.pairs.begin(), w.pairs.end());
  w.pairs.erase(std::unique(w.pairs.begin(), w.pairs.end()), w.pairs.end());
  for (std::uint64_t p : w.pairs) w.links.emplace_back(p, e);
}

void Trainer::rewrite(const NgramKey& k, TokenId x) {
  // The entries listed under the rarest pair of k, each once.
  const std::uint64_t walked = index_.rarest_pair(k.ids());
  const std::uint64_t mark = t_.merges.size() + 1;
  todo_.clear();
  for (std::uint32_t e : index_.list(walked)) {
    if (stamp_[e] != mark) {
      stamp_[e] = mark;
      todo_.push_back(e);
    }
  }

  // Rewrite them, in parallel when there are many.
  std::vector<StepWork*> used;
  if (todo_.size() < 512) {
    main_work_.reset();
    for (std::uint32_t e : todo_) process_entry(e, k, x, walked, main_work_);
    used.push_back(&main_work_);
  } else {
    for (auto& w : works_) w.reset();
    pool_.run([&] {
      oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, todo_.size(), 128),
                                [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                  throw_if_stop_requested();
                                  StepWork& w = works_.local();
                                  for (std::size_t i = r.begin(); i != r.end(); ++i)
                                    process_entry(todo_[i], k, x, walked, w);
                                });
    });
    for (auto& w : works_) used.push_back(&w);
  }

  // The index: the walked list keeps only entries that still hold its
  // pair; entries gain the pairs that X formed.
  // The list is refilled before any pair is added: an insertion may rehash
  // the index and move every list, so no reference into it may live across
  // one.
  {
    auto& walked_list = index_.list(walked);
    walked_list.clear();
    for (StepWork* w : used) walked_list.insert(walked_list.end(), w->keep.begin(), w->keep.end());
  }
  for (StepWork* w : used)
    for (const auto& [p, e] : w->links) index_.add(p, e);
  if (mode_ == Mode::Recount) return;

  // The statistics, then the candidates whose score may have risen. The
  // deltas of several tasks are first summed into the largest one.
  DeltaMap* total = &used.front()->delta;
  for (StepWork* w : used)
    if (w->delta.size() > total->size()) total = &w->delta;
  for (StepWork* w : used) {
    if (&w->delta == total) continue;
    for (const auto& [key, d] : w->delta) {
      auto [it, inserted] = total->try_emplace(key, d);
      if (!inserted) {
        it->second.freq += d.freq;
        it->second.added |= d.added;
      }
    }
  }
  // Stats updates miss the cache; prefetching a few keys ahead overlaps
  // the misses.
  constexpr std::size_t kAhead = 8;
  pending_.clear();
  for (auto& kv : *total)
    if (kv.second.freq != 0 || kv.second.added) pending_.push_back(&kv);
  const std::uint64_t v = t_.projected_vocab_size();
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (i + kAhead < pending_.size()) t_.stats.prefetch(pending_[i + kAhead]->first);
    const auto& [key, d] = *pending_[i];
    const Stat* st = apply_delta(t_.stats, key, d.freq);
    if (!d.added || st == nullptr || st->freq < 2) continue;
    if (mode_ == Mode::LazyHeap) {
      if (!admissible(key.ids(), rules_, v)) continue;
      t_.heap.push_back(Candidate{key, st->score});
      std::push_heap(t_.heap.begin(), t_.heap.end());
    } else if (mode_ == Mode::Selector) {
      scan_sel_.offer(key, *st, rules_);
    }
  }
  if (mode_ == Mode::LazyHeap) {
    if (t_.heap.size() > 2 * heap_compacted_ + (1u << 20)) {
      compact_heap(t_.heap, t_.stats);
      heap_compacted_ = t_.heap.size();
    }
  } else if (mode_ == Mode::Selector) {
    scan_sel_.maybe_compact(t_.stats);
  }
}

}  // namespace

std::uint64_t total_tokens(const VantriTokenizer& t) {
  std::uint64_t n = 0;
  for (const auto& e : t.entries) n += static_cast<std::uint64_t>(e.tokens.size()) * e.freq;
  return n;
}

void train_single(VantriTokenizer& t, SelectKind kind, std::size_t selector_track) {
  Trainer trainer(t, kind, selector_track);
  trainer.run();
}

}  // namespace vt
