// The greedy training loop in one process: select the best admissible
// n-gram, intern its concatenation, rewrite the entries that hold it,
// update the statistics by the changed windows, record the merge, log.
// Stops after num_merges steps, when the projected vocabulary reaches
// aim_token_num, when the statistics are empty or when nothing is eligible,
// then logs the tokens per character ("tpc").
//
// Diagnostics (set when present with a UTF-8 value): VERIFY_STATS and
// VERIFY_PRE compare the statistics with a full recount after / before each
// step; DEBUG_PAIR="x,y" interns x and y and reports the pair's statistics.
#pragma once

#include "trainer/select.h"
#include "trainer/state.h"

namespace vt {

// How a step selects. `Fast`: the exact selector (`ScanSelector`) in scan
// mode, and in heap mode too when cross_word_start_vocab is 0, where the
// lazy heap picks the same keys; otherwise heap mode runs the lazy heap.
// `Literal` looks at every key in scan mode (the reference); `LazyHeap`
// forces the lazy heap in heap mode. Tests compare them.
enum class SelectKind { Fast, Literal, LazyHeap };

// fall: how the scan selector's floor falls (select.h).
void train_single(TrainerState& t, SelectKind kind = SelectKind::Fast,
                  FloorFall fall = FloorFall::third);

}  // namespace vt
