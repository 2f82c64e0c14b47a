// Units of the trainer core: statistics, merge deltas, selection, the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "corpus/count.h"
#include "text/normalize.h"
#include "trainer/diagnostics.h"
#include "trainer/generalise.h"
#include "trainer/merge.h"
#include "trainer/merge_kernel.h"
#include "trainer/rules.h"
#include "trainer/run_record.h"
#include "trainer/select.h"
#include "trainer/stats.h"
#include "trainer/train_single.h"
#include "trainer/window_marks.h"

namespace vt {
namespace {

TrainerState trainer_from(const std::vector<std::string>& texts, TrainerOptions o = {}) {
  TrainerState t;
  t.options = std::move(o);
  Pool pool(2);
  entries_from_counts(build_counts_chunk(texts, pool), t.interner, t.entries);
  for (const auto& s : texts) t.total_chars += s.size();
  return t;
}

std::vector<std::string> merged_tokens(const TrainerState& t) {
  std::vector<std::string> out;
  for (const auto& m : t.merges) out.push_back(m.merged);
  return out;
}

// --- counting ---------------------------------------------------------------

TEST(Counting, IdsInByteOrderAndSortedEntries) {
  auto t = trainer_from({"b a", "a b", "a b"});
  // "a" < "b" < "Ġ" (C4 A0) by bytes
  EXPECT_EQ(t.interner.tokens, (std::vector<std::string>{"a", "b", "\xc4\xa0"}));
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].tokens, (std::vector<TokenId>{0, 2, 1, 2}));
  EXPECT_EQ(t.entries[0].freq, 2u);
  EXPECT_EQ(t.entries[1].tokens, (std::vector<TokenId>{1, 2, 0, 2}));
}

TEST(Counting, MergeCountsSaturatesAndBlankTextIsEmptySequence) {
  SeqCountMap g{{"a", 4294967295u}}, c{{"a", 1u}, {"", 2u}};
  merge_counts_into(g, std::move(c));
  EXPECT_EQ(g["a"], 4294967295u);
  EXPECT_EQ(g[""], 2u);
  Pool pool(1);
  auto m = build_counts_chunk(std::vector<std::string>{"   ", "x"}, pool);
  EXPECT_EQ(m[""], 1u);
}

// --- statistics ---------------------------------------------------------------

TEST(Stats, WindowsAreWeightedAndOverlapping) {
  std::vector<SeqEntry> entries{{{0, 1, 0, 1}, 3}};
  std::vector<std::uint64_t> n{2, 3};
  Pool pool(2);
  auto s = compute_stats_full(entries, n, pool);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s[(NgramKey{0, 1})], (Stat{6, 6}));
  EXPECT_EQ(s[(NgramKey{1, 0})], (Stat{3, 3}));
  EXPECT_EQ(s[(NgramKey{0, 1, 0})], (Stat{3, 6}));
  EXPECT_EQ(s[(NgramKey{1, 0, 1})], (Stat{3, 6}));

  std::vector<SeqEntry> aaa{{{0, 0, 0}, 1}, {{5}, 9}, {{1, 2}, 1}};
  auto s2 = compute_stats_full(aaa, n, pool);
  EXPECT_EQ(s2[(NgramKey{0, 0})], (Stat{2, 2}));  // both overlapping windows
  EXPECT_EQ(s2.size(), 3u);                       // (0,0), (0,0,0), (1,2); nothing from [5]
}

// --- merge application -------------------------------------------------------

StatsMap windows(std::initializer_list<std::pair<NgramKey, Stat>> l) {
  StatsMap m;
  for (auto& kv : l) m.emplace(kv.first, kv.second);
  return m;
}

