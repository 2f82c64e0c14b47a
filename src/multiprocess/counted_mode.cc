// The coordinator's default way: the threaded trainer's statistics and
// selectors, fed with the counts the workers reply (counted_stats.h).
#include <optional>

#include "diag/log.h"
#include "multiprocess/coordinator.h"
#include "multiprocess/counted_stats.h"

namespace vt::mp {
namespace {

// Keeps the statistics in a CountedStats fed by the workers' replies, and selects through the
// threaded trainer's selectors. start() must run first, since most other methods use both.
class CountedKeeper final : public StatsKeeper {
 public:
  explicit CountedKeeper(CoordinatorContext& c) : c_(c) {}

  Status start() override {
    const auto& o = c_.t.options;
    counted_.emplace(c_.pool, o.n_values, c_.rules);
    // The threaded trainer's choice of selector, for the same choices.
    selector_ = o.use_heap && o.cross_word_start_vocab > 0 ? make_lazy_heap_selector()
                                                           : make_scan_selector();
    // recount fills the pair counts and then rebuilds the selector from them.
    return recount();
  }

  Result<std::size_t> ready() override {
    const NgramStats& stats = counted_->stats();
    // An empty table reports 0, which ends the loop.
    return stats.empty() ? 0 : stats.size();
  }
  std::size_t size() const override { return counted_->stats().size(); }
  std::size_t candidates() const override { return selector_->size(); }
  bool incremental() const override { return true; }

  // As the threaded trainer selects; a lowering of the floor asks the
  // workers.
  Result<Selection> select(std::uint64_t, std::uint64_t v) override {
    // The step number is unused. The context hands the selector lower_, through which
    // CountedStats::lower counts longer windows at the workers.
    return selector_->select(context(), v);
  }

  // A merged string that already was a token can raise n-grams that were
  // never counted: recount then (none in 8000 steps on 40 MB).
  Result<StepEnd> merge(std::uint64_t s, const NgramKey& k, const Stat&,
                        const CoordinatorContext::Interned& x) override {
    // Offered n-grams are judged at the vocabulary size from before the merge.
    const std::uint64_t v_now = c_.t.projected_vocab_size();
    // Only a new token gets its neighbouring counts offered to the selector. For an existing
    // token, merge_only skips them, since a recount follows below.
    Result<std::uint64_t> occ =
        x.is_new ? counted_->merge(k.ids(), x.x,
                                   [&](const NgramKey& key, const Stat& stat) {
                                     selector_->offer(key, stat, c_.rules, v_now);
                                   })
                 : counted_->merge_only(k.ids(), x.x);
    if (!occ) return std::move(occ).error();
    // No occurrence anywhere means the statistics were stale. They are recounted and the next step
    // selects again, or the loop stops if nothing is left.
    if (*occ == 0) {
      log_at(1, "train_mp",
             "step " + std::to_string(s) + " no-op merge for " + ids_text(k.ids()) +
                 ", recompute stats once");
      if (auto r = recount(); !r) return std::move(r).error();
      if (counted_->stats().empty()) {
        log_at(1, "train_mp", "stats empty after recompute, stop");
        return StepEnd::stop;
      }
      return StepEnd::redo;
    }
    if (!x.is_new) {
      log_lazy(3, "train_mp", [&] {
        return "step " + std::to_string(s) + " merged string is token " + std::to_string(x.x) +
               " already, recount";
      });
    }
    const std::uint64_t every = c_.settings.recomp_every;
    // A recount follows every merge into an existing token and, with recomp_every set, comes
    // periodically: every=100 recounts at s=99, 199 and so on.
    if (!x.is_new || (every > 0 && (s + 1) % every == 0)) {
      if (auto r = recount(); !r) return std::move(r).error();
    }
    selector_->compact(counted_->stats());
    return StepEnd::merged;
  }

  Status after(std::uint64_t s) override {
    if (c_.settings.verify) return verify(s);
    return {};
  }

  void release() override {
    selector_.reset();
    counted_.reset();
  }

 private:
  SelectContext context() { return SelectContext{counted_->stats(), c_.rules, lower_}; }

  Status recount() {
    if (auto st = counted_->recount(); !st) return st;
    // The selector is rebuilt from the fresh counts at the current vocabulary size, so its
    // candidates match them.
    return selector_->rebuild(context(), c_.t.projected_vocab_size());
  }

  // Compares the statistics with a full recount of the workers' entries:
  // every pair exact, every materialized n-gram exact, and every n-gram
  // that the floor must hold materialized.
  Status verify(std::uint64_t s) {
    // A full recount of every worker's entries, independent of the incremental counts.
    auto r = c_.pool.compute_stats();
    if (!r) return std::move(r).error();
    const NgramStats& stats = counted_->stats();
    std::size_t diff = 0, missing = 0, extra = 0, shown = 0;
    const std::string step = "step " + std::to_string(s);
    auto show = [&](const std::string& line) {
      // Verbose output shows at most the first five differing lines; shown still counts them all.
      if (c_.settings.verify_verbose && shown < 5) log_at(3, "verify_mp", line);
      ++shown;
    };
    for (const auto& [key, fs] : r.value()) {
      const auto have = stats.find(key.ids());
      // Pairs must always be held. A longer n-gram must be held only when its score reaches the
      // floor and it passes the static rules.
      const bool must = key.size() == 2 ||
                        (fs.score >= stats.floor() && passes_static_rules(key.ids(), c_.rules));
      if (!have) {
        if (!must) continue;
        ++missing;
        show(step + " missing " + c_.key_text(key) + " full=(" + std::to_string(fs.freq) + ")");
      } else if (have->freq != fs.freq) {
        ++diff;
        show(step + " mismatch " + c_.key_text(key) + " full=(" + std::to_string(fs.freq) +
             ") inc=(" + std::to_string(have->freq) + ")");
      }
    }
    // Extras are held keys that the full count lacks, pairs and materialized longer n-grams alike.
    for (const auto& [p, n] : stats.pairs()) {
      const TokenId ids[2] = {pair_first(p), pair_second(p)};
      if (r.value().contains(NgramView{ids, 2})) continue;
      ++extra;
      show(step + " extra " + c_.key_text(NgramKey(ids, 2)) + " inc=(" + std::to_string(n) + ")");
    }
    for (const auto& [key, n] : stats.longs()) {
      if (r.value().contains(key)) continue;
      ++extra;
      show(step + " extra " + c_.key_text(key) + " inc=(" + std::to_string(n) + ")");
    }
    // Differences are only logged; verification never fails the run.
    if (diff + missing + extra > 0)
      log_lazy(3, "verify_mp", [&] {
        return step + " diff=" + std::to_string(diff) + ", missing=" + std::to_string(missing) +
               ", extra=" + std::to_string(extra);
      });
    return {};
  }

  CoordinatorContext& c_;
  std::optional<CountedStats> counted_;
  std::unique_ptr<Selector> selector_;
  // Called through the selector context; counted_ is engaged by start() before any selection uses
  // it.
  LowerFloorFn lower_ = [this](std::uint64_t to, const OfferFn& fresh) {
    return counted_->lower(to, fresh);
  };
};

}  // namespace

std::unique_ptr<StatsKeeper> make_counted_keeper(CoordinatorContext& c) {
  return std::make_unique<CountedKeeper>(c);
}

}  // namespace vt::mp
