// Training with worker processes: the workers hold the entries and rewrite
// them at every merge; the coordinator keeps the statistics, selects exactly
// as the threaded trainer does, and interns the tokens. The merges, and so
// the vocabulary, equal those of the threaded trainer.
//
// By default the coordinator keeps the threaded trainer's statistics (every
// pair, and the longer n-grams that can reach the floor) from counts the
// workers send (counted_stats.h). With MP_SPILL_DIFF (or
// MP_FORCE_INCREMENTAL), or when pairs are not a counted length, it keeps
// every n-gram seen twice or more, updated from the workers' spill files.
//
// Environment (a switch is on when set with a UTF-8 value):
//   MP_SPILL_DIFF, MP_FORCE_INCREMENTAL, MP_FULL_RECOMPUTE / MP_NO_INCREMENTAL,
//   MP_NO_DIFF / MP_LOW_MEM (no spill files; every step recounts),
//   MP_USE_HEAP (reports the candidates held in the logs; the selection is
//   the same either way),
//   MP_RECOMP_EVERY=N, MP_BUCKET_BATCH=N, MP_BUCKETS=N, TMPDIR,
//   VERIFY_STATS_MP[_VERBOSE], FINAL_REBUILD_GLOBAL_STATS.
#pragma once

#include <functional>
#include "lib/result.h"

#include "multiprocess/spawn.h"
#include "multiprocess/worker_group.h"
#include "trainer/state.h"

namespace vt::mp {

// Runs the whole training on `t` (entries, interner and options ready) in
// `workers` worker processes started by `cmd`. On success the entries are
// back in `t`, rewritten; on failure they are lost and `t` must not be
// exported. Throws Interrupted on Ctrl-C.
Status train_multiprocess(TrainerState& t, const WorkerCommand& cmd, std::size_t workers);

// The same loop on a group whose workers already hold the `entries` entries
// of `t` (a cluster): counted mode only (other switches are refused), and
// the entries stay where they are; `token_total` gives the weighted token
// count of all of them for the last log line.
Status train_on_group(TrainerState& t, WorkerGroup& group, std::size_t entries,
                      const std::function<Result<std::uint64_t>()>& token_total);

}  // namespace vt::mp