TEST(ApplyMerge, NarratedDeltas) {
  // a=0 b=1 c=2 d=3, X=9
  std::vector<SeqEntry> entries{{{0, 1, 2, 3}, 1}, {{0, 3}, 4}};
  std::vector<std::uint64_t> n{2, 3};
  Pool pool(1);
  auto d = apply_merge(entries, NgramKey{1, 2}, 9, n, pool);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].tokens, (std::vector<TokenId>{0, 9, 3}));
  EXPECT_EQ(d[0].removed, windows({
                              {{0, 1}, {1, 1}},        // (a,b) overlaps the occurrence
                              {{1, 2}, {1, 1}},        // the occurrence itself
                              {{2, 3}, {1, 1}},        // (c,d)
                              {{0, 1, 2}, {1, 2}},     // (a,b,c)
                              {{1, 2, 3}, {1, 2}},     // (b,c,d)
                          }));
  EXPECT_EQ(d[0].added, windows({{{0, 9}, {1, 1}}, {{9, 3}, {1, 1}}, {{0, 9, 3}, {1, 2}}}));
  EXPECT_EQ(d[1].tokens, (std::vector<TokenId>{0, 3}));  // no occurrence: unchanged, no windows
  EXPECT_TRUE(d[1].removed.empty() && d[1].added.empty());
  EXPECT_EQ(d[1].freq, 4u);
}

TEST(ApplyMerge, GreedyNonOverlappingOccurrences) {
  struct Case {
    std::vector<TokenId> in, out;
  } cases[] = {
      {{0, 0, 0}, {9, 0}},
      {{0, 0, 0, 0}, {9, 9}},
      {{0}, {0}},
  };
  Pool pool(1);
  for (const auto& c : cases) {
    std::vector<SeqEntry> e{{c.in, 1}};
    std::vector<std::uint64_t> n{2};
    auto d = apply_merge(e, NgramKey{0, 0}, 9, n, pool);
    EXPECT_EQ(d[0].tokens, c.out);
  }
  // (a,b) x3 -> (X,X,X): two (X,X) windows appear; (a,b) x3 and (b,a) x2 go.
  std::vector<SeqEntry> e{{{0, 1, 0, 1, 0, 1}, 1}};
  std::vector<std::uint64_t> n{2};
  auto d = apply_merge(e, NgramKey{0, 1}, 9, n, pool);
  EXPECT_EQ(d[0].tokens, (std::vector<TokenId>{9, 9, 9}));
  EXPECT_EQ(d[0].added, windows({{{9, 9}, {2, 2}}}));
  EXPECT_EQ(d[0].removed, windows({{{0, 1}, {3, 3}}, {{1, 0}, {2, 2}}}));
}

