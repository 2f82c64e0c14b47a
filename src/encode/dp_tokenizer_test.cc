/*
 * Checks the DP tokenizer's token filter, its unknown-token handling and its encoding results.
 * admit_token is tested against a table: each row is a token, and each column is the Admission
 * expected under one option set. The DpTokenizer tests build small vocabularies with from_entries
 * and compare encode output to id lists traced by hand. A final test checks that encode_batch
 * agrees with encode text by text.
 */
#include "encode/dp_tokenizer.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

using Ids = std::vector<TokenId>;

// The four Admission fields follow the column order of the four DpOptions built below.
struct AdmitCase {
  const char32_t* token;
  Admission plain, forbid_end_inner, cross_word, forbid_punct;
};

// One row per token, one column per switch set.
TEST(AdmitToken, FiltersPerSwitch) {
  using enum Admission;
  const AdmitCase cases[] = {
      {U"ab", Insert, Insert, Insert, Insert},
      {U"ab\u0120", Insert, Insert, Insert, Insert},          // marker last: not inner
      {U"\u0120", Insert, Insert, Insert, Insert},
      {U"a\u0120b", Insert, Skip, Skip, Insert},              // inner, no final marker
      {U"a\u0120b\u0120", Insert, Skip, InsertAtWordStart, Insert},
      {U"\u0120a\u0120", Insert, Skip, Skip, Insert},         // begins with the marker
      {U"\u0120\u0120", Insert, Skip, Skip, Insert},
      {U"a,", Insert, Insert, Insert, Skip},                  // punctuation in a long token
      {U",", Insert, Insert, Insert, Insert},                 // one character stays
      {U"<unk>", Insert, Insert, Insert, Skip},
      {U"\u00e9t\u00e9\u0120", Insert, Insert, Insert, Insert},  // Latin letters are alnum
      {U"\u0663\u0664", Insert, Insert, Insert, Insert},      // Arabic-Indic digits (Nd)
      {U"", Insert, Insert, Insert, Insert},
  };
  // Each option set turns on a single switch, so each column tests that switch alone against the
  // defaults.
  DpOptions plain, fei, cross, punct;
  fei.forbid_end_inner = true;
  cross.cross_word_whole_only = true;
  punct.forbid_punct_tokens = true;
  for (const auto& c : cases) {
    std::u32string_view t = c.token;
    EXPECT_EQ(admit_token(t, plain), c.plain);
    EXPECT_EQ(admit_token(t, fei), c.forbid_end_inner);
    EXPECT_EQ(admit_token(t, cross), c.cross_word);
    EXPECT_EQ(admit_token(t, punct), c.forbid_punct);
  }
}

// With no unk token named, "<unk>" is looked up and its absence is an error. With "<pad>" named,
// "ab" normalizes to a, b and the end marker, and neither b nor the marker is in the vocab, so it
// gives 5, 1, 1.
TEST(DpTokenizer, UnknownTokenLookup) {
  VocabEntries vocab = {{"<pad>", 1}, {"a", 5}};
  auto missing = DpTokenizer::from_entries(vocab, std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unk_token \"<unk>\" not found in vocab");
  auto pad = DpTokenizer::from_entries(vocab, "<pad>", {});
  ASSERT_TRUE(pad);
  Ids ids;
  pad->encode("ab", ids);
  EXPECT_EQ(ids, (Ids{5, 1, 1}));
}

TEST(DpTokenizer, UnknownTokenQuoting) {
  EXPECT_EQ(unk_not_found_message("a\"b\\c"), "unk_token \"a\\\"b\\\\c\" not found in vocab");
  EXPECT_EQ(unk_not_found_message("x\ny\x01"), "unk_token \"x\\ny\\u{1}\" not found in vocab");
  EXPECT_EQ(unk_not_found_message("\xc4\xa0"), "unk_token \"\xc4\xa0\" not found in vocab");
}

// Under cross_word_whole_only, "a b" (a, marker, b, marker) is one whole-word token. In "ba b"
// that token would start inside a word, so each symbol is encoded alone. The plain options take b
// and then the same token, since fewer tokens win.
TEST(DpTokenizer, CrossWordWholeOnlyMarksByIdWithoutATableSizedByIds) {
  // An id of 2^32-1 would size a table by id at 4 GiB; here it costs nothing.
  VocabEntries vocab = {{"<unk>", 0},
                        {"a", 1},
                        {"b", 2},
                        {"\xc4\xa0", 3},
                        {"a\xc4\xa0" "b\xc4\xa0", 4294967295u},
                        {"a\xc4\xa0" "b", 9}};
  DpOptions cross;
  cross.cross_word_whole_only = true;
  auto t = DpTokenizer::from_entries(vocab, std::nullopt, cross);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->cross_word_whole_only());
  EXPECT_EQ(t->max_id(), 4294967295u);
  Ids ids;
  t->encode("a b", ids);
  EXPECT_EQ(ids, (Ids{4294967295u}));
  t->encode("ba b", ids);  // inside a word: refused
  EXPECT_EQ(ids, (Ids{2, 1, 3, 2, 3}));
  auto plain = DpTokenizer::from_entries(vocab, std::nullopt, {});
  plain->encode("ba b", ids);
  EXPECT_EQ(ids, (Ids{2, 4294967295u}));
}

// 500 texts with 0 to 6 leading 'a's and an unknown 'x'; the batch result must match the
// single-text results in order.
TEST(DpTokenizer, BatchEqualsSingle) {
  VocabEntries vocab = {{"<unk>", 0}, {"a", 1}, {"b", 2}, {"\xc4\xa0", 3}, {"ab\xc4\xa0", 4}};
  auto t = DpTokenizer::from_entries(vocab, std::nullopt, {});
  ASSERT_TRUE(t);
  std::vector<std::string> texts;
  for (int i = 0; i < 500; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 7), 'a') + " ab x");
  std::vector<Ids> want;
  for (const auto& s : texts) {
    Ids ids;
    t->encode(s, ids);
    want.push_back(ids);
  }
  EXPECT_EQ(t->encode_batch(texts), want);
}

}  // namespace
}  // namespace vt
