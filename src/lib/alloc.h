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
#include <compare>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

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

// A value of a map's slot that is left alone, not destroyed, once a map's
// growth failed: the slot may not exist. Holds T in a union so that its
// destructor runs only when asked to.
template <class T>
class MapValue {
 public:
  MapValue() { new (&v_) T(); }
  template <class... A>
  explicit MapValue(std::in_place_t, A&&... a) {
    new (&v_) T(std::forward<A>(a)...);
  }
  MapValue(const MapValue& o) { new (&v_) T(o.v_); }
  MapValue(MapValue&& o) noexcept { new (&v_) T(std::move(o.v_)); }
  MapValue& operator=(const MapValue& o) {
    v_ = o.v_;
    return *this;
  }
  MapValue& operator=(MapValue&& o) noexcept {
    v_ = std::move(o.v_);
    return *this;
  }
  ~MapValue() {
    if (!map_growth_failed()) v_.~T();
  }
  T& get() { return v_; }
  const T& get() const { return v_; }

 private:
  union {
    T v_;
  };
};

// A string key that a broken map leaves alone (see MapValue).
class MapString : public MapValue<std::string> {
 public:
  MapString() = default;
  MapString(std::string s) : MapValue(std::in_place, std::move(s)) {}
  MapString(std::string_view s) : MapValue(std::in_place, s) {}
  MapString(const char* s) : MapValue(std::in_place, s) {}
  const std::string& str() const { return get(); }
  operator std::string_view() const { return get(); }
  friend bool operator==(const MapString& a, const MapString& b) { return a.get() == b.get(); }
  friend std::strong_ordering operator<=>(const MapString& a, const MapString& b) {
    return a.get() <=> b.get();
  }
};

}  // namespace vt
