#include "multiprocess/train_mp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

#include "diag/log.h"
#include "diag/resources.h"
#include "lib/cpu.h"
#include "lib/env.h"
#include "lib/interrupt.h"
#include "lib/timing.h"
#include "multiprocess/counted_stats.h"
#include "multiprocess/process_pool.h"
#include "multiprocess/spill.h"
#include "trainer/rules.h"
#include "trainer/run_record.h"
#include "trainer/select.h"
#include "trainer/stats.h"

namespace vt::mp {
namespace {

std::string ids_text(std::span<const TokenId> ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

struct Flags {
  bool force_incremental = false;
  bool no_diff = false;  // MP_NO_DIFF or MP_LOW_MEM
  bool diff_enabled = false;
  bool use_incremental = false;
  bool use_heap = false;
  std::uint64_t recomp_every = 0;
  std::size_t bucket_batch = 256;
  bool verify = false;
  bool verify_verbose = false;
  bool final_rebuild = false;
  bool spill = false;  // incremental steps from spill files

  static Flags read() {
    Flags f;
    f.spill = env::switch_on("MP_SPILL_DIFF");
    f.force_incremental = env::switch_on("MP_FORCE_INCREMENTAL");
    f.no_diff = env::switch_on("MP_NO_DIFF") || env::switch_on("MP_LOW_MEM");
    f.diff_enabled = f.force_incremental || !f.no_diff;
    const bool full = env::switch_on("MP_FULL_RECOMPUTE") || env::switch_on("MP_NO_INCREMENTAL");
    f.use_incremental = (!full || f.force_incremental) && f.diff_enabled;
    f.use_heap = env::switch_on("MP_USE_HEAP");
    if (!f.force_incremental) f.recomp_every = env::get_u64("MP_RECOMP_EVERY").value_or(0);
    if (auto b = env::get_u64("MP_BUCKET_BATCH"))
      f.bucket_batch = *b == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*b, 8192));
    f.verify = env::switch_on("VERIFY_STATS_MP");
    f.verify_verbose = env::switch_on("VERIFY_STATS_MP_VERBOSE");
    f.final_rebuild = env::switch_on("FINAL_REBUILD_GLOBAL_STATS");
    f.spill = f.spill || f.force_incremental;
    return f;
  }
};

// The coordinator keeps every n-gram that occurs at least twice, with its
// exact statistics, and nothing else: only those can be selected. An n-gram
// seen once can gain occurrences only through windows holding the merged
// token, and when that token is new this step, every n-gram holding it is
// counted from the step's own windows. A merge whose string already was a
// token (none in 3000 steps on the 4 MB sample) recounts instead. Measured
// on the generated 40 MB corpus, every window kept grew to 19 M keys by step
// 200, most of them seen once.
void drop_singles(StatsMap& stats) {
  absl::erase_if(stats, [](const auto& kv) { return kv.second.freq < 2; });
}

// Subtracts (add false) or adds the statistics of `delta` into `stats`. A
// subtraction that leaves fewer than two occurrences drops the key; one for
// a key that is not kept can only remove its last occurrence. An addition
// may leave a key with one occurrence, which the caller drops once the
// whole step is in.
template <class OnAdded>
void apply_delta(StatsMap& stats, const StatsMap& delta, bool add, OnAdded&& on_added) {
  for (const auto& [key, d] : delta) {
    if (add) {
      auto [it, inserted] = stats.try_emplace(key, Stat{});
      it->second.freq += d.freq;
      it->second.score += d.score;
      on_added(it->first, it->second);
      continue;
    }
    auto it = stats.find(key);
    if (it == stats.end()) {
      VT_CHECK(d.freq <= 1);
      continue;
    }
    VT_CHECK(it->second.freq >= d.freq && it->second.score >= d.score);
    it->second.freq -= d.freq;
    it->second.score -= d.score;
    if (it->second.freq < 2) stats.erase(it);
  }
}

struct BucketMaps {
  StatsMap old_map, new_map;
  bool found = false;
};

// The buckets to read: those some worker wrote, or all of them when a
// manifest is missing.
std::vector<std::uint64_t> buckets_to_read(const PreparedApply& p, std::vector<DiffManifest>& manifests,
                                           bool& valid) {
  valid = true;
  manifests.clear();
  for (const auto& dir : p.worker_dirs) {
    auto m = read_diff_manifest(dir, p.buckets);
    if (!m) {
      valid = false;
      break;
    }
    manifests.push_back(std::move(*m));
  }
  std::vector<std::uint64_t> list;
  if (!valid) {
    list.resize(p.buckets);
    for (std::uint64_t b = 0; b < p.buckets; ++b) list[b] = b;
    return list;
  }
  std::vector<std::uint8_t> any((p.buckets + 7) / 8, 0);
  for (const auto& m : manifests)
    for (std::size_t i = 0; i < any.size(); ++i) any[i] |= m.old_bits[i] | m.new_bits[i];
  return diff_bits_to_indices(any, p.buckets);
}

// Some worker wrote a spill file (a missing manifest counts as yes).
bool any_spill_file(const PreparedApply& p) {
  std::vector<DiffManifest> manifests;
  bool valid = false;
  const auto list = buckets_to_read(p, manifests, valid);
  return !valid || !list.empty();
}

BucketMaps read_bucket(const PreparedApply& p, const std::vector<DiffManifest>& manifests, bool valid,
                       std::uint64_t b) {
  BucketMaps out;
  auto bit = [](const std::vector<std::uint8_t>& bits, std::uint64_t i) {
    return (bits[i / 8] >> (i % 8)) & 1;
  };
  auto take = [&](const std::string& dir, const char* prefix, StatsMap& into) {
    const auto path = (std::filesystem::path(dir) / (prefix + std::to_string(b) + ".bin")).string();
    auto r = read_bucket_file_into(path, into);
    if (!r) return;  // skipped; the step directory's removal takes the file
    if (*r) out.found = true;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };
  for (std::size_t j = 0; j < p.worker_dirs.size(); ++j) {
    if (!valid || bit(manifests[j].old_bits, b)) take(p.worker_dirs[j], "old_", out.old_map);
    if (!valid || bit(manifests[j].new_bits, b)) take(p.worker_dirs[j], "new_", out.new_map);
  }
  return out;
}

void remove_step_dir(const PreparedApply& p) {
  std::error_code ec;
  std::filesystem::remove_all(p.step_dir, ec);
}

// The candidate heap over the exact statistics: every eligible key has an
// entry scoring at least its current score; stale entries are corrected
// when they surface, so a pop returns what a scan would. Incremental steps
// select with it whether or not MP_USE_HEAP is set: the scan's answer
// without looking at millions of keys per step (measured on the 4 MB
// sample: 14 ms a step for the scan of 3 M keys).
class ExactHeap {
 public:
  void clear() { heap_.clear(); }
  std::size_t size() const { return heap_.size(); }
  void rebuild(const StatsMap& stats, const RuleInputs& rules, std::uint64_t v) {
    heap_.clear();
    for (const auto& [key, s] : stats)
      if (s.freq >= 2 && admissible(key.ids(), rules, v)) heap_.push_back(Candidate{key, s.score});
    std::make_heap(heap_.begin(), heap_.end());
  }
  void push(const NgramKey& key, const Stat& s) {
    if (s.freq < 2) return;
    heap_.push_back(Candidate{key, s.score});
    std::push_heap(heap_.begin(), heap_.end());
  }
  Selection pop(const StatsMap& stats, const RuleInputs& rules, std::uint64_t v) {
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end());
      Candidate c = std::move(heap_.back());
      heap_.pop_back();
      auto it = stats.find(c.key);
      if (it == stats.end() || it->second.freq < 2) continue;
      if (it->second.score != c.score) {
        push(it->first, it->second);
        continue;
      }
      if (!admissible(c.key.ids(), rules, v)) continue;
      return std::make_pair(std::move(c.key), it->second);
    }
    return std::nullopt;
  }

 private:
  std::vector<Candidate> heap_;
};

