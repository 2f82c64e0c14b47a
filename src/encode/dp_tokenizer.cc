/*
 * Loads a vocabulary into a trie-based tokenizer and turns ids back into text. Loading resolves
 * the unknown token's id, passes each entry through admit_token under switches read from the
 * environment or given by name, inserts the admitted entries into the trie, and builds id and
 * token lookups over the kept vocabulary. Encoding goes to the segment functions and takes the
 * text-form path when keep_whitespace or byte_fallback is set. Decoding turns markers into spaces
 * and, under byte fallback, turns runs of byte tokens back into UTF-8. Batch calls run in parallel
 * and store each result by index.
 */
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
  // cross_word_whole_only stays off when forbid_end_inner is on, because forbid_end_inner already
  // skips every token it would restrict.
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
      // Names must match exactly, and any other name fails the whole call; a name given twice
      // changes nothing.
      return Error("unknown encoder switch " + quote_escaped(n));
    }
  }
  DpOptions o;
  o.forbid_end_inner = end_inner;
  o.cross_word_whole_only = whole_only && !end_inner;  // as from_env reads them
  o.forbid_punct_tokens = punct;
  return o;
}

// Names come out in a fixed order, and passing them to from_names gives back the same three flags.
std::vector<std::string> DpOptions::names() const {
  std::vector<std::string> on;
  if (forbid_end_inner) on.emplace_back(FORBID_END_INNER);
  if (cross_word_whole_only) on.emplace_back(CROSS_WORD_WHOLE_ONLY);
  if (forbid_punct_tokens) on.emplace_back(FORBID_PUNCT_TOKENS);
  return on;
}

Admission admit_token(std::u32string_view token, const DpOptions& options) {
  // Under this rule, a token of two or more characters is skipped if any character is neither the
  // marker nor alphanumeric; single characters are never skipped by it.
  if (options.forbid_punct_tokens && token.size() >= 2) {
    for (char32_t c : token) {
      if (c != END_CHAR && !is_alnum(c)) return Admission::Skip;
    }
  }
  // The marker sits somewhere other than the last position, so the token spans a word boundary:
  // "aĠb" does, "abĠ" does not.
  bool end_inner = token.size() >= 2 &&
                   token.substr(0, token.size() - 1).find(END_CHAR) != std::u32string_view::npos;
  if (!end_inner) return Admission::Insert;
  if (options.forbid_end_inner) return Admission::Skip;
  if (options.cross_word_whole_only) {
    // Only whole words may be joined: "aĠbĠ" is inserted, marked for word starts only, while "aĠb"
    // and "ĠaĠ" are skipped.
    if (token.back() != END_CHAR || token.front() == END_CHAR) return Admission::Skip;
    return Admission::InsertAtWordStart;
  }
  return Admission::Insert;
}

namespace {

bool is_special_token(std::string_view token) {
  return std::find(std::begin(SPECIAL_TOKENS), std::end(SPECIAL_TOKENS), token) !=
         std::end(SPECIAL_TOKENS);
}

}  // namespace

Admission admit_token(std::string_view token, std::u32string_view chars, const DpOptions& options) {
  // Under byte fallback, byte tokens stay out of the trie and are reached through byte_ids_. Under
  // keep_whitespace, the special tokens are never matched in text.
  if (options.byte_fallback && byte_of_token(token) >= 0) return Admission::Skip;
  if (options.keep_whitespace && is_special_token(token)) return Admission::Skip;
  return admit_token(chars, options);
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
  // Points into vocab; it is read at the assignment below, before vocab is moved. The first
  // matching entry wins.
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
  // Counts every entry, including duplicates and entries that admit_token skips.
  t.vocab_size_ = vocab.size();

  // 2. The admitted tokens into the trie; word-start marks go by id.
  TokenTrieBuilder builder;
  std::u32string chars;
  for (const auto& [token, id] : vocab) {
    // max_id_ covers every id, including those of skipped tokens.
    t.max_id_ = std::max(t.max_id_, id);
    chars.clear();
    // decode_utf8 advances p past one character on each call.
    for (const char* p = token.data(); p < token.data() + token.size();) {
      chars.push_back(decode_utf8(p));
    }
    Admission a = admit_token(token, chars, options);
    if (a == Admission::Skip) continue;
    // The word-start mark is registered by id, before the token is inserted.
    if (a == Admission::InsertAtWordStart) builder.require_word_start(id);
    builder.insert(chars, id);
  }
  t.trie_ = std::move(builder).build();
  t.vocab_ = std::move(vocab);
  // id_of_token_ keys are views into the strings held by vocab_, so indexing happens only after
  // vocab_ has taken ownership; moving the tokenizer moves the vector's buffer without relocating
  // those strings.
  t.index_vocab();
  // 3. The byte tokens the fallback encodes with.
  if (options.byte_fallback) {
    // byte_ids_ is indexed by byte value. Loading fails at the first byte, in order, whose token
    // is missing.
    t.byte_ids_.resize(256);
    for (unsigned b = 0; b < 256; ++b) {
      auto id = t.token_to_id(byte_token(b));
      if (!id) {
        return Error(
            "byte_fallback needs the 256 byte tokens <0x00> to <0xFF> in the "
            "vocabulary; " +
            byte_token(b) + " is missing");
      }
      t.byte_ids_[b] = *id;
    }
  }
  return t;
}

