/*
 * Runs the greedy merge loop of one process over a TrainerState. A Trainer chooses its selector
 * once at construction; run() then builds the selector's candidates and the entry index before
 * calling step() up to num_merges times. Each step selects from the incremental statistics in
 * t.stats, or from a full recount in recompute_each_step mode, interns the concatenation of the
 * key's parts, rewrites the entries holding it, and records the merge. In recount mode no selector
 * or index is built, so selector_ stays null and every use of them sits behind a !recount_ test.
 */
#include "trainer/train_single.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "diag/log.h"
#include "diag/resources.h"
#include "lib/env.h"
#include "lib/interrupt.h"
#include "lib/parallel.h"
#include "lib/timing.h"
#include "trainer/diagnostics.h"
#include "trainer/entry_index.h"
#include "trainer/merge.h"
#include "trainer/rules.h"
#include "trainer/run_record.h"
#include "trainer/select.h"
#include "trainer/stats.h"

namespace vt {
namespace {

class Trainer {
 public:
  Trainer(TrainerState& t, SelectKind kind, FloorFall fall)
      : t_(t),
        rules_{t.options, t.interner},
        pool_(t.options.num_workers),
        recount_(t.options.recompute_each_step) {
    // Heap mode takes the lazy heap when cross-word starts are enabled or it is asked for; scan
    // mode with Literal takes the literal scan. Every other combination uses the scan selector,
    // including Literal in heap mode and Fast in heap mode with cross_word_start_vocab 0.
    const auto& o = t.options;
    if (recount_) return;
    if (o.use_heap && (o.cross_word_start_vocab > 0 || kind == SelectKind::LazyHeap)) {
      selector_ = make_lazy_heap_selector();
    } else if (!o.use_heap && kind == SelectKind::Literal) {
      selector_ = make_literal_selector();
    } else {
      selector_ = make_scan_selector(fall);
    }
  }

  void run();

 private:
  bool step(std::uint64_t s);
  SelectContext context() { return SelectContext{t_.stats, rules_, lower_}; }
  void log_memory(const char* label);

  TrainerState& t_;
  RuleInputs rules_;
  Pool pool_;
  // Lets a selector ask the statistics to lower their floor. This materializes longer n-grams
  // scoring at least `to` and passes each new one to `fresh`. It always returns an empty Status,
  // which is what the VT_CHECKs on rebuild and select rely on.
  LowerFloorFn lower_ = [this](std::uint64_t to, const OfferFn& fresh) -> Status {
    t_.stats.lower_floor(to, t_.entries, rules_, pool_, fresh);
    return {};
  };
  bool recount_;
  std::unique_ptr<Selector> selector_;
  StepIndex index_;
  std::vector<std::uint32_t> todo_;  // entries of the current step
  Clock::time_point t0_;
  bool verify_stats_ = false;
  bool verify_pre_ = false;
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
  if (!recount_) {
    VT_CHECK(
        selector_->rebuild(context(), t_.projected_vocab_size()));  // lowering never fails here
    // The index lists, per pair, the entries holding it, so a step can visit only those entries
    // rather than all of them.
    index_.build(t_.entries, t_.stats.positions(), &pool_);
    log_memory("train_single start");
  }

  for (std::uint64_t s = 0; s < o.num_merges; ++s) {
    if (!step(s)) break;
  }
  if (!recount_) log_memory("train_single end");

