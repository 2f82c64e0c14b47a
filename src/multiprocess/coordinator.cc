/*
 * Runs the coordinator's merge loop over a group of workers that hold the entries. Environment
 * switches are read once into MpSettings, which picks a StatsKeeper. Each step then asks the
 * keeper for fresh statistics, selects an n-gram, interns its merged string, has the workers merge
 * it and records the rule. train_multiprocess moves the trainer's entries into a new local
 * ProcessPool and takes them back at the end. train_on_group drives an external group that allows
 * only the counted mode; the entries stay with its workers, which are asked for the token total
 * instead.
 */
#include "multiprocess/coordinator.h"

#include <algorithm>

#include "diag/log.h"
#include "diag/resources.h"
#include "lib/env.h"
#include "lib/interrupt.h"
#include "multiprocess/train_mp.h"
#include "trainer/run_record.h"
#include "trainer/stats.h"

namespace vt::mp {

Result<MpSettings> MpSettings::from_env(const TrainerOptions& o) {
  const bool spill = env::switch_on("MP_SPILL_DIFF");
  const bool force_incremental = env::switch_on("MP_FORCE_INCREMENTAL");
  const bool no_files = env::switch_on("MP_NO_DIFF") || env::switch_on("MP_LOW_MEM");
  const bool full = env::switch_on("MP_FULL_RECOMPUTE") || env::switch_on("MP_NO_INCREMENTAL");
  // Checked first, since this pair would otherwise quietly fall through to recount_no_files.
  if (force_incremental && no_files)
    return Error(
        "MP_FORCE_INCREMENTAL cannot be combined with MP_NO_DIFF or MP_LOW_MEM: incremental "
        "updates read the spill files those switches turn off");
  MpSettings s;
  // With no switches, full is false, so the run is incremental. MP_FULL_RECOMPUTE alone makes it a
  // recount unless MP_FORCE_INCREMENTAL is also set, and recompute_each_step or a no-file switch
  // always makes it one.
  const bool incremental = (!full || force_incremental) && !no_files && !o.recompute_each_step;
  const bool pairs_counted = !o.n_values.empty() && o.n_values.front() == 2;
  // Counted mode needs pairs among the n-gram sizes (first n value 2) and no switch asking for
  // spill files; other incremental runs use spill files.
  if (incremental && !spill && !force_incremental && pairs_counted) {
    s.mode = StatsMode::counted;
  } else if (incremental) {
    s.mode = StatsMode::spill;
  } else {
    s.mode = no_files ? StatsMode::recount_no_files : StatsMode::recount;
  }
  s.use_heap = env::switch_on("MP_USE_HEAP");
  // Under MP_FORCE_INCREMENTAL the periodic recount stays off (0).
  if (!force_incremental) s.recomp_every = env::get_u64("MP_RECOMP_EVERY").value_or(0);
  // A batch of 0 becomes 1, and anything above 8192 is cut to 8192 (10000 gives 8192); without the
  // switch the default stays.
  if (auto b = env::get_u64("MP_BUCKET_BATCH"))
    s.bucket_batch = *b == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*b, 8192));
  s.verify = env::switch_on("VERIFY_STATS_MP");
  s.verify_verbose = env::switch_on("VERIFY_STATS_MP_VERBOSE");
  s.final_rebuild = env::switch_on("FINAL_REBUILD_GLOBAL_STATS");
  return s;
}

CoordinatorContext::Interned CoordinatorContext::intern(const NgramKey& k) {
  Interned out;
  out.rule.parts.reserve(k.size());
  for (TokenId id : k) {
    out.rule.parts.push_back(t.interner.str(id));
    out.rule.merged += out.rule.parts.back();
  }
  // A new token shows only as growth of the interner: merging the ids of "a" and "b" yields "ab",
  // and is_new is true only when "ab" was not a token yet.
  const std::size_t tokens_before = t.interner.size();
  out.x = t.interner.intern(out.rule.merged);
  out.is_new = t.interner.size() != tokens_before;
  return out;
}

std::string CoordinatorContext::key_text(const NgramKey& k) const {
  std::string s = "[";
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i) s += ", ";
    s += "\"" + t.interner.str(k[i]) + "\"";
  }
  return s + "]";
}

