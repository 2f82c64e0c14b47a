// JSON both ways, as the tokenizer directory uses it; the export writes with
// it and the encoder reads with it.
//
// Writing: a small value tree (JsonValue) and one fixed layout for files
// (json_file_text): members in byte order of their keys, two spaces per
// level, minimal escaping, raw UTF-8, so the same value always gives the
// same bytes. vocab_json_text is the compact form a pickled tokenizer
// carries.
//
// Reading: only what a vocab.json holds, one object whose members map token
// strings to ids in 0 .. 2^32-1. Written here rather than taken from a
// general JSON library so that every failure, a wrong value type or an
// out-of-range id included, names its place as "line L column C" (1-based;
// the column counts characters).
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

// A JSON value of the kinds the export writes: null, unsigned integer,
// string, array, object, and for tokenizer.json booleans and signed
// integers. Objects keep their members in insertion order; the writer
// orders them by key.
class JsonValue {
 public:
  enum class Kind { Null, Number, String, Array, Object, Bool, Signed };

  JsonValue() = default;  // null
  JsonValue(std::uint64_t number) : kind_(Kind::Number), number_(number) {}
  JsonValue(std::string text) : kind_(Kind::String), text_(std::move(text)) {}
  JsonValue(const char* text) : JsonValue(std::string(text)) {}
  static JsonValue array(std::vector<JsonValue> items);
  static JsonValue object();
  static JsonValue boolean(bool value);
  static JsonValue signed_number(std::int64_t value);

  // Appends a member; the value must be an object. Keys are not deduplicated.
  JsonValue& add(std::string key, JsonValue value);
  // Reserves room for n members or elements.
  void reserve(std::size_t n);

  Kind kind() const { return kind_; }
  std::uint64_t number() const { return number_; }
  bool flag() const { return number_ != 0; }
  std::int64_t signed_value() const { return static_cast<std::int64_t>(number_); }
  const std::string& text() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }   // array elements / member values
  const std::vector<std::string>& keys() const { return keys_; }   // member keys, parallel to items

 private:
  Kind kind_ = Kind::Null;
  std::uint64_t number_ = 0;        // Number; Bool as 0/1; Signed in two's complement
  std::string text_;                // String
  std::vector<JsonValue> items_;    // Array elements, or Object values
  std::vector<std::string> keys_;   // Object keys, items_[i] belongs to keys_[i]
};

// The text of a JSON file: `value` with members in byte order of their keys,
// two spaces per level, one "\n" after the top-level value. In strings, '"'
// and '\\' get a backslash, \b \t \n \f \r their short escapes, other control
// characters "\u00xx" (lower-case hex); everything else stays raw UTF-8.
std::string json_file_text(const JsonValue& value);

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
// and control characters are escaped, the latter always as "\u00xx"; the rest
// stays raw UTF-8.
std::string vocab_json_text(const VocabEntries& vocab);

// Reads the file and parses it. Errors: "open vocab failed: " + the system's
// error text when the file cannot be opened; "parse vocab.json failed: " +
// the reader's message (or the system's text of a failed read) otherwise.
Result<VocabEntries> read_vocab_json(const std::string& path);

}  // namespace vt
