/*
 * Tests the minimal-token segmentation by building tries from token lists and checking their ids
 * against expected rows from a shared TSV file. The same cases also run through ReferenceTrie, a
 * map-per-node implementation of the same dynamic programming, on fixed and on random
 * vocabularies. The file also checks that normalize_to_symbols equals normalize_chars followed by
 * symbol_of, and that encode_text gives correct ids when its buffers are reused after a longer
 * text.
 */
#include "encode/segment.h"

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lib/strings.h"
#include "text/normalize.h"

namespace vt {
namespace {

using Ids = std::vector<TokenId>;

struct Tok {
  std::u32string text;
  TokenId id;
};

// Tokens go in in order, so a repeated token string keeps the id of its last insert. Word-start
// ids are marked before build, which sets the bit on every terminal carrying them.
TokenTrie make_trie(const std::vector<Tok>& vocab, const std::vector<TokenId>& word_start = {}) {
  TokenTrieBuilder b;
  for (const auto& t : vocab) b.insert(t.text, t.id);
  for (TokenId id : word_start) b.require_word_start(id);
  return std::move(b).build();
}

// The algorithm written the plain way: a map per node, a word-start table
// indexed by id, an "infinity" of 2^29 - 1 and saturating additions.
class ReferenceTrie {
 public:
  // Walks or extends one map node per character; the final node's term is overwritten, so a later
  // insert of the same string wins. The empty token marks the root, which dp never reads because
  // it takes one character before testing term.
  void insert(std::u32string_view token, TokenId id) {
    std::size_t node = 0;
    for (char32_t c : token) {
      auto it = nodes_[node].next.find(c);
      if (it == nodes_[node].next.end()) {
        nodes_.emplace_back();
        it = nodes_[node].next.emplace(c, nodes_.size() - 1).first;
      }
      node = it->second;
    }
    nodes_[node].term = id;
  }

  Ids dp(std::u32string_view chars, TokenId unk, const std::vector<bool>* table) const {
    const std::size_t n = chars.size();
    if (n == 0) return {};
    // Saturating add; a candidate's cost is at most n, so it always beats the initial infinity in
    // dp[p].
    auto sat = [](std::uint32_t v) { return v == 0xFFFFFFFFu ? v : v + 1; };
    std::vector<std::uint32_t> dp(n + 1, 536870911u);
    std::vector<std::optional<std::pair<std::size_t, TokenId>>> back(n + 1);
    dp[n] = 0;
    // Filled from the end: cost(p) needs the costs of every later position.
    for (std::size_t p = n; p-- > 0;) {
      bool at_word_start = p == 0 || chars[p - 1] == END_CHAR;
      std::size_t node = 0;
      for (std::size_t j = p; j < n; ++j) {
        auto it = nodes_[node].next.find(chars[j]);
        if (it == nodes_[node].next.end()) break;
        node = it->second;
        // A rejected node only skips its own token; the walk goes on, so a longer unmarked token
        // on the same path is still weighed.
        if (!nodes_[node].term) continue;
        TokenId t = *nodes_[node].term;
        // Ids at or beyond the table's size count as unmarked.
        if (table && !at_word_start && t < table->size() && (*table)[t]) continue;
        std::uint32_t c = sat(dp[j + 1]);
        // Candidates come shortest first, so an equal cost always replaces the choice with a
        // longer token. With a=1, b=2, ab=3 on "ab", p=0 weighs "a" at cost 2, then "ab" at cost
        // 1, which wins.
        if (c < dp[p] || (c == dp[p] && (!back[p] || j + 1 - p > back[p]->first - p))) {
          dp[p] = c;
          back[p] = std::make_pair(j + 1, t);
        }
      }
      // The unknown token is used only when no token was accepted at p; it covers one character
      // and costs one more than the rest.
      if (!back[p]) {
        dp[p] = sat(dp[p + 1]);
        back[p] = std::make_pair(p + 1, unk);
      }
    }
    Ids out;
    // Follows the choices from position 0; each advances at least one character, so the loop ends
    // at n.
    for (std::size_t p = 0; p < n;) {
      out.push_back(back[p]->second);
      p = back[p]->first;
    }
    return out;
  }

