// Texts become counted token sequences, and the counts a trainer's token
// table and entries.
//
// A sequence is the normal form of a text (every word followed by "Ġ"), one
// token per character. It is keyed here by its UTF-8 string, whose
// characters are exactly the sequence's token strings, so counting builds
// no per-character strings.
//
// Token ids are assigned in byte order of the token strings, and entries are
// sorted, so the same texts give the same trainer whatever the thread count,
// the chunking or the entry point (file, iterator or Parquet data).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "lib/alloc.h"
#include "lib/parallel.h"
#include "lib/result.h"
#include "trainer/state.h"

namespace vt {

using SeqCountMap = absl::flat_hash_map<MapString, std::uint32_t, StrHash, StrEq,
                                        FailSafeAlloc<std::pair<const MapString, std::uint32_t>>>;

// Counts the sequences of `texts` inside `pool` in the normal form `form`
// (each counted piece of a text once, for_each_counted_piece; a text
// without words counts under the empty sequence).
SeqCountMap build_counts_chunk(std::span<const std::string> texts, Pool& pool, TextForm form = {});

// Adds every count of `chunk` (consumed) into `global`, saturating at 2^32-1.
void merge_counts_into(SeqCountMap& global, SeqCountMap&& chunk);

// True when the options make a token spanning two words impossible for the
// whole run (v0: the projected vocabulary size before the first merge): a
// token with a marker must end with it, and a token with two markers is
// never allowed (max_token_words 1, or a multi-word start the run cannot
// reach).
bool words_are_independent(const TrainerOptions& o, std::uint64_t v0);

// The words of the counted texts (consumed), each with the sum of the
// counts of the texts it occurs in, once per occurrence.
SeqCountMap split_into_words(SeqCountMap&& lines);

// Fills `interner` (ids in byte order of the token strings) and `entries`
// (sorted by text) from the counts (consumed). With `options` whose words
// are independent, the entries are the distinct words with their counts.
void entries_from_counts(SeqCountMap&& counts, Interner& interner, std::vector<SeqEntry>& entries,
                         const TrainerOptions* options = nullptr);

// Every n-gram length from n_min to n_max. A range wider than
// N_RANGE_UNCAPPED is cut at the longest sequence (but never below
// n_min + N_RANGE_UNCAPPED - 1): longer windows cannot occur, and an absurd
// n_max would otherwise cost memory and a loop per token position.
inline constexpr std::uint64_t N_RANGE_UNCAPPED = 1024;
std::vector<std::uint64_t> n_values_between(std::uint64_t n_min, std::uint64_t n_max,
                                            std::uint64_t longest_sequence);

}  // namespace vt
