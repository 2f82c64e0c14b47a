#include "trainer/entry_index.h"

namespace vt {

void EntryIndex::build(std::span<const SeqEntry> entries) {
  lists_ = {};
  listed_ = 0;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const auto& t = entries[e].tokens;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
      auto& l = lists_[pair_key(t[i], t[i + 1])].get();
      // Entries arrive in order, so a repeat within an entry is the last one.
      if (l.empty() || l.back() != e) {
        l.push_back(static_cast<std::uint32_t>(e));
        ++listed_;
      }
    }
  }
}

std::uint64_t EntryIndex::rarest_pair(std::span<const TokenId> k) const {
  std::uint64_t best = pair_key(k[0], k[1]);
  std::size_t best_n = SIZE_MAX;
  for (std::size_t i = 0; i + 1 < k.size(); ++i) {
    std::uint64_t p = pair_key(k[i], k[i + 1]);
    auto it = lists_.find(p);
    std::size_t n = it == lists_.end() ? 0 : it->second.get().size();
    if (n < best_n) {
      best_n = n;
      best = p;
    }
  }
  return best;
}

std::size_t EntryIndex::bytes() const {
  std::size_t b = lists_.capacity() * (sizeof(decltype(lists_)::value_type) + 1);
  for (const auto& [p, l] : lists_) b += l.get().capacity() * sizeof(std::uint32_t);
  return b;
}

}  // namespace vt
