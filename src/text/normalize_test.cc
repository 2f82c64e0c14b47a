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

namespace vt {
namespace {

std::u32string kept(std::string_view s) {
  std::vector<char32_t> v;
  normalize_chars_into(s, TextForm{true}, v);
  return std::u32string(v.begin(), v.end());
}

std::vector<std::string> kept_pieces(std::string_view s) {
  std::vector<std::string> out;
  std::string buf;
  for_each_counted_piece(s, TextForm{true}, buf, [&](std::string_view p) { out.emplace_back(p); });
  return out;
}

TEST(NormalizeKept, Table) {
  const Case cases[] = {
      {"", U""},
      {"a b", U"a\u0120b\u0120"},     // a lone space is the marker
      {"a  b", U"a\u0120  b\u0120"},  // any other run is kept after it
      {" a", U" a\u0120"},            // leading
      {"a ", U"a\u0120 "},            // trailing
      {"a\tb", U"a\u0120\tb\u0120"},
      {"a\r\nb", U"a\u0120\r\nb\u0120"},
      {"x:\n    y", U"x:\u0120\n    y\u0120"},
      {" \t\n ", U" \t\n "},  // white space alone stays
      {"a\xc2\xa0"
       "b",
       U"a\u0120\u00a0b\u0120"},              // no-break space is kept as itself
      {"x\xc4\xa0y", U"x\U00110120y\u0120"},  // a typed U+0120 is no marker
      {"a\xe2\x80\x8b"
       "b",
       U"a\u200bb\u0120"},  // zero-width space is a word character
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.text), std::u32string(c.expected)) << c.text;
}

TEST(NormalizeKept, CountedPiecesAreCutAtATypedMarker) {
  const std::string end = "\xc4\xa0";
  EXPECT_EQ(kept_pieces("a  b"), (std::vector<std::string>{"a" + end + "  b" + end}));
  EXPECT_EQ(kept_pieces("x\xc4\xa0y z"), (std::vector<std::string>{"x", "y" + end + "z" + end}));
  EXPECT_EQ(kept_pieces("\xc4\xa0"), (std::vector<std::string>{end}));  // the marker after it
  EXPECT_EQ(kept_pieces(""), (std::vector<std::string>{""}));
  std::vector<std::string> word;
  std::string buf;
  for_each_counted_piece("  a b ", TextForm{}, buf,
                         [&](std::string_view p) { word.emplace_back(p); });
  EXPECT_EQ(word, (std::vector<std::string>{"a" + end + "b" + end}));  // the word form: one piece
}

}  // namespace
}  // namespace vt
