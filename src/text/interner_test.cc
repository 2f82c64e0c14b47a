/*
 * Checks token_flags against a table of single tokens, then that Interner hands out dense ids in
 * order of first interning and keeps its per-id arrays (character length, flags, end count) in
 * step with the strings, including after the rebuild_* calls.
 */
#include "text/interner.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

struct FlagCase {
  const char* token;
  std::uint8_t flags;
  const char* why;
};

TEST(TokenFlags, Table) {
  // Expected bits are sums of FLAG_* values: 12 is HAS_END plus ENDS_WITH_END, 13 adds ALNUM, and
  // 5 is ALNUM plus HAS_END with the marker not last.
  const FlagCase cases[] = {
      {"\xc4\xa0", 12, "marker alone: has and ends with end"},
      {"the\xc4\xa0", 13, "word plus marker"},
      {"a\xc4\xa0" "b", 5, "marker inside, not at the end"},
      {"\xc4\xa0\xc4\xa0", 12, "two markers"},
      {",", 2, "punctuation"},
      {"_", 2, "underscore is not alphanumeric"},
      {"a,", 3, "mixed"},
      {"\xc3\xa9", 1, "e acute is alphabetic"},
      {"\xc2\xaa", 1, "U+00AA is alphabetic"},
      {"\xc2\xb2", 1, "U+00B2 is category No"},
      {"\xd9\xa3", 1, "U+0663 is category Nd"},
      {"\xc2\xa9", 2, "U+00A9 is a symbol"},
      {"\xc2\xb1", 2, "U+00B1 is a symbol"},
      {"", 0, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_flags(c.token), c.flags) << c.why;
}

TEST(Interner, InternIsIdempotentAndKeepsFacts) {
  Interner in;
  EXPECT_EQ(in.intern("\xc4\xa0"), 0u);
  EXPECT_EQ(in.intern("ab"), 1u);
  EXPECT_EQ(in.intern("\xc4\xa0"), 0u);
  EXPECT_EQ(in.size(), 2u);
  // The marker is two bytes but one character, so its length is 1.
  EXPECT_EQ(in.char_lens, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(in.flags, (std::vector<std::uint8_t>{12, 1}));
  EXPECT_EQ(in.end_counts, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(in.find("ab"), 1u);
  EXPECT_FALSE(in.find("zz").has_value());
}

TEST(Interner, EndCountSaturatesAndRebuildsMatch) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "\xc4\xa0";
  Interner in;
  in.intern(many);
  in.intern("x\xc4\xa0");
  EXPECT_EQ(in.end_counts[0], 255);
  auto lens = in.char_lens;
  auto flags = in.flags;
  auto ends = in.end_counts;
  in.rebuild_char_lens();
  in.rebuild_flags();
  in.rebuild_end_counts();
  EXPECT_EQ(in.char_lens, lens);
  EXPECT_EQ(in.flags, flags);
  EXPECT_EQ(in.end_counts, ends);
  // With 300 markers the end count stops at 255, but the character length does not.
  EXPECT_EQ(in.char_lens[0], 300u);
}

}  // namespace
}  // namespace vt
