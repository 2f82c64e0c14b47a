// How each field type lies in a message body, and which fields each message
// has: the codec, the debug rendering and the streamed frames all follow
// these, so they cannot drift apart. Internal to multiprocess/.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "lib/strings.h"
#include "multiprocess/protocol.h"
#include "trainer/types.h"

namespace vt::mp::wire {

// A corrupt element count may claim billions of elements: reserve at most
// this much up front and let the vector grow as elements actually arrive.
inline constexpr std::size_t kPreallocBytes = std::size_t{1} << 20;

// Converts a 4- or 8-byte integer between host order and little-endian order. On a little-endian
// host v comes back unchanged; on a big-endian host its bytes are reversed, so 0x01020304 becomes
// 0x04030201. Any other size passes through untouched.
template <class T>
T byteswap_if_big(T v) {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
  }
  return v;
}

// Reads a little-endian T starting at p. The memcpy makes no assumption that p is aligned for T,
// so this works at any offset inside a body.
template <class T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return byteswap_if_big(v);
}

// Writes v little-endian at p, the inverse of load_le; p needs room for sizeof(T) bytes, which
// Out::take checks.
template <class T>
void store_le(std::uint8_t* p, T v) {
  v = byteswap_if_big(v);
  std::memcpy(p, &v, sizeof v);
}

// Lets wire_size, put and get pick the count-prefixed sequence layout for any std::vector,
// whatever its allocator.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
// Lets a pair be laid out as first then second, with no prefix or separator between them.
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// Only these two integer types are raw little-endian words, so a vector of them can be
// size-checked against the body in one step instead of element by element.
template <class T>
inline constexpr bool kFixedWidth =
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

// --- the fields of each message, in wire order; one list serves the size,
// the encoder, the decoder and the debug rendering.
template <class M, class F>
void sync_fields(M& m, F&& f) {
  // MergeCounted and CountWindows both begin with these four fields in this order, so a change
  // here changes both messages on the wire.
  f("reset", m.reset);
  f("pairs", m.pairs);
  f("watched", m.watched);
  f("rebuild_index", m.rebuild_index);
}

// Calls f(name, field) once per field of M, in wire order; M may be const, hence remove_const. A
// message type not listed here must have no members, or the static_assert stops the build.
template <class M, class F>
void fields(M& m, F&& f) {
  using T = std::remove_const_t<M>;
  if constexpr (std::is_same_v<T, Init>) {
    f("entries", m.entries);
    f("n_values", m.n_values);
  } else if constexpr (std::is_same_v<T, Preprocess>) {
    f("lines", m.lines);
    f("keep_whitespace", m.keep_whitespace);
  } else if constexpr (std::is_same_v<T, ApplyMerge>) {
    f("ngram", m.ngram);
    f("new_id", m.new_id);
    f("recompute_each_step", m.recompute_each_step);
    f("write_diff", m.write_diff);
    f("buckets", m.buckets);
    f("dir", m.dir);
  } else if constexpr (std::is_same_v<T, MergeCounted>) {
    // The shared sync fields come first on the wire, before this message's own fields.
    sync_fields(m, f);
    f("ngram", m.ngram);
    f("new_id", m.new_id);
    f("around_n", m.around_n);
    f("around_least", m.around_least);
  } else if constexpr (std::is_same_v<T, CountWindows>) {
    sync_fields(m, f);
    f("n", m.n);
    f("around_merge", m.around_merge);
    f("least", m.least);
    f("use_shorter", m.use_shorter);
    f("shorter", m.shorter);
  } else if constexpr (std::is_same_v<T, StepCounts>) {
    f("occurrences", m.occurrences);
    f("pairs_removed", m.pairs_removed);
    f("pairs_added", m.pairs_added);
    f("watched_removed", m.watched_removed);
    f("around", m.around);
    f("index_stale", m.index_stale);
  } else if constexpr (std::is_same_v<T, WindowCounts>) {
    f("counts", m.counts);
  } else if constexpr (std::is_same_v<T, PreStats> || std::is_same_v<T, Stats>) {
    f("stats", m.stats);
  } else if constexpr (std::is_same_v<T, ApplyResult>) {
    f("entry_count", m.entry_count);
  } else if constexpr (std::is_same_v<T, Entries>) {
    f("entries", m.entries);
  } else if constexpr (std::is_same_v<T, ErrorReply>) {
    // ErrorReply's only field is passed with an empty name.
    f("", m.text);
  } else {
    static_assert(std::is_empty_v<T>, "a message without fields");
  }
}

// --- sizes ---