TEST(ApplyMerge, CollectStartsDeduplicates) {
  std::vector<std::vector<std::uint32_t>> out;
  std::vector<std::uint32_t> pos{2, 4};
  std::vector<std::uint64_t> n{2, 3};
  collect_starts(7, pos, 2, n, out);
  EXPECT_EQ(out[0], (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(out[1], (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(ApplyMerge, FindIdAgreesWithALinearSearch) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<TokenId> t(rng() % 40);
    for (auto& v : t) v = rng() % 4;
    const std::size_t from = t.empty() ? 0 : rng() % (t.size() + 1);
    for (TokenId v = 0; v < 5; ++v) {
      const auto it = std::find(t.begin() + from, t.end(), v);
      EXPECT_EQ(merge_detail::find_id(t.data(), from, t.size(), v),
                static_cast<std::size_t>(it - t.begin()));
    }
  }
}

// The copies around x: one per run of x's closer than two reaches, each the
// entry's tokens from `reach` before the run to `reach` after it, clipped.
TEST(ApplyMerge, CopiesAroundXCoverEveryWindowOfX) {
  struct Case {
    std::vector<TokenId> in;
    std::uint64_t reach;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // (lo, len) in the new entry
  } cases[] = {
      {{5, 0, 1, 5, 5, 5, 5, 5, 5, 5, 5, 0, 1, 5}, 2, {{0, 4}, {8, 4}}},  // two runs
      {{0, 1, 5, 0, 1}, 2, {{0, 3}}},                                     // one run, clipped
      {{0, 1, 0, 1, 0, 1}, 1, {{0, 3}}},
  };
  for (const auto& c : cases) {
    std::vector<SeqEntry> entries{{c.in, 3}};
    const std::vector<TokenId> k{0, 1};
    const std::vector<std::uint64_t> lens{2};
    const MergeJob job{k, 9, lens, pair_key(0, 1), true, 2, c.reach};
    RewriteScratch w;
    rewrite_entry(entries, 0, job, w, [](const TokenId*, std::size_t, int) {});
    ASSERT_EQ(w.sites.touched.size(), c.spans.size());
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      const auto& t = w.sites.touched[i];
      EXPECT_EQ(t.freq, 3u);
      EXPECT_EQ(std::make_pair(t.lo, t.copy_len), c.spans[i]);
      const auto& toks = entries[0].tokens;
      EXPECT_TRUE(
          std::equal(toks.begin() + t.lo, toks.begin() + t.lo + t.copy_len, w.sites.copy_of(t)));
      for (std::uint32_t p : w.sites.of(t)) EXPECT_EQ(toks[p], 9u);
    }
    EXPECT_TRUE(w.keep.empty());  // a pair of two ids is never left over
  }
}

// A filter never says absent for a key it holds, also across the resets
// that make room as keys arrive, and says present for few others.
TEST(NgramFilter, HoldsEveryKeyAsItGrows) {
  std::mt19937 rng(5);
  auto random_key = [&] {
    std::vector<TokenId> k(3 + rng() % 4);
    for (auto& t : k) t = static_cast<TokenId>(rng() % 20000);
    return k;
  };
  NgramFilter f;
  EXPECT_LE(f.bytes(), 512u);  // a few keys: a few hundred bytes, in L1
  std::vector<std::vector<TokenId>> keys;
  for (int i = 0; i < 20000; ++i) {
    keys.push_back(random_key());
    f.add(keys.back().data(), keys.back().size());
    if (f.crowded()) f.rebuild(keys);
  }
  for (const auto& k : keys) ASSERT_TRUE(f.maybe(k.data(), k.size()));
  int false_hits = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto k = random_key();
    false_hits += f.maybe(k.data(), k.size());
  }
  EXPECT_LT(false_hits, 20000 / 16);
}

// --- candidate order and selection -----------------------------------------

TEST(CandidateOrder, ScoreThenLengthThenIds) {
  EXPECT_LT((Candidate{NgramKey{1}, 10}), (Candidate{NgramKey{1, 2}, 10}));
  EXPECT_LT((Candidate{NgramKey{1, 2, 3, 4, 5}, 9}), (Candidate{NgramKey{1, 2}, 10}));
  EXPECT_LT((Candidate{NgramKey{3, 5}, 10}), (Candidate{NgramKey{3, 7}, 10}));
  EXPECT_LT((Candidate{NgramKey{3, 9}, 6}), (Candidate{NgramKey{4, 1}, 6}));
}

// Statistics (a,b): freq 5; (c,d,e): freq 3, score 6; (f,g): freq 1 — from
// entries [a b] x5, [c d e] x3, [f g] x1, with n_values [2, 3].
class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* s : {"a", "b", "c", "d", "e", "f", "g"}) t.interner.intern(s);
    t.options.n_values = {2, 3};
    t.entries = {{{0, 1}, 5}, {{2, 3, 4}, 3}, {{5, 6}, 1}};
  }
  // The keys a selector returns, best first, until it has none.
  std::vector<NgramKey> drain(std::unique_ptr<Selector> sel) {
    Pool pool(1);
    t.stats.build(t.entries, t.options.n_values, pool);
    const RuleInputs rules{t.options, t.interner};
    const LowerFloorFn lower = [&](std::uint64_t to, const OfferFn& fresh) -> Status {
      t.stats.lower_floor(to, t.entries, rules, pool, fresh);
      return {};
    };
    SelectContext c{t.stats, rules, lower};
    EXPECT_TRUE(sel->rebuild(c, 100));
    std::vector<NgramKey> out;
    for (;;) {
      auto got = sel->select(c, 100);
      EXPECT_TRUE(got);
      if (!got || !*got) break;
      out.push_back((*got)->first);
    }
    return out;
  }
  TrainerState t;
};