std::string ids_text(std::span<const TokenId> ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

namespace {

// One step of the loop: every mode's selection and merge, between the same
// check, logs and record.
Result<bool> run_step(CoordinatorContext& c, StatsKeeper& keeper, std::uint64_t s) {
  // Selection time runs from here, so it includes the interrupt check and the statistics refresh.
  const auto ts = Clock::now();
  // An interrupt is noticed at the start of each step, before any worker is asked.
  check_interrupt();
  auto ready = keeper.ready();
  if (!ready) return std::move(ready).error();
  // When no statistics are left, the loop ends without error.
  if (*ready == 0) return false;
  // Progress lines come every tenth step: 0, 10, 20 and so on.
  if (s % 10 == 0) {
    const std::string el = elapsed(c.t0);
    log_lazy(3, "train_mp", [&] {
      return "step " + std::to_string(s) + " stats_ready size=" + std::to_string(*ready) +
             " elapsed_total=" + el + "s";
    });
    log_at(2, "train_mp",
           "step=" + std::to_string(s) + " stats_len=" + std::to_string(*ready) +
               " heap_len=" + std::to_string(c.settings.use_heap ? keeper.candidates() : 0) +
               " use_incremental=" + (keeper.incremental() ? "true" : "false") + " mp_use_heap=" +
               (c.settings.use_heap ? "true" : "false") + " elapsed_total=" + el + "s");
    log_resources("train_mp_step", c.t0);
  }

  auto selected = keeper.select(s, c.t.projected_vocab_size());
  if (!selected) return std::move(selected).error();
  // When nothing is eligible at this vocabulary size, the loop also ends.
  if (!*selected) return false;
  const NgramKey k = std::move((*selected)->first);
  const Stat st = (*selected)->second;

  const float sel_secs = seconds_since(ts);
  const auto ta = Clock::now();
  CoordinatorContext::Interned x = c.intern(k);
  auto end = keeper.merge(s, k, st, x);
  if (!end) return std::move(end).error();
  // merged goes on to record the rule. redo returns true, so the loop continues with s advanced
  // even though no rule was recorded. stop returns false.
  if (*end != StepEnd::merged) return *end == StepEnd::redo;

  record_merge(c.t, std::move(x.rule), st, s, sel_secs, seconds_since(ta), seconds_since(c.t0),
               "mp");
  // The rule is recorded before the aim check, so the step that reaches the aim still counts, but
  // after() is skipped for it.
  if (reached_aim(c.t, s, seconds_since(c.t0), "train_mp")) return false;
  if (auto after = keeper.after(s); !after) return after.error();
  return true;
}

// The loop on a group whose workers hold the entries. With `processes`
// null (a cluster) only the counted mode runs, and the entries stay in the
// workers: the export needs the token table alone, and the token total of
// the last log line is asked of the workers.
Status run_loop(TrainerState& t, WorkerGroup& group, ProcessPool* processes,
                const MpSettings& settings, std::size_t n_entries, Clock::time_point t_start,
                const std::function<Result<std::uint64_t>()>& remote_tokens) {
  const auto& o = t.options;
  log_at(2, "train_mp",
         "start merges=" + std::to_string(o.num_merges) + " n_values=" + n_values_text(o.n_values) +
             " workers=" + std::to_string(group.size()) +
             " recompute_each_step=" + (o.recompute_each_step ? "true" : "false"));

  const RuleInputs rules{t.options, t.interner};
  CoordinatorContext c{t, rules, group, processes, settings, Clock::now()};
  // Every mode except counted, including both recount modes, goes to the spill keeper.
  std::unique_ptr<StatsKeeper> keeper =
      settings.mode == StatsMode::counted ? make_counted_keeper(c) : make_spill_keeper(c);
  const auto ti = Clock::now();
  if (auto st = keeper->start(); !st) return st;
  log_at(2, "train_mp",
         "initial stats done elapsed=" + elapsed(ti) + "s entries=" + std::to_string(n_entries) +
             " stats_keys=" + std::to_string(keeper->size()));
  // t0 restarts after the initial statistics, so step times and the aim check exclude them.
  c.t0 = Clock::now();
  log_resources("after_initial_stats", c.t0);

  for (std::uint64_t s = 0; s < o.num_merges; ++s) {
    auto go_on = run_step(c, *keeper, s);
    if (!go_on) return std::move(go_on).error();
    if (!*go_on) break;
  }

  // The statistics go before the entries come back: the peak is the larger
  // of the two, not their sum.
  keeper->release();
  if (remote_tokens) {
    auto tokens = remote_tokens();
    if (!tokens) return std::move(tokens).error();
    // The group is shut down only after the workers have answered the token total.
    group.shutdown();
    log_tpc(t, *tokens, seconds_since(t_start), "cluster");
    return {};
  }
  auto entries = group.collect_entries();
  if (!entries) return std::move(entries).error();
  t.entries = std::move(entries.value());
  group.shutdown();
  if (settings.final_rebuild) rebuild_global_stats(t);
  log_tpc(t, seconds_since(t_start), "mp");
  return {};
}

Status run(TrainerState& t, const WorkerCommand& cmd, std::size_t workers) {
  const auto& o = t.options;
  if (t.entries.empty()) return {};
  auto settings = MpSettings::from_env(o);
  if (!settings) return std::move(settings).error();
  const auto t_start = Clock::now();
  const std::size_t n_entries = t.entries.size();
  auto made = ProcessPool::create(std::move(t.entries), o.n_values, workers, cmd);
  // t.entries is cleared whether or not the pool was made, so on failure the entries are not
  // restored.
  t.entries.clear();
  if (!made) return std::move(made).error();
  std::unique_ptr<ProcessPool> pool = std::move(made.value());
  return run_loop(t, *pool, pool.get(), *settings, n_entries, t_start, nullptr);
}

}  // namespace

Status train_multiprocess(TrainerState& t, const WorkerCommand& cmd, std::size_t workers) {
  return run(t, cmd, workers);
}

}  // namespace vt::mp

namespace vt::mp {

Status train_on_group(TrainerState& t, WorkerGroup& group, std::size_t entries,
                      const std::function<Result<std::uint64_t>()>& token_total) {
  const auto t_start = Clock::now();
  auto settings = MpSettings::from_env(t.options);
  if (!settings) return std::move(settings).error();
  // Cluster training refuses the other modes, and the final rebuild, which needs the entries back.
  // With zero entries it still reports bad switches first.
  if (settings->mode != StatsMode::counted)
    return Error(
        "cluster training keeps its statistics from the workers' counts only: it needs n_min=2 "
        "and none of MP_SPILL_DIFF, MP_FORCE_INCREMENTAL, MP_FULL_RECOMPUTE, MP_NO_INCREMENTAL, "
        "MP_NO_DIFF, MP_LOW_MEM");
  if (settings->final_rebuild)
    return Error("FINAL_REBUILD_GLOBAL_STATS is not available with cluster training");
  if (entries == 0) return {};
  return run_loop(t, group, nullptr, *settings, entries, t_start, token_total);
}

}  // namespace vt::mp
