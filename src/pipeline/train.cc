/*
 * Carries a training run through its stages. make_plan resolves the options into a TrainPlan once.
 * train then prepares out_dir, counts the texts into a ChunkCounter and builds a TrainerState from
 * it. It trains on one of three paths picked by the plan (cluster, worker processes or this
 * process's threads) and exports the vocabulary. out.keep is reached only after every stage has
 * succeeded, so each early error return leaves it unkept.
 */
#include "pipeline/train.h"

#include "corpus/count.h"
#include "diag/log.h"
#include "hf_export/export.h"
#include "lib/cpu.h"
#include "lib/interrupt.h"
#include "multiprocess/train_mp.h"
#include "trainer/generalise.h"
#include "trainer/stats.h"
#include "trainer/train_single.h"

namespace vt {
namespace {

// Caps a request at MAX_WORKERS_PER_CPU per available CPU. With 8 CPUs the cap is 32, so 100 is
// lowered to 32 with a log line and 0 passes unchanged.
std::uint64_t bounded_workers(std::uint64_t requested) {
  const std::uint64_t cpus = available_cpus();
  const std::uint64_t most = MAX_WORKERS_PER_CPU * cpus;
  if (requested <= most) return requested;
  log_at(1, "init",
         "num_workers=" + std::to_string(requested) + " is more than " +
             std::to_string(MAX_WORKERS_PER_CPU) + " per available CPU (" + std::to_string(cpus) +
             "): using " + std::to_string(most));
  return most;
}

// Count: every text of the source, into the counter.
Status count_texts(const TextSource& source, ChunkCounter& c) {
  // read counts each full chunk as it goes and count handles the leftover buffer, so both run
  // before gather.
  if (auto st = source.read(c); !st) return st;
  if (auto st = source.count(c); !st) return st;
  if (auto st = c.gather(); !st) return st;
  if (c.docs() == 0) return Error(source.no_texts);  // every kept text has a word
  return {};
}

// Build: the trainer's token table and entries, and the n-gram lengths.
Result<TrainerState> build_trainer(const TrainPlan& plan, ChunkCounter& c) {
  TrainerState t;
  t.options = plan.options;
  // Forced off whatever the caller passed.
  t.options.recompute_each_step = false;
  t.total_chars = c.total_chars();
  auto longest = c.build(t);
  if (!longest) return std::move(longest).error();
  // The lengths can only be fixed here, because build reports the longest sequence once the counts
  // are in; the plan's n_min and n_max are bounded by it.
  t.options.n_values = n_values_between(plan.n_min, plan.n_max, *longest);
  return t;
}

// Train: in this process's threads or in the plan's worker processes.
Status train_trainer(const TrainPlan& plan, TrainerState& t) {
  // The cluster path skips leave_out_rare_characters and never reaches rebuild_global_stats.
  if (plan.cluster) {
    // The workers turn their counts into entries under this token table.
    std::string tokens;
    for (const auto& s : t.interner.tokens) tokens += s;
    const bool words = words_are_independent(t.options, projected_vocab_size(t.interner, t.options.byte_fallback));
    mp::Cluster& cluster = *plan.cluster;
    auto entries = cluster.assign(tokens, t.options.n_values, words);
    if (!entries) return std::move(entries).error();
    log_at(2, "init",
           "cluster path: " + std::to_string(*entries) + " entries on " +
               std::to_string(cluster.size()) + " workers");
    // The guard lives until the return, so it covers the whole of train_on_group.
    auto unlocked = cluster.unlock_caller();
    return mp::train_on_group(t, cluster, *entries, [&] { return cluster.token_total(); });
  }
  // Runs before both the multiprocess and single-thread paths.
  leave_out_rare_characters(t);
  if (plan.processes) {
    log_at(2, "init", "multiprocess path: skip single-thread rebuild_global_stats");
    return mp::train_multiprocess(t, *plan.processes, plan.workers);
  }
  rebuild_global_stats(t);
  train_single(t);
  return {};
}

}  // namespace

TrainPlan make_plan(TrainerOptions options, std::uint64_t n_min, std::uint64_t n_max,
                    std::uint64_t max_docs, std::string out_dir,
                    std::optional<mp::WorkerCommand> processes) {
  TrainPlan p;
  p.options = std::move(options);
  p.options.num_workers = bounded_workers(p.options.num_workers);
  p.options.multi_process = processes.has_value();
  p.n_min = n_min;
  p.n_max = n_max;
  // 0 means one worker per available CPU.
  p.workers = p.options.num_workers > 0 ? static_cast<std::size_t>(p.options.num_workers)
                                        : available_cpus();
  p.processes = std::move(processes);
  p.max_docs = max_docs;
  p.out_dir = std::move(out_dir);
  return p;
}

Status train(const TrainPlan& plan, const TextSource& source) {
  // Errors about the directory say which (callers compare the message).
  const std::string out_note = "out_dir: " + plan.out_dir;
  OutDir out;
  if (auto st = out.prepare(plan.out_dir); !st) return std::move(st).error().note(out_note);
  TrainerState t;
  {
    // On the cluster path the counter gets one thread. The block ends right after build, so the
    // counter is destroyed before training starts.
    ChunkCounter counter(plan.cluster ? 1 : plan.workers, source.chunk_size,  // PoolBuildError
                         plan.max_docs, plan.processes ? &*plan.processes : nullptr,
                         plan.options.text_form(), plan.cluster);
    if (auto st = count_texts(source, counter); !st) return st;
    auto built = build_trainer(plan, counter);
    if (!built) return std::move(built).error();
    t = std::move(*built);
  }
  if (auto st = train_trainer(plan, t); !st) return st;
  // Export runs only if no interrupt is pending.
  check_interrupt();  // nothing is written once stopped
  if (auto r = export_from_trained(vocabulary_tokens(t), plan.out_dir,
                                   ExportText{t.options.keep_whitespace, t.options.byte_fallback});
      !r)
    return std::move(r).error().note(out_note);
  // Reached only after export succeeded.
  out.keep();
  return {};
}

}  // namespace vt