TEST_F(SelectionTest, EverySelectorPicksTheBestEligibleKeyFirst) {
  // (c,d,e) scores 6; (f,g) has freq 1 and is never chosen.
  const std::vector<NgramKey> heap_order{{2, 3, 4}, {0, 1}, {3, 4}, {2, 3}};  // ties: greater ids
  EXPECT_EQ(drain(make_lazy_heap_selector()), heap_order);
  EXPECT_EQ(drain(make_scan_selector(FloorFall::just_below)), heap_order);
  EXPECT_EQ(drain(make_scan_selector()), heap_order);
  // The literal scan does not pop: it returns the best key again.
  Pool pool(1);
  t.stats.build(t.entries, t.options.n_values, pool);
  const RuleInputs rules{t.options, t.interner};
  const LowerFloorFn lower = [&](std::uint64_t to, const OfferFn& fresh) -> Status {
    t.stats.lower_floor(to, t.entries, rules, pool, fresh);
    return {};
  };
  SelectContext c{t.stats, rules, lower};
  auto lit = make_literal_selector();
  ASSERT_TRUE(lit->rebuild(c, 100));
  EXPECT_EQ((*lit->select(c, 100))->first, (NgramKey{2, 3, 4}));
  EXPECT_EQ((*lit->select(c, 100))->second, (Stat{3, 6}));
}

TEST_F(SelectionTest, GeneraliseRanksOnlyKeysSeenOftenEnough) {
  // Pairs need 5 occurrences, triples 7: (c,d,e) with 3 and the pairs of
  // the entry seen 3 times never compete.
  t.options.generalise = true;
  const std::vector<NgramKey> only{{0, 1}};
  EXPECT_EQ(drain(make_lazy_heap_selector()), only);
  EXPECT_EQ(drain(make_scan_selector(FloorFall::just_below)), only);
  EXPECT_EQ(drain(make_scan_selector()), only);
  t.entries[1].freq = 7;  // now (c,d,e) scores 14 and leads
  const std::vector<NgramKey> order{{2, 3, 4}, {3, 4}, {2, 3}, {0, 1}};
  EXPECT_EQ(drain(make_lazy_heap_selector()), order);
  EXPECT_EQ(drain(make_scan_selector()), order);
}

TEST(Generalise, RareCharactersAreCountedWithTheirEntriesWeight) {
  TrainerState t;
  for (const char* s : {"a", "b", "c", "\xC4\xA0"}) t.interner.intern(s);
  const TokenId end = *t.interner.find("\xC4\xA0");
  // a: 4 + 1 = 5; b: 4; c: 1; the end marker: 2, never left out.
  t.entries = {{{0, 0, 1, end}, 2}, {{0, 2, end}, 1}};
  EXPECT_EQ(rare_characters(t.entries, t.interner, 5), (std::vector<TokenId>{1, 2}));
  EXPECT_EQ(rare_characters(t.entries, t.interner, 2), (std::vector<TokenId>{2}));
  leave_out_rare_characters(t);  // off by default
  EXPECT_TRUE(t.left_out.empty());
  const auto before = t.projected_vocab_size();
  t.options.generalise = true;
  leave_out_rare_characters(t);
  EXPECT_EQ(t.left_out, (std::vector<TokenId>{1, 2}));
  EXPECT_EQ(t.projected_vocab_size(), before - 2);
  EXPECT_EQ(vocabulary_tokens(t), (std::vector<std::string>{"a", "\xC4\xA0"}));
}

TEST_F(SelectionTest, LongerNgramsAppearWhenTheFloorReachesThem) {
  Pool pool(1);
  t.stats.build(t.entries, t.options.n_values, pool);
  EXPECT_FALSE(t.stats.find(std::vector<TokenId>{2, 3, 4}));  // only pairs so far
  EXPECT_EQ(*t.stats.find(std::vector<TokenId>{0, 1}), (Stat{5, 5}));
  const RuleInputs rules{t.options, t.interner};
  std::vector<NgramKey> fresh;
  t.stats.lower_floor(7, t.entries, rules, pool, [&](const NgramKey& k, const Stat&) { fresh.push_back(k); });
  EXPECT_TRUE(fresh.empty());  // (c,d,e) scores 6 < 7
  t.stats.lower_floor(6, t.entries, rules, pool, [&](const NgramKey& k, const Stat&) { fresh.push_back(k); });
  EXPECT_EQ(fresh, (std::vector<NgramKey>{{2, 3, 4}}));
  EXPECT_EQ(*t.stats.find(std::vector<TokenId>{2, 3, 4}), (Stat{3, 6}));
}