class Coordinator {
 public:
  Coordinator(TrainerState& t, const WorkerCommand& cmd, std::size_t workers)
      : t_(t), cmd_(cmd), workers_(workers), rules_{t.options, t.interner}, f_(Flags::read()) {}
  Status run();

 private:
  Result<bool> step(std::uint64_t s);
  // Incremental steps without spill files (counted_stats.h).
  Result<bool> step_counted(std::uint64_t s);
  Status start_counted();
  Status recount_counted();
  Status verify_counted(std::uint64_t s);
  SelectContext context() { return SelectContext{counted_->stats(), rules_, lower_}; }
  Status recount_into_stats();
  // MP_USE_HEAP names the heap in the logs; both modes select alike.
  std::size_t heap_len() const { return f_.use_heap ? heap_.size() : 0; }
  void rebuild_heap() { heap_.rebuild(stats_, rules_, t_.projected_vocab_size()); }
  bool batched_update(const PreparedApply& p, bool with_heap);
  bool one_pass_update(const PreparedApply& p);
  Status verify(std::uint64_t s, bool incr_step);
  std::string key_text(const NgramKey& k) const;
  // The merge rule of k, and its token (new or not).
  struct Interned {
    MergeRule rule;
    TokenId x;
    bool is_new;
  };
  Interned intern(const NgramKey& k);

