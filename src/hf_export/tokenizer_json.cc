/*
 * Builds a `tokenizers` pipeline JSON value from the tokens in id order. Each token is decoded to
 * code points and scored according to admit_token. Single-character tokens, plus END_CHAR, form an
 * alphabet whose complement becomes the Split pre-tokenizer's regex. Small helpers assemble the
 * normalizer, decoder, post-processor and added-token entries, and the root object holds all of
 * them. keep_whitespace and tokens admitted only at a word start return an Error instead of a
 * value.
 */
#include "hf_export/tokenizer_json.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/strings.h"
#include "text/normalize.h"
#include "text/tokens.h"

namespace vt {
namespace {

// Each token costs 2^31, so the token count outweighs any tie term.
constexpr std::int64_t TOKEN_COST = std::int64_t{1} << 31;
constexpr std::int64_t WORD_END_BONUS = 256;  // above every length term
// With lengths capped at 15 the length term is at most 225, below the 256 bonus, so the bonus
// always wins. For fixed total length, squares favour even splits: 2+2 costs 8, 1+3 costs 10.
constexpr std::int64_t LENGTH_CAP = 15;       // 15^2 + 256 < 2^9

// The 25 White_Space code points as a character-class body.
constexpr const char* WHITE_CLASS =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

// Formats a code point as a regex escape, e.g. 0x2028 gives "\x{2028}"; 16 bytes hold the longest
// form "\x{10FFFF}" plus the NUL.
std::string code_point(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  return buf;
}

// A class matching every scalar value outside `alphabet` (sorted, distinct);
// surrogates are left out, the regex engine refuses them.
std::string complement_class(const std::vector<char32_t>& alphabet) {
  // Emits one range for each gap in the sorted alphabet, each range split around the surrogate
  // block. For {0x61, 0x62} the result is [\x{0}-\x{60}\x{63}-\x{D7FF}\x{E000}-\x{10FFFF}]. If
  // 0x10FFFF is in the alphabet, next becomes 0x110000 and the final range is empty.
  std::string out = "[";
  auto add_range = [&](char32_t lo, char32_t hi) {  // inclusive, may be empty
    auto piece = [&](char32_t a, char32_t b) {
      if (a > b) return;
      out += code_point(a);
      if (b > a) out += "-" + code_point(b);
    };
    // A range that lies wholly inside D800–DFFF leaves both pieces empty and emits nothing.
    if (lo > hi) return;
    piece(lo, std::min<char32_t>(hi, 0xD7FF));
    piece(std::max<char32_t>(lo, 0xE000), hi);
  };
  char32_t next = 0;
  for (char32_t c : alphabet) {
    if (c > next) add_range(next, c - 1);
    next = c + 1;
  }
  add_range(next, 0x10FFFF);
  out += "]";
  return out;
}

JsonValue regex_pattern(std::string regex) {
  JsonValue p = JsonValue::object();
  p.add("Regex", std::move(regex));
  return p;
}

JsonValue string_pattern(std::string text) {
  JsonValue p = JsonValue::object();
  p.add("String", std::move(text));
  return p;
}

JsonValue replace(JsonValue pattern, std::string content) {
  JsonValue r = JsonValue::object();
  r.add("type", "Replace");
  r.add("pattern", std::move(pattern));
  r.add("content", std::move(content));
  return r;
}

JsonValue typed(const char* type) {
  JsonValue v = JsonValue::object();
  v.add("type", type);
  return v;
}

JsonValue special_piece(const char* id) {
  JsonValue inner = JsonValue::object();
  inner.add("id", id);
  inner.add("type_id", std::uint64_t{0});
  JsonValue v = JsonValue::object();
  v.add("SpecialToken", std::move(inner));
  return v;
}

JsonValue sequence_piece(const char* id) {
  JsonValue inner = JsonValue::object();
  inner.add("id", id);
  inner.add("type_id", std::uint64_t{0});
  JsonValue v = JsonValue::object();
  v.add("Sequence", std::move(inner));
  return v;
}

JsonValue added_token(std::uint64_t id, const char* content) {
  JsonValue t = JsonValue::object();
  t.add("id", id);
  t.add("content", content);
  t.add("single_word", JsonValue::boolean(false));
  t.add("lstrip", JsonValue::boolean(false));
  t.add("rstrip", JsonValue::boolean(false));
  t.add("normalized", JsonValue::boolean(false));
  t.add("special", JsonValue::boolean(true));
  return t;
}

JsonValue post_processor() {
  JsonValue specials = JsonValue::object();
  // SPECIAL_TOKENS is indexed by id, so 2 and 3 are the entries for <s> and </s> used by both
  // templates.
  for (std::uint64_t id : {2, 3}) {
    JsonValue s = JsonValue::object();
    s.add("id", SPECIAL_TOKENS[id]);
    s.add("ids", JsonValue::array({JsonValue(id)}));
    s.add("tokens", JsonValue::array({JsonValue(SPECIAL_TOKENS[id])}));
    specials.add(SPECIAL_TOKENS[id], std::move(s));
  }
  JsonValue p = typed("TemplateProcessing");
  p.add("single", JsonValue::array({special_piece("<s>"), sequence_piece("A"),
                                    special_piece("</s>")}));
  p.add("pair", JsonValue::array({special_piece("<s>"), sequence_piece("A"), special_piece("</s>"),
                                  sequence_piece("B"), special_piece("</s>")}));
  p.add("special_tokens", std::move(specials));
  return p;
}

JsonValue normalizer() {
  const std::string white = std::string("[") + WHITE_CLASS + "]";
  const std::string word_char = std::string("[^") + WHITE_CLASS + "]";
  JsonValue n = typed("Sequence");
  // 1. The marker after each word's last character; 2. white space dropped.
  n.add("normalizers",
        JsonValue::array({replace(regex_pattern("(?<=" + word_char + ")(?=" + white +
                                                          "|\\z)"),
                                  "\u0120"),
                          replace(regex_pattern(white + "+"), "")}));
  return n;
}

JsonValue decoder(bool byte_fallback) {
  std::vector<JsonValue> steps;
  if (byte_fallback) steps.push_back(typed("ByteFallback"));  // <0xHH> runs to characters
  steps.push_back(replace(string_pattern("\u0120"), " "));
  steps.push_back(typed("Fuse"));
  steps.push_back(replace(regex_pattern("\\A +| +\\z"), ""));
  JsonValue d = typed("Sequence");
  d.add("decoders", JsonValue::array(std::move(steps)));
  return d;
}

}  // namespace

Result<JsonValue> hf_tokenizer_json(std::span<const std::string_view> tokens_by_id,
                                    const DpOptions& options) {
  if (options.keep_whitespace) {
    // The marker stands for a space only between two words, and a typed
    // U+0120 must stay text: a decoder step sees one token at a time and
    // cannot look at the next character, and after the byte fallback a typed
    // U+0120 is indistinguishable from a marker.
    return Error(
        "keep_whitespace: a marker reads as a space only before a non-white-space "
        "character and a typed U+0120 is no marker, which the decoders of "
        "tokenizer.json cannot express");
  }
  // 1. Scores, and the characters that are tokens of their own.
  std::vector<JsonValue> vocab;
  vocab.reserve(tokens_by_id.size());
  // END_CHAR is always in the alphabet, so the marker the normalizer inserts is never cut out
  // alone, and the alphabet is never empty.
  std::vector<char32_t> alphabet{END_CHAR};
  std::u32string chars;
  for (std::string_view token : tokens_by_id) {
    chars.clear();
    // decode_utf8 advances p; chars is cleared and reused for each token.
    for (const char* p = token.data(); p < token.data() + token.size();) chars.push_back(decode_utf8(p));
    const auto len = static_cast<std::int64_t>(chars.size());
    std::int64_t score;
    switch (admit_token(token, chars, options)) {
      case Admission::Skip:
        // A skipped token of len characters costs (len+1)·2^31. For three characters that is
        // -4·2^31, against about -3·2^31 for three one-character tokens.
        score = -TOKEN_COST * (len + 1);
        break;
      case Admission::InsertAtWordStart:
        return Error("the token " + quote_escaped(token) +
                     " may only start where a word begins "
                     "(VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY), which tokenizer.json cannot "
                     "express");
      case Admission::Insert:
      default: {
        // "ab" followed by END_CHAR has len 3 and ends a word: -2^31 + 256 - 9.
        const std::int64_t capped = std::min(len, LENGTH_CAP);
        const bool ends_word = !chars.empty() && chars.back() == END_CHAR;
        score = -TOKEN_COST + (ends_word ? WORD_END_BONUS : 0) - capped * capped;
        break;
      }
    }
    // Skipped one-character tokens join the alphabet as well; only the character count decides.
    if (chars.size() == 1) alphabet.push_back(chars[0]);
    vocab.push_back(JsonValue::array({JsonValue(std::string(token)), JsonValue::signed_number(score)}));
  }
  // complement_class needs the alphabet sorted and distinct; duplicates come from END_CHAR or
  // repeated single characters.
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());

