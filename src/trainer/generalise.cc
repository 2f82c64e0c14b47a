/*
 * Implements the two parts of the generalise option: the eligibility thresholds for n-grams, and
 * the choice of rare single characters to leave out of the vocabulary. Rare characters are counted
 * either from the entries, with per-thread count vectors summed at the end, or from per-id counts
 * the caller already has. Both paths filter through rare_of, store the result in t.left_out and
 * log its size. vocabulary_tokens then drops those ids from the interned tokens, relying on
 * left_out being ascending.
 */
#include "trainer/generalise.h"

#include <algorithm>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/combinable.h>
#include <oneapi/tbb/parallel_for.h>

#include "diag/log.h"

namespace vt {

Eligibility eligibility_of(const TrainerOptions& o) {
  if (!o.generalise) return Eligibility{};
  return Eligibility{GENERALISE_MIN_FREQ, GENERALISE_SLOPE};
}

namespace {

// The single characters but the end marker among the first counts.size()
// ids whose count is below min_freq.
std::vector<TokenId> rare_of(const std::vector<std::uint64_t>& counts, const Interner& interner,
                             std::uint32_t min_freq) {
  std::vector<TokenId> rare;
  // counts may be shorter than the interner, as with counts gathered elsewhere, so only ids
  // covered by both are considered.
  const std::size_t n = std::min(counts.size(), interner.size());
  for (std::size_t id = 0; id < n; ++id) {
    // With min_freq 5, a count of 4 is rare and a count of 5 is kept.
    if (counts[id] >= min_freq) continue;
    // Only one-character tokens qualify, and a token flagged with the end marker never does.
    if (interner.char_lens[id] != 1 || (interner.flags[id] & FLAG_HAS_END)) continue;
    // Ids are pushed in increasing order, so the result is ascending.
    rare.push_back(static_cast<TokenId>(id));
  }
  return rare;
}

void log_left_out(const TrainerState& t) {
  log_at(2, "init",
         "generalise: " + std::to_string(t.left_out.size()) + " characters seen fewer than " +
             std::to_string(GENERALISE_MIN_FREQ) + " times left out of the vocabulary");
}

}  // namespace

std::vector<TokenId> rare_characters(const std::vector<SeqEntry>& entries, const Interner& interner,
                                     std::uint32_t min_freq) {
  const std::size_t n = interner.size();
  // Each thread gets its own zeroed vector of n counts, so the loop needs no locking.
  oneapi::tbb::combinable<std::vector<std::uint64_t>> part(
      [n] { return std::vector<std::uint64_t>(n, 0); });
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, entries.size(), 4096),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              auto& counts = part.local();
                              for (std::size_t i = r.begin(); i < r.end(); ++i)
                                for (TokenId id : entries[i].tokens)
                                  if (id < n) counts[id] += entries[i].freq;
                            });
  std::vector<std::uint64_t> counts(n, 0);
  // Sums every thread's partial counts into one vector.
  part.combine_each([&](const std::vector<std::uint64_t>& c) {
    for (std::size_t i = 0; i < n; ++i) counts[i] += c[i];
  });
  return rare_of(counts, interner, min_freq);
}

void leave_out_rare_characters(TrainerState& t) {
  if (!t.options.generalise) return;
  t.left_out = rare_characters(t.entries, t.interner, GENERALISE_MIN_FREQ);
  log_left_out(t);
}

void leave_out_rare_characters(TrainerState& t, const std::vector<std::uint64_t>& counts) {
  if (!t.options.generalise) return;
  t.left_out = rare_of(counts, t.interner, GENERALISE_MIN_FREQ);
  log_left_out(t);
}

std::vector<std::string> vocabulary_tokens(const TrainerState& t) {
  if (t.left_out.empty()) return t.interner.tokens;
  std::vector<std::string> kept;
  kept.reserve(t.interner.tokens.size() - t.left_out.size());
  std::size_t next = 0;  // left_out is ascending
  for (std::size_t id = 0; id < t.interner.tokens.size(); ++id) {
    // For example, with left_out {2, 5} and ids 0 to 6, ids 0, 1, 3, 4 and 6 are kept.
    if (next < t.left_out.size() && t.left_out[next] == id) {
      ++next;
      continue;
    }
    kept.push_back(t.interner.tokens[id]);
  }
  return kept;
}

}  // namespace vt
