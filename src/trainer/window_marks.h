// Marks of the windows of one length that occur often enough, one bit per
// start position of every entry, for a lowering of the floor that counts
// length after length (ngram_stats.h). Each entry's bits start at a word
// boundary, so that tasks over different entries never share a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace vt
