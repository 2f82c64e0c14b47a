// tokenizer.json: the exported vocabulary as a `tokenizers` pipeline, so that
// the directory also loads as a fast tokenizer without remote code.
//
// A minimal-token segmentation is a Viterbi search over tokens of equal
// score, which is what the library's Unigram model runs. The pipeline:
// - normalizer: an END_CHAR after every word (inserted after its last
//   character, so it takes that character's offsets), then white space
//   removed; white space is the 25 White_Space code points, as natively;
// - pre-tokenizer: every character that is no token of its own is cut out
//   alone, because the model would fuse a run of them into one unknown token
//   where the native encoder gives one per character. No token contains such
//   a character, so the cuts change no segmentation;
// - model: Unigram, one entry per id, scores below;
// - post-processor: <s> A </s> and <s> A </s> B </s>, type ids 0;
// - decoder: END_CHAR to a space, joined, spaces at both ends removed.
//
// Scores are whole numbers (exact in the model's doubles): -2^31 per token,
// so the count decides, plus a tie term of a few hundred that prefers tokens
// ending a word and then even lengths. The model breaks ties on its own
// towards a long last token, the native encoder towards a long first one; no
// score per token can express "first" (both orders have the same tokens in
// the simplest tie, "ab|c" against "a|bc"), and the tie term was chosen by
// measurement (bench/bench_tokenizer_json.py). The count stays equal while a
// text has fewer than 2^31 / 481 (about 4.4 million) tokens between cuts.
// Tokens the encoder switches leave out of the trie get -2^31 per character
// plus one, so that spelling them out always costs less.
//
// Not expressible: a token that may only start where a word begins
// (VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY with a token that has an inner
// END_CHAR): the model's scores do not depend on position.
#pragma once

#include <span>
#include <string_view>

#include "encode/dp_tokenizer.h"
#include "lib/json.h"
#include "lib/result.h"

namespace vt {

// The tokenizer.json value for the tokens in id order (ids 0..n-1, the five
// special tokens first) under `options`. An Error names what cannot be
// expressed.
Result<JsonValue> hf_tokenizer_json(std::span<const std::string_view> tokens_by_id,
                                    const DpOptions& options);

}  // namespace vt