// A lowering counts windows of three ids as one word while every id fits 21
// bits, and as n-gram keys past that: both find the same longer n-grams at
// the same counts.
// A lowering's heavy pairs are answered by a bit per pair of ids while the
// ids are few and by a set otherwise: either way exactly the positions of
// the heavy pairs are marked.
TEST(HeavyPairs, MarksExactlyTheHeavyPairsByTheSquareAndByTheSet) {
  for (TokenId base : {TokenId{0}, TokenId{3000}, TokenId{1u << 22}}) {
    std::mt19937 rng(7 + base);
    std::uniform_int_distribution<TokenId> id(base, base + 40);
    std::vector<SeqEntry> entries(50);
    for (auto& e : entries) {
      e.tokens.resize(1 + rng() % 150);
      for (TokenId& t : e.tokens) t = id(rng);
      e.freq = 1;
    }
    absl::flat_hash_set<PairKey> heavy_set;
    HeavyPairs heavy;
    for (int i = 0; i < 300; ++i) {
      const PairKey p = pair_key(id(rng), id(rng));
      heavy_set.insert(p);
      heavy.add(p);
    }
    heavy.seal();
    WindowMarks marks(entries);
    for (std::size_t e = 0; e < entries.size(); ++e) heavy.mark(entries[e].tokens, e, marks);
    std::size_t marked = 0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const auto& t = entries[e].tokens;
      for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        const bool want = heavy_set.contains(pair_key(t[i], t[i + 1]));
        EXPECT_EQ(marks.test(e, i), want) << "base " << base << " entry " << e << " at " << i;
        marked += want;
      }
    }
    EXPECT_GT(marked, 0u);
  }
}

TEST(LowerFloor, LongerNgramsAreTheSameForIdsOfAnyWidth) {
  using Found = std::pair<std::vector<TokenId>, Stat>;
  auto lowered = [](TokenId base) {
    TrainerState t;
    t.options.n_values = {2, 3, 4};
    // Ids as an interner holds them after two million tokens.
    t.interner.flags.resize(base + 5);
    t.interner.char_lens.resize(base + 5, 1);
    t.interner.end_counts.resize(base + 5);
    auto ids = [&](std::initializer_list<TokenId> rel) {
      std::vector<TokenId> out;
      for (TokenId v : rel) out.push_back(base + v);
      return out;
    };
    t.entries = {
        {ids({0, 1, 2, 3, 1, 2, 3}), 4}, {ids({1, 2, 3, 4, 1, 2}), 3}, {ids({2, 3, 4, 0}), 5}};
    Pool pool(2);
    t.stats.build(t.entries, t.options.n_values, pool);
    const RuleInputs rules{t.options, t.interner};
    std::vector<Found> found;
    // A floor of 6 needs pairs seen twice: the lowering goes level by level.
    t.stats.lower_floor(6, t.entries, rules, pool, [&](const NgramKey& k, const Stat& st) {
      std::vector<TokenId> rel;
      for (TokenId id : k) rel.push_back(id - base);
      found.emplace_back(rel, st);
    });
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.first < b.first; });
    return found;
  };
  const std::vector<Found> narrow = lowered(0);
  // Every window of 3 seen 3 times and of 4 seen twice: eight of each.
  ASSERT_EQ(narrow.size(), 16u);
  EXPECT_EQ(narrow[2], (Found{{1, 2, 3}, Stat{11, 22}}));
  EXPECT_EQ(narrow, lowered((TokenId{1} << 21) - 2));
}

// A lowering expecting few keys at a level counts them over ranges of
// entries, one map per thread; expecting many, each thread counts its part
// of the keys over all entries. The second lowering here expects the level
// 3 keys of the first (over a hundred thousand): both ways find the same
// n-grams at the same counts as one thread.
TEST(LowerFloor, TheSameNgramsWhetherCountedInRangesOrInPartsOfTheKeys) {
  using Found = std::vector<std::pair<std::vector<TokenId>, std::uint32_t>>;
  auto lowered = [](std::size_t threads) {
    TrainerState t;
    t.options.n_values = {2, 3, 4};
    constexpr TokenId ALPHABET = 50;
    t.interner.flags.resize(ALPHABET);
    t.interner.char_lens.resize(ALPHABET, 1);
    t.interner.end_counts.resize(ALPHABET);
    std::mt19937 rng(7);
    for (int e = 0; e < 2000; ++e) {
      SeqEntry entry{{}, 1};
      for (int i = 0; i < 300; ++i) entry.tokens.push_back(rng() % ALPHABET);
      t.entries.push_back(std::move(entry));
    }
    Pool pool(threads);
    t.stats.build(t.entries, t.options.n_values, pool);
    const RuleInputs rules{t.options, t.interner};
    // Pairs occur about 240 times each: the first lowering counts every
    // window of 3 and keeps none; the second keeps those seen 4 times.
    t.stats.lower_floor(600, t.entries, rules, pool, [](const NgramKey&, const Stat&) {});
    EXPECT_TRUE(t.stats.longs().empty());
    t.stats.lower_floor(12, t.entries, rules, pool, [](const NgramKey&, const Stat&) {});
    Found found;
    for (const auto& [k, c] : t.stats.longs())
      found.emplace_back(std::vector<TokenId>(k.begin(), k.end()), c);
    std::sort(found.begin(), found.end());
    return found;
  };
  const Found one = lowered(1);
  EXPECT_GT(one.size(), 1000u);
  EXPECT_EQ(lowered(2), one);
}

