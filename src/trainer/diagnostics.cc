/*
 * Checks the incremental statistics against a full recount and serves the DEBUG_PAIR tracing.
 * compare_with_recount walks the recount for keys that are absent from or different in the
 * statistics, then counts the pairs and longer keys the statistics hold that the recount lacks.
 * verify_stats recounts the entries in the pool and logs only when the diff reports something.
 */
#include "trainer/diagnostics.h"

#include <string>
#include <string_view>

#include "diag/log.h"
#include "lib/env.h"

namespace vt {

StatsDiff compare_with_recount(const StatsMap& full, const NgramStats& stats,
                               const RuleInputs& rules) {
  StatsDiff d;
  for (const auto& [key, s] : full) {
    auto got = stats.find(key.ids());
    if (!got) {
      // Longer keys below the floor, or (generalise) seen too rarely to
      // compete, are left uncounted.
      const bool eligible =
          !rules.options.generalise || eligibility_of(rules.options)(s, key.size());
      // A pair is always expected; a longer key is expected only when its score reaches the floor,
      // it is eligible and the static rules accept it.
      const bool needed = key.size() == 2 || (s.score >= stats.floor() && eligible &&
                                              passes_static_rules(key.ids(), rules));
      d.missing += needed;
    } else if (!(*got == s)) {
      ++d.diff;
    }
  }
  if (stats.pairs_counted()) {
    for (const auto& [p, c] : stats.pairs()) {
      // Pair keys are split back into two ids so that they can be looked up as a 2-gram.
      const TokenId ids[2] = {pair_first(p), pair_second(p)};
      d.extra += !full.contains(NgramView{ids, 2});
    }
  }
  for (const auto& [key, c] : stats.longs()) d.extra += !full.contains(key);
  return d;
}

void verify_stats(const char* label, std::uint64_t step, const TrainerState& t,
                  const RuleInputs& rules, Pool& pool) {
  StatsMap full = compute_stats_full(t.entries, t.options.n_values, pool);
  StatsDiff d = compare_with_recount(full, t.stats, rules);
  if (d.any())
    log_lazy(3, "train_single", [&] {
      return std::string("[") + label + "] step " + std::to_string(step) +
             " diff=" + std::to_string(d.diff) + ", missing=" + std::to_string(d.missing) +
             ", extra=" + std::to_string(d.extra);
    });
}

std::optional<std::pair<TokenId, TokenId>> debug_pair_ids(TrainerState& t, std::uint64_t step) {
  auto dp = env::get_utf8("DEBUG_PAIR");
  if (!dp) return std::nullopt;
  auto comma = dp->find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto rest = std::string_view(*dp).substr(comma + 1);
  // Text after a second comma is ignored: "x,y,z" gives x and y.
  auto second = rest.substr(0, rest.find(','));
  // Interning gives an unseen string a new id, so the interner and its per-id arrays can grow
  // here.
  TokenId a = t.interner.intern(std::string_view(*dp).substr(0, comma));
  TokenId b = t.interner.intern(second);
  log_lazy(3, "train_single", [&] {
    return "[debug-pair-ids] step " + std::to_string(step) + " ids=(" + std::to_string(a) + ", " +
           std::to_string(b) + ")";
  });
  return std::make_pair(a, b);
}

void log_debug_pair(std::uint64_t step, std::optional<Stat> stat) {
  log_lazy(3, "train_single", [&] {
    return stat
               ? "[debug-pair-lookup] step " + std::to_string(step) +
                     " freq=" + std::to_string(stat->freq) + " score=" + std::to_string(stat->score)
               : "[debug-pair-lookup] step " + std::to_string(step) + " not found";
  });
}

}  // namespace vt