  TrainerState& t_;
  const WorkerCommand& cmd_;
  std::size_t workers_;
  RuleInputs rules_;
  Flags f_;
  std::unique_ptr<ProcessPool> pool_;
  StatsMap stats_;
  std::vector<NgramKey> singles_;  // keys the current step added with one occurrence
  ExactHeap heap_;
  std::uint64_t heap_v_ = 0;  // vocabulary size the heap's admissibility was judged at
  Clock::time_point t0_;
  std::optional<CountedStats> counted_;
  std::unique_ptr<Selector> selector_;
  LowerFloorFn lower_ = [this](std::uint64_t to, const OfferFn& fresh) {
    return counted_->lower(to, fresh);
  };
};

Status Coordinator::recount_into_stats() {
  auto r = pool_->compute_stats();
  if (!r) return std::move(r).error();
  stats_ = std::move(r.value());
  drop_singles(stats_);
  return {};
}

Status Coordinator::run() {
  const auto& o = t_.options;
  if (t_.entries.empty()) return {};
  if (f_.force_incremental && f_.no_diff)
    return Error(
        "MP_FORCE_INCREMENTAL cannot be combined with MP_NO_DIFF or MP_LOW_MEM: incremental "
        "updates read the spill files those switches turn off");
  const auto t_start = Clock::now();
  const std::size_t n_entries = t_.entries.size();
  auto pool = ProcessPool::create(std::move(t_.entries), o.n_values, workers_, cmd_);
  t_.entries.clear();
  if (!pool) return std::move(pool).error();
  pool_ = std::move(pool.value());
  log_at(2, "train_mp",
         "start merges=" + std::to_string(o.num_merges) + " n_values=" + n_values_text(o.n_values) +
             " workers=" + std::to_string(pool_->size()) +
             " recompute_each_step=" + (o.recompute_each_step ? "true" : "false"));

  const auto ti = Clock::now();
  const bool incr0 = f_.use_incremental && !o.recompute_each_step;
  if (incr0 && !f_.spill && !o.n_values.empty() && o.n_values.front() == 2) {
    if (auto st = start_counted(); !st) return st;
  } else if (auto st = recount_into_stats(); !st) {
    return st;
  }
  log_at(2, "train_mp",
         "initial stats done elapsed=" + fixed(seconds_since(ti), 2) + "s entries=" +
             std::to_string(n_entries) + " stats_keys=" +
             std::to_string(counted_ ? counted_->stats().size() : stats_.size()));
  if (incr0 && !counted_) {
    rebuild_heap();
    heap_v_ = t_.projected_vocab_size();
  }
  if (!f_.diff_enabled) stats_ = StatsMap();
  t0_ = Clock::now();
  log_resources("after_initial_stats", t0_);

  for (std::uint64_t s = 0; s < o.num_merges; ++s) {
    auto go_on = counted_ ? step_counted(s) : step(s);
    if (!go_on) return std::move(go_on).error();
    if (!*go_on) break;
  }

  // The statistics go before the entries come back: the peak is the larger
  // of the two, not their sum.
  heap_ = ExactHeap();
  stats_ = StatsMap();
  selector_.reset();
  counted_.reset();
  auto entries = pool_->collect_entries();
  if (!entries) return std::move(entries).error();
  t_.entries = std::move(entries.value());
  pool_->shutdown();
  pool_.reset();
  if (f_.final_rebuild) {
    rebuild_global_stats(t_);
  }
  log_tpc(t_, seconds_since(t_start), "mp");
  return {};
}

