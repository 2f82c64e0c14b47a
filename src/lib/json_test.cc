/*
 * Tests the JSON writer and the vocab reader and writer through their observable text.
 * json_file_text is checked for key order, indentation, empty containers and string escapes.
 * parse_vocab_json is checked on accepted inputs and on refused ones, each refusal with its exact
 * message, line and column. vocab_json_text is checked by parsing its output back to the same
 * entries. read_vocab_json is checked for the prefixes on its file errors.
 */
#include "lib/json.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// Keys come out sorted by bytes whatever the insertion order: "b" is added first but written after
// "a". Each level indents two more spaces, and empty arrays and objects stay on one line as [] and
// {}. The text ends with a newline, and the largest 64-bit value is written in full.
TEST(JsonFileText, NestsSortsAndIndents) {
  JsonValue inner = JsonValue::object();
  inner.add("z", JsonValue::array({std::uint64_t{0}, JsonValue(), "x"}));
  inner.add("empty_array", JsonValue::array({}));
  inner.add("empty_object", JsonValue::object());
  JsonValue top = JsonValue::object();
  top.add("b", std::move(inner));
  top.add("\xc4\xa0", std::uint64_t{18446744073709551615u});  // sorts after ASCII keys
  top.add("a", std::uint64_t{10});
  EXPECT_EQ(json_file_text(top),
            "{\n"
            "  \"a\": 10,\n"
            "  \"b\": {\n"
            "    \"empty_array\": [],\n"
            "    \"empty_object\": {},\n"
            "    \"z\": [\n"
            "      0,\n"
            "      null,\n"
            "      \"x\"\n"
            "    ]\n"
            "  },\n"
            "  \"\xc4\xa0\": 18446744073709551615\n"
            "}\n");
}

