// The strict reader of a tokenizer directory's vocab.json: one JSON object
// whose members map token strings to ids in 0 .. 2^32-1.
//
// Written here rather than taken from a general JSON library so that every
// failure, a wrong value type or an out-of-range id included, names its place
// as "line L column C" (1-based; the column counts characters).
//
//   auto v = read_vocab_json(path);   // Error "open vocab failed: ..." or
//                                     // "parse vocab.json failed: ..."
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace vt {

// One member per distinct key, in order of first appearance; a repeated key
// keeps its first position and takes the later value.
using VocabEntries = std::vector<std::pair<std::string, std::uint32_t>>;

// Parses the whole text as one object. Accepted: JSON white space around
// tokens, every JSON string escape (surrogate pairs combine; a lone surrogate
// is an error), integers written without fraction or exponent ("-0" is 0).
// Refused, each with its line and column: any other value type, a number
// outside 0 .. 4294967295, invalid UTF-8 or a raw control character inside a
// string, and anything but white space after the object.
Result<VocabEntries> parse_vocab_json(std::string_view text);

// The entries as one compact JSON object in their order, for pickled
// tokenizers: parse_vocab_json reads it back to equal entries. Only '"', '\\'
// and control characters are escaped; the rest stays raw UTF-8.
std::string vocab_json_text(const VocabEntries& vocab);

// Reads the file and parses it. Errors: "open vocab failed: " + the system's
// error text when the file cannot be opened; "parse vocab.json failed: " +
// the reader's message (or the system's text of a failed read) otherwise.
Result<VocabEntries> read_vocab_json(const std::string& path);

}  // namespace vt
