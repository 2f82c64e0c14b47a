// Which n-grams may become tokens. The test reads only the options, the
// interner's per-token facts and the projected vocabulary size V, never the
// statistics, so it is pure and thread-safe.
//
// Rules 1-4 and 6 depend on the n-gram alone and never change during a run;
// rule 5 (multi-word n-grams wait until V reaches cross_word_start_vocab)
// is the only one that flips, once, as V grows. The selection exploits this.
#pragma once

#include <cstdint>
#include <span>

#include "text/interner.h"
#include "trainer/types.h"

namespace vt {

struct RuleInputs {
  const TrainerOptions& options;
  const Interner& interner;
};

// Rules 1, 2, 3, 4 and 6 of the decision list.
bool passes_static_rules(std::span<const TokenId> k, const RuleInputs& in);
// Rule 5: true when the n-gram holds two or more end markers and so needs
// V >= cross_word_start_vocab.
bool needs_cross_word_vocab(std::span<const TokenId> k, const RuleInputs& in);
// The whole decision list at vocabulary size v.
bool admissible(std::span<const TokenId> k, const RuleInputs& in, std::uint64_t v);

// True when the punctuation rules forbid the n-gram.
bool ngram_has_forbidden_punct(std::span<const TokenId> k, const TrainerOptions& options,
                               const Interner& interner);
// True when the only end marker of the n-gram ends its last token.
bool ngram_has_single_trailing_end(std::span<const TokenId> k, const Interner& interner);

}  // namespace vt
