// What both training loops (threads and worker processes) record and log
// of a run: each merge, the stop at aim_token_num and the tokens per
// character at the end.
#pragma once

#include <cstdint>

#include "trainer/state.h"

namespace vt {

// Sum over entries of (tokens * freq).
std::uint64_t total_tokens(const TrainerState& t);

// Appends a chosen merge to t.merges with its statistics and logs its
// "merge" line; mode names the trainer ("single", "mp").
void record_merge(TrainerState& t, MergeRule&& rule, const Stat& st, std::uint64_t step,
                  float select_secs, float apply_secs, float total_secs, const char* mode);

// True, after logging "reach aim_token_num=..." under `tag`, when the
// projected vocabulary has reached aim_token_num (never when it is 0).
bool reached_aim(const TrainerState& t, std::uint64_t step, float total_secs, const char* tag);

// Logs the "tpc" line: the tokens per character of the entries as they are.
void log_tpc(const TrainerState& t, float elapsed_secs, const char* mode);
// The same line for entries held elsewhere, whose weighted token count is
// `tokens`.
void log_tpc(const TrainerState& t, std::uint64_t tokens, float elapsed_secs, const char* mode);

}  // namespace vt
