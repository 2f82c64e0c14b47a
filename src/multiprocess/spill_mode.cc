// The coordinator's way with spill files, or with a recount by the workers
// at every step: it keeps every n-gram seen twice or more, exact, and
// selects from them with a candidate heap (incremental steps) or a scan.
#include <filesystem>

#include <oneapi/tbb/parallel_for.h>

#include "diag/log.h"
#include "lib/interrupt.h"
#include "multiprocess/coordinator.h"
#include "multiprocess/spill.h"
#include "trainer/stats.h"

namespace vt::mp {
namespace {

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
std::vector<std::uint64_t> buckets_to_read(const PreparedApply& p,
                                           std::vector<DiffManifest>& manifests, bool& valid) {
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

BucketMaps read_bucket(const PreparedApply& p, const std::vector<DiffManifest>& manifests,
                       bool valid, std::uint64_t b) {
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

// The current statistics of a kept key, for the candidate heap.
struct FindKept {
  const StatsMap& stats;
  std::optional<Stat> operator()(std::span<const TokenId> ids) const {
    auto it = stats.find(NgramView{ids.data(), ids.size()});
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
};

class SpillKeeper final : public StatsKeeper {
 public:
  explicit SpillKeeper(CoordinatorContext& c)
      : c_(c),
        incremental_(c.settings.mode == StatsMode::spill),
        files_(c.settings.mode != StatsMode::recount_no_files),
        heap_(eligibility_of(c.rules.options)) {}

  Status start() override {
    if (auto st = recount_into_stats(); !st) return st;
    if (incremental_) {
      rebuild_heap();
      heap_v_ = c_.t.projected_vocab_size();
    }
    return {};
  }

  // Steps that are not incremental start from a recount.
  Result<std::size_t> ready() override {
    if (c_.t.options.recompute_each_step || !incremental_) {
      fresh_ = StatsMap();
      if (!files_) stats_ = StatsMap();
      auto r = c_.pool.compute_stats();
      if (!r) return std::move(r).error();
      if (files_) {
        stats_ = std::move(r.value());
        drop_singles(stats_);
      } else {
        fresh_ = std::move(r.value());
      }
    }
    return current().size();
  }
  std::size_t size() const override { return stats_.size(); }
  std::size_t candidates() const override { return heap_.size(); }
  bool incremental() const override { return incremental_; }

  Result<Selection> select(std::uint64_t s, std::uint64_t v) override {
    const auto& o = c_.t.options;
    const StatsMap& m = current();
    if (incremental_ && o.cross_word_start_vocab > 0 && heap_v_ < o.cross_word_start_vocab &&
        v >= o.cross_word_start_vocab) {
      rebuild_heap();  // multi-word keys compete from here on
      heap_v_ = v;
    }
    Selection sel = incremental_ ? heap_.pop_admissible(FindKept{m}, c_.rules, v)
                                 : scan_select_literal(m, c_.rules, v);
    if (incremental_ && c_.settings.verify) {
      const Selection scan = scan_select_literal(m, c_.rules, v);
      if (scan.has_value() != sel.has_value() || (sel && !(scan->first == sel->first)))
        log_lazy(3, "verify_mp", [&] {
          return "step " + std::to_string(s) + " heap selection " +
                 (sel ? c_.key_text(sel->first) : std::string("none")) +
                 " differs from the scan's " +
                 (scan ? c_.key_text(scan->first) : std::string("none"));
        });
    }
    return sel;
  }

  Result<StepEnd> merge(std::uint64_t s, const NgramKey& k, const Stat& st,
                        const CoordinatorContext::Interned& x) override {
    const auto& o = c_.t.options;
    // Each occurrence spills about one old and one new window per length
    // and start position: the estimate that sizes the spill buckets.
    std::uint64_t per_occurrence = 0;
    for (std::uint64_t n : o.n_values) per_occurrence += 2 * std::min<std::uint64_t>(n, 64);
    auto prepared = c_.processes->apply_merge_prepare(k.ids(), x.x, o.recompute_each_step,
                                                      st.freq * per_occurrence);
    if (!prepared) return std::move(prepared).error();
    struct StepDirGuard {  // Ctrl-C while the spill files are read
      const PreparedApply& p;
      ~StepDirGuard() { remove_step_dir(p); }
    } step_dir_guard{*prepared};
    bool found;
    if (incremental_ && !x.is_new) {
      // N-grams holding x that were seen once may gain occurrences: recount.
      found = any_spill_file(*prepared);
      remove_step_dir(*prepared);
      log_lazy(3, "train_mp", [&] {
        return "step " + std::to_string(s) + " merged string is token " + std::to_string(x.x) +
               " already, recount";
      });
      if (found) {
        if (auto r = recount_into_stats(); !r) return std::move(r).error();
        rebuild_heap();
      }
    } else if (incremental_) {
      found = batched_update(*prepared, true);
    } else if (files_) {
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
      if (!incremental_) return StepEnd::stop;
      if (auto r = recount_into_stats(); !r) return std::move(r).error();
      rebuild_heap();
      if (stats_.empty()) {
        log_at(1, "train_mp", "stats empty after recompute, stop");
        return StepEnd::stop;
      }
      return StepEnd::redo;
    }
    const std::uint64_t every = c_.settings.recomp_every;
    if (incremental_ && every > 0 && (s + 1) % every == 0) {
      if (auto r = recount_into_stats(); !r) return std::move(r).error();
      rebuild_heap();
    }
    return StepEnd::merged;
  }

  Status after(std::uint64_t s) override {
    if (!c_.t.options.recompute_each_step && c_.settings.verify)
      if (auto r = verify(s, incremental_); !r) return r;
    if (!incremental_) {
      auto r = c_.pool.compute_stats();
      if (!r) return std::move(r).error();
      stats_ = files_ ? std::move(r.value()) : StatsMap();
      drop_singles(stats_);
    }
    return {};
  }

  void release() override {
    heap_.clear();
    stats_ = StatsMap();
    fresh_ = StatsMap();
  }

 private:
  // What the step selects from: the kept statistics, or without spill
  // files this step's recount.
  const StatsMap& current() const { return files_ ? stats_ : fresh_; }

  Status recount_into_stats() {
    auto r = c_.pool.compute_stats();
    if (!r) return std::move(r).error();
    stats_ = std::move(r.value());
    drop_singles(stats_);
    return {};
  }

  void rebuild_heap() {
    heap_.clear();
    const std::uint64_t v = c_.t.projected_vocab_size();
    for (const auto& [key, s] : stats_)
      if (heap_.eligible()(s, key.size()) && admissible(key.ids(), c_.rules, v))
        heap_.add(Candidate{key, s.score});
    heap_.make();
  }

  bool batched_update(const PreparedApply& p, bool with_heap) {
    std::vector<DiffManifest> manifests;
    bool valid = false;
    const auto list = buckets_to_read(p, manifests, valid);
    bool found = false;
    const std::uint64_t v = c_.t.projected_vocab_size();
    std::vector<BucketMaps> batch;
    for (std::size_t start = 0; start < list.size(); start += c_.settings.bucket_batch) {
      check_interrupt();
      const std::size_t end = std::min(list.size(), start + c_.settings.bucket_batch);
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
          if (with_heap && heap_.eligible()(s, key.size()) && admissible(key.ids(), c_.rules, v))
            heap_.push(Candidate{key, s.score});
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

  bool one_pass_update(const PreparedApply& p) {
    std::vector<DiffManifest> manifests;
    bool valid = false;
    const auto list = buckets_to_read(p, manifests, valid);
    std::vector<BucketMaps> all(list.size());
    oneapi::tbb::parallel_for(std::size_t{0}, list.size(), [&](std::size_t i) {
      all[i] = read_bucket(p, manifests, valid, list[i]);
    });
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

  Status verify(std::uint64_t s, bool incr_step) {
    auto r = c_.pool.compute_stats();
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
      if (c_.settings.verify_verbose && shown < 5) log_at(3, "verify_mp", line);
      ++shown;
    };
    for (const auto& [key, fs] : full) {
      auto it = stats_.find(key);
      const std::string full_text =
          " full=(" + std::to_string(fs.freq) + "," + std::to_string(fs.score) + ")";
      if (it == stats_.end()) {
        ++missing;
        show(step + " missing " + c_.key_text(key) + full_text);
      } else if (!(it->second == fs)) {
        ++diff;
        show(step + " mismatch " + c_.key_text(key) + full_text + " inc=(" +
             std::to_string(it->second.freq) + "," + std::to_string(it->second.score) + ")");
      }
    }
    for (const auto& [key, is] : stats_) {
      if (full.contains(key)) continue;
      ++extra;
      show(step + " extra " + c_.key_text(key) + " inc=(" + std::to_string(is.freq) + "," +
           std::to_string(is.score) + ")");
    }
    if (diff + missing + extra > 0)
      log_lazy(3, "verify_mp", [&] {
        return step + " diff=" + std::to_string(diff) + ", missing=" + std::to_string(missing) +
               ", extra=" + std::to_string(extra);
      });
    return {};
  }

  CoordinatorContext& c_;
  const bool incremental_;  // the steps update the statistics from spill files
  const bool files_;        // the workers write spill files
  StatsMap stats_;
  StatsMap fresh_;                 // this step's recount, without spill files
  std::vector<NgramKey> singles_;  // keys the current step added with one occurrence
  // The candidate heap of the incremental steps: the scan's answer without
  // looking at millions of keys per step (measured on the 4 MB sample:
  // 14 ms a step for the scan of 3 M keys).
  CandidateHeap heap_;
  std::uint64_t heap_v_ = 0;  // vocabulary size the heap's admissibility was judged at
};

}  // namespace

std::unique_ptr<StatsKeeper> make_spill_keeper(CoordinatorContext& c) {
  return std::make_unique<SpillKeeper>(c);
}

}  // namespace vt::mp
