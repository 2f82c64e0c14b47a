// DpTokenizer's core: a vocab.json turned into a TokenTrie under the three
// encoder switches, and text encoded into the fewest tokens with it.
// Immutable after construction; encode and encode_batch may run on any number
// of threads at once. The Python class (dp_tokenizer_py.cc) wraps it.
//
// The vocabulary, the unknown token and the switches are kept after the trie
// is built: a pickled or copied tokenizer is rebuilt from them, so the copy
// encodes alike whatever the receiving process's environment says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "encode/segment.h"
#include "encode/trie.h"
#include "lib/json.h"
#include "lib/result.h"
#include "text/normalize.h"

namespace vt {

// The environment switches of the encoder, read at every construction, and
// the two text options a vocabulary was trained with (recorded in its
// directory's tokenizer_config.json, never read from the environment).
struct DpOptions {
  bool forbid_end_inner = false;       // drop tokens with U+0120 before their last character
  bool cross_word_whole_only = false;  // keep those only as whole words, at word starts
  bool forbid_punct_tokens = false;    // drop multi-character tokens with punctuation
  bool keep_whitespace = false;        // the keep_whitespace form; the five special tokens are text
  bool byte_fallback = false;          // an uncovered character becomes its byte tokens

  // The text options alone, as from_env and from_names leave them (off).
  TextForm text_form() const { return TextForm{keep_whitespace}; }

  // VANTRI_TOKENIZER_FORBID_END_INNER, VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY
  // (ignored while the first is on), VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS.
  static DpOptions from_env();
  // The switches named (the variable names above), as if exactly those were
  // set; an unknown name is an Error.
  static Result<DpOptions> from_names(const std::vector<std::string>& names);
  // The names of the switches in effect, in the order of the table above
  // (the text options are no switches).
  std::vector<std::string> names() const;
};

// What the vocabulary filters decide for one token. With byte_fallback the
// byte tokens, and with keep_whitespace the five special tokens, are never
// matched in text: they are skipped (`token` then is their UTF-8 string).
enum class Admission : std::uint8_t { Skip, Insert, InsertAtWordStart };
Admission admit_token(std::u32string_view token, const DpOptions& options);
Admission admit_token(std::string_view token, std::u32string_view chars, const DpOptions& options);

class DpTokenizer {
 public:
  // Reads `vocab_file` (errors as read_vocab_json) and builds the trie.
  // `unk_token` nothing means "<unk>"; a missing one fails with
  // "unk_token \"<token>\" not found in vocab".
  static Result<DpTokenizer> load(const std::string& vocab_file,
                                  std::optional<std::string_view> unk_token,
                                  const DpOptions& options);
  // The same from entries already read; `options` are taken as given.
  static Result<DpTokenizer> from_entries(VocabEntries vocab,
                                          std::optional<std::string_view> unk_token,
                                          const DpOptions& options);

  // The ids of one text; `out` is cleared first.
  void encode(std::string_view text, std::vector<TokenId>& out) const;
  // One result per text, by index, computed on the process-wide default
  // thread pool. Each text is released as soon as it is encoded.
  std::vector<std::vector<TokenId>> encode_batch(std::vector<std::string>& texts) const;
  // encode plus each id's span of code points in the text (segment.h).
  void encode_with_spans(std::string_view text, std::vector<TokenId>& out,
                         std::vector<CharSpan>& spans) const;
  struct Encoded {
    std::vector<TokenId> ids;
    std::vector<CharSpan> spans;
  };
  std::vector<Encoded> encode_batch_with_spans(std::vector<std::string>& texts) const;

  // Ids back to text: the tokens joined, every end-of-word marker a space,
  // white space at both ends removed; with skip_special the five special
  // tokens are left out. What the normalization dropped does not come back
  // (runs and kinds of white space, a typed marker reads as a space). An id
  // not in the vocabulary is an Error "id N is not in the vocabulary".
  // With byte_fallback, runs of byte tokens become the characters of their
  // bytes (an invalid sequence U+FFFD per maximal invalid part, as Python's
  // errors="replace"). With keep_whitespace nothing is trimmed and a marker
  // reads as one space before a non-white-space character, as nothing
  // elsewhere (before white space, at the end, before a special token), so
  // decode(encode(text)) == text.
  Result<std::string> decode(std::span<const TokenId> ids, bool skip_special) const;
  // One result per list, by index, on the default pool; the first failure wins.
  Result<std::vector<std::string>> decode_batch(const std::vector<std::vector<TokenId>>& batch,
                                                bool skip_special) const;
  // The token of an id / the id of a token, filtered tokens included; null
  // / nothing when absent. The pointer lives as long as the tokenizer.
  const std::string* id_to_token(TokenId id) const;
  std::optional<TokenId> token_to_id(std::string_view token) const;

  TokenId unk_id() const { return unk_id_; }
  bool cross_word_whole_only() const { return options_.cross_word_whole_only; }
  // What the tokenizer was built from: from_entries(vocab(), unk_token(),
  // options()) builds an equal one.
  const VocabEntries& vocab() const { return vocab_; }
  const std::string& unk_token() const { return unk_token_; }
  const DpOptions& options() const { return options_; }
  // Number of distinct tokens in the vocabulary file and its largest id.
  std::size_t vocab_size() const { return vocab_size_; }
  TokenId max_id() const { return max_id_; }

 DpTokenizer(DpTokenizer&&) = default;
  DpTokenizer& operator=(DpTokenizer&&) = default;
  // Not copyable: the lookup maps view into the tokenizer's own entries.
  DpTokenizer(const DpTokenizer&) = delete;
  DpTokenizer& operator=(const DpTokenizer&) = delete;

 private:
  DpTokenizer() = default;

  void index_vocab();
  // The text options for encode_text_form.
  EncodeForm encode_form() const {
    return EncodeForm{options_.keep_whitespace, byte_ids_.empty() ? nullptr : byte_ids_.data()};
  }

  TokenTrie trie_;
  TokenId unk_id_ = 0;
  std::vector<TokenId> byte_ids_;  // with byte_fallback: byte value -> id of its token (256)
  std::size_t vocab_size_ = 0;
  TokenId max_id_ = 0;
  VocabEntries vocab_;     // every entry of the file, filtered ones included
  std::string unk_token_;  // the name unk_id_ was looked up by
  DpOptions options_;      // the switches the trie was filtered with
  // Both directions over vocab_'s entries, which never change after
  // construction (moving the tokenizer moves the vector's buffer, not the
  // strings, so the views stay valid). On an id shared by two tokens, the
  // first in file order.
  absl::flat_hash_map<TokenId, std::uint32_t> entry_of_id_;  // id -> index in vocab_
  absl::flat_hash_map<std::string_view, TokenId> id_of_token_;
};

// "unk_token " + the token in double quotes + " not found in vocab"; inside
// the quotes a backslash precedes '"' and '\\', and control characters are
// written as \n, \r, \t or \u{hex}.
std::string unk_not_found_message(std::string_view token);

// Appends the characters of `bytes` to `out`, as Python's
// bytes.decode("utf-8", "replace") gives them: each maximal part of an
// invalid sequence becomes one U+FFFD.
void append_bytes_replacing(std::string_view bytes, std::string& out);

}  // namespace vt
