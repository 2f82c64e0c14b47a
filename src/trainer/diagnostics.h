// The training loop's diagnostics, switched on by environment variables
// (present with a UTF-8 value): VERIFY_STATS and VERIFY_PRE compare the
// statistics with a full recount after / before every step; DEBUG_PAIR="x,y"
// interns x and y and reports the statistics of the pair at every step.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "trainer/rules.h"
#include "trainer/state.h"
#include "trainer/stats.h"

namespace vt {

// Differences between a full recount and the statistics. The statistics
// hold what the selection can need (see ngram_stats.h): a longer n-gram
// below the floor, or one the static rules reject, is not missing.
StatsDiff compare_with_recount(const StatsMap& full, const NgramStats& stats,
                               const RuleInputs& rules);

// Recounts and logs "[<label>] step <s> diff=.., missing=.., extra=.." at
// debug level when anything differs.
void verify_stats(const char* label, std::uint64_t step, const TrainerState& t,
                  const RuleInputs& rules, Pool& pool);

// DEBUG_PAIR, read at every step: interns its first two comma-separated
// pieces and logs their ids. Nothing when unset or without a comma.
std::optional<std::pair<TokenId, TokenId>> debug_pair_ids(TrainerState& t, std::uint64_t step);

// Logs the pair's statistics ("[debug-pair-lookup] step ...").
void log_debug_pair(std::uint64_t step, std::optional<Stat> stat);

}  // namespace vt
