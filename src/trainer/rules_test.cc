// The admissibility rules as tables: one table per option set, each case
// with its reason.
#include <gtest/gtest.h>

#include "text/normalize.h"
#include "trainer/rules.h"

namespace vt {
namespace {

// G is the end marker as a token string. Appending it, as in "a" + G, marks a token as ending a
// word, and the rules count markers inside token strings too.
const std::string G(END_TOKEN);

// One table row: the n-gram as token strings, the expected verdict, and a reason that is printed
// when the expectation fails.
struct Case {
  std::vector<std::string> ngram;  // token strings
  bool admitted;
  const char* why;
};

// Interns into one fresh Interner per table, so a string repeated across cases gets the same id.
// Each case is judged by admissible at v, which defaults to 1000.
void check(const TrainerOptions& o, const std::vector<Case>& cases, std::uint64_t v = 1000) {
  Interner in;
  for (const auto& c : cases) {
    std::vector<TokenId> ids;
    for (const auto& s : c.ngram) ids.push_back(in.intern(s));
    EXPECT_EQ(admissible(ids, RuleInputs{o, in}, v), c.admitted) << c.why;
  }
}

// Default-constructed options admit a punctuation mix, pure punctuation and a three-word n-gram
// alike.
TEST(Rules, DefaultsAdmitEverything) {
  check({}, {{{"a", ","}, true, "mix"}, {{",", G, ","}, true, "punctuation"},
             {{"a" + G, "b" + G, "c"}, true, "words"}});
}

// Each block resets o, so only one option is set at a time.
TEST(Rules, LengthWordsAndCrossWord) {
  TrainerOptions o;
  o.max_token_chars = 3;
  // Characters are summed over all tokens: "ab" and "cd" give 4, over 3. "ab" and "c" give 3. The
  // marker counts as one character, so "ab" and G also give 3.
  check(o, {{{"ab", "cd"}, false, "4 characters"},
            {{"ab", "c"}, true, "3 characters"},
            {{"ab", G}, true, "the marker is one character"}});
  o = {};
  o.max_token_words = 1;
  check(o, {{{"a" + G, "b" + G}, false, "two markers"}, {{"ab", "c" + G}, true, "one marker"}});
  o = {};
  o.cross_word_start_vocab = 1000;
  // The same two-marker n-gram fails at V 999 and passes at V 1000, so V is compared with >=. A
  // one-marker n-gram never waits.
  check(o, {{{"a" + G, "b" + G}, false, "V 999 < 1000"}}, 999);
  check(o, {{{"a" + G, "b" + G}, true, "V reached 1000"}, {{"a" + G, "b"}, true, "one marker"}}, 1000);
  o = {};
  o.forbid_incomplete_cross_word = true;
  check(o, {{{"a" + G, "b"}, false, "marker, not at the end"},
            {{"a" + G, "b" + G}, true, "ends with a marker"},
            {{"a", "b"}, true, "no marker"}});
  o = {};
  o.forbid_punct_word_mix = true;
  // "," and G pass because a mix needs an alphanumeric character, and the marker is not one.
  check(o, {{{"a", ","}, false, "letter and comma"}, {{",", G}, true, "no alphanumeric"}});
}

TEST(Rules, PunctuationAndItsRelaxations) {
  TrainerOptions o;
  o.forbid_punct_tokens = true;
  check(o, {{{"a", ","}, false, "punctuation"}, {{",", G}, false, "punctuation and marker"},
            {{"a", "b"}, true, "none"}, {{"a", G}, true, "a marker is not punctuation"}});

  // Builds options with forbid_punct_tokens plus one allow_* flag, passed as a pointer to member,
  // so each table below tests one relaxation alone.
  auto with = [](bool TrainerOptions::*flag) {
    TrainerOptions o;
    o.forbid_punct_tokens = true;
    o.*flag = true;
    return o;
  };
  // Pure punctuation is admitted only when exactly one marker follows at the end. A letter, or a
  // marker followed by more punctuation, keeps the rejection.
  check(with(&TrainerOptions::allow_space_punct_tokens),
        {{{",", G}, true, "punctuation then one marker"},
         {{"...", G}, true, "several marks then one marker"},
         {{",", G, ","}, false, "no single trailing marker"},
         {{"a,", G}, false, "a letter"}});
  // Twelve letter-dot pairs make 24 characters, which this table shows is still accepted; one more
  // letter makes 25 and is rejected.
  std::string letters24 = "a.b.c.d.e.f.g.h.i.j.k.l.";  // 24 characters
  check(with(&TrainerOptions::allow_abbrev_tokens),
        {{{"U.", "S." + G}, true, "U.S."},
         {{"e.g." + G}, true, "e.g."},
         {{"3.14" + G}, true, "digits count"},
         {{letters24 + G}, true, "24 characters"},
         {{letters24 + "m" + G}, false, "a 25th character"},
         {{"..." + G}, false, "no alphanumeric"},
         {{"ab" + G + "c."}, false, "no single trailing marker"}});
  check(with(&TrainerOptions::allow_hyphen_tokens),
        {{{"well-", "known" + G}, true, "well-known"},
         {{"-ab" + G}, false, "starts with a hyphen"},
         {{"ab-" + G}, false, "ends with a hyphen"},
         {{"a_b" + G}, false, "underscore"}});
  check(with(&TrainerOptions::allow_apostrophe_tokens),
        {{{"don't" + G}, true, "don't"}, {{"students'" + G}, true, "no position rule"},
         {{"'" + G}, false, "no alphanumeric"}});
  // One to three marks after a word pass. Four marks, marks with nothing before them, or a mark
  // inside the word are rejected.
  check(with(&TrainerOptions::allow_word_final_punct_tokens),
        {{{"word", "," + G}, true, "word,"},
         {{"end.)" + G}, true, "two marks"},
         {{"ok?!)" + G}, true, "three marks"},
         {{"word", ",,,," + G}, false, "four trailing marks"},
         {{",", "," + G}, false, "nothing before the marks"},
         {{"a.b," + G}, false, "a mark inside"}});
  // The n-gram is split into words at its markers. It needs at least two words, none empty, a
  // final marker, and every word of an accepted kind. Without punctuation these checks do not
  // apply.
  check(with(&TrainerOptions::allow_cross_word_punct_word_mix_tokens),
        {{{"a", "," + G, "b" + G}, true, "words 'a,' and 'b'"},
         {{"a," + G}, false, "one word only"},
         {{"a," + G, G}, false, "an empty word"},
         {{"a" + G, G}, true, "no punctuation at all: the rules do not apply"},
         {{"a," + G, "b"}, false, "does not end with a marker"},
         {{"U.S." + G, "well-known" + G, "don't" + G}, true, "every word kind"},
         {{"a_b" + G, "c" + G}, false, "'a_b' is no accepted word"},
         {{"!?" + G, "c" + G}, true, "short pure punctuation"}});
}

// True only for exactly one marker that ends the last token. Two markers, even inside one token as
// in G + G, or none, give false.
TEST(Rules, SingleTrailingEnd) {
  Interner in;
  auto ids = [&](std::initializer_list<std::string> ss) {
    std::vector<TokenId> v;
    for (const auto& s : ss) v.push_back(in.intern(s));
    return v;
  };
  EXPECT_TRUE(ngram_has_single_trailing_end(ids({"ab", "c" + G}), in));
  EXPECT_FALSE(ngram_has_single_trailing_end(ids({"a" + G, "c" + G}), in));
  EXPECT_FALSE(ngram_has_single_trailing_end(ids({G + G}), in));
  EXPECT_FALSE(ngram_has_single_trailing_end(ids({"ab"}), in));
}

}  // namespace
}  // namespace vt