 private:
  struct Node {
    std::optional<TokenId> term;
    std::map<char32_t, std::size_t> next;
  };
  std::vector<Node> nodes_{1};
};

std::u32string utf32(std::string_view s) {
  std::u32string out;
  for (const char* p = s.data(); p < s.data() + s.size();) out += decode_utf8(p);
  return out;
}

// A line without a tab is one field; a trailing tab yields an empty last field.
std::vector<std::string_view> tab_fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// Anything but digits makes stoul throw, which fails the test.
TokenId id_of(std::string_view digits) {
  return static_cast<TokenId>(std::stoul(std::string(digits)));
}

struct Example {
  std::string name;
  std::vector<Tok> vocab;
  std::vector<TokenId> word_start;
  std::u32string chars;
  Ids expected;
};

// The rows the Python tests share (tests/data/segment_examples.tsv): name,
// vocabulary as token=id, word-start ids, the text, the expected ids.
std::vector<Example> read_examples() {
  std::ifstream in(VT_SEGMENT_EXAMPLES);
  std::vector<Example> out;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with '#' are skipped.
    if (line.empty() || line[0] == '#') continue;
    auto f = tab_fields(line);
    // A row with the wrong field count is reported and skipped.
    EXPECT_EQ(f.size(), 5u) << line;
    if (f.size() != 5) continue;
    Example e{std::string(f[0]), {}, {}, utf32(f[3]), {}};
    for (std::string_view item : split_white_space(f[1])) {
      // The last '=' splits token from id, so a token may itself contain '='.
      std::size_t eq = item.rfind('=');
      e.vocab.push_back({utf32(item.substr(0, eq)), id_of(item.substr(eq + 1))});
    }
    for (std::string_view id : split_white_space(f[2])) e.word_start.push_back(id_of(id));
    for (std::string_view id : split_white_space(f[4])) e.expected.push_back(id_of(id));
    out.push_back(std::move(e));
  }
  return out;
}

// The shared rows through the double-array trie and through the reference.
TEST(Segment, Examples) {
  const auto examples = read_examples();
  // An empty list means an unreadable file; without this the loop below would pass with no checks.
  ASSERT_FALSE(examples.empty()) << VT_SEGMENT_EXAMPLES;
  for (const auto& c : examples) {
    TokenTrie trie = make_trie(c.vocab, c.word_start);
    Ids got = c.word_start.empty() ? dp_min_ids_allow_unk(trie, c.chars, 0)
                                   : dp_min_ids_allow_unk_require_word_start(trie, c.chars, 0);
    EXPECT_EQ(got, c.expected) << c.name;

    ReferenceTrie ref;
    std::vector<bool> table;
    for (const auto& t : c.vocab) ref.insert(t.text, t.id);
    for (TokenId id : c.word_start) {
      // The table grows just enough to index each marked id.
      if (table.size() <= id) table.resize(id + 1);
      table[id] = true;
    }
    EXPECT_EQ(ref.dp(c.chars, 0, c.word_start.empty() ? nullptr : &table), c.expected) << c.name;
  }
}

TEST(Segment, PlainVariantIgnoresWordStartMarks) {
  TokenTrie trie = make_trie({{U"a", 1}, {U"b", 2}, {U"ab", 3}}, {3});
  EXPECT_EQ(dp_min_ids_allow_unk(trie, U"ab", 0), (Ids{3}));
  // "ab" at index 1 follows 'a', not a word start, so marked id 3 is refused there and "a", "b"
  // are taken.
  EXPECT_EQ(dp_min_ids_allow_unk_require_word_start(trie, U"aab", 0), (Ids{1, 1, 2}));
}

// The empty token's id 42 is never produced; the second "ab" replaces id 1 with 2, and "c", in no
// token, becomes the unknown id 0.
TEST(Segment, LaterInsertReplacesIdAndEmptyTokenIsNeverMatched) {
  TokenTrieBuilder b;
  b.insert(U"", 42);
  b.insert(U"ab", 1);
  b.insert(U"ab", 2);
  TokenTrie trie = std::move(b).build();
  EXPECT_EQ(dp_min_ids_allow_unk(trie, U"ab", 0), (Ids{2}));
  EXPECT_EQ(dp_min_ids_allow_unk(trie, U"c", 0), (Ids{0}));
}

TEST(Segment, ExtremeIdsPassThrough) {
  TokenTrie trie = make_trie({{U"a", 0xFFFFFFFFu}, {U"b\u0120", 0xFFFFFFFEu}}, {0xFFFFFFFEu});
  EXPECT_EQ(dp_min_ids_allow_unk_require_word_start(trie, U"ab\u0120b\u0120", 7),
            (Ids{0xFFFFFFFFu, 7, 7, 0xFFFFFFFEu}));
}

// Random vocabularies over a small alphabet (ids may repeat, some marked),
// random texts: the double-array trie gives the reference's ids.
TEST(Segment, MatchesReferenceOnRandomVocabularies) {
  // Tokens use only the first four characters, so an 'x' in a text is always unknown; the table
  // covers ids 1..7.
  const std::u32string alphabet = U"abc\u0120x";
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; ++round) {
    ReferenceTrie ref;
    TokenTrieBuilder b;
    std::vector<bool> table(8, false);
    std::vector<TokenId> marked;
    std::size_t n_tokens = pick(12);
    for (std::size_t k = 0; k < n_tokens; ++k) {
      std::u32string tok;
      std::size_t len = 1 + pick(4);
      for (std::size_t i = 0; i < len; ++i) tok += alphabet[pick(4)];  // never 'x'
      // Ids may repeat across tokens, and a mark applies to all tokens with that id.
      TokenId id = static_cast<TokenId>(1 + pick(7));
      ref.insert(tok, id);
      b.insert(tok, id);
    }
    for (TokenId id = 1; id < 8; ++id) {
      // Each id is marked with chance one in three.
      if (pick(3) == 0) {
        table[id] = true;
        marked.push_back(id);
        b.require_word_start(id);
      }
    }
    TokenTrie trie = std::move(b).build();
    for (int t = 0; t < 10; ++t) {
      std::u32string text;
      std::size_t len = pick(16);
      for (std::size_t i = 0; i < len; ++i) text += alphabet[pick(alphabet.size())];
      ASSERT_EQ(dp_min_ids_allow_unk(trie, text, 0), ref.dp(text, 0, nullptr))
          << "round " << round;
      ASSERT_EQ(dp_min_ids_allow_unk_require_word_start(trie, text, 0), ref.dp(text, 0, &table))
          << "round " << round;
    }
  }
}

