// The coordinator of worker-process training: one loop (coordinator.cc),
// two ways of keeping the statistics, chosen once from the switches.
//
// - Counted (the default, counted_mode.cc): the threaded trainer's own
//   statistics and selectors, fed with the counts the workers reply
//   (counted_stats.h); no files.
// - Spill files (spill_mode.cc): every n-gram seen twice or more, exact,
//   updated from the spill files each worker writes at a merge (spill.h,
//   worker_spill.cc), or recounted by the workers at every step.
//
// The loop is the same for both: select, intern, every worker merges, the
// statistics follow, record; a mode supplies the statistics, the
// selection and the merge.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/result.h"
#include "lib/timing.h"
#include "multiprocess/process_pool.h"
#include "trainer/rules.h"
#include "trainer/select.h"
#include "trainer/state.h"

namespace vt::mp {

enum class StatsMode {
  counted,  // the default
  spill,    // incremental from spill files (MP_SPILL_DIFF, MP_FORCE_INCREMENTAL, or pairs not
            // counted)
  recount,  // the workers recount every step (MP_FULL_RECOMPUTE, MP_NO_INCREMENTAL)
  recount_no_files,  // the same, and no spill files at all (MP_NO_DIFF, MP_LOW_MEM)
};

// The environment switches of a run, read and checked once.
struct MpSettings {
  StatsMode mode = StatsMode::counted;
  bool use_heap = false;           // MP_USE_HEAP: names the candidates held in the logs
  std::uint64_t recomp_every = 0;  // MP_RECOMP_EVERY
  std::size_t bucket_batch = 256;  // MP_BUCKET_BATCH
  bool verify = false;             // VERIFY_STATS_MP
  bool verify_verbose = false;     // VERIFY_STATS_MP_VERBOSE
  bool final_rebuild = false;      // FINAL_REBUILD_GLOBAL_STATS

  // Refuses switches that contradict each other.
  static Result<MpSettings> from_env(const TrainerOptions& o);
};

// What a mode works with.
struct CoordinatorContext {
  TrainerState& t;
  const RuleInputs& rules;
  WorkerGroup& pool;
  ProcessPool* processes;  // the same group when it is local processes, else null
  const MpSettings& settings;
  Clock::time_point t0;  // start of the steps

  // The merge rule of k, and its token (new or not).
  struct Interned {
    MergeRule rule;
    TokenId x;
    bool is_new;
  };
  Interned intern(const NgramKey& k);
  // ["a", "b"]: an n-gram as the verification lines show it.
  std::string key_text(const NgramKey& k) const;
};

// How a merge step ended for the loop.
enum class StepEnd {
  merged,  // record it and go on
  redo,    // nothing changed (the statistics were recounted): the next step selects again
  stop,
};

class StatsKeeper {
 public:
  virtual ~StatsKeeper() = default;
  // The statistics before the first step.
  virtual Status start() = 0;
  // The statistics the step selects from, fresh; their size (0: stop).
  virtual Result<std::size_t> ready() = 0;
  virtual std::size_t size() const = 0;        // keys held now
  virtual std::size_t candidates() const = 0;  // held by the selection, for the logs
  virtual bool incremental() const = 0;
  // The greatest eligible n-gram at vocabulary size v, or nothing.
  virtual Result<Selection> select(std::uint64_t s, std::uint64_t v) = 0;
  // Every worker rewrites k as x; the statistics follow.
  virtual Result<StepEnd> merge(std::uint64_t s, const NgramKey& k, const Stat& st,
                                const CoordinatorContext::Interned& x) = 0;
  // After the merge is recorded (verification, recounts).
  virtual Status after(std::uint64_t s) = 0;
  // Lets the statistics go before the entries come back.
  virtual void release() = 0;
};

std::unique_ptr<StatsKeeper> make_counted_keeper(CoordinatorContext& c);
std::unique_ptr<StatsKeeper> make_spill_keeper(CoordinatorContext& c);

// "[1, 2]": ids as the no-op merge line shows them.
std::string ids_text(std::span<const TokenId> ids);

}  // namespace vt::mp
