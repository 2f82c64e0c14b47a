// The record a training run works on.
//
// `TrainerState` holds the corpus as distinct token sequences with counts
// (`entries`), the token table, the options, the statistics the selection
// reads, the learned merges and the character count of the corpus. Entries
// own their ids; everything else refers by id.
#pragma once

#include "trainer/ngram_stats.h"
#include "trainer/types.h"

namespace vt {

// Interned tokens plus the special tokens that are not interned strings,
// and with `byte_fallback` the byte tokens that are not either.
std::uint64_t projected_vocab_size(const Interner& interner, bool byte_fallback);

struct TrainerState {
  std::vector<SeqEntry> entries;
  std::vector<MergeRule> merges;
  TrainerOptions options;
  Interner interner;
  NgramStats stats;  // what the selection reads (see ngram_stats.h)
  std::uint64_t total_chars = 0;
  std::vector<TokenId> left_out;  // characters kept out of the vocabulary, ascending (generalise.h)

  // Interned tokens plus the special (and byte) tokens that are not interned
  // strings, less the characters left out.
  std::uint64_t projected_vocab_size() const {
    return vt::projected_vocab_size(interner, options.byte_fallback) - left_out.size();
  }
};

}  // namespace vt
