/*
 * Tests the Unicode white-space predicate over every code point, and the trim and split built on
 * it, with multi-byte UTF-8 white space at both ends and between fields.
 */
#include "lib/strings.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
  int n = 0;
  // Sums the predicate over all 0x110000 code points.
  for (char32_t c = 0; c < 0x110000; ++c) n += is_white_space(c);
  EXPECT_EQ(n, 25);
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_FALSE(is_white_space(0x1F));
}

TEST(WhiteSpace, TrimAndSplitAtUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\xe3\x80\x80 ab \r"), "ab");
  EXPECT_EQ(trim_white_space("\r"), "");
  EXPECT_EQ(split_white_space(" a\xc2\xa0" "b\xe2\x80\x8b" "c  d\n"),
            (std::vector<std::string_view>{"a", "b\xe2\x80\x8b" "c", "d"}));  // U+200B is no space
  EXPECT_TRUE(split_white_space("\xe3\x80\x80\t").empty());
}

}  // namespace
}  // namespace vt
