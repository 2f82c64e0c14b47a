// Allocation failure in hash maps.
//
// A hash map whose growth fails half-way (its new array could not be
// allocated) is left with a capacity that does not match its arrays, and
// destroying it would read slots that do not exist. The allocator of the
// trainer's n-gram maps records such a failure before throwing; from then
// on those maps' keys and arrays are left alone (leaked) instead of freed,
// so the MemoryError can unwind the call. The flag is reset when a call
// starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace vt {

namespace alloc_detail {
inline std::atomic<bool> MAP_GROWTH_FAILED{false};
}  // namespace alloc_detail

inline bool map_growth_failed() noexcept {
  return alloc_detail::MAP_GROWTH_FAILED.load(std::memory_order_relaxed);
}
inline void reset_map_growth_failed() noexcept {
  alloc_detail::MAP_GROWTH_FAILED.store(false, std::memory_order_relaxed);
}

template <class T>
struct FailSafeAlloc {
  using value_type = T;
  FailSafeAlloc() = default;
  template <class U>
  FailSafeAlloc(const FailSafeAlloc<U>&) noexcept {}

  T* allocate(std::size_t n) {
    try {
      return std::allocator<T>().allocate(n);
    } catch (...) {
      alloc_detail::MAP_GROWTH_FAILED.store(true, std::memory_order_relaxed);
      throw;
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (map_growth_failed()) return;  // the size may be the broken map's
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const FailSafeAlloc&, const FailSafeAlloc&) { return true; }
};

}  // namespace vt