Result<bool> Coordinator::step(std::uint64_t s) {
  const auto& o = t_.options;
  const bool incr_step = f_.use_incremental && !o.recompute_each_step;
  const bool with_heap = incr_step;
  const auto ts = Clock::now();
  check_interrupt();

  // 1. The statistics to select from.
  StatsMap fresh;  // the recount, when the coordinator keeps none
  const StatsMap* m = &stats_;
  if (o.recompute_each_step || !incr_step) {
    auto r = pool_->compute_stats();
    if (!r) return std::move(r).error();
    if (f_.diff_enabled) {
      stats_ = std::move(r.value());
      drop_singles(stats_);
    } else {
      stats_ = StatsMap();
      fresh = std::move(r.value());
      m = &fresh;
    }
  }
  if (m->empty()) return false;
  if (s % 10 == 0) {
    const std::string el = fixed(seconds_since(t0_), 2);
    log_lazy(3, "train_mp", [&] {
      return "step " + std::to_string(s) + " stats_ready size=" + std::to_string(m->size()) +
             " elapsed_total=" + el + "s";
    });
    log_at(2, "train_mp",
           "step=" + std::to_string(s) + " stats_len=" + std::to_string(m->size()) + " heap_len=" +
               std::to_string(heap_len()) + " use_incremental=" + (incr_step ? "true" : "false") +
               " mp_use_heap=" + (f_.use_heap ? "true" : "false") + " elapsed_total=" + el + "s");
    log_resources("train_mp_step", t0_);
  }

  // 2. Select, exactly as the threaded trainer does.
  const std::uint64_t v = t_.projected_vocab_size();
  if (with_heap && o.cross_word_start_vocab > 0 && heap_v_ < o.cross_word_start_vocab &&
      v >= o.cross_word_start_vocab) {
    rebuild_heap();  // multi-word keys compete from here on
    heap_v_ = v;
  }
  Selection sel = with_heap ? heap_.pop(*m, rules_, v) : scan_select_literal(*m, rules_, v);
  if (with_heap && f_.verify) {
    const Selection scan = scan_select_literal(*m, rules_, v);
    if (scan.has_value() != sel.has_value() || (sel && !(scan->first == sel->first)))
      log_lazy(3, "verify_mp", [&] {
        return "step " + std::to_string(s) + " heap selection " +
               (sel ? key_text(sel->first) : std::string("none")) + " differs from the scan's " +
               (scan ? key_text(scan->first) : std::string("none"));
      });
  }
  if (!sel) return false;
  const NgramKey k = std::move(sel->first);
  const Stat st = sel->second;

  // 3. Intern.
  const float sel_secs = seconds_since(ts);
  const auto ta = Clock::now();
  auto [rule, x, x_is_new] = intern(k);

  // 4. Every worker rewrites its entries; the statistics follow.
  // Each occurrence spills about one old and one new window per length and
  // start position: the estimate that sizes the spill buckets.
  std::uint64_t per_occurrence = 0;
  for (std::uint64_t n : o.n_values) per_occurrence += 2 * std::min<std::uint64_t>(n, 64);
  auto prepared = pool_->apply_merge_prepare(k.ids(), x, o.recompute_each_step,
                                             st.freq * per_occurrence);
  if (!prepared) return std::move(prepared).error();
  struct StepDirGuard {  // Ctrl-C while the spill files are read
    const PreparedApply& p;
    ~StepDirGuard() { remove_step_dir(p); }
  } step_dir_guard{*prepared};
  bool found;
  if (incr_step && !x_is_new) {
    // N-grams holding x that were seen once may gain occurrences: recount.
    found = any_spill_file(*prepared);
    remove_step_dir(*prepared);
    log_lazy(3, "train_mp", [&] {
      return "step " + std::to_string(s) + " merged string is token " + std::to_string(x) +
             " already, recount";
    });
    if (found) {
      if (auto r = recount_into_stats(); !r) return std::move(r).error();
      rebuild_heap();
    }
  } else if (incr_step) {
    found = batched_update(*prepared, with_heap);
  } else if (!f_.no_diff) {
    found = one_pass_update(*prepared);
  } else {
    // No spill files: the merge is applied (the key had exact counts of 2
    // or more), and the next step recounts.
    remove_step_dir(*prepared);
    found = true;
  }
  if (!found) {
    log_at(1, "train_mp",
           "step " + std::to_string(s) + " no-op merge for " + ids_text(k.ids()) +
               ", recompute stats once");
    if (!incr_step) return false;
    if (auto r = recount_into_stats(); !r) return std::move(r).error();
    rebuild_heap();
    if (stats_.empty()) {
      log_at(1, "train_mp", "stats empty after recompute, stop");
      return false;
    }
    return true;
  }
  if (incr_step && f_.recomp_every > 0 && (s + 1) % f_.recomp_every == 0) {
    if (auto r = recount_into_stats(); !r) return std::move(r).error();
    rebuild_heap();
  }

  // 5. Record and log.
  record_merge(t_, std::move(rule), st, s, sel_secs, seconds_since(ta), seconds_since(t0_), "mp");
  if (reached_aim(t_, s, seconds_since(t0_), "train_mp")) return false;
  if (!o.recompute_each_step && f_.verify)
    if (auto r = verify(s, incr_step); !r) return std::move(r).error();
  if (!incr_step) {
    auto r = pool_->compute_stats();
    if (!r) return std::move(r).error();
    stats_ = f_.diff_enabled ? std::move(r.value()) : StatsMap();
    drop_singles(stats_);
  }
  return true;
}

