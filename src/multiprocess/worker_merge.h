// A worker's merge application: every occurrence of the merged n-gram in the
// worker's entries becomes the new id, and, when asked to, the change of the
// statistics goes to spill files (formats in spill.h) that the coordinator
// folds into its own statistics.
//
// Occurrences are found left to right without overlap ([a, a, a] with
// [a, a] becomes [X, a]). The old files hold the windows around the
// occurrences before the rewrite, the new files the windows around the new
// ids after it, each weighted by the entry's freq: subtracting the first and
// adding the second turns the statistics of the old entries into those of
// the new ones exactly, for any window length.
#pragma once

#include <cstdint>

#include "lib/result.h"
#include "multiprocess/protocol.h"
#include "multiprocess/worker.h"

namespace vt::mp {

// Rewrites the state's entries for `request` in place (only those its index
// lists under the n-gram's rarest pair are visited; equal entries are left
// for the coordinator to unite) and returns how many entries the state
// holds. With write_diff, writes the
// bucket files and "diff_manifest.bin" into request.dir.
//
// Errors, with the state left as it was: an empty n-gram; a bucket count
// that is not a power of two up to 2^31 (with write_diff); "create bucket
// file: ...", "write bucket record: ..." and "write diff manifest: ..."
// with the system's text. Files written before such a failure are left for
// the coordinator's removal of the directory.
Result<std::uint64_t> worker_apply_merge(WorkerState& state, const ApplyMerge& request);

}  // namespace vt::mp
