// Counts that saturate instead of wrapping: a count at 2^32 - 1 stays there.
#pragma once

#include <cstdint>

namespace vt {

inline std::uint32_t sat32(std::uint64_t v) {
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

inline std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) { return sat32(a + b); }

inline void sat_add_into(std::uint32_t& into, std::uint64_t b) { into = sat_add(into, b); }

// 64-bit totals (characters, occurrences) stop at 2^64 - 1.
inline std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace vt
