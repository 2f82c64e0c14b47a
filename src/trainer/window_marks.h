// Marks of the windows of one length that occur often enough, one bit per
// start position of every entry, for a lowering of the floor that counts
// length after length (ngram_stats.h). Each entry's bits start at a word
// boundary, so that tasks over different entries never share a word.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "trainer/ngram_key.h"
#include "trainer/types.h"

namespace vt {

class WindowMarks {
 public:
  WindowMarks() = default;
  // All clear, laid out for `entries`.
  explicit WindowMarks(std::span<const SeqEntry> entries) : first_(entries.size() + 1, 0) {
    for (std::size_t e = 0; e < entries.size(); ++e)
      first_[e + 1] = first_[e] + ((entries[e].tokens.size() + 63) & ~std::size_t{63});
    bits_.assign((first_.back() >> 6) + 1, 0);
  }
  // All clear, with the same layout.
  WindowMarks blank() const {
    WindowMarks m;
    m.first_ = first_;
    m.bits_.assign(bits_.size(), 0);
    return m;
  }

  // Laid out for this many entries (0 for a default one).
  std::size_t entries() const { return first_.empty() ? 0 : first_.size() - 1; }
  void set(std::size_t e, std::size_t p) {
    const std::size_t i = first_[e] + p;
    bits_[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  bool test(std::size_t e, std::size_t p) const {
    const std::size_t i = first_[e] + p;
    return (bits_[i >> 6] >> (i & 63) & 1) != 0;
  }

  // Calls f(p) for every start p of a window of n tokens in entry e (len
  // tokens long) whose two windows at p and p + 1 are both marked, a word
  // of marks at a time.
  template <class F>
  void for_both(std::size_t e, std::size_t len, std::size_t n, F&& f) const {
    if (n > len) return;
    const std::size_t base = first_[e] >> 6;
    const std::size_t words = (len + 63) >> 6;
    for (std::size_t k = 0; k < words; ++k) {
      const std::uint64_t w = bits_[base + k];
      if (w == 0) continue;
      const std::uint64_t after = k + 1 < words ? bits_[base + k + 1] : 0;
      std::uint64_t both = w & ((w >> 1) | (after << 63));
      while (both) {
        const std::size_t p = k * 64 + static_cast<std::size_t>(__builtin_ctzll(both));
        both &= both - 1;
        if (p + n > len) return;
        f(p);
      }
    }
  }

 private:
  std::vector<std::size_t> first_;  // by entry: its first bit
  std::vector<std::uint64_t> bits_;
};

// The pairs that occur often enough for a lowering's level 2, asked at
// every position of every entry. Most positions hold no heavy pair: a bit
// per id that starts one and a bit per id that ends one turn most away
// before the set is asked. While the ids of heavy pairs are few (the first
// lowerings of a run) a bit per pair of those ids answers outright, since
// most positions of text pass the bits above.
class HeavyPairs {
 public:
  void add(PairKey p) {
    set_.insert(p);
    top_ = std::max({top_, pair_first(p), pair_second(p)});
  }
  // After the last add, before the first mark.
  void seal() {
    starts_.assign((std::size_t{top_} >> 6) + 1, 0);
    ends_.assign(starts_.size(), 0);
    for (PairKey p : set_) {
      set_bit(starts_, pair_first(p));
      set_bit(ends_, pair_second(p));
    }
    side_ = std::size_t{top_} + 1;
    square_.clear();
    if (side_ <= SQUARE_SIDE) {
      square_.assign((side_ * side_ + 63) >> 6, 0);
      for (PairKey p : set_) set_bit(square_, pair_first(p) * side_ + pair_second(p));
    }
  }
  // The largest id of a heavy pair (0 when there is none).
  TokenId top() const { return top_; }
  std::size_t size() const { return set_.size(); }

  // Marks every position of entry e (tokens t) that starts a heavy pair.
  void mark(std::span<const TokenId> t, std::size_t e, WindowMarks& marks) const {
    if (!square_.empty()) {
      for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i] > top_ || t[i + 1] > top_) continue;
        if (bit(square_, std::size_t{t[i]} * side_ + t[i + 1])) marks.set(e, i);
      }
      return;
    }
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
      const TokenId a = t[i], b = t[i + 1];
      if (a <= top_ && b <= top_ && bit(starts_, a) && bit(ends_, b) &&
          set_.contains(pair_key(a, b)))
        marks.set(e, i);
    }
  }

 private:
  // Ids per side of the square at most: 2^20 bits, 128 KB, within the
  // second-level cache.
  static constexpr std::size_t SQUARE_SIDE = std::size_t{1} << 10;
  static void set_bit(std::vector<std::uint64_t>& v, std::size_t i) {
    v[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  static bool bit(const std::vector<std::uint64_t>& v, std::size_t i) {
    return (v[i >> 6] >> (i & 63) & 1) != 0;
  }
  absl::flat_hash_set<PairKey> set_;
  TokenId top_ = 0;
  std::size_t side_ = 0;
  std::vector<std::uint64_t> starts_, ends_, square_;
};

}  // namespace vt