// A larger vocabulary over a wide alphabet (ASCII, Latin, CJK, a character
// beyond the BMP): stresses the double-array layout and the symbol tables.
TEST(Segment, MatchesReferenceOnWideAlphabet) {
  const std::u32string alphabet = U"etaoinshrdlu\u0120\u00e9\u4e00\u4e8c\U0001F600,.";
  std::mt19937 rng(777);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  ReferenceTrie ref;
  TokenTrieBuilder b;
  for (TokenId id = 0; id < 6000; ++id) {
    std::u32string tok;
    std::size_t len = 1 + pick(7);
    // The last alphabet character, '.', is in no token, so texts that contain it also exercise
    // unknowns.
    for (std::size_t i = 0; i < len; ++i) tok += alphabet[pick(alphabet.size() - 1)];
    // Ids start at 10 so none collides with the unknown id 3.
    ref.insert(tok, id + 10);
    b.insert(tok, id + 10);
  }
  TokenTrie trie = std::move(b).build();
  for (int t = 0; t < 300; ++t) {
    std::u32string text;
    std::size_t len = pick(200);
    for (std::size_t i = 0; i < len; ++i) text += alphabet[pick(alphabet.size())];
    text += U'\u00ff';  // in no token: an unknown character
    ASSERT_EQ(dp_min_ids_allow_unk(trie, text, 3), ref.dp(text, 3, nullptr)) << t;
  }
}

TEST(NormalizeToSymbols, SameAsNormalizeCharsThenLookup) {
  TokenTrie trie = make_trie({{U"a", 1}, {U"\u00e9", 2}, {U"\u65e5", 3}, {U"\U0001F600", 4}});
  // The inputs mix ASCII and non-ASCII white space, a typed U+0120, CJK, a character beyond the
  // BMP and a control byte.
  const char* texts[] = {
      "", "   \t\n", "a b", "  h\xc3\xa9llo  ", "a\xc2\xa0" "b", "a\xe2\x80\x8b" "b",
      "x\xc4\xa0y", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 a\x1c", "a\xe3\x80\x80" "b ",
  };
  std::vector<Sym> got;
  for (const char* text : texts) {
    normalize_to_symbols(trie, text, got);
    std::vector<Sym> want;
    for (char32_t c : normalize_chars(text)) want.push_back(trie.symbol_of(c));
    EXPECT_EQ(got, want) << text;
  }
}

TEST(EncodeText, ReusesBuffersAcrossCalls) {
  TokenTrie trie = make_trie({{U"ab\u0120", 1}, {U"a", 2}, {U"\u0120", 3}});
  std::vector<TokenId> out;
  // One word of 5000 'a': 5000 tokens of id 2 plus one end-of-word token 3, 5001 ids.
  encode_text(trie, std::string(5000, 'a'), 0, false, out);
  EXPECT_EQ(out.size(), 5001u);
  // The shorter second call must clear `out`; "ab" plus its end marker gives 1, then "a" and its
  // end marker give 2, 3.
  encode_text(trie, " ab  a ", 0, false, out);
  EXPECT_EQ(out, (Ids{1, 2, 3}));
}

}  // namespace
}  // namespace vt
