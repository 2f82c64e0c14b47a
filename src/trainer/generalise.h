// The `generalise` option: a vocabulary for text the trainer never saw.
//
// The default objective, the fewest tokens on the training corpus, spends
// slots on what that corpus alone repeats: phrases seen a few times and
// characters seen once or twice. Measured on held-out documents of real
// English, source code and Chinese, two rules win everywhere and cost no
// time:
// - an n-gram competes only once seen GENERALISE_MIN_FREQ times, plus
//   GENERALISE_SLOPE more per token beyond two (Eligibility);
// - a character seen fewer than GENERALISE_MIN_FREQ times is left out of the
//   vocabulary: it is the unknown token on encoding (its byte tokens with
//   byte_fallback), as it would be one token anyway, and its slot goes to a
//   merge. No merged token can hold it, since every n-gram holding it is
//   rarer than it.
// Tried and dropped: discounting every occurrence (slower, smaller gain), a
// score damped by length, freq * (n - 1)^0.75 or ^0.5 (worse on English and
// Chinese, twice the time), pruning the least used tokens of a longer run
// (no gain: the encoder's dynamic programming already skips them).
#pragma once

#include <cstdint>
#include <vector>

#include "trainer/state.h"

namespace vt {

inline constexpr std::uint32_t GENERALISE_MIN_FREQ = 5;
inline constexpr std::uint32_t GENERALISE_SLOPE = 2;

// The characters of the entries, by id, seen fewer than `min_freq` times
// (each occurrence weighted by its entry's count), in ascending id order.
// The end marker is never among them.
std::vector<TokenId> rare_characters(const std::vector<SeqEntry>& entries, const Interner& interner,
                                     std::uint32_t min_freq);

// With `generalise`: sets t.left_out to the rare characters of t.entries and
// logs how many; otherwise does nothing.
void leave_out_rare_characters(TrainerState& t);
// The same from the occurrences of every token by id (a cluster's
// characters, whose entries stay in the workers).
void leave_out_rare_characters(TrainerState& t, const std::vector<std::uint64_t>& counts);

// The tokens of the vocabulary: the interned ones but those left out.
std::vector<std::string> vocabulary_tokens(const TrainerState& t);

}  // namespace vt
