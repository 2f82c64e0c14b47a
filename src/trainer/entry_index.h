// Which entries may hold an n-gram: for every adjacent pair of ids, the
// entries that held it when they were last looked at. A merge of K visits
// only the entries listed under the rarest pair inside K, so a step costs
// in proportion to the entries that contain K, not to the corpus.
//
// Lists may be stale (an entry that no longer holds the pair) or hold an
// entry twice; readers tolerate both, and a list is rewritten without stale
// entries whenever a merge walks it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "trainer/types.h"

namespace vt {

class EntryIndex {
 public:
  static std::uint64_t pair_key(TokenId a, TokenId b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  void build(std::span<const SeqEntry> entries);
  // The list of the pair of k with the fewest listed entries.
  std::uint64_t rarest_pair(std::span<const TokenId> k) const;
  std::vector<std::uint32_t>& list(std::uint64_t pair) { return lists_[pair].get(); }
  // The list of a pair without creating one (empty when it has none).
  std::span<const std::uint32_t> find_list(std::uint64_t pair) const {
    auto it = lists_.find(pair);
    if (it == lists_.end()) return {};
    return it->second.get();
  }
  void add(std::uint64_t pair, std::uint32_t entry) {
    lists_[pair].get().push_back(entry);
    ++listed_;
  }
  // Replaces a pair's list (the walked list after a merge).
  template <class It>
  void refill(std::uint64_t pair, It first, It last) {
    auto& l = lists_[pair].get();
    listed_ -= l.size();
    l.assign(first, last);
    if (l.capacity() > 2 * l.size() + 16) l.shrink_to_fit();
    listed_ += l.size();
  }
  // Forgets a pair that no entry holds any more.
  void drop(std::uint64_t pair) {
    auto it = lists_.find(pair);
    if (it == lists_.end()) return;
    listed_ -= it->second.get().size();
    lists_.erase(it);
  }
  // Entries listed in all: stale ones accumulate until the next build.
  std::size_t listed() const { return listed_; }
  // Bytes held (lists and table), for the memory report.
  std::size_t bytes() const;

 private:
  using List = MapValue<std::vector<std::uint32_t>>;
  absl::flat_hash_map<std::uint64_t, List, absl::Hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                      FailSafeAlloc<std::pair<const std::uint64_t, List>>>
      lists_;
  std::size_t listed_ = 0;
};

}  // namespace vt