// --- the loop ------------------------------------------------------------------

TEST(TrainSingle, HandComputedMerges) {
  // "ab ab ab" x1 and "abc": (a,b) freq 4 ... computed by hand:
  // windows n=2 over [a b Ġ a b Ġ a b Ġ] and [a b c Ġ]:
  // (a,b) 4, (b,Ġ) 3, (Ġ,a) 2, (b,c) 1, (c,Ġ) 1 -> (a,b) first.
  TrainerOptions o;
  o.n_values = {2};
  o.num_merges = 2;
  o.aim_token_num = 0;
  auto t = trainer_from({"ab ab ab", "abc"}, o);
  rebuild_global_stats(t);
  train_single(t);
  // Then (ab, Ġ) occurs 3 times: freq 3 beats (Ġ, ab) 2.
  EXPECT_EQ(merged_tokens(t), (std::vector<std::string>{"ab", "ab\xc4\xa0"}));
  EXPECT_EQ(t.merges[0].freq, 4u);
  EXPECT_EQ(t.merges[1].freq, 3u);
  EXPECT_EQ(total_tokens(t), 3u + 3u);  // [abĠ abĠ abĠ] + [ab c Ġ]
}

TEST(TrainSingle, AimStopsAfterTheFirstMergeThatReachesIt) {
  TrainerOptions o;
  o.aim_token_num = 10;  // 4 chars + Ġ... see below
  auto t = trainer_from({"abcdefg abcdefg"}, o);
  ASSERT_EQ(t.projected_vocab_size(), 8u + 5u);  // 8 interned characters, 5 absent specials
  rebuild_global_stats(t);
  train_single(t);
  EXPECT_EQ(t.merges.size(), 1u);  // the rule is checked only after a merge
}

std::vector<std::string> random_corpus(std::mt19937& rng, int lines, int alphabet) {
  std::vector<std::string> out;
  std::uniform_int_distribution<int> len(1, 30), ch(0, alphabet - 1);
  const char* extra[] = {",", ".", "'", "-", " ", " ", " "};
  for (int i = 0; i < lines; ++i) {
    std::string s;
    int n = len(rng);
    for (int j = 0; j < n; ++j) {
      int c = ch(rng);
      if (c < 7) s += extra[c];
      else s += static_cast<char>('a' + c - 7);
    }
    out.push_back(s);
  }
  return out;
}

TrainerOptions random_options(std::mt19937& rng) {
  std::bernoulli_distribution coin(0.3);
  TrainerOptions o;
  o.n_values = coin(rng) ? std::vector<std::uint64_t>{2, 3} : std::vector<std::uint64_t>{2, 3, 4, 5, 6};
  o.num_merges = 120;
  o.aim_token_num = 0;
  o.max_token_chars = coin(rng) ? 5 : 0;
  o.cross_word_start_vocab = coin(rng) ? 40 : 0;
  o.max_token_words = coin(rng) ? 2 : 0;
  o.forbid_punct_word_mix = coin(rng);
  o.forbid_punct_tokens = coin(rng);
  o.allow_space_punct_tokens = coin(rng);
  o.allow_abbrev_tokens = coin(rng);
  o.allow_hyphen_tokens = coin(rng);
  o.allow_word_final_punct_tokens = coin(rng);
  o.allow_apostrophe_tokens = coin(rng);
  o.allow_cross_word_punct_word_mix_tokens = coin(rng);
  o.forbid_incomplete_cross_word = coin(rng);
  o.generalise = coin(rng);
  return o;
}

