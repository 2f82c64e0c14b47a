#include "text/normalize.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

std::u32string chars(std::string_view s) {
  auto v = normalize_chars(s);
  return std::u32string(v.begin(), v.end());
}

struct Case {
  const char* text;
  const char32_t* expected;
};

TEST(NormalizeChars, Table) {
  const Case cases[] = {
      {"", U""},
      {" \t\n  ", U""},
      {"a b", U"a\u0120b\u0120"},
      {"  h\xc3\xa9llo  ", U"h\u00e9llo\u0120"},
      {"a\xc2\xa0" "b", U"a\u0120b\u0120"},          // no-break space separates
      {"a\xe2\x80\x8b" "b", U"a\u200bb\u0120"},      // zero-width space does not
      {"x\xc4\xa0y", U"x\u0120y\u0120"},             // typed marker = a marker
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", U"\u65e5\u672c\u8a9e\u0120"},
      {"a\x1c" "b", U"a\x1c" "b\u0120"},             // U+001C is a word character
      {"a\xe3\x80\x80" "b\xe2\x80\xa9", U"a\u0120b\u0120"},  // U+3000, U+2029
  };
  for (const auto& c : cases) EXPECT_EQ(chars(c.text), std::u32string(c.expected)) << c.text;
}

TEST(EncodeSentenceStr, OneStringPerCharacter) {
  EXPECT_EQ(encode_sentence_str("a b"), (std::vector<std::string>{"a", "\xc4\xa0", "b", "\xc4\xa0"}));
  EXPECT_EQ(encode_sentence_str(" \xc3\xa9 "), (std::vector<std::string>{"\xc3\xa9", "\xc4\xa0"}));
  EXPECT_TRUE(encode_sentence_str("   ").empty());
}

TEST(CountChars, BytesThatStartACharacter) {
  EXPECT_EQ(count_chars("  ab  "), 6u);
  EXPECT_EQ(count_chars("h\xc3\xa9"), 2u);
}

}  // namespace
}  // namespace vt
