// Which entries may hold an n-gram: for every adjacent pair of ids, the
// entries that held it when they were last looked at. A merge of K visits
// only the entries listed under the rarest pair inside K, so a step costs
// in proportion to the entries that contain K, not to the corpus.
//
// Lists may be stale (an entry that no longer holds the pair) or hold an
// entry twice; readers tolerate both, and a list is rewritten without stale
// entries whenever a merge walks it.
//
// Most pairs occur in one or two entries, so a pair costs one 24-byte slot:
// its key and an IdList, which holds two entries in place and more on the
// heap. Each pair also carries one 32-bit value for the owner (a worker
// keeps the pair's count there rather than in a second table of every pair).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "lib/parallel.h"
#include "trainer/types.h"

namespace vt {

// A list of entry ids in 16 bytes, with the owner's value. Up to INLINE ids
// live in place; more live on the heap, behind a word that holds the
// capacity. Heap storage is used exactly when size() > INLINE.
class IdList {
 public:
  static constexpr std::uint32_t INLINE = 2;

  IdList() noexcept { u_.inl[0] = u_.inl[1] = 0; }
  IdList(IdList&& o) noexcept : size_(o.size_), value_(o.value_), u_(o.u_) { o.size_ = 0; }
  IdList& operator=(IdList&& o) noexcept;
  IdList(const IdList&) = delete;
  IdList& operator=(const IdList&) = delete;
  ~IdList() { release(); }

  std::uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint32_t* data() const { return size_ <= INLINE ? u_.inl : u_.heap + 1; }
  std::span<const std::uint32_t> ids() const { return {data(), size_}; }
  std::uint32_t back() const { return data()[size_ - 1]; }
  std::uint32_t capacity() const { return size_ <= INLINE ? INLINE : u_.heap[0]; }
  // Heap bytes held.
  std::size_t heap_bytes() const { return size_ <= INLINE ? 0 : (std::size_t{u_.heap[0]} + 1) * 4; }

  std::uint32_t value() const { return value_; }
  void set_value(std::uint32_t v) { value_ = v; }

  // Throws std::bad_alloc, leaving the list as it was.
  void push_back(std::uint32_t id);
  // Replaces the ids (which must not be this list's own); the block shrinks
  // when it is over twice the need. Throws std::bad_alloc, leaving the list
  // as it was.
  void assign(std::span<const std::uint32_t> ids);

 private:
  friend class EntryIndex;  // its build counts, then fills in place
  void release() noexcept;

  std::uint32_t size_ = 0;
  std::uint32_t value_ = 0;
  union {
    std::uint32_t inl[INLINE];
    std::uint32_t* heap;  // heap[0]: capacity; heap[1..]: the ids
  } u_;
};
static_assert(sizeof(IdList) == 16);

class EntryIndex {
 public:
  // Lists every pair of the entries anew, each list at its exact size, in
  // `pool` when one is given. A pair that keeps a list keeps its value; the
  // others are forgotten.
  void build(std::span<const SeqEntry> entries, Pool* pool = nullptr);
  // The list of the pair of k with the fewest listed entries.
  std::uint64_t rarest_pair(std::span<const TokenId> k) const;
  // The list of a pair without creating one (empty when it has none).
  std::span<const std::uint32_t> find_list(std::uint64_t pair) const {
    const Table& t = table(pair);
    auto it = t.find(pair);
    if (it == t.end()) return {};
    return it->second.get().ids();
  }
  // Starts fetching the slot of a pair that is about to be looked up.
  void prefetch(std::uint64_t pair) const { table(pair).prefetch(pair); }
  void add(std::uint64_t pair, std::uint32_t entry) {
    table(pair)[pair].get().push_back(entry);
    ++listed_;
  }
  // Replaces a pair's list (the walked list after a merge). The ids must
  // not live in this index.
  template <class It>
  void refill(std::uint64_t pair, It first, It last) {
    auto& l = table(pair)[pair].get();
    listed_ -= l.size();
    l.assign(std::span<const std::uint32_t>(first, last));
    listed_ += l.size();
  }
  // Forgets a pair that no entry holds any more.
  void drop(std::uint64_t pair) {
    Table& t = table(pair);
    auto it = t.find(pair);
    if (it == t.end()) return;
    listed_ -= it->second.get().size();
    t.erase(it);
  }

  // The owner's value of a pair: 0 for a pair without a list. Setting the
  // value of a pair without a list does nothing: no entry holds it.
  std::uint32_t value(std::uint64_t pair) const {
    const Table& t = table(pair);
    auto it = t.find(pair);
    return it == t.end() ? 0 : it->second.get().value();
  }
  void set_value(std::uint64_t pair, std::uint32_t v) {
    Table& t = table(pair);
    auto it = t.find(pair);
    if (it != t.end()) it->second.get().set_value(v);
  }
  // f(pair, value) for every pair with a list.
  template <class F>
  void for_each_value(F&& f) const {
    for (const Table& t : lists_)
      for (const auto& [p, l] : t) f(p, l.get().value());
  }
  void clear_values() {
    for (Table& t : lists_)
      for (auto& [p, l] : t) l.get().set_value(0);
  }

  // Pairs with a list.
  std::size_t pairs() const {
    std::size_t n = 0;
    for (const Table& t : lists_) n += t.size();
    return n;
  }
  // Entries listed in all: stale ones accumulate until the next build.
  std::size_t listed() const { return listed_; }
  // Bytes held (lists and table), for the memory report.
  std::size_t bytes() const;

 private:
  using List = MapValue<IdList>;
  using Table = absl::flat_hash_map<std::uint64_t, List, absl::Hash<std::uint64_t>,
                                    std::equal_to<std::uint64_t>,
                                    FailSafeAlloc<std::pair<const std::uint64_t, List>>>;
  // The pairs in SHARDS tables by a hash of their own: a table that grows
  // holds its old and its new slots at once, and a shard's are an eighth of
  // the whole (a worker is largest when its index's table grows).
  static constexpr int SHARD_BITS = 3;
  static constexpr std::size_t SHARDS = std::size_t{1} << SHARD_BITS;
  static std::size_t shard(std::uint64_t pair) {
    return static_cast<std::size_t>((pair * 0x9E3779B97F4A7C15ull) >> (64 - SHARD_BITS));
  }
  Table& table(std::uint64_t pair) { return lists_[shard(pair)]; }
  const Table& table(std::uint64_t pair) const { return lists_[shard(pair)]; }
  std::array<Table, SHARDS> lists_;
  // build() of the tables s with s % tasks == task; false when a block
  // could not be had (every list of those tables is then empty).
  bool build_tables_of(std::span<const SeqEntry> entries, std::size_t task, std::size_t tasks);
  std::size_t listed_ = 0;
};

}  // namespace vt
