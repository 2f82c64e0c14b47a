#include "encode/trie.h"

#include <algorithm>
#include <numeric>

#include "lib/result.h"
#include "text/normalize.h"

namespace vt {
namespace {

constexpr char32_t LOW_TABLE_LIMIT = 0x10000;

// Smallest free slot at or after a position, with path halving: placing a
// node costs amortised O(1) skips over the packed prefix of the array.
class FreeSlots {
 public:
  bool used(std::size_t i) const { return i < used_.size() && used_[i]; }
  std::size_t find(std::size_t i) {
    grow(i + 1);
    while (next_[i] != i) {
      next_[i] = next_[next_[i]];
      i = next_[i];
      grow(i + 1);
    }
    return i;
  }
  void take(std::size_t i) {
    grow(i + 2);
    used_[i] = 1;
    next_[i] = i + 1;
  }
  std::size_t size() const { return used_.size(); }

 private:
  void grow(std::size_t n) {
    if (n <= next_.size()) return;
    std::size_t old = next_.size();
    std::size_t cap = std::max(n, old * 2 + 64);
    next_.resize(cap);
    std::iota(next_.begin() + static_cast<std::ptrdiff_t>(old), next_.end(), old);
    used_.resize(cap, 0);
  }
  std::vector<std::size_t> next_;  // a free slot points to itself
  std::vector<std::uint8_t> used_;
};

}  // namespace

TokenTrie::TokenTrie() {
  low_syms_.assign(END_CHAR + 1, NO_SYM);
  low_syms_[END_CHAR] = end_sym_;
  for (unsigned b = 0; b < 128; ++b) {
    ascii_syms_[b] = is_white_space(static_cast<char32_t>(b)) ? WHITE_SYM : NO_SYM;
  }
  // Root plus room for base 0 + any symbol, so a walk from a leaf stays in bounds.
  slots_.assign(alphabet_size_ + 1, TrieSlot{SLOT_NOT_TERMINAL, NO_PARENT});
  term_ids_.assign(slots_.size(), 0);
}

Sym TokenTrie::symbol_of_high(char32_t c) const {
  auto it = high_syms_.find(c);
  return it == high_syms_.end() ? NO_SYM : it->second;
}

void TokenTrieBuilder::insert(std::u32string_view token, TokenId id) {
  VT_CHECK(chars_.size() + token.size() < 0xFFFFFFFFu);
  tokens_.push_back(Pending{static_cast<std::uint32_t>(chars_.size()),
                            static_cast<std::uint32_t>(token.size()), id});
  chars_.insert(chars_.end(), token.begin(), token.end());
}

TokenTrie TokenTrieBuilder::build() && {
  TokenTrie trie;

  // 1. The alphabet: every character of a token, most frequent first, so the
  //    busiest children get the smallest offsets and pack densely.
  absl::flat_hash_map<char32_t, std::uint64_t> freq;
  for (char32_t c : chars_) ++freq[c];
  freq.try_emplace(END_CHAR, 0);
  std::vector<std::pair<char32_t, std::uint64_t>> alphabet(freq.begin(), freq.end());
  std::sort(alphabet.begin(), alphabet.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  VT_CHECK(alphabet.size() < 0x7FFFFFFFu);
  const std::size_t alphabet_size = alphabet.size();
  char32_t low_max = END_CHAR;
  for (const auto& [c, n] : alphabet) {
    if (c < LOW_TABLE_LIMIT) low_max = std::max(low_max, c);
  }
  trie.low_syms_.assign(static_cast<std::size_t>(low_max) + 1, NO_SYM);
  trie.high_syms_.clear();
  for (std::size_t i = 0; i < alphabet_size; ++i) {
    char32_t c = alphabet[i].first;
    Sym s = static_cast<Sym>(i + 1);
    if (c < LOW_TABLE_LIMIT) {
      trie.low_syms_[c] = s;
    } else {
      trie.high_syms_.emplace(c, s);
    }
    if (c < 128 && !is_white_space(c)) trie.ascii_syms_[c] = s;
  }
  trie.end_sym_ = trie.low_syms_[END_CHAR];
  trie.alphabet_size_ = alphabet_size;
  for (const Pending& p : tokens_) trie.max_depth_ = std::max<std::size_t>(trie.max_depth_, p.len);

  // 2. Tokens as symbol strings, sorted; equal strings keep insertion order,
  //    so the last of a run is the latest insert.
  std::vector<Sym> syms(chars_.size());
  for (std::size_t i = 0; i < chars_.size(); ++i) syms[i] = trie.symbol_of(chars_[i]);
  auto seq = [&](const Pending& p) {
    return std::basic_string_view<Sym>(syms.data() + p.offset, p.len);
  };
  std::vector<std::uint32_t> order(tokens_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return seq(tokens_[a]) < seq(tokens_[b]);
  });

  // 3. Lay out the double array depth first. A node's children are placed
  //    together at the first base where all their slots are free.
  std::vector<TrieSlot>& slots = trie.slots_;
  slots.assign(1, TrieSlot{SLOT_NOT_TERMINAL, NO_PARENT});
  FreeSlots free_slots;
  free_slots.take(0);
  std::size_t max_base = 0;
  struct Work {
    std::uint32_t node;
    std::uint32_t lo, hi;  // range of `order` sharing this node's prefix
    std::uint32_t depth;
  };
  std::vector<Work> stack;
  if (!order.empty()) stack.push_back(Work{0, 0, static_cast<std::uint32_t>(order.size()), 0});
  std::vector<Sym> labels;
  std::vector<Work> children;
  while (!stack.empty()) {
    Work w = stack.back();
    stack.pop_back();
    std::uint32_t i = w.lo;
    while (i < w.hi && tokens_[order[i]].len == w.depth) {
      if (w.node != 0) {  // the empty token: segmentation never reads the root
        TokenId id = tokens_[order[i]].id;
        if (trie.term_ids_.size() <= w.node) trie.term_ids_.resize(w.node + 1, 0);
        trie.term_ids_[w.node] = id;
        slots[w.node].word = slots[w.node].base() |
                             (word_start_ids_.contains(id) ? SLOT_WORD_START : 0);
      }
      ++i;
    }
    if (i == w.hi) continue;  // a leaf keeps base 0

    labels.clear();
    children.clear();
    while (i < w.hi) {
      Sym c = syms[tokens_[order[i]].offset + w.depth];
      std::uint32_t j = i + 1;
      while (j < w.hi && syms[tokens_[order[j]].offset + w.depth] == c) ++j;
      labels.push_back(c);
      children.push_back(Work{0, i, j, w.depth + 1});
      i = j;
    }

    std::size_t q = free_slots.find(labels[0]);
    std::size_t base;
    for (;;) {
      base = q - labels[0];
      bool fits = true;
      for (std::size_t k = 1; k < labels.size() && fits; ++k) fits = !free_slots.used(base + labels[k]);
      if (fits) break;
      q = free_slots.find(q + 1);
    }
    VT_CHECK(base + labels.back() + alphabet_size + 1 < SLOT_BASE_MASK);
    slots[w.node].word = slots[w.node].penalty() | static_cast<std::uint32_t>(base);
    max_base = std::max(max_base, base);
    std::size_t need = base + labels.back() + 1;
    if (slots.size() < need) slots.resize(need, TrieSlot{SLOT_NOT_TERMINAL, NO_PARENT});
    for (std::size_t k = 0; k < labels.size(); ++k) {
      std::size_t t = base + labels[k];
      free_slots.take(t);
      slots[t].check = w.node;
      children[k].node = static_cast<std::uint32_t>(t);
    }
    for (std::size_t k = children.size(); k-- > 0;) stack.push_back(children[k]);
  }

  // 4. Padding: base + any symbol (a leaf's base is 0) must index a slot.
  std::size_t size = std::max(slots.size(), max_base + alphabet_size + 1);
  slots.resize(size, TrieSlot{SLOT_NOT_TERMINAL, NO_PARENT});
  trie.term_ids_.resize(size, 0);
  return trie;
}

}  // namespace vt