TEST(TrainSingle, IndexedScanEqualsLiteralScanAndStatsStayExact) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    auto corpus = random_corpus(rng, 60, 7 + 6);
    auto o = random_options(rng);
    auto a = trainer_from(corpus, o);
    auto b = trainer_from(corpus, o);
    rebuild_global_stats(a);
    rebuild_global_stats(b);
    train_single(a, SelectKind::Fast, FloorFall::just_below);  // floor lowered often
    train_single(b, SelectKind::Literal);
    ASSERT_EQ(merged_tokens(a), merged_tokens(b)) << "round " << round;
    for (std::size_t i = 0; i < a.merges.size(); ++i) {
      EXPECT_EQ(a.merges[i].score, b.merges[i].score);
      EXPECT_EQ(a.merges[i].parts, b.merges[i].parts);
    }
    StatsDiff d = compare_with_recount(compute_stats_full(a), a.stats, RuleInputs{a.options, a.interner});
    EXPECT_FALSE(d.any()) << "diff=" << d.diff << " missing=" << d.missing << " extra=" << d.extra;
  }
}

TEST(TrainSingle, HeapModeEqualsScanModeWithoutCrossWordStart) {
  std::mt19937 rng(99);
  for (int round = 0; round < 8; ++round) {
    auto corpus = random_corpus(rng, 80, 7 + 5);
    auto o = random_options(rng);
    o.cross_word_start_vocab = 0;
    auto scan = trainer_from(corpus, o);
    o.use_heap = true;
    auto heap = trainer_from(corpus, o);
    auto fast_heap = trainer_from(corpus, o);
    rebuild_global_stats(scan);
    rebuild_global_stats(heap);
    rebuild_global_stats(fast_heap);
    train_single(scan, SelectKind::Literal);
    train_single(heap, SelectKind::LazyHeap);
    train_single(fast_heap, SelectKind::Fast);
    EXPECT_EQ(merged_tokens(scan), merged_tokens(heap)) << "round " << round;
    EXPECT_EQ(merged_tokens(scan), merged_tokens(fast_heap)) << "round " << round;
  }
}

// A merge whose occurrences sit next to thousands of distinct characters
// adds thousands of new pairs to the entry index while the walked pair's
// list is refilled; the index rehashes under that refill (a use after free
// under AddressSanitizer when a reference into the index outlives it).
TEST(TrainSingle, IndexGrowsWhileWalkedListIsRefilled) {
  std::vector<std::string> corpus;
  for (char32_t c = 0x4E00; c < 0x4E00 + 6000; ++c) {
    std::string s;
    append_utf8(s, c);
    corpus.push_back(s + "ab");
  }
  TrainerOptions o;
  o.n_values = {2, 3};
  o.num_merges = 3;
  o.aim_token_num = 0;
  auto t = trainer_from(corpus, o);
  rebuild_global_stats(t);
  train_single(t);
  EXPECT_EQ(merged_tokens(t), (std::vector<std::string>{"ab\xc4\xa0"}));
  EXPECT_EQ(t.merges[0].freq, 6000u);
  StatsDiff d = compare_with_recount(compute_stats_full(t), t.stats, RuleInputs{t.options, t.interner});
  EXPECT_FALSE(d.any()) << "diff=" << d.diff << " missing=" << d.missing << " extra=" << d.extra;
}

