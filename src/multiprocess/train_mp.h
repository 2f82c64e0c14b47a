// Training with worker processes: the workers hold the entries and rewrite
// them at every merge; the coordinator keeps exact statistics of every
// window (updated from the workers' spill files, or recounted by them),
// selects exactly as the threaded trainer does, and interns the tokens. The
// merges, and so the vocabulary, equal those of the threaded trainer.
//
// Environment (a switch is on when set with a UTF-8 value):
//   MP_FORCE_INCREMENTAL, MP_FULL_RECOMPUTE / MP_NO_INCREMENTAL,
//   MP_NO_DIFF / MP_LOW_MEM (no spill files; every step recounts),
//   MP_USE_HEAP (reports the candidate heap in the logs; incremental steps
//   always select through it, with the scan's answer),
//   MP_RECOMP_EVERY=N, MP_BUCKET_BATCH=N, MP_BUCKETS=N, TMPDIR,
//   VERIFY_STATS_MP[_VERBOSE], FINAL_REBUILD_GLOBAL_STATS.
#pragma once

#include "lib/result.h"
#include "trainer/state.h"

namespace vt::mp {

// Runs the whole training on `t` (entries, interner and options ready).
// On success the entries are back in `t`, rewritten; on failure they are
// lost and `t` must not be exported. Throws Interrupted on Ctrl-C.
Status train_multiprocess(TrainerState& t);

}  // namespace vt::mp