Status Coordinator::start_counted() {
  const auto& o = t_.options;
  counted_.emplace(*pool_, o.n_values, rules_);
  // The threaded trainer's choice of selector, for the same choices.
  selector_ = o.use_heap && o.cross_word_start_vocab > 0 ? make_lazy_heap_selector()
                                                          : make_scan_selector();
  return recount_counted();
}

Status Coordinator::recount_counted() {
  if (auto st = counted_->recount(); !st) return st;
  return selector_->rebuild(context(), t_.projected_vocab_size());
}

Result<bool> Coordinator::step_counted(std::uint64_t s) {
  const auto ts = Clock::now();
  check_interrupt();
  NgramStats& stats = counted_->stats();
  if (stats.empty()) return false;
  if (s % 10 == 0) {
    const std::string el = fixed(seconds_since(t0_), 2);
    log_lazy(3, "train_mp", [&] {
      return "step " + std::to_string(s) + " stats_ready size=" + std::to_string(stats.size()) +
             " elapsed_total=" + el + "s";
    });
    log_at(2, "train_mp",
           "step=" + std::to_string(s) + " stats_len=" + std::to_string(stats.size()) + " heap_len=" +
               std::to_string(f_.use_heap ? selector_->size() : 0) +
               " use_incremental=true mp_use_heap=" + (f_.use_heap ? "true" : "false") +
               " elapsed_total=" + el + "s");
    log_resources("train_mp_step", t0_);
  }

  // 1. Select, as the threaded trainer does (a lowering of the floor asks
  // the workers).
  const std::uint64_t v = t_.projected_vocab_size();
  auto selected = selector_->select(context(), v);
  if (!selected) return std::move(selected).error();
  Selection& sel = *selected;
  if (!sel) return false;
  const NgramKey k = std::move(sel->first);
  const Stat st = sel->second;

  // 2. Intern.
  const float sel_secs = seconds_since(ts);
  const auto ta = Clock::now();
  auto [rule, x, x_is_new] = intern(k);

  // 3. Every worker rewrites its entries; the statistics follow. A merged
  // string that already was a token can raise n-grams that were never
  // counted: recount then (none in 8000 steps on 40 MB).
  const std::uint64_t v_now = t_.projected_vocab_size();
  Result<std::uint64_t> occ =
      x_is_new ? counted_->merge(k.ids(), x,
                                 [&](const NgramKey& key, const Stat& stat) {
                                   selector_->offer(key, stat, rules_, v_now);
                                 })
               : counted_->merge_only(k.ids(), x);
  if (!occ) return std::move(occ).error();
  if (*occ == 0) {
    log_at(1, "train_mp",
           "step " + std::to_string(s) + " no-op merge for " + ids_text(k.ids()) +
               ", recompute stats once");
    if (auto r = recount_counted(); !r) return std::move(r).error();
    if (stats.empty()) {
      log_at(1, "train_mp", "stats empty after recompute, stop");
      return false;
    }
    return true;
  }
  if (!x_is_new) {
    log_lazy(3, "train_mp", [&] {
      return "step " + std::to_string(s) + " merged string is token " + std::to_string(x) +
             " already, recount";
    });
  }
  if (!x_is_new || (f_.recomp_every > 0 && (s + 1) % f_.recomp_every == 0)) {
    if (auto r = recount_counted(); !r) return std::move(r).error();
  }
  selector_->compact(stats);

  // 4. Record and log.
  record_merge(t_, std::move(rule), st, s, sel_secs, seconds_since(ta), seconds_since(t0_), "mp");
  if (reached_aim(t_, s, seconds_since(t0_), "train_mp")) return false;
  if (f_.verify)
    if (auto r = verify_counted(s); !r) return std::move(r).error();
  return true;
}

