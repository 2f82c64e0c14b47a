#include "trainer/entry_index.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include <oneapi/tbb/parallel_for.h>

namespace vt {
namespace {

std::uint32_t* alloc_block(std::uint32_t cap) {
  auto* b =
      static_cast<std::uint32_t*>(std::malloc((std::size_t{cap} + 1) * sizeof(std::uint32_t)));
  if (b == nullptr) throw std::bad_alloc();
  b[0] = cap;
  return b;
}

// Calls visit(e, pair) for every pair of adjacent ids in every entry, in
// order, whose table is owned (owned(pair)). With the tables split among
// tasks, whether a position's pair is owned is a coin toss: the owned ones
// are picked into a buffer without a branch first, a few hundred at a time,
// instead of a mispredicted branch at every other position (a quarter off
// every build, 40 MB and 4 MB alike).
template <class Owned, class Visit>
void walk_owned_pairs(std::span<const SeqEntry> entries, Owned&& owned, Visit&& visit) {
  constexpr std::size_t BLOCK = 256;
  std::uint64_t picked[BLOCK];
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const auto& t = entries[e].tokens;
    const std::size_t pairs = t.size() < 2 ? 0 : t.size() - 1;
    for (std::size_t from = 0; from < pairs; from += BLOCK) {
      const std::size_t to = std::min(pairs, from + BLOCK);
      std::size_t n = 0;
      for (std::size_t i = from; i < to; ++i) {
        const std::uint64_t pair = pair_key(t[i], t[i + 1]);
        picked[n] = pair;
        n += owned(pair) ? 1 : 0;
      }
      for (std::size_t k = 0; k < n; ++k) visit(e, picked[k]);
    }
  }
}

}  // namespace

IdList& IdList::operator=(IdList&& o) noexcept {
  if (this != &o) {
    release();
    size_ = o.size_;
    value_ = o.value_;
    u_ = o.u_;
    o.size_ = 0;
  }
  return *this;
}

void IdList::release() noexcept {
  if (size_ > INLINE) std::free(u_.heap);
  size_ = 0;
}

void IdList::push_back(std::uint32_t id) {
  if (size_ < INLINE) {
    u_.inl[size_++] = id;
    return;
  }
  if (size_ == INLINE) {
    std::uint32_t* b = alloc_block(4);
    std::copy(u_.inl, u_.inl + INLINE, b + 1);
    u_.heap = b;
  } else if (size_ == u_.heap[0]) {
    // Half again: most lists that grow here stay short.
    const std::uint32_t cap = size_ + size_ / 2;
    auto* b = static_cast<std::uint32_t*>(
        std::realloc(u_.heap, (std::size_t{cap} + 1) * sizeof(std::uint32_t)));
    if (b == nullptr) throw std::bad_alloc();
    b[0] = cap;
    u_.heap = b;
  }
  u_.heap[1 + size_++] = id;
}

void IdList::assign(std::span<const std::uint32_t> ids) {
  const auto n = static_cast<std::uint32_t>(ids.size());
  if (n <= INLINE) {
    std::uint32_t tmp[INLINE] = {};
    std::copy(ids.begin(), ids.end(), tmp);
    release();
    std::copy(tmp, tmp + n, u_.inl);
    size_ = n;
    return;
  }
  if (size_ > INLINE && u_.heap[0] >= n && u_.heap[0] <= 2 * std::uint64_t{n} + 16) {
    std::copy(ids.begin(), ids.end(), u_.heap + 1);
    size_ = n;
    return;
  }
  std::uint32_t* b = alloc_block(n);
  std::copy(ids.begin(), ids.end(), b + 1);
  release();
  u_.heap = b;
  size_ = n;
}

void EntryIndex::build(std::span<const SeqEntry> entries, Pool* pool) {
  // The tables are built apart: each task walks every entry and lists the
  // pairs of its own tables only.
  const std::size_t tasks =
      pool == nullptr ? 1 : std::clamp<std::size_t>(pool->concurrency(), 1, SHARDS);
  std::atomic<bool> failed{false};
  auto build_tables = [&](std::size_t task) {
    if (!build_tables_of(entries, task, tasks)) failed.store(true, std::memory_order_relaxed);
  };
  if (tasks == 1) {
    build_tables(0);
  } else {
    pool->run([&] { oneapi::tbb::parallel_for(std::size_t{0}, tasks, build_tables); });
  }
  listed_ = 0;
  if (failed.load(std::memory_order_relaxed)) {
    for (Table& tab : lists_) tab = {};
    throw std::bad_alloc();
  }
  for (const Table& tab : lists_)
    for (const auto& [p, v] : tab) listed_ += v.get().size();
}

