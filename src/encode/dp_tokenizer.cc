#include "encode/dp_tokenizer.h"

#include <cstdio>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "encode/segment.h"
#include "lib/env.h"
#include "lib/strings.h"
#include "text/normalize.h"
#include "text/unicode.h"

namespace vt {

DpOptions DpOptions::from_env() {
  DpOptions o;
  o.forbid_end_inner = env::switch_on("VANTRI_TOKENIZER_FORBID_END_INNER");
  o.cross_word_whole_only =
      !o.forbid_end_inner && env::switch_on("VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY");
  o.forbid_punct_tokens = env::switch_on("VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS");
  return o;
}

Admission admit_token(std::u32string_view token, const DpOptions& options) {
  if (options.forbid_punct_tokens && token.size() >= 2) {
    for (char32_t c : token) {
      if (c != END_CHAR && !is_alnum(c)) return Admission::Skip;
    }
  }
  bool end_inner = token.size() >= 2 &&
                   token.substr(0, token.size() - 1).find(END_CHAR) != std::u32string_view::npos;
  if (!end_inner) return Admission::Insert;
  if (options.forbid_end_inner) return Admission::Skip;
  if (options.cross_word_whole_only) {
    if (token.back() != END_CHAR || token.front() == END_CHAR) return Admission::Skip;
    return Admission::InsertAtWordStart;
  }
  return Admission::Insert;
}

std::string unk_not_found_message(std::string_view token) {
  return "unk_token " + quote_escaped(token) + " not found in vocab";
}

Result<DpTokenizer> DpTokenizer::load(const std::string& vocab_file,
                                      std::optional<std::string_view> unk_token,
                                      const DpOptions& options) {
  auto vocab = read_vocab_json(vocab_file);
  if (!vocab) return std::move(vocab).error();
  return from_entries(std::move(vocab).value(), unk_token, options);
}

Result<DpTokenizer> DpTokenizer::from_entries(VocabEntries vocab,
                                              std::optional<std::string_view> unk_token,
                                              const DpOptions& options) {
  // 1. The unknown token's id.
  std::string_view unk = unk_token.value_or("<unk>");
  const std::pair<std::string, std::uint32_t>* unk_entry = nullptr;
  for (const auto& e : vocab) {
    if (e.first == unk) {
      unk_entry = &e;
      break;
    }
  }
  if (unk_entry == nullptr) return Error(unk_not_found_message(unk));

  DpTokenizer t;
  t.unk_id_ = unk_entry->second;
  t.unk_token_ = std::string(unk);
  t.options_ = options;
  t.vocab_size_ = vocab.size();

  // 2. The admitted tokens into the trie; word-start marks go by id.
  TokenTrieBuilder builder;
  std::u32string chars;
  for (const auto& [token, id] : vocab) {
    t.max_id_ = std::max(t.max_id_, id);
    chars.clear();
    for (const char* p = token.data(); p < token.data() + token.size();) {
      chars.push_back(decode_utf8(p));
    }
    Admission a = admit_token(chars, options);
    if (a == Admission::Skip) continue;
    if (a == Admission::InsertAtWordStart) builder.require_word_start(id);
    builder.insert(chars, id);
  }
  t.trie_ = std::move(builder).build();
  t.vocab_ = std::move(vocab);
  return t;
}

void DpTokenizer::encode(std::string_view text, std::vector<TokenId>& out) const {
  encode_text(trie_, text, unk_id_, options_.cross_word_whole_only, out);
}

std::vector<std::vector<TokenId>> DpTokenizer::encode_batch(std::vector<std::string>& texts) const {
  std::vector<std::vector<TokenId>> results(texts.size());
  // The process-wide default pool (TBB's implicit arena); results go by index,
  // so the order never depends on scheduling.
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, texts.size()),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                encode(texts[i], results[i]);
                                std::string().swap(texts[i]);
                              }
                            });
  return results;
}

}  // namespace vt
