// Which n-grams may become tokens. The test reads only the options, the
// interner's per-token facts and the projected vocabulary size V, never the
// statistics, so it is pure and thread-safe.
//
// Each rule is named by its option:
// - max_token_chars: at most that many characters;
// - forbid_punct_word_mix: no alphanumeric and punctuation characters together;
// - forbid_punct_tokens: no punctuation, but for what the allow_* options relax;
// - max_token_words: at most that many end markers;
// - forbid_incomplete_cross_word: an n-gram with an end marker ends with one;
// - the multi-word start: an n-gram with two or more end markers waits until
//   V reaches cross_word_start_vocab.
// The static rules, all but the multi-word start, depend on the n-gram alone
// and never change during a run; the multi-word start is the only one that
// flips, once, as V grows. The selection exploits this.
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

// The static rules: every rule but the multi-word start.
bool passes_static_rules(std::span<const TokenId> k, const RuleInputs& in);
// The multi-word start: true when the n-gram holds two or more end markers
// and so needs V >= cross_word_start_vocab.
bool needs_cross_word_vocab(std::span<const TokenId> k, const RuleInputs& in);
// Every rule at vocabulary size v.
bool admissible(std::span<const TokenId> k, const RuleInputs& in, std::uint64_t v);

// True when the punctuation rules forbid the n-gram.
bool ngram_has_forbidden_punct(std::span<const TokenId> k, const TrainerOptions& options,
                               const Interner& interner);
// True when the only end marker of the n-gram ends its last token.
bool ngram_has_single_trailing_end(std::span<const TokenId> k, const Interner& interner);

}  // namespace vt
