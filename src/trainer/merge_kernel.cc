#include "trainer/merge_kernel.h"

#include <algorithm>

namespace vt {
namespace {

// Clears a scratch vector; one that the last step used only a little of
// gives back the room an early, much larger step left.
template <class V>
void clear_vector(V& v) {
  const bool oversized = v.capacity() > (std::size_t{1} << 16) && v.capacity() > 4 * v.size();
  v.clear();
  if (oversized) v.shrink_to_fit();
}

}  // namespace

void RewriteScratch::reset_rewrite() {
  clear_vector(sites.touched);
  clear_vector(sites.positions);
  clear_vector(sites.tokens);
  clear_vector(keep);
  clear_vector(links);
  occurrences = 0;
  merged = 0;
  shrunk = 0;
}

void StepIndex::build(std::span<const SeqEntry> entries, std::uint64_t positions, Pool* pool) {
  index_.build(entries, pool);
  built_ = true;
  listed_at_build_ = index_.listed();
  positions_at_build_ = positions;
}

PairKey StepIndex::collect(std::span<const TokenId> k, std::size_t entry_count,
                           std::vector<std::uint32_t>& todo) {
  todo.clear();
  if (k.size() < 2) {
    todo.resize(entry_count);
    for (std::size_t i = 0; i < entry_count; ++i) todo[i] = static_cast<std::uint32_t>(i);
    return 0;
  }
  const PairKey walked = index_.rarest_pair(k);
  ++collects_;
  if (stamp_.size() < entry_count) stamp_.resize(entry_count, 0);
  for (std::uint32_t e : index_.find_list(walked)) {
    if (stamp_[e] != collects_) {
      stamp_[e] = collects_;
      todo.push_back(e);
    }
  }
  // In entry order: the entries and their tokens are read in the order
  // they lie in memory.
  std::sort(todo.begin(), todo.end());
  return walked;
}

bool StepIndex::stale(std::uint64_t positions) const {
  const double expected = static_cast<double>(listed_at_build_) * static_cast<double>(positions) /
                          static_cast<double>(std::max<std::uint64_t>(positions_at_build_, 1));
  return static_cast<double>(index_.listed()) > 1.5 * expected + (1 << 20);
}

bool StepIndex::rebuild_if_stale(std::span<const SeqEntry> entries, std::uint64_t positions,
                                 Pool* pool) {
  if (!stale(positions)) return false;
  build(entries, positions, pool);
  return true;
}

}  // namespace vt