// Token 0 doubled ("aa" with "a" the first character in byte order) is
// pair 0: the per-step pair cache once read an unfilled slot as that pair
// with count 0, so a window holding it was not counted in the step that
// created it and a selectable n-gram was missing from the statistics. The
// statistics must equal a recount after every step.
TEST(TrainSingle, StatsExactAfterEveryStepWhenTokenZeroRepeats) {
  std::vector<std::string> corpus;
  auto add = [&](const char* text, int times) { corpus.insert(corpus.end(), times, text); };
  add("eeb dc bde", 5);
  add("aabea bde bde aabea", 5);
  add("dbbbe bde dbbbe dc", 5);
  add("edea dc aabea bde", 3);
  add("edea dc eeb eeb", 2);
  add("dbbbe aabea aabea", 2);
  add("dbbbe edea dc aabea", 1);
  add("dbbbe dbbbe dbbbe", 1);
  for (std::uint64_t steps = 1; steps <= 15; ++steps) {
    TrainerOptions o;
    o.n_values = {2, 3, 4, 5, 6};
    o.num_merges = steps;
    o.aim_token_num = 0;
    auto t = trainer_from(corpus, o);
    ASSERT_EQ(t.interner.tokens[0], "a");
    rebuild_global_stats(t);
    train_single(t);
    StatsDiff d = compare_with_recount(compute_stats_full(t), t.stats, RuleInputs{t.options, t.interner});
    EXPECT_FALSE(d.any()) << "after " << steps << " steps: diff=" << d.diff << " missing=" << d.missing
                          << " extra=" << d.extra;
  }
}

// When no token can span two words, training on the distinct words gives
// the merges that training on the lines gives.
TEST(TrainSingle, WordEntriesTrainLikeLineEntries) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 8; ++round) {
    auto corpus = random_corpus(rng, 80, 7 + 5);
    auto o = random_options(rng);
    o.forbid_incomplete_cross_word = true;
    if (round % 2 == 0) {
      o.max_token_words = 1;
    } else {
      o.max_token_words = 0;
      o.cross_word_start_vocab = 1000;  // never reached within 120 merges
    }
    o.use_heap = round % 4 < 2;
    Pool pool(2);
    TrainerState lines, words;
    lines.options = words.options = o;
    entries_from_counts(build_counts_chunk(corpus, pool), lines.interner, lines.entries);
    entries_from_counts(build_counts_chunk(corpus, pool), words.interner, words.entries, &o);
    ASSERT_TRUE(words_are_independent(o, words.projected_vocab_size()));
    const TokenId mark = *words.interner.find("\xc4\xa0");
    for (const auto& e : words.entries) {  // one word each: the marker ends it and only there
      ASSERT_FALSE(e.tokens.empty());
      EXPECT_EQ(e.tokens.back(), mark);
      EXPECT_EQ(std::count(e.tokens.begin(), e.tokens.end(), mark), 1);
    }
    for (auto* t : {&lines, &words}) {
      rebuild_global_stats(*t);
      train_single(*t);
    }
    EXPECT_EQ(merged_tokens(words), merged_tokens(lines)) << "round " << round;
    EXPECT_EQ(total_tokens(words), total_tokens(lines));
  }
}

TEST(TrainSingle, WhenWordsAreIndependent) {
  TrainerOptions o;
  o.num_merges = 100;
  o.aim_token_num = 0;
  EXPECT_FALSE(words_are_independent(o, 50));
  o.forbid_incomplete_cross_word = true;
  EXPECT_FALSE(words_are_independent(o, 50));   // "aĠbĠ" may be chosen
  o.max_token_words = 1;
  EXPECT_TRUE(words_are_independent(o, 50));
  o.max_token_words = 2;
  o.cross_word_start_vocab = 150;               // reached at step 100: V = 50 + 100 ...
  EXPECT_FALSE(words_are_independent(o, 51));   // ... but selected at V <= 150
  EXPECT_TRUE(words_are_independent(o, 50));    // the last selection sees V = 149
  o.aim_token_num = 120;                        // training ends before V reaches 150
  EXPECT_TRUE(words_are_independent(o, 60));
  o.forbid_incomplete_cross_word = false;       // "aĠb" needs no second marker
  EXPECT_FALSE(words_are_independent(o, 60));
}

TEST(TrainSingle, RecomputeEachStepAgreesWithIncrementalUpdates) {
  std::mt19937 rng(7);
  auto corpus = random_corpus(rng, 50, 10);
  TrainerOptions o;
  o.num_merges = 60;
  o.aim_token_num = 0;
  auto inc = trainer_from(corpus, o);
  o.recompute_each_step = true;
  auto full = trainer_from(corpus, o);
  rebuild_global_stats(inc);
  rebuild_global_stats(full);
  train_single(inc);
  train_single(full);
  EXPECT_EQ(merged_tokens(inc), merged_tokens(full));
}

}  // namespace
}  // namespace vt
