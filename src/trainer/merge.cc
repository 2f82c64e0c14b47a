/*
 * Applies one merge to every entry in parallel and gathers the changed windows into one EntryDelta
 * per entry, at the same index as the entry.
 */
#include "trainer/merge.h"

#include <oneapi/tbb/parallel_for.h>

namespace vt {
namespace {

void count_window(StatsMap& map, const TokenId* ids, std::size_t n) {
  NgramView v{ids, n};
  // lazy_emplace builds the owning NgramKey only when the window is new, so repeated windows cost
  // just a lookup by view.
  auto it = map.lazy_emplace(v, [&](const StatsMap::constructor& ctor) {
    ctor(NgramKey(ids, n), Stat{});
  });
  it->second.freq += 1;
  // For example, a window of three ids adds freq 1 and score 2.
  it->second.score += n - 1;
}

}  // namespace

void collect_starts(std::size_t len, std::span<const std::uint32_t> positions, std::size_t span,
                    std::span<const std::uint64_t> n_values,
                    std::vector<std::vector<std::uint32_t>>& out) {
  // out is resized but never cleared, so any earlier starts in it remain.
  out.resize(n_values.size());
  for (std::size_t k = 0; k < n_values.size(); ++k) {
    merge_detail::for_each_window_start(len, positions, span, n_values[k], [&](std::size_t j) {
      out[k].push_back(static_cast<std::uint32_t>(j));
    });
  }
}

std::vector<EntryDelta> apply_merge(std::vector<SeqEntry>& entries, const NgramKey& k, TokenId x,
                                    std::span<const std::uint64_t> n_values, Pool& pool) {
  std::vector<EntryDelta> deltas(entries.size());
  pool.run([&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, entries.size(), 64),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
          // Each range gets its own scratch, reused across its entries.
          MergeBuffers b;
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            EntryDelta& d = deltas[i];
            d.freq = entries[i].freq;
            // After this move, entries[i].tokens is left moved-from, and the merged sequence lives
            // only in the delta.
            d.tokens = std::move(entries[i].tokens);
            apply_merge_entry(d.tokens, k.ids(), x, n_values, b,
                              [&](const TokenId* ids, std::size_t n, int sign) {
                                count_window(sign < 0 ? d.removed : d.added, ids, n);
                              });
          }
        });
  });
  return deltas;
}

}  // namespace vt