  // 2. The pipeline around the model.
  JsonValue model = typed("Unigram");
  // Id 0 is "<unk>" because the five specials come first in tokens_by_id.
  model.add("unk_id", std::uint64_t{0});
  model.add("vocab", JsonValue::array(std::move(vocab)));
  model.add("byte_fallback", JsonValue::boolean(options.byte_fallback));

  JsonValue pre = typed("Split");
  // Isolated makes each character matched by the class a piece of its own, which keeps the model
  // from fusing a run of them into one unknown token.
  pre.add("pattern", regex_pattern(complement_class(alphabet)));
  pre.add("behavior", "Isolated");
  pre.add("invert", JsonValue::boolean(false));

  std::vector<JsonValue> added;
  for (std::uint64_t id = 0; id < std::size(SPECIAL_TOKENS); ++id) {
    added.push_back(added_token(id, SPECIAL_TOKENS[id]));
  }

  JsonValue root = JsonValue::object();
  root.add("version", "1.0");
  root.add("truncation", JsonValue());
  root.add("padding", JsonValue());
  root.add("added_tokens", JsonValue::array(std::move(added)));
  root.add("normalizer", normalizer());
  root.add("pre_tokenizer", std::move(pre));
  root.add("post_processor", post_processor());
  root.add("decoder", decoder(options.byte_fallback));
  root.add("model", std::move(model));
  return root;
}

}  // namespace vt