bool EntryIndex::build_tables_of(std::span<const SeqEntry> entries, std::size_t task,
                                 std::size_t tasks) {
  std::uint32_t owned = 0;  // a bit per table of this task
  for (std::size_t s = task; s < SHARDS; s += tasks) owned |= 1u << s;
  auto mine = [owned](std::size_t s) { return (owned >> s & 1) != 0; };
  // Count first, then fill blocks of the exact size: grown lists would hold
  // a third more on average, at the moment the index is largest.
  //
  // While counting, a list's size is its count and inl[0] the last entry
  // counted + 1. Only the table's growth can throw here, and a failed growth
  // leaves every list undestroyed (MapValue), so the counts never reach
  // release().
  for (std::size_t s = 0; s < SHARDS; ++s) {
    if (!mine(s)) continue;
    for (auto& [p, v] : lists_[s]) {
      IdList& l = v.get();
      l.release();
      l.u_.inl[0] = 0;
    }
  }
  auto is_mine = [&](std::uint64_t pair) { return mine(shard(pair)); };
  walk_owned_pairs(entries, is_mine, [&](std::size_t e, std::uint64_t pair) {
    const std::size_t s = shard(pair);
    const auto mark = static_cast<std::uint32_t>(e + 1);
    IdList& l = lists_[s][pair].get();
    if (l.u_.inl[0] != mark) {
      l.u_.inl[0] = mark;
      ++l.size_;
    }
  });

  // Blocks for the counts. A heap block's first word is the fill cursor
  // until the end; an inline list is filled up to its first NONE. After a
  // failed block every list left is emptied, so that all can be freed.
  constexpr std::uint32_t NONE = UINT32_MAX;
  bool failed = false;
  for (std::size_t s = 0; s < SHARDS; ++s) {
    if (!mine(s)) continue;
    Table& tab = lists_[s];
    absl::erase_if(tab, [](const auto& kv) { return kv.second.get().size_ == 0; });
    for (auto& [p, v] : tab) {
      IdList& l = v.get();
      const std::uint32_t n = l.size_;
      l.size_ = 0;
      if (failed) continue;
      if (n > IdList::INLINE) {
        auto* b =
            static_cast<std::uint32_t*>(std::malloc((std::size_t{n} + 1) * sizeof(std::uint32_t)));
        if (b == nullptr) {
          failed = true;
          continue;
        }
        b[0] = 0;
        l.u_.heap = b;
      } else {
        std::fill(l.u_.inl, l.u_.inl + IdList::INLINE, NONE);
      }
      l.size_ = n;
    }
  }
  if (failed) return false;
  walk_owned_pairs(entries, is_mine, [&](std::size_t e, std::uint64_t pair) {
    const std::size_t s = shard(pair);
    const auto id = static_cast<std::uint32_t>(e);
    IdList& l = lists_[s].find(pair)->second.get();
    if (l.size_ > IdList::INLINE) {
      std::uint32_t* b = l.u_.heap;
      if (b[0] == 0 || b[b[0]] != id) b[++b[0]] = id;  // entries arrive in order
    } else {
      std::uint32_t* at = l.u_.inl;
      const std::uint32_t* end = at + l.size_;
      while (at != end && *at != NONE && *at != id) ++at;
      if (at != end && *at == NONE) *at = id;
    }
  });
  // The cursors have reached the counts: they become the capacities.
  return true;
}

std::uint64_t EntryIndex::rarest_pair(std::span<const TokenId> k) const {
  std::uint64_t best = pair_key(k[0], k[1]);
  std::size_t best_n = SIZE_MAX;
  for (std::size_t i = 0; i + 1 < k.size(); ++i) {
    std::uint64_t p = pair_key(k[i], k[i + 1]);
    const Table& tab = table(p);
    auto it = tab.find(p);
    std::size_t n = it == tab.end() ? 0 : it->second.get().size();
    if (n < best_n) {
      best_n = n;
      best = p;
    }
  }
  return best;
}

std::size_t EntryIndex::bytes() const {
  std::size_t b = 0;
  for (const Table& tab : lists_) {
    b += tab.capacity() * (sizeof(Table::value_type) + 1);
    for (const auto& [p, l] : tab) b += l.get().heap_bytes();
  }
  return b;
}

}  // namespace vt