void DpTokenizer::index_vocab() {
  entry_of_id_.reserve(vocab_.size());
  id_of_token_.reserve(vocab_.size());
  for (std::size_t i = 0; i < vocab_.size(); ++i) {
    // try_emplace keeps the first entry when an id or a token appears more than once.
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

namespace {

// Length of the valid UTF-8 prefix of a sequence starting at s[0] (a lead
// byte), and whether it is complete: the Unicode "maximal subpart" rule.
std::pair<std::size_t, bool> utf8_prefix(std::string_view s) {
  // lo and hi narrow the second byte: E0 and F0 exclude overlong forms, ED excludes surrogates and
  // F4 excludes values above U+10FFFF. C0, C1, F5 and above, and stray continuation bytes fall to
  // the last branch as one invalid byte.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  // Stops at the first byte outside its range or at the end of input: "\xE2\x82" alone gives
  // {2,false}, and both bytes become one U+FFFD.
  for (; k < need && k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return {k, k == need};
}

}  // namespace

// Each turn consumes at least one byte, so the loop ends. Complete sequences are copied, and each
// incomplete or invalid maximal subpart becomes one U+FFFD.
void append_bytes_replacing(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
      out += bytes[0];
      bytes.remove_prefix(1);
      continue;
    }
    auto [len, complete] = utf8_prefix(bytes);
    if (complete) {
      out.append(bytes.substr(0, len));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    bytes.remove_prefix(len);
  }
}

Result<std::string> DpTokenizer::decode(std::span<const TokenId> ids, bool skip_special) const {
  const DpOptions& o = options_;
  if (o.keep_whitespace || o.byte_fallback) {
    // Text pieces in order: a run of byte tokens becomes characters, and a
    // marker waits for the next character to know whether it is a space.
    std::string text;
    std::string bytes;            // the pending run of byte tokens
    bool marker_pending = false;  // keep_whitespace: a marker not yet read
    // A pending marker becomes a space only before a character that is not white space: a marker
    // then "x" gives " x", while a marker then "\n" gives just "\n". A marker still pending at the
    // end writes nothing.
    auto put_chars = [&](std::string_view s) {
      if (s.empty()) return;
      if (marker_pending) {
        const char* p = s.data();
        if (!is_white_space(decode_utf8(p))) text += ' ';
        marker_pending = false;
      }
      text.append(s);
    };
    // Converting the whole run at once joins a multi-byte character split across several byte
    // tokens.
    auto flush_bytes = [&] {
      if (bytes.empty()) return;
      std::string chars;
      append_bytes_replacing(bytes, chars);
      bytes.clear();
      put_chars(chars);
    };
    for (TokenId id : ids) {
      const std::string* token = id_to_token(id);
      if (token == nullptr) return Error("id " + std::to_string(id) + " is not in the vocabulary");
      const bool special = is_special_token(*token);
      if (skip_special && special) continue;
      if (o.byte_fallback && !byte_ids_.empty()) {
        // A byte token counts only if its id is the one recorded for that byte; another id with
        // the same text decodes as an ordinary token.
        if (int b = byte_of_token(*token); b >= 0 && byte_ids_[static_cast<unsigned>(b)] == id) {
          bytes += static_cast<char>(b);
          continue;
        }
      }
      flush_bytes();
      // The unknown token is excluded here and goes through marker handling like any other token.
      if (special && o.keep_whitespace && id != unk_id_) {
        // Not from the text (the encoder never matches the five in it): the
        // text before it ends here.
        marker_pending = false;
        text.append(*token);
        continue;
      }
      std::string_view rest = *token;
      // Loops because one token can hold several markers, for example "aĠbĠ".
      for (std::size_t at; (at = rest.find(END_TOKEN)) != std::string_view::npos;) {
        put_chars(rest.substr(0, at));
        rest.remove_prefix(at + END_TOKEN.size());
        if (o.keep_whitespace) {
          marker_pending = true;
        } else {
          text += ' ';
        }
      }
      put_chars(rest);
    }
    flush_bytes();
    // With keep_whitespace the text keeps its leading and trailing white space; otherwise it is
    // trimmed.
    if (o.keep_whitespace) return text;
    std::string_view kept = trim_white_space(text);
    // Returns the string unchanged, with no copy, when there is nothing to trim.
    if (kept.size() == text.size()) return text;
    return std::string(kept);
  }
  std::string text;
  for (TokenId id : ids) {
    const std::string* token = id_to_token(id);
    if (token == nullptr) return Error("id " + std::to_string(id) + " is not in the vocabulary");
    if (skip_special && is_special_token(*token)) continue;
    // Every marker (UTF-8 C4 A0) becomes one space.
    std::string_view rest = *token;
    for (std::size_t at; (at = rest.find("\xC4\xA0")) != std::string_view::npos;) {
      text.append(rest.substr(0, at));
      text += ' ';
      rest.remove_prefix(at + 2);
    }
    text.append(rest);
  }
  // Markers at the ends turn into spaces that this trim removes, so "Ġa" decodes to "a".
  std::string_view kept = trim_white_space(text);
  if (kept.size() == text.size()) return text;
  return std::string(kept);
}

Result<std::vector<std::string>> DpTokenizer::decode_batch(
    const std::vector<std::vector<TokenId>>& batch, bool skip_special) const {
  std::vector<std::string> texts(batch.size());
  // Errors are stored by index, and the loop below returns the one with the lowest index, so the
  // reported error does not depend on scheduling.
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
  // The text-form encoder handles both keep_whitespace and byte_fallback; otherwise the plain
  // encoder runs.
  if (options_.keep_whitespace || options_.byte_fallback) {
    encode_text_form(trie_, text, unk_id_, options_.cross_word_whole_only, encode_form(), out,
                     &spans);
    return;
  }
  encode_text_with_spans(trie_, text, unk_id_, options_.cross_word_whole_only, out, spans);
}

std::vector<DpTokenizer::Encoded> DpTokenizer::encode_batch_with_spans(
    std::vector<std::string>& texts) const {
  std::vector<Encoded> results(texts.size());
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, texts.size()),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                encode_with_spans(texts[i], results[i].ids, results[i].spans);
                                // Swapping with an empty string frees each input as soon as it is
                                // encoded; the caller's texts are left empty.
                                std::string().swap(texts[i]);
                              }
                            });
  return results;
}

void DpTokenizer::encode(std::string_view text, std::vector<TokenId>& out) const {
  if (options_.keep_whitespace || options_.byte_fallback) {
    encode_text_form(trie_, text, unk_id_, options_.cross_word_whole_only, encode_form(), out,
                     nullptr);
    return;
  }
  encode_text(trie_, text, unk_id_, options_.cross_word_whole_only, out);
}

std::vector<std::vector<TokenId>> DpTokenizer::encode_batch(std::vector<std::string>& texts) const {
  std::vector<std::vector<TokenId>> results(texts.size());
  // The process-wide default pool (TBB's implicit arena); results go by index,
  // so the order never depends on scheduling.
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, texts.size()),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                // Each slot is written by exactly one iteration, so no lock is
                                // needed.
                                encode(texts[i], results[i]);
                                std::string().swap(texts[i]);
                              }
                            });
  return results;
}

}  // namespace vt