// Compares the statistics with a full recount of the workers' entries: every
// pair exact, every materialized n-gram exact, and every n-gram that the
// floor must hold materialized.
Status Coordinator::verify_counted(std::uint64_t s) {
  auto r = pool_->compute_stats();
  if (!r) return std::move(r).error();
  const NgramStats& stats = counted_->stats();
  std::size_t diff = 0, missing = 0, extra = 0, shown = 0;
  const std::string step = "step " + std::to_string(s);
  auto show = [&](const std::string& line) {
    if (f_.verify_verbose && shown < 5) log_at(3, "verify_mp", line);
    ++shown;
  };
  for (const auto& [key, fs] : r.value()) {
    const auto have = stats.find(key.ids());
    const bool must = key.size() == 2 || (fs.score >= stats.floor() && passes_static_rules(key.ids(), rules_));
    if (!have) {
      if (!must) continue;
      ++missing;
      show(step + " missing " + key_text(key) + " full=(" + std::to_string(fs.freq) + ")");
    } else if (have->freq != fs.freq) {
      ++diff;
      show(step + " mismatch " + key_text(key) + " full=(" + std::to_string(fs.freq) + ") inc=(" +
           std::to_string(have->freq) + ")");
    }
  }
  for (const auto& [p, c] : stats.pairs()) {
    const TokenId ids[2] = {pair_first(p), pair_second(p)};
    if (r.value().contains(NgramView{ids, 2})) continue;
    ++extra;
    show(step + " extra " + key_text(NgramKey(ids, 2)) + " inc=(" + std::to_string(c) + ")");
  }
  for (const auto& [key, c] : stats.longs()) {
    if (r.value().contains(key)) continue;
    ++extra;
    show(step + " extra " + key_text(key) + " inc=(" + std::to_string(c) + ")");
  }
  if (diff + missing + extra > 0)
    log_lazy(3, "verify_mp", [&] {
      return step + " diff=" + std::to_string(diff) + ", missing=" + std::to_string(missing) +
             ", extra=" + std::to_string(extra);
    });
  return {};
}

bool Coordinator::batched_update(const PreparedApply& p, bool with_heap) {
  std::vector<DiffManifest> manifests;
  bool valid = false;
  const auto list = buckets_to_read(p, manifests, valid);
  bool found = false;
  const std::uint64_t v = t_.projected_vocab_size();
  std::vector<BucketMaps> batch;
  for (std::size_t start = 0; start < list.size(); start += f_.bucket_batch) {
    check_interrupt();
    const std::size_t end = std::min(list.size(), start + f_.bucket_batch);
    batch.clear();
    batch.resize(end - start);
    oneapi::tbb::parallel_for(start, end, [&](std::size_t i) {
      batch[i - start] = read_bucket(p, manifests, valid, list[i]);
    });
    // Every old record before any new one: a key's removed windows are
    // counted in the statistics, whatever bucket its new windows fell in.
    for (auto& b : batch) {
      apply_delta(stats_, b.old_map, false, [](const NgramKey&, const Stat&) {});
      b.old_map = StatsMap();
    }
    for (auto& b : batch) {
      found |= b.found;
      apply_delta(stats_, b.new_map, true, [&](const NgramKey& key, const Stat& s) {
        if (s.freq < 2) singles_.push_back(key);
        if (with_heap && admissible(key.ids(), rules_, v)) heap_.push(key, s);
      });
    }
  }
  remove_step_dir(p);
  // A new n-gram's windows may arrive from several workers and buckets:
  // those seen once are dropped when the whole step is in.
  for (const auto& key : singles_) {
    auto it = stats_.find(key);
    if (it != stats_.end() && it->second.freq < 2) stats_.erase(it);
  }
  singles_.clear();
  // Every raised key was pushed again: past twice the keys, start afresh.
  if (with_heap && heap_.size() > 2 * stats_.size() + (1u << 16)) rebuild_heap();
  return found;
}

