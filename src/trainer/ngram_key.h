// NgramKey: a sequence of token ids naming an n-gram, inline for up to 9 ids
// (the common case: n-grams of 2 to 6 tokens) and out of line beyond.
// Compared lexicographically by ids (a proper prefix is smaller) and hashed
// by its ids. PairKey: a pair of adjacent tokens as one 64-bit value, the
// key of the pair tables and the entry index.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>


#include "lib/alloc.h"
#include "text/interner.h"

namespace vt {

class NgramKey {
 public:
  static constexpr std::uint32_t kInline = 9;

  NgramKey() = default;
  NgramKey(const TokenId* ids, std::size_t n) { assign(ids, n); }
  explicit NgramKey(std::span<const TokenId> ids) { assign(ids.data(), ids.size()); }
  NgramKey(std::initializer_list<TokenId> ids) { assign(ids.begin(), ids.size()); }
  NgramKey(const NgramKey& o) { assign(o.data(), o.len_); }
  NgramKey(NgramKey&& o) noexcept { steal(o); }
  NgramKey& operator=(const NgramKey& o) {
    if (this != &o) {
      release();
      assign(o.data(), o.len_);
    }
    return *this;
  }
  NgramKey& operator=(NgramKey&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~NgramKey() {
    if (map_growth_failed()) [[unlikely]] return;  // may be a slot that is not there
    release();
  }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const TokenId* data() const { return len_ <= kInline ? inl_ : heap(); }
  const TokenId* begin() const { return data(); }
  const TokenId* end() const { return data() + len_; }
  TokenId operator[](std::size_t i) const { return data()[i]; }
  TokenId back() const { return data()[len_ - 1]; }
  std::span<const TokenId> ids() const { return {data(), len_}; }

  friend bool operator==(const NgramKey& a, const NgramKey& b) {
    if (a.len_ != b.len_) return false;
    const TokenId* x = a.data();
    const TokenId* y = b.data();
    for (std::uint32_t i = 0; i < a.len_; ++i)
      if (x[i] != y[i]) return false;
    return true;
  }
  friend std::strong_ordering operator<=>(const NgramKey& a, const NgramKey& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Out of line, the pointer lives in the first bytes of inl_ (alignment 4
  // keeps the key at 40 bytes; memcpy makes the unaligned access legal).
  TokenId* heap() const {
    TokenId* p;
    std::memcpy(&p, inl_, sizeof p);
    return p;
  }
  // len_ is set only once the storage exists: a failed allocation leaves
  // an empty key behind, not one that claims a pointer.
  void assign(const TokenId* ids, std::size_t n) {
    TokenId* dst = inl_;
    if (n > kInline) {
      dst = new TokenId[n];
      std::memcpy(inl_, &dst, sizeof dst);
    }
    len_ = static_cast<std::uint32_t>(n);
    if (n) std::memcpy(dst, ids, n * sizeof(TokenId));
  }
  void steal(NgramKey& o) {
    len_ = o.len_;
    std::memcpy(inl_, o.inl_, sizeof inl_);
    o.len_ = 0;
  }
  void release() {
    if (len_ > kInline) delete[] heap();
    len_ = 0;
  }

  std::uint32_t len_ = 0;
  TokenId inl_[kInline];
};
static_assert(sizeof(NgramKey) == 40, "inline key: one per statistics slot and heap entry");

// Hash of an id sequence: 64-bit multiply-fold over pairs of ids. Fixed
// keys keep runs reproducible; the ids come from the user's own corpus.
inline std::uint64_t hash_ids(const TokenId* ids, std::size_t n) {
  auto mix = [](std::uint64_t a, std::uint64_t b) {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xA0761D6478BD642Full);
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    std::uint64_t w = ids[i] | (static_cast<std::uint64_t>(ids[i + 1]) << 32);
    h = mix(h ^ w, 0xE7037ED1A0B428DBull);
  }
  if (i < n) h = mix(h ^ ids[i], 0x8EBC6AF09C88C6E3ull);
  return mix(h, 0x589965CC75374CC3ull);
}

// A window of a token vector, for lookups that need no key object.
struct NgramView {
  const TokenId* ids;
  std::size_t n;
};

struct NgramKeyHash {
  using is_transparent = void;
  std::size_t operator()(const NgramKey& k) const { return hash_ids(k.data(), k.size()); }
  std::size_t operator()(NgramView v) const { return hash_ids(v.ids, v.n); }
};

struct NgramKeyEq {
  using is_transparent = void;
  // A plain loop: keys are a few ids, where a memcmp call costs more.
  static bool eq(const TokenId* a, std::size_t an, const TokenId* b, std::size_t bn) {
    if (an != bn) return false;
    for (std::size_t i = 0; i < an; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  bool operator()(const NgramKey& a, const NgramKey& b) const { return a == b; }
  bool operator()(const NgramKey& a, NgramView b) const { return eq(a.data(), a.size(), b.ids, b.n); }
  bool operator()(NgramView a, const NgramKey& b) const { return eq(a.ids, a.n, b.data(), b.size()); }
};

// A pair of adjacent tokens, the first id in the high half.
using PairKey = std::uint64_t;
constexpr PairKey pair_key(TokenId a, TokenId b) {
  return (static_cast<std::uint64_t>(a) << 32) | b;
}
constexpr TokenId pair_first(PairKey p) { return static_cast<TokenId>(p >> 32); }
constexpr TokenId pair_second(PairKey p) { return static_cast<TokenId>(p); }
inline NgramKey pair_ngram(PairKey p) { return NgramKey{pair_first(p), pair_second(p)}; }

// Three ids below PACK3_BELOW each, as one word: a lowering counts most of
// its windows at length 3, and a word is hashed and compared as one.
constexpr TokenId PACK3_BELOW = TokenId{1} << 21;
inline std::uint64_t pack3(const TokenId* t) {
  return std::uint64_t{t[0]} << 42 | std::uint64_t{t[1]} << 21 | t[2];
}
inline void unpack3(std::uint64_t w, TokenId (&ids)[3]) {
  ids[0] = static_cast<TokenId>(w >> 42);
  ids[1] = static_cast<TokenId>(w >> 21 & (PACK3_BELOW - 1));
  ids[2] = static_cast<TokenId>(w & (PACK3_BELOW - 1));
}

}  // namespace vt
