// Units of the entry index: lists at their exact sizes, values kept across
// a rebuild, and the compact lists against a plain model.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "trainer/entry_index.h"

namespace vt {
namespace {

using Model = std::map<std::uint64_t, std::vector<std::uint32_t>>;

// The lists a fresh build must give: each entry once, ascending.
Model lists_of(const std::vector<SeqEntry>& entries) {
  Model m;
  for (std::uint32_t e = 0; e < entries.size(); ++e) {
    const auto& t = entries[e].tokens;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
      auto& l = m[pair_key(t[i], t[i + 1])];
      if (l.empty() || l.back() != e) l.push_back(e);
    }
  }
  return m;
}

void expect_lists(const EntryIndex& index, const Model& want) {
  std::size_t listed = 0;
  for (const auto& [p, l] : want) {
    auto got = index.find_list(p);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), l) << "pair " << p;
    listed += l.size();
  }
  EXPECT_EQ(index.listed(), listed);
  EXPECT_EQ(index.pairs(), want.size());
}

std::vector<SeqEntry> random_entries(std::mt19937& rng, std::size_t n, TokenId alphabet) {
  std::vector<SeqEntry> entries(n);
  for (auto& e : entries) {
    e.tokens.resize(rng() % 12);
    for (auto& t : e.tokens) t = static_cast<TokenId>(rng() % alphabet);
    e.freq = 1;
  }
  return entries;
}

TEST(EntryIndex, BuildListsEveryPairOnceAtItsExactSize) {
  std::mt19937 rng(7);
  // Few ids: long lists on the heap; many: mostly lists of one or two in
  // place. Built on this thread, or by tasks that each take some tables.
  for (TokenId alphabet : {3u, 40u, 5000u})
    for (std::size_t threads : {0u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "alphabet " << alphabet << " threads " << threads);
      const auto entries = random_entries(rng, 3000, alphabet);
      EntryIndex index;
      if (threads == 0) {
        index.build(entries);
      } else {
        Pool pool(threads);
        index.build(entries, &pool);
      }
      expect_lists(index, lists_of(entries));
      std::size_t heap = 0;
      for (const auto& [p, l] : lists_of(entries))
        if (l.size() > IdList::INLINE) heap += (l.size() + 1) * 4;
      std::size_t table = index.bytes() - heap;
      EXPECT_EQ(table % (sizeof(std::uint64_t) + sizeof(IdList) + 1), 0u)
          << "no block beyond the exact sizes";
    }
}

TEST(EntryIndex, RebuildKeepsTheValuesOfPairsStillHeld) {
  std::vector<SeqEntry> entries = {{{1, 2, 3}, 1}, {{2, 3, 2, 3}, 1}, {{5, 6}, 1}};
  EntryIndex index;
  index.build(entries);
  index.set_value(pair_key(2, 3), 40);
  index.set_value(pair_key(5, 6), 7);
  index.set_value(pair_key(9, 9), 3);  // no list: ignored
  EXPECT_EQ(index.value(pair_key(9, 9)), 0u);
  entries[2].tokens = {8};  // (5, 6) is gone
  entries[0].tokens = {1, 2, 3, 4};
  index.build(entries);
  expect_lists(index, lists_of(entries));
  EXPECT_EQ(index.value(pair_key(2, 3)), 40u);
  EXPECT_EQ(index.value(pair_key(5, 6)), 0u);
  EXPECT_EQ(index.value(pair_key(3, 4)), 0u);
  index.clear_values();
  EXPECT_EQ(index.value(pair_key(2, 3)), 0u);
}

// Additions, refills and drops in random order, against std::vector lists;
// the table grows meanwhile, so every list is moved many times.
TEST(EntryIndex, EditsAgreeWithAPlainModel) {
  std::mt19937 rng(11);
  EntryIndex index;
  Model model;
  std::map<std::uint64_t, std::uint32_t> values;
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t p = pair_key(rng() % 300, rng() % 300);
    const int op = static_cast<int>(rng() % 20);
    if (op < 14) {
      const auto e = static_cast<std::uint32_t>(rng());
      index.add(p, e);
      model[p].push_back(e);
    } else if (op < 18) {
      std::vector<std::uint32_t> ids(rng() % 3 == 0 ? rng() % 40 : rng() % 4);
      for (auto& e : ids) e = static_cast<std::uint32_t>(rng());
      index.refill(p, ids.begin(), ids.end());
      model[p] = ids;
    } else if (op < 19) {
      index.drop(p);
      model.erase(p);
      values.erase(p);
    } else {
      const auto v = static_cast<std::uint32_t>(rng());
      index.set_value(p, v);
      if (model.contains(p)) values[p] = v;
    }
  }
  expect_lists(index, model);
  for (const auto& [p, l] : model) {
    auto it = values.find(p);
    EXPECT_EQ(index.value(p), it == values.end() ? 0u : it->second);
  }
}

}  // namespace
}  // namespace vt
