/*
 * Tests the environment helpers: decimal parsing, UTF-8 switches, ScopedVar restore, SharedSet
 * with interleaved holders, snapshot lookup and UTF-8 validation.
 */
#include "lib/env.h"

#include <gtest/gtest.h>

#include <memory>

namespace vt {
namespace {

TEST(ParseU64, AcceptsDigitsWithOptionalPlus) {
  EXPECT_EQ(env::parse_u64("0"), 0u);
  EXPECT_EQ(env::parse_u64("+128"), 128u);
  EXPECT_EQ(env::parse_u64("18446744073709551615"), UINT64_MAX);
}

TEST(ParseU64, RejectsEverythingElse) {
  // Covers spaces, signs, separators, a bare or doubled plus, and 2^64, one past the maximum.
  for (const char* bad : {"", "+", "-5", "abc", " 64", "64 ", "1_000", "++1", "18446744073709551616"})
    EXPECT_FALSE(env::parse_u64(bad).has_value()) << bad;
}

TEST(Switch, SetWhenPresentWithUtf8Value) {
  ::setenv("VT_TEST_SWITCH", "", 1);
  EXPECT_TRUE(env::switch_on("VT_TEST_SWITCH"));  // empty counts
  ::setenv("VT_TEST_SWITCH", "\xff", 1);
  EXPECT_FALSE(env::switch_on("VT_TEST_SWITCH"));  // not UTF-8
  ::unsetenv("VT_TEST_SWITCH");
  EXPECT_FALSE(env::switch_on("VT_TEST_SWITCH"));
}

TEST(ScopedVar, RestoresValueOrAbsence) {
  ::setenv("VT_TEST_SCOPED", "x", 1);
  {
    env::ScopedVar v("VT_TEST_SCOPED");
    v.unset();
    EXPECT_EQ(std::getenv("VT_TEST_SCOPED"), nullptr);
  }
  EXPECT_STREQ(std::getenv("VT_TEST_SCOPED"), "x");
  ::setenv("VT_TEST_SCOPED", "\xc3(", 1);  // invalid UTF-8 counts as absent
  {
    env::ScopedVar v("VT_TEST_SCOPED");
    v.set("1");
  }
  EXPECT_EQ(std::getenv("VT_TEST_SCOPED"), nullptr);
}

// Interleaved holders (A starts, B starts, A ends, B ends, and the other
// way round) leave the value that was there before the first.
TEST(SharedSet, InterleavedHoldersRestoreTheFirstSavedValue) {
  // Runs every combination of prior value (absent or "x") and end order (A first or B first).
  for (const char* before : {static_cast<const char*>(nullptr), "x"}) {
    for (bool a_ends_first : {true, false}) {
      if (before)
        ::setenv("VT_TEST_SHARED", before, 1);
      else
        ::unsetenv("VT_TEST_SHARED");
      auto a = std::make_unique<env::SharedSet>("VT_TEST_SHARED", "1");
      EXPECT_STREQ(std::getenv("VT_TEST_SHARED"), "1");
      // B removes the variable while A still holds it; each holder applies its own change.
      auto b = std::make_unique<env::SharedSet>("VT_TEST_SHARED", nullptr);
      EXPECT_EQ(std::getenv("VT_TEST_SHARED"), nullptr);
      (a_ends_first ? a : b).reset();
      (a_ends_first ? b : a).reset();
      if (before) {
        EXPECT_STREQ(std::getenv("VT_TEST_SHARED"), before);
      } else {
        EXPECT_EQ(std::getenv("VT_TEST_SHARED"), nullptr);
      }
    }
  }
}

TEST(Snapshot, FindsWholeNamesOnly) {
  ::setenv("VT_TEST_SNAP", "value=with=equals", 1);
  ::setenv("VT_TEST_SNAPX", "other", 1);
  // Captured before the unsets, so the finds below still see both variables.
  const auto snap = env::Snapshot::capture();
  ::unsetenv("VT_TEST_SNAP");
  ::unsetenv("VT_TEST_SNAPX");
  EXPECT_STREQ(snap.find("VT_TEST_SNAP"), "value=with=equals");  // a copy: later changes unseen
  EXPECT_STREQ(snap.find("VT_TEST_SNAPX"), "other");
  // A name that is a prefix of a variable's name, or one that includes the "=", finds nothing.
  EXPECT_EQ(snap.find("VT_TEST_SNA"), nullptr);
  EXPECT_EQ(snap.find("VT_TEST_SNAP="), nullptr);
}

TEST(Utf8, Validation) {
  // Two-, three- and four-byte sequences are all accepted.
  EXPECT_TRUE(env::is_valid_utf8("h\xc3\xa9llo \xe6\x97\xa5 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(env::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(env::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(env::is_valid_utf8("\xe6\x97"));          // truncated
  EXPECT_FALSE(env::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace vt