// Each case pairs a raw string with its expected quoted form, and `why` is printed when it fails.
// A bare string value is written as one line plus a newline, hence written + "\n" below.
TEST(JsonFileText, StringEscapes) {
  struct Case {
    std::string raw;
    std::string written;
    const char* why;
  };
  const Case cases[] = {
      {"a\"b", "\"a\\\"b\"", "double quote gets a backslash"},
      {"a\\b", "\"a\\\\b\"", "backslash doubled"},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\"", "the five short escapes"},
      {std::string("x\x01y", 3), "\"x\\u0001y\"", "other control: \\u00 and two hex digits"},
      {std::string("\x00", 1), "\"\\u0000\"", "NUL"},
      {"\x1b\x1f", "\"\\u001b\\u001f\"", "hex digits are lower case"},
      {"\x7f", "\"\x7f\"", "DEL stays raw"},
      {"/", "\"/\"", "slash stays raw"},
      {"\xc4\xa0\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc4\xa0\xe6\x97\xa5\xf0\x9f\x98\x80\"",
       "non-ASCII stays raw UTF-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_file_text(JsonValue(c.raw)), c.written + "\n") << c.why;
}

// Entry order matters because results are compared with ==. The repeated-key case shows that a key
// keeps the position of its first appearance.
struct Good {
  const char* json;
  VocabEntries expected;
};

// Accepted inputs include white space (including \r) around the object, -0 read as 0, and
// 4294967295 as the largest id.
TEST(ParseVocabJson, Accepts) {
  const Good cases[] = {
      {"{}", {}},
      {" \r\n\t{ } \n", {}},
      {"{\"a\": 5, \"\xc4\xa0\": 6}", {{"a", 5}, {"\xc4\xa0", 6}}},
      {"{\"a\":0,\"b\":4294967295}", {{"a", 0}, {"b", 4294967295u}}},
      {"{\"a\": -0}", {{"a", 0}}},
      // a repeated key keeps its place and takes the later value
      {"{\"a\": 1, \"b\": 2, \"a\": 3}", {{"a", 3}, {"b", 2}}},
      // every escape; \u00e9 and a surrogate pair become UTF-8
      {R"({"\"\\\/\b\f\n\r\t": 1, "\u00e9\uD83D\uDE00\u0001": 2})",
       {{"\"\\/\b\f\n\r\t", 1}, {"\xc3\xa9\xf0\x9f\x98\x80\x01", 2}}},
  };
  for (const auto& c : cases) {
    auto r = parse_vocab_json(c.json);
    // ASSERT ends this test at the first failure, so *r is never read from an error result.
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

struct Bad {
  const char* json;
  const char* message;
};

// Columns are 1-based and point at the start of the offending token. In "{\"a\": -1}" the value
// begins after the six characters {"a": and a space, so it is column 7. In "{\"a\": 1} x" the
// object takes eight characters and a space follows, so x is at column 10.
TEST(ParseVocabJson, RefusesWithLineAndColumn) {
  const Bad cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[]", "expected an object of token ids at line 1 column 1"},
      {"{\"a\": -1}", "number out of range, expected an id in 0..4294967295 at line 1 column 7"},
      {"{\"a\": 4294967296}",
       "number out of range, expected an id in 0..4294967295 at line 1 column 7"},
      {"{\"a\": 99999999999999999999999}",
       "number out of range, expected an id in 0..4294967295 at line 1 column 7"},
      {"{\"a\":\n  1.5}",
       "invalid type: floating point number, expected an id in 0..4294967295 at line 2 column 3"},
      {"{\"a\": 1e3}",
       "invalid type: floating point number, expected an id in 0..4294967295 at line 1 column 7"},
      {"{\"a\": true}", "invalid type: boolean, expected an id in 0..4294967295 at line 1 column 7"},
      {"{\"a\": \"1\"}", "invalid type: string, expected an id in 0..4294967295 at line 1 column 7"},
      {"{\"a\": null}", "invalid type: null, expected an id in 0..4294967295 at line 1 column 7"},
      {"{\"a\": [1]}", "invalid type: array, expected an id in 0..4294967295 at line 1 column 7"},
      {"{\"a\": 01}", "invalid number: leading zero at line 1 column 7"},
      {"{\"a\": +1}", "expected value at line 1 column 7"},
      {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
      {"{\"a\": 1}{}", "trailing characters at line 1 column 9"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"{\"a\" 1}", "expected ':' at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected ',' or '}' at line 1 column 9"},
      {"{a: 1}", "expected a string key at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 8"},
      {"{\"ab", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\tb\": 1}", "control character in string at line 1 column 4"},
      {"{\"\\x\": 1}", "invalid escape at line 1 column 3"},
      {"{\"\\u12G4\": 1}", "invalid \\u escape at line 1 column 7"},
      {"{\"\\uD800\": 1}", "lone leading surrogate in \\u escape at line 1 column 3"},
      {"{\"\\uD800\\u0041\": 1}", "lone leading surrogate in \\u escape at line 1 column 3"},
      {"{\"\\uDC00\": 1}", "lone trailing surrogate in \\u escape at line 1 column 3"},
      // the column counts characters: "é" before the bad byte is one
      {"{\"\xc3\xa9\xff\": 1}", "invalid UTF-8 in string at line 1 column 4"},
      {"{\"\xed\xa0\x80\": 1}", "invalid UTF-8 in string at line 1 column 3"},  // encoded surrogate
      {"{\"a\": 1,\n\"b\": 2,\n\"c\": -7}",
       "number out of range, expected an id in 0..4294967295 at line 3 column 6"},
  };
  // Every refusal must carry exactly the expected message; ASSERT_FALSE stops the test before
  // error() is read from a success.
  for (const auto& c : cases) {
    auto r = parse_vocab_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
}

// The entries exercise escaping, control bytes including NUL, raw UTF-8, DEL, an empty key and the
// largest id. Parsing the written text must give the same entries in the same order.
TEST(VocabJsonText, ParsesBackToTheSameEntries) {
  const VocabEntries vocab = {
      {"<unk>", 0},
      {"a\"b\\c", 7},                            // escaped characters
      {std::string("x\0y\x01\n\x1f", 6), 8},     // control characters, NUL included
      {"\xc4\xa0\xe6\x97\xa5\xf0\x9f\x98\x80\x7f", 9},  // raw UTF-8 and DEL
      {"", 10},
      {"z", 4294967295u},
  };
  std::string text = vocab_json_text(vocab);
  // The first 12 characters are {"<unk>":0," which shows that the first entry is written first,
  // with no spaces, and is followed by a comma.
  EXPECT_EQ(text.substr(0, 12), "{\"<unk>\":0,\"");
  auto back = parse_vocab_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, vocab);
  // An empty vocab is written as "{}" with no trailing newline, unlike json_file_text.
  EXPECT_EQ(vocab_json_text({}), "{}");
  // Compact: no spaces, and every control character as \u00xx (pickles keep their bytes).
  EXPECT_EQ(vocab_json_text({{"a\"\\\n\x01", 1}, {"b", 2}}),
            "{\"a\\\"\\\\\\u000a\\u0001\":1,\"b\":2}");
}

// Each file error reads as a fixed prefix followed by the Error::os text. A missing path fails at
// "open vocab", while a directory opens but fails under "parse vocab.json".
TEST(ReadVocabJson, FileErrorsCarryTheirPrefix) {
  auto missing = read_vocab_json("/nonexistent/vocab.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open vocab failed: No such file or directory (os error 2)");
  auto dir = read_vocab_json("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "parse vocab.json failed: Is a directory (os error 21)");
  // The 6-byte path holds a NUL inside it, and the expected outcome is an open failure with os
  // error 22.
  auto nul = read_vocab_json(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "open vocab failed: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace vt