template <class T>
std::uint64_t wire_size(const T& v) {
  // Returns exactly the bytes put writes for v: one for a bool, its own width for an integer, and
  // an 8-byte count plus data for a string or key. For example, an NgramKey of 3 ids takes 8 + 4 ×
  // 3 = 20 bytes.
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (kFixedWidth<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 8 + v.size();
  } else if constexpr (std::is_same_v<T, NgramKey>) {
    return 8 + 4 * std::uint64_t{v.size()};
  } else if constexpr (std::is_same_v<T, Stat>) {
    return 12;
  } else if constexpr (std::is_same_v<T, SeqEntry>) {
    return wire_size(v.tokens) + 4;
  } else if constexpr (IsPair<T>::value) {
    return wire_size(v.first) + wire_size(v.second);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (kFixedWidth<E>) {
      // A vector of fixed-width elements costs 8 + width × count, so 100 uint64 values take 808
      // bytes; other vectors add up each element's own size.
      return 8 + sizeof(E) * std::uint64_t{v.size()};
    } else {
      std::uint64_t n = 8;
      for (const auto& e : v) n += wire_size(e);
      return n;
    }
  } else {
    static_assert(std::is_same_v<T, StatsMap>);
    std::uint64_t n = 8;
    // After the 8-byte count, each map entry takes its key's size plus 12 bytes for the Stat.
    for (const auto& [k, s] : v) n += wire_size(k) + 12;
    return n;
  }
}

// --- encoding ---

class Out {
 public:
  // Writes into a buffer already sized for the whole body and never grows it, so the size from
  // wire_size must not be smaller than what put writes.
  explicit Out(std::vector<std::uint8_t>& buf) : p_(buf.data()), end_(buf.data() + buf.size()) {}
  std::uint8_t* take(std::size_t n) {
    // A short buffer stops here instead of writing past its end.
    VT_CHECK(static_cast<std::size_t>(end_ - p_) >= n);  // body_size() undercounted
    std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  // After encoding, full() shows whether the body was filled exactly, which also catches a size
  // that was counted too high.
  bool full() const { return p_ == end_; }

 private:
  std::uint8_t* p_;
  std::uint8_t* end_;
};

// Every branch must write exactly the bytes that wire_size counts for the same type, or Out's
// checks fail.
template <class T>
void put(Out& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    *out.take(1) = v ? 1 : 0;
  } else if constexpr (kFixedWidth<T>) {
    store_le(out.take(sizeof(T)), v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    put(out, std::uint64_t{v.size()});
    // An empty string writes only its 8-byte count.
    if (!v.empty()) std::memcpy(out.take(v.size()), v.data(), v.size());
  } else if constexpr (std::is_same_v<T, NgramKey>) {
    put(out, std::uint64_t{v.size()});
    for (TokenId id : v) put(out, id);
  } else if constexpr (std::is_same_v<T, Stat>) {
    put(out, v.freq);  // freq first on the wire
    put(out, v.score);
  } else if constexpr (std::is_same_v<T, SeqEntry>) {
    put(out, v.tokens);
    put(out, v.freq);
  } else if constexpr (IsPair<T>::value) {
    put(out, v.first);
    put(out, v.second);
  } else if constexpr (IsVector<T>::value) {
    // Vectors and maps both start with their element count as a uint64, followed by the elements
    // in order.
    put(out, std::uint64_t{v.size()});
    for (const auto& e : v) put(out, e);
  } else {
    static_assert(std::is_same_v<T, StatsMap>);
    put(out, std::uint64_t{v.size()});
    for (const auto& [k, s] : v) {
      put(out, k);
      put(out, s);
    }
  }
}

// --- decoding ---

// Reads from the body with a check before every read. The first problem is
// kept and every later read fails, so loops stop at the first error.
class In {
 public:
  // In does not own the body; the span's bytes must outlive it.
  explicit In(std::span<const std::uint8_t> body)
      : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }
  std::uint64_t left() const { return static_cast<std::uint64_t>(end_ - p_); }