bool Coordinator::one_pass_update(const PreparedApply& p) {
  std::vector<DiffManifest> manifests;
  bool valid = false;
  const auto list = buckets_to_read(p, manifests, valid);
  std::vector<BucketMaps> all(list.size());
  oneapi::tbb::parallel_for(std::size_t{0}, list.size(),
                            [&](std::size_t i) { all[i] = read_bucket(p, manifests, valid, list[i]); });
  remove_step_dir(p);
  StatsMap old_total, new_total;
  bool found = false;
  for (auto& b : all) {
    found |= b.found;
    merge_stats_into(old_total, std::move(b.old_map));
    merge_stats_into(new_total, std::move(b.new_map));
  }
  apply_delta(stats_, old_total, false, [](const NgramKey&, const Stat&) {});
  apply_delta(stats_, new_total, true, [](const NgramKey&, const Stat&) {});
  for (const auto& [key, d] : new_total) {
    auto it = stats_.find(key);
    if (it != stats_.end() && it->second.freq < 2) stats_.erase(it);
  }
  return found || !old_total.empty() || !new_total.empty();
}

Coordinator::Interned Coordinator::intern(const NgramKey& k) {
  Interned out;
  out.rule.parts.reserve(k.size());
  for (TokenId id : k) {
    out.rule.parts.push_back(t_.interner.str(id));
    out.rule.merged += out.rule.parts.back();
  }
  const std::size_t tokens_before = t_.interner.size();
  out.x = t_.interner.intern(out.rule.merged);
  out.is_new = t_.interner.size() != tokens_before;
  return out;
}

std::string Coordinator::key_text(const NgramKey& k) const {
  std::string s = "[";
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i) s += ", ";
    s += "\"" + t_.interner.str(k[i]) + "\"";
  }
  return s + "]";
}

Status Coordinator::verify(std::uint64_t s, bool incr_step) {
  auto r = pool_->compute_stats();
  if (!r) return std::move(r).error();
  StatsMap& full = r.value();
  drop_singles(full);  // what the coordinator keeps
  if (!incr_step) {
    stats_ = std::move(full);
    return {};
  }
  std::size_t diff = 0, missing = 0, extra = 0, shown = 0;
  const std::string step = "step " + std::to_string(s);
  auto show = [&](const std::string& line) {
    if (f_.verify_verbose && shown < 5) log_at(3, "verify_mp", line);
    ++shown;
  };
  for (const auto& [key, fs] : full) {
    auto it = stats_.find(key);
    const std::string full_text =
        " full=(" + std::to_string(fs.freq) + "," + std::to_string(fs.score) + ")";
    if (it == stats_.end()) {
      ++missing;
      show(step + " missing " + key_text(key) + full_text);
    } else if (!(it->second == fs)) {
      ++diff;
      show(step + " mismatch " + key_text(key) + full_text + " inc=(" +
           std::to_string(it->second.freq) + "," + std::to_string(it->second.score) + ")");
    }
  }
  for (const auto& [key, is] : stats_) {
    if (full.contains(key)) continue;
    ++extra;
    show(step + " extra " + key_text(key) + " inc=(" + std::to_string(is.freq) + "," +
         std::to_string(is.score) + ")");
  }
  if (diff + missing + extra > 0)
    log_lazy(3, "verify_mp", [&] {
      return step + " diff=" + std::to_string(diff) + ", missing=" + std::to_string(missing) +
             ", extra=" + std::to_string(extra);
    });
  return {};
}

}  // namespace

Status train_multiprocess(TrainerState& t, const WorkerCommand& cmd, std::size_t workers) {
  Coordinator c(t, cmd, workers);
  return c.run();
}

}  // namespace vt::mp
