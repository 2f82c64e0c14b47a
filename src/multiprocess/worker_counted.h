// A worker's side of training without spill files: the merge that reports
// pair changes and watched n-grams' removed windows, and the window counts
// that the coordinator's floor asks for (protocol.h, MergeCounted and
// CountWindows).
#pragma once

#include "lib/result.h"
#include "multiprocess/protocol.h"
#include "multiprocess/worker.h"

namespace vt::mp {

// Rewrites the entries in place (those listed under the n-gram's rarest
// pair) and keeps the new ids' places for worker_count_windows. Errors: an
// empty n-gram.
Result<StepCounts> worker_merge_counted(WorkerState& state, const MergeCounted& request);

// Errors: n below 2; a lowering level above 3 that does not follow the
// level before it.
Result<WindowCounts> worker_count_windows(WorkerState& state, const CountWindows& request);
// The same reply, written to `out` from the counts as they are (a level of
// a lowering can count millions of windows).
Status reply_count_windows(FdWriter& out, WorkerState& state, const CountWindows& request);

}  // namespace vt::mp
