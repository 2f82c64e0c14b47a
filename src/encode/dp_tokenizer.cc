#include "encode/dp_tokenizer.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "encode/segment.h"
#include "lib/env.h"
#include "lib/strings.h"
#include "text/normalize.h"
#include "text/tokens.h"
#include "text/unicode.h"

namespace vt {


namespace {

constexpr const char* FORBID_END_INNER = "VANTRI_TOKENIZER_FORBID_END_INNER";
constexpr const char* CROSS_WORD_WHOLE_ONLY = "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY";
constexpr const char* FORBID_PUNCT_TOKENS = "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS";

}  // namespace

DpOptions DpOptions::from_env() {
  DpOptions o;
  o.forbid_end_inner = env::switch_on(FORBID_END_INNER);
  o.cross_word_whole_only = !o.forbid_end_inner && env::switch_on(CROSS_WORD_WHOLE_ONLY);
  o.forbid_punct_tokens = env::switch_on(FORBID_PUNCT_TOKENS);
  return o;
}

Result<DpOptions> DpOptions::from_names(const std::vector<std::string>& names) {
  bool end_inner = false, whole_only = false, punct = false;
  for (const std::string& n : names) {
    if (n == FORBID_END_INNER) {
      end_inner = true;
    } else if (n == CROSS_WORD_WHOLE_ONLY) {
      whole_only = true;
    } else if (n == FORBID_PUNCT_TOKENS) {
      punct = true;
    } else {
      return Error("unknown encoder switch " + quote_escaped(n));
    }
  }
  DpOptions o;
  o.forbid_end_inner = end_inner;
  o.cross_word_whole_only = whole_only && !end_inner;  // as from_env reads them
  o.forbid_punct_tokens = punct;
  return o;
}

std::vector<std::string> DpOptions::names() const {
  std::vector<std::string> on;
  if (forbid_end_inner) on.emplace_back(FORBID_END_INNER);
  if (cross_word_whole_only) on.emplace_back(CROSS_WORD_WHOLE_ONLY);
  if (forbid_punct_tokens) on.emplace_back(FORBID_PUNCT_TOKENS);
  return on;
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
  t.index_vocab();
  return t;
}

void DpTokenizer::index_vocab() {
  entry_of_id_.reserve(vocab_.size());
  id_of_token_.reserve(vocab_.size());
  for (std::size_t i = 0; i < vocab_.size(); ++i) {
    entry_of_id_.try_emplace(vocab_[i].second, static_cast<std::uint32_t>(i));
    id_of_token_.try_emplace(std::string_view(vocab_[i].first), vocab_[i].second);
  }
}

const std::string* DpTokenizer::id_to_token(TokenId id) const {
  auto it = entry_of_id_.find(id);
  return it == entry_of_id_.end() ? nullptr : &vocab_[it->second].first;
}

std::optional<TokenId> DpTokenizer::token_to_id(std::string_view token) const {
  auto it = id_of_token_.find(token);
  if (it == id_of_token_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> DpTokenizer::decode(std::span<const TokenId> ids, bool skip_special) const {
  std::string text;
  for (TokenId id : ids) {
    const std::string* token = id_to_token(id);
    if (token == nullptr) return Error("id " + std::to_string(id) + " is not in the vocabulary");
    if (skip_special && std::find(std::begin(SPECIAL_TOKENS), std::end(SPECIAL_TOKENS),
                                  std::string_view(*token)) != std::end(SPECIAL_TOKENS)) {
      continue;
    }
    // Every marker (UTF-8 C4 A0) becomes one space.
    std::string_view rest = *token;
    for (std::size_t at; (at = rest.find("\xC4\xA0")) != std::string_view::npos;) {
      text.append(rest.substr(0, at));
      text += ' ';
      rest.remove_prefix(at + 2);
    }
    text.append(rest);
  }
  std::string_view kept = trim_white_space(text);
  if (kept.size() == text.size()) return text;
  return std::string(kept);
}

Result<std::vector<std::string>> DpTokenizer::decode_batch(
    const std::vector<std::vector<TokenId>>& batch, bool skip_special) const {
  std::vector<std::string> texts(batch.size());
  std::vector<std::optional<Error>> errors(batch.size());
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, batch.size()),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                auto text = decode(batch[i], skip_special);
                                if (text) {
                                  texts[i] = std::move(text).value();
                                } else {
                                  errors[i] = std::move(text).error();
                                }
                              }
                            });
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  return texts;
}

void DpTokenizer::encode_with_spans(std::string_view text, std::vector<TokenId>& out,
                                    std::vector<CharSpan>& spans) const {
  encode_text_with_spans(trie_, text, unk_id_, options_.cross_word_whole_only, out, spans);
}

std::vector<DpTokenizer::Encoded> DpTokenizer::encode_batch_with_spans(
    std::vector<std::string>& texts) const {
  std::vector<Encoded> results(texts.size());
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, texts.size()),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                encode_with_spans(texts[i], results[i].ids, results[i].spans);
                                std::string().swap(texts[i]);
                              }
                            });
  return results;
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