  // The next n bytes, or null (and the error) when the body is shorter.
  const std::uint8_t* take(std::uint64_t n) {
    if (failed()) return nullptr;
    if (n > left()) {
      fail("unexpected end of input: " + std::to_string(n) + " bytes needed at offset " +
           std::to_string(p_ - begin_) + ", " + std::to_string(left()) + " left");
      return nullptr;
    }
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  // Room for n elements of `width` bytes each, checked without overflow.
  bool has_room(std::uint64_t n, std::uint64_t width) {
    if (failed()) return false;
    // Comparing n with left() / width, rather than n × width with left(), avoids overflow. A
    // claimed count of 2^62 with width 4 would wrap if multiplied, but here it simply fails.
    if (n <= left() / width) return true;
    fail("unexpected end of input: " + std::to_string(n) + " elements of " + std::to_string(width) +
         " bytes at offset " + std::to_string(p_ - begin_) + ", " + std::to_string(left()) +
         " bytes left");
    return false;
  }
  void fail(std::string what) {
    // Only the first error is kept, so the message names the earliest point where reading went
    // wrong.
    if (!failed()) err_ = std::move(what);
  }

  std::vector<TokenId> scratch;  // ids of one n-gram key, reused

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string err_;
};

// Reads v in the layout put writes and returns false at the first failure, leaving the reason in
// in.error(). On failure, v may hold a partly read value.
template <class T>
bool get(In& in, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    const std::uint8_t* p = in.take(1);
    if (!p) return false;
    // Any byte other than 0 or 1 is rejected instead of being read as true, so corrupt bodies
    // surface as errors.
    if (*p > 1) {
      in.fail("invalid value: integer `" + std::to_string(*p) + "`, expected a bool (0 or 1)");
      return false;
    }
    v = *p == 1;
    return true;
  } else if constexpr (kFixedWidth<T>) {
    const std::uint8_t* p = in.take(sizeof(T));
    if (!p) return false;
    v = load_le<T>(p);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::uint64_t n;
    if (!get(in, n)) return false;
    const std::uint8_t* p = in.take(n);
    if (!p) return false;
    // The bytes are checked as UTF-8 before being assigned, so a bad string leaves v as it was.
    std::string_view s(reinterpret_cast<const char*>(p), n);
    if (std::size_t bad_at = first_invalid_utf8(s); bad_at != std::string_view::npos) {
      in.fail("invalid UTF-8 in a string of " + std::to_string(n) + " bytes at byte " +
              std::to_string(bad_at));
      return false;
    }
    v.assign(s);
    return true;
  } else if constexpr (std::is_same_v<T, NgramKey>) {
    std::uint64_t n;
    // The room check runs before scratch is resized, so a bogus count fails without allocating
    // anything.
    if (!get(in, n) || !in.has_room(n, 4)) return false;
    if (n > UINT32_MAX) {  // a key's length is 32-bit; needs a body of over 16 GiB
      in.fail("n-gram key of " + std::to_string(n) + " ids is too long");
      return false;
    }
    in.scratch.resize(n);
    // After has_room succeeds these reads cannot run short, so their results are not checked.
    for (auto& id : in.scratch) get(in, id);
    v = NgramKey(in.scratch.data(), in.scratch.size());
    return true;
  } else if constexpr (std::is_same_v<T, Stat>) {
    return get(in, v.freq) && get(in, v.score);
  } else if constexpr (std::is_same_v<T, SeqEntry>) {
    return get(in, v.tokens) && get(in, v.freq);
  } else if constexpr (IsPair<T>::value) {
    return get(in, v.first) && get(in, v.second);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    std::uint64_t n;
    if (!get(in, n)) return false;
    v.clear();
    if constexpr (kFixedWidth<E>) {
      // The bytes are in the body already, so sizing to them is safe.
      if (!in.has_room(n, sizeof(E))) return false;
      v.resize(n);
      // Safe to ignore as well, for the same has_room reason.
      for (auto& e : v) get(in, e);
      return true;
    } else {
      // Variable-width elements cannot be checked against the bytes left, so the reservation is
      // capped at kPreallocBytes worth of elements and the vector grows only as elements really
      // decode.
      v.reserve(std::min<std::uint64_t>(n, kPreallocBytes / sizeof(E)));
      for (std::uint64_t i = 0; i < n; ++i) {
        // emplace_back adds a default element for get to fill; if the read fails, that partial
        // element stays in v.
        if (!get(in, v.emplace_back())) return false;
      }
      return true;
    }
  } else {
    static_assert(std::is_same_v<T, StatsMap>);
    std::uint64_t n;
    if (!get(in, n)) return false;
    v.clear();
    // The same cap as for vectors keeps a corrupt count from forcing a huge reservation.
    v.reserve(std::min<std::uint64_t>(n, kPreallocBytes / sizeof(typename T::value_type)));
    // key and stat are declared outside the loop, so the same objects are reused for every entry.
    NgramKey key;
    Stat stat;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!get(in, key) || !get(in, stat)) return false;
      v.insert_or_assign(std::move(key), stat);  // a repeated key replaces the earlier value
    }
    return true;
  }
}

}  // namespace vt::mp::wire