  log_tpc(t_, seconds_since(t0_), "single");
}

void Trainer::log_memory(const char* label) {
  if (!log_enabled(3)) return;
  auto b = t_.stats.bytes();
  log_lazy(3, "memory", [&] {
    return std::string(label) + ": pairs=" + std::to_string(t_.stats.pairs().size()) + " (" +
           std::to_string(b.pairs >> 20) +
           " MB) longer=" + std::to_string(t_.stats.longs().size()) + " (" +
           std::to_string(b.longs >> 20) + " MB) floor=" + std::to_string(t_.stats.floor()) +
           " scratch=" + std::to_string(b.scratch >> 20) +
           " MB index=" + std::to_string(index_.index().bytes() >> 20) + " MB (" +
           std::to_string(index_.index().listed()) + " listed, " +
           std::to_string(t_.stats.positions()) +
           " positions) candidates=" + std::to_string(selector_->size());
  });
  log_resources(label, t0_);
}

bool Trainer::step(std::uint64_t s) {
  const auto& o = t_.options;
  const auto ts = Clock::now();
  check_interrupt();

  // 1. Diagnostics before the step; the statistics to select from.
  const auto debug_pair = debug_pair_ids(t_, s);
  StatsMap local;  // the recount of recompute_each_step
  if (recount_) {
    local = compute_stats_full(t_.entries, o.n_values, pool_);
  } else if (verify_pre_) {
    verify_stats("verify-pre", s, t_, rules_, pool_);
  }
  // Recount mode tests its own fresh map; t_.stats is neither read nor updated in that mode.
  if (recount_ ? local.empty() : t_.stats.empty()) {
    log_at(2, "train_single",
           "step " + std::to_string(s) + " stats empty, stop (elapsed_total=" +
               fixed(seconds_since(t0_), 2) + "s)");
    return false;
  }

  // 2. Select.
  const std::uint64_t v = t_.projected_vocab_size();
  Selection sel;
  if (recount_) {
    sel = scan_select_literal(local, rules_, v);
  } else {
    auto selected = selector_->select(context(), v);
    VT_CHECK(selected);  // lowering the floor never fails in one process
    sel = std::move(*selected);
  }
  // An empty selection means no key is eligible, and training stops there.
  if (!sel) return false;
  const NgramKey k = std::move(sel->first);
  const Stat st = sel->second;
  if (debug_pair) {
    const TokenId ids[2] = {debug_pair->first, debug_pair->second};
    std::optional<Stat> found;
    if (recount_) {
      if (auto it = local.find(NgramView{ids, 2}); it != local.end()) found = it->second;
    } else {
      found = t_.stats.find(ids);
    }
    log_debug_pair(s, found);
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
  // If the merged string was already interned, intern returns the existing id and size stays the
  // same. For example, 40 before and 41 after tells apply_merge that x is a new id.
  const std::size_t known = t_.interner.size();
  const TokenId x = t_.interner.intern(rule.merged);

  // 4. Rewrite the entries that hold k; update the statistics and offer the
  // keys they raised.
  if (recount_) {
    // The callback is a no-op because the next step recounts every window from scratch.
    MergeBuffers buf;
    for (auto& e : t_.entries)
      apply_merge_entry(e.tokens, k.ids(), x, o.n_values, buf,
                        [](const TokenId*, std::size_t, int) {});
  } else {
    const PairKey walked = index_.collect(k.ids(), t_.entries.size(), todo_);
    // Read after interning, so offers judge keys against the vocabulary that already includes x.
    const std::uint64_t v_now = t_.projected_vocab_size();
    t_.stats.apply_merge(
        MergeStep{t_.entries, todo_, k, x, t_.interner.size() > known, walked, rules_, pool_, index_},
        [&](const NgramKey& key, const Stat& stat) { selector_->offer(key, stat, rules_, v_now); });
    // Runs after every apply_merge so the selector's candidates stay consistent with the updated
    // statistics.
    selector_->compact(t_.stats);
    if (index_.rebuild_if_stale(t_.entries, t_.stats.positions(), &pool_))
      log_lazy(3, "train_single",
               [&] { return "entry index rebuilt at step " + std::to_string(s); });
  }

  // 5. Record and log.
  record_merge(t_, std::move(rule), st, s, sel_secs, seconds_since(ta), seconds_since(t0_), "single");

  // 6. Stop rule, then the check after the step.
  if (reached_aim(t_, s, seconds_since(t0_), "train_single")) return false;
  // Runs only after the aim check has passed, so the last step that reaches the aim is never
  // verified.
  if (verify_stats_ && !recount_) verify_stats("verify", s, t_, rules_, pool_);
  return true;
}

}  // namespace

// Each call trains with a fresh Trainer; only the TrainerState carries over between calls.
void train_single(TrainerState& t, SelectKind kind, FloorFall fall) {
  Trainer trainer(t, kind, fall);
  trainer.run();
}

}  // namespace vt
