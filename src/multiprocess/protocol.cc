/*
 * Frames worker requests and responses as an 8-byte little-endian body length followed by a body
 * holding a 32-bit variant index and then each field of the chosen message in a fixed wire order.
 * One per-message field list drives size computation, encoding, decoding and debug rendering, so
 * the four stay in step. Encoding first sizes a buffer exactly and checks that it was filled;
 * decoding goes through a bounds-checked reader that keeps the first error. A buffered descriptor
 * reader and writer carry frames over pipes, polling in slices that call a check callback and
 * blocking SIGPIPE around writes. Dedicated writers stream large messages without building them,
 * and streaming readers for Init and PreStats walk a body as it arrives while producing the full
 * decoder's error texts.
 */
#include "multiprocess/protocol.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <unicode/uchar.h>

#include "lib/env.h"
#include "lib/strings.h"

namespace vt::mp {
namespace {

// A corrupt element count may claim billions of elements: reserve at most
// this much up front and let the vector grow as elements actually arrive.
constexpr std::size_t kPreallocBytes = std::size_t{1} << 20;

// The wire is little-endian, so on little-endian hosts this returns v unchanged; only 4- and
// 8-byte values are swapped, and any other width passes through as is.
template <class T>
T byteswap_if_big(T v) {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
  }
  return v;
}

// Copying through memcpy lets p point at any byte offset in a body, aligned or not.
template <class T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return byteswap_if_big(v);
}

template <class T>
void store_le(std::uint8_t* p, T v) {
  v = byteswap_if_big(v);
  std::memcpy(p, &v, sizeof v);
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// Only these two types are written as raw little-endian words; vectors of them get a single bulk
// room check when decoded instead of per-element reads.
template <class T>
constexpr bool kFixedWidth =
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

// --- the fields of each message, in wire order; one list serves the size,
// the encoder, the decoder and the debug rendering.
template <class M, class F>
void sync_fields(M& m, F&& f) {
  // MergeCounted and CountWindows both begin with these three fields, in this order, before their
  // own.
  f("reset", m.reset);
  f("pairs", m.pairs);
  f("watched", m.watched);
}

// The order of the calls here is the wire order, so reordering or inserting a field changes the
// bytes both sides expect. A message type not listed must have no members, which the static_assert
// enforces, so a new message with fields fails to compile until it is added here.
template <class M, class F>
void fields(M& m, F&& f) {
  using T = std::remove_const_t<M>;
  if constexpr (std::is_same_v<T, Init>) {
    f("entries", m.entries);
    f("n_values", m.n_values);
  } else if constexpr (std::is_same_v<T, Preprocess>) {
    f("lines", m.lines);
  } else if constexpr (std::is_same_v<T, ApplyMerge>) {
    f("ngram", m.ngram);
    f("new_id", m.new_id);
    f("recompute_each_step", m.recompute_each_step);
    f("write_diff", m.write_diff);
    f("buckets", m.buckets);
    f("dir", m.dir);
  } else if constexpr (std::is_same_v<T, MergeCounted>) {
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
  } else if constexpr (std::is_same_v<T, WindowCounts>) {
    f("counts", m.counts);
  } else if constexpr (std::is_same_v<T, PreStats> || std::is_same_v<T, Stats>) {
    f("stats", m.stats);
  } else if constexpr (std::is_same_v<T, ApplyResult>) {
    f("entry_count", m.entry_count);
  } else if constexpr (std::is_same_v<T, Entries>) {
    f("entries", m.entries);
  } else if constexpr (std::is_same_v<T, ErrorReply>) {
    // The empty name is unused by encoding and decoding; debug_string renders ErrorReply on its
    // own path rather than through these names.
    f("", m.text);
  } else {
    static_assert(std::is_empty_v<T>, "a message without fields");
  }
}

// --- sizes ---

template <class T>
std::uint64_t wire_size(const T& v) {
  // Each case must match what put writes byte for byte, or the VT_CHECKs in Out and encode_variant
  // fire. A string costs an 8-byte length plus its bytes, so "ab" takes 10 bytes.
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (kFixedWidth<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 8 + v.size();
  } else if constexpr (std::is_same_v<T, NgramKey>) {
    // An 8-byte id count plus 4 bytes per id: a key of 3 ids takes 8 + 12 = 20 bytes.
    return 8 + 4 * std::uint64_t{v.size()};
  } else if constexpr (std::is_same_v<T, Stat>) {
    return 12;
  } else if constexpr (std::is_same_v<T, SeqEntry>) {
    // The token vector with its own 8-byte count, then a 4-byte freq.
    return wire_size(v.tokens) + 4;
  } else if constexpr (IsPair<T>::value) {
    return wire_size(v.first) + wire_size(v.second);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    // Fixed-width elements are sized without iterating: 5 uint64 values take 8 + 5 * 8 = 48 bytes.
    if constexpr (kFixedWidth<E>) {
      return 8 + sizeof(E) * std::uint64_t{v.size()};
    } else {
      std::uint64_t n = 8;
      for (const auto& e : v) n += wire_size(e);
      return n;
    }
  } else {
    static_assert(std::is_same_v<T, StatsMap>);
    std::uint64_t n = 8;
    // Each map entry is its key's encoded size plus the 12 bytes of its Stat.
    for (const auto& [k, s] : v) n += wire_size(k) + 12;
    return n;
  }
}

template <class V>
std::uint64_t variant_body_size(const V& m) {
  return std::visit(
      [](const auto& msg) {
        // The 4 bytes for the uint32 index written by encode_variant before the fields.
        std::uint64_t n = 4;  // variant index
        fields(msg, [&](const char*, const auto& v) { n += wire_size(v); });
        return n;
      },
      m);
}

// --- encoding ---

class Out {
 public:
  // Writes into a buffer already sized by variant_body_size; take hands out the next n bytes and
  // stops the process through VT_CHECK if the size count was too small.
  explicit Out(std::vector<std::uint8_t>& buf) : p_(buf.data()), end_(buf.data() + buf.size()) {}
  std::uint8_t* take(std::size_t n) {
    VT_CHECK(static_cast<std::size_t>(end_ - p_) >= n);  // body_size() undercounted
    std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  bool full() const { return p_ == end_; }

 private:
  std::uint8_t* p_;
  std::uint8_t* end_;
};

template <class T>
void put(Out& out, const T& v) {
  // Mirrors wire_size case by case; every length and count is a 64-bit little-endian word, written
  // before the items it counts.
  if constexpr (std::is_same_v<T, bool>) {
    *out.take(1) = v ? 1 : 0;
  } else if constexpr (kFixedWidth<T>) {
    store_le(out.take(sizeof(T)), v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    put(out, std::uint64_t{v.size()});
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

template <class V>
std::vector<std::uint8_t> encode_variant(const V& m) {
  // The buffer is allocated once at its exact size, so no part of encoding reallocates.
  std::vector<std::uint8_t> buf(variant_body_size(m));
  Out out(buf);
  put(out, static_cast<std::uint32_t>(m.index()));
  std::visit([&](const auto& msg) { fields(msg, [&](const char*, const auto& v) { put(out, v); }); },
             m);
  VT_CHECK(out.full());  // body_size() overcounted
  return buf;
}

// --- decoding ---

// Reads from the body with a check before every read. The first problem is
// kept and every later read fails, so loops stop at the first error.
class In {
 public:
  // begin_ is kept only to report byte offsets in error messages.
  explicit In(std::span<const std::uint8_t> body)
      : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }
  std::uint64_t left() const { return static_cast<std::uint64_t>(end_ - p_); }

  // The next n bytes, or null (and the error) when the body is shorter.
  const std::uint8_t* take(std::uint64_t n) {
    // Once an error is recorded every take returns null, so loops that ignore the result of get
    // stop advancing and only the first error survives.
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
    // Comparing against left() / width avoids the overflow of n * width: with 100 bytes left and
    // width 4, n up to 25 passes and 26 fails, and a count of 2^62 cannot wrap into a small
    // product.
    if (n <= left() / width) return true;
    fail("unexpected end of input: " + std::to_string(n) + " elements of " +
         std::to_string(width) + " bytes at offset " + std::to_string(p_ - begin_) + ", " +
         std::to_string(left()) + " bytes left");
    return false;
  }
  void fail(std::string what) {
    if (!failed()) err_ = std::move(what);
  }

  // Shared by every NgramKey decoded through this reader, so a StatsMap with many keys does not
  // allocate a fresh id vector per key.
  std::vector<TokenId> scratch;  // ids of one n-gram key, reused

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string err_;
};

template <class T>
bool get(In& in, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    const std::uint8_t* p = in.take(1);
    if (!p) return false;
    // Only 0 and 1 are accepted; a byte of 2 fails instead of being read as true.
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
    // The claimed length is checked against the bytes that remain before any string is allocated,
    // so a corrupt length of billions fails without allocating.
    const std::uint8_t* p = in.take(n);
    if (!p) return false;
    std::string_view s(reinterpret_cast<const char*>(p), n);
    // Rejecting invalid UTF-8 here is what lets debug_quote treat decoded strings as valid.
    if (std::size_t bad_at = first_invalid_utf8(s); bad_at != std::string_view::npos) {
      in.fail("invalid UTF-8 in a string of " + std::to_string(n) + " bytes at byte " +
              std::to_string(bad_at));
      return false;
    }
    v.assign(s);
    return true;
  } else if constexpr (std::is_same_v<T, NgramKey>) {
    std::uint64_t n;
    // has_room is checked before the 32-bit limit, so an oversized count normally fails as a
    // shortfall; the limit applies only to bodies big enough to hold the ids.
    if (!get(in, n) || !in.has_room(n, 4)) return false;
    if (n > UINT32_MAX) {  // a key's length is 32-bit; needs a body of over 16 GiB
      in.fail("n-gram key of " + std::to_string(n) + " ids is too long");
      return false;
    }
    in.scratch.resize(n);
    // The results are ignored because has_room already guaranteed 4 * n bytes, so none of these
    // reads can run short.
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
      for (auto& e : v) get(in, e);
      return true;
    } else {
      // Non-fixed elements have no bulk room check, so the reservation is capped at kPreallocBytes
      // of element storage; a claimed count of 2^40 reserves at most about 1 MiB and then fails on
      // the first short read.
      v.reserve(std::min<std::uint64_t>(n, kPreallocBytes / sizeof(E)));
      for (std::uint64_t i = 0; i < n; ++i) {
        // The element is appended before it is filled; on failure the partly filled element stays,
        // but decode_variant then returns the error rather than the value.
        if (!get(in, v.emplace_back())) return false;
      }
      return true;
    }
  } else {
    static_assert(std::is_same_v<T, StatsMap>);
    std::uint64_t n;
    if (!get(in, n)) return false;
    v.clear();
    v.reserve(std::min<std::uint64_t>(n, kPreallocBytes / sizeof(typename T::value_type)));
    // key and stat live outside the loop and are refilled by each get; key is moved into the map
    // and then overwritten by the next read.
    NgramKey key;
    Stat stat;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!get(in, key) || !get(in, stat)) return false;
      v.insert_or_assign(std::move(key), stat);  // a repeated key replaces the earlier value
    }
    return true;
  }
}

template <class V, std::size_t I>
bool decode_alternative(In& in, V& out) {
  // emplace default-constructs the alternative, then each field is read in wire order; once ok is
  // false the && skips every later get.
  auto& msg = out.template emplace<I>();
  bool ok = true;
  fields(msg, [&](const char*, auto& v) { ok = ok && get(in, v); });
  return ok;
}

template <class V, std::size_t... I>
bool decode_index(In& in, std::uint32_t index, V& out, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = decode_alternative<V, I>(in, out), true) : false) || ...);
  return ok;
}

template <class V>
Result<V> decode_variant(std::span<const std::uint8_t> body) {
  // Bytes left after the last field are not examined, so a longer body with a valid prefix still
  // decodes.
  constexpr std::size_t kVariants = std::variant_size_v<V>;
  In in(body);
  std::uint32_t index = 0;
  V out;
  if (get(in, index)) {
    if (index >= kVariants) {
      in.fail("invalid value: integer `" + std::to_string(index) +
              "`, expected variant index 0 <= i < " + std::to_string(kVariants));
    } else {
      decode_index(in, index, out, std::make_index_sequence<kVariants>());
    }
  }
  // On failure the partly decoded message is dropped and only the first recorded error is
  // returned.
  if (in.failed()) return Error(in.error());
  return out;
}

// --- debug rendering ---

// Printable: everything but controls, format characters, surrogates,
// private use, unassigned code points and separators other than the space.
bool printable(char32_t c) {
  // ASCII is decided without ICU: 0x20 through 0x7E are printable, so the space is printable while
  // tab and other controls are not.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void debug_quote(std::string& out, std::string_view s) {
  char hex[24];
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // A result of 0 means the byte does not start a valid sequence at this position.
    std::size_t len = b < 0x80 ? 1 : utf8_sequence_length(s.substr(i));
    if (len == 0) {
      // Only a message built in memory can get here: decoded strings are
      // valid UTF-8. Show the byte rather than guess a character.
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
      ++i;
      continue;
    }
    const char* p = s.data() + i;
    // len is nonzero here, so decode_utf8 reads a complete sequence starting at p.
    char32_t c = decode_utf8(p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (printable(c)) {
          // Printable characters are copied as their original bytes rather than re-encoded from c.
          out.append(s.data() + i, len);
        } else {
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        }
    }
    i += len;
  }
  out += '"';
}

// Declared ahead because render_seq and render call each other for nested vectors and keys.
template <class T>
void render(std::string& out, const T& v);

template <class Seq>
void render_seq(std::string& out, const Seq& seq, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out += ", ";
    first = false;
    render(out, e);
  }
  out += close;
}

// Output examples: a vector of uint64 {1, 2} renders as [1, 2], a pair as (first, second), and a
// StatsMap as {key: Stat { freq: .., score: .. }, ...} in the map's iteration order.
template <class T>
void render(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kFixedWidth<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_quote(out, v);
  } else if constexpr (std::is_same_v<T, NgramKey>) {
    render_seq(out, v, '[', ']');
  } else if constexpr (std::is_same_v<T, Stat>) {
    out += "Stat { freq: " + std::to_string(v.freq) + ", score: " + std::to_string(v.score) + " }";
  } else if constexpr (std::is_same_v<T, SeqEntry>) {
    out += "SeqEntry { tokens: ";
    render(out, v.tokens);
    out += ", freq: " + std::to_string(v.freq) + " }";
  } else if constexpr (IsPair<T>::value) {
    out += '(';
    render(out, v.first);
    out += ", ";
    render(out, v.second);
    out += ')';
  } else if constexpr (IsVector<T>::value) {
    render_seq(out, v, '[', ']');
  } else {
    static_assert(std::is_same_v<T, StatsMap>);
    out += '{';
    bool first = true;
    for (const auto& [k, s] : v) {
      if (!first) out += ", ";
      first = false;
      render(out, k);
      out += ": ";
      render(out, s);
    }
    out += '}';
  }
}

// Indexed by the WorkerResponse alternative index, so the order must match the variant's; the
// static_assert checks only the count, not the order.
constexpr const char* RESPONSE_NAMES[] = {"Ack",     "PreStats", "Stats",      "ApplyResult",
                                          "Entries", "Error",    "StepCounts", "WindowCounts"};
static_assert(std::size(RESPONSE_NAMES) == std::variant_size_v<WorkerResponse>);

// --- I/O ---

// Writing to a pipe whose reader has gone raises SIGPIPE, which kills the
// process unless it is ignored. The interpreter ignores it (Python sets
// SIG_IGN at start-up), but a native host embedding the worker may not, and
// the caller must see "Broken pipe" as an error value either way. Changing
// the process-wide disposition would be a surprise to the host, so while
// writing we block SIGPIPE in this thread only and discard the one our
// write raised.
class SigpipeBlock {
 public:
  // If SIGPIPE is already ignored with a plain SIG_IGN disposition, the constructor returns with
  // active_ false and the destructor does nothing. Otherwise it notes whether a SIGPIPE was
  // already pending, so the destructor never takes one that this write did not raise, and blocks
  // the signal in this thread only.
  SigpipeBlock() {
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
        !(current.sa_flags & SA_SIGINFO))
      return;  // nothing to guard against
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    // active_ is set only when the mask really changed, so the destructor restores a mask only
    // after it was replaced.
    active_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void broke() { broke_ = true; }
  ~SigpipeBlock() {
    if (!active_) return;
    // sigtimedwait and pthread_sigmask may change errno; it is restored so the caller sees errno
    // as the failed write left it.
    int saved = errno;
    // A zero timeout takes the pending SIGPIPE without blocking, retrying on EINTR. When one was
    // pending before the write, nothing is taken: the two cannot be told apart, so it stays
    // pending and is delivered once the old mask returns.
    if (broke_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    // Restores the mask saved by the constructor, so the block covers only the lifetime of this
    // object.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool active_ = false;
  bool was_pending_ = false;
  bool broke_ = false;
};

// Waits until fd is ready for `events`, in slices that call `check`.
void wait_ready(int fd, short events, WaitCheck check) {
  // poll waits at most 100 ms per slice, so check is called before every slice while the
  // descriptor stays not ready. A timeout loops; readiness, POLLERR or POLLHUP, or a poll error
  // other than EINTR returns, leaving the caller's next read or write to report any failure.
  for (;;) {
    if (check != nullptr) check();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, 100);
    if (r > 0 || (r < 0 && errno != EINTR)) return;  // the next call reports a failure
  }
}

// Writes all n bytes; `done` counts what was written, also on failure.
Status write_all(int fd, const std::uint8_t* p, std::size_t n, std::size_t& done,
                 WaitCheck check) {
  // The SigpipeBlock spans the whole loop, so every chunk is written with SIGPIPE handled as
  // described above.
  done = 0;
  SigpipeBlock block;
  while (done < n) {
    // write returns ssize_t, so a single call asks for at most SSIZE_MAX bytes and the loop covers
    // the rest.
    std::size_t chunk = std::min<std::size_t>(n - done, SSIZE_MAX);
    ssize_t w = ::write(fd, p + done, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      // For a non-blocking descriptor, wait until it is writable and then retry the same chunk.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, POLLOUT, check);
        continue;
      }
      int err = errno;
      // Tells the block to discard the SIGPIPE this EPIPE raised, so the caller gets a Broken pipe
      // error value instead of the signal.
      if (err == EPIPE) block.broke();
      return Error::os(err);
    }
    // A write of zero bytes for a nonzero request is treated as an error so the loop cannot spin
    // forever.
    if (w == 0) return Error("failed to write whole buffer");
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// Reads up to n bytes; 0 at end of input.
Result<std::size_t> read_some(int fd, std::uint8_t* p, std::size_t n, WaitCheck check) {
  // Returns after the first successful read, however short; EINTR is retried, EAGAIN waits for
  // POLLIN, and any other errno becomes an OS error.
  for (;;) {
    ssize_t r = ::read(fd, p, std::min<std::size_t>(n, SSIZE_MAX));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLIN, check);
      continue;
    }
    if (errno != EINTR) return Error::os(errno);
  }
}

// The whole body of one frame. Large bodies are mapped rather than taken from
// the heap: a length that cannot be backed then fails with ENOMEM as a value
// (operator new would throw or, under the address sanitizer, abort), and the
// pages are only touched as the bytes arrive.
class BodyBuffer {
 public:
  // 1 MiB: shorter bodies live in a vector, longer ones in an anonymous private mapping.
  static constexpr std::uint64_t kMapFrom = std::uint64_t{1} << 20;

  static Result<BodyBuffer> make(std::uint64_t len) {
    BodyBuffer b;
    b.len_ = len;
    if (len < kMapFrom) {
      b.small_.resize(len);
      b.data_ = b.small_.data();
      return b;
    }
    // Lengths above PTRDIFF_MAX are refused as ENOMEM before mmap; this also keeps len_
    // representable when bytes() converts it to size_t.
    if (len > static_cast<std::uint64_t>(PTRDIFF_MAX)) return Error::os(ENOMEM);
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Error::os(errno);
    b.data_ = static_cast<std::uint8_t*>(p);
    b.mapped_ = true;
    return b;
  }
  // Moving the vector may keep its storage, but data_ is re-pointed at small_ regardless for the
  // heap case; the source gives up the mapping so only one destructor unmaps it.
  BodyBuffer(BodyBuffer&& o) noexcept
      : small_(std::move(o.small_)), data_(o.data_), len_(o.len_), mapped_(o.mapped_) {
    if (!mapped_) data_ = small_.data();
    o.mapped_ = false;
    o.data_ = nullptr;
    o.len_ = 0;
  }
  // Only move construction is provided, which is what returning a BodyBuffer inside a Result
  // needs.
  BodyBuffer& operator=(BodyBuffer&&) = delete;
  ~BodyBuffer() {
    if (mapped_) ::munmap(data_, len_);
  }
  // len_ fits size_t here because a buffer of that length was resized or mapped in make.
  std::span<std::uint8_t> bytes() { return {data_, static_cast<std::size_t>(len_)}; }

 private:
  BodyBuffer() = default;
  std::vector<std::uint8_t> small_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
  bool mapped_ = false;
};

// Picks the decoder by message kind: requests for WorkerRequest, responses for anything else.
template <class M>
Result<M> decode_message(std::span<const std::uint8_t> body) {
  if constexpr (std::is_same_v<M, WorkerRequest>) {
    return decode_request(body);
  } else {
    return decode_response(body);
  }
}

// The body is built whole in memory, preceded by its 8-byte length, and flushed so the complete
// frame reaches the descriptor before this returns.
template <class M>
Status write_frame(FdWriter& w, const M& m) {
  std::vector<std::uint8_t> body = encode_body(m);
  std::uint8_t len[8];
  store_le(len, static_cast<std::uint64_t>(body.size()));
  if (auto st = w.write(len); !st) return st;
  if (auto st = w.write(body); !st) return st;
  return w.flush();
}

}  // namespace

std::uint64_t body_size(const WorkerRequest& m) { return variant_body_size(m); }
std::uint64_t body_size(const WorkerResponse& m) { return variant_body_size(m); }

std::vector<std::uint8_t> encode_body(const WorkerRequest& m) { return encode_variant(m); }
std::vector<std::uint8_t> encode_body(const WorkerResponse& m) { return encode_variant(m); }

Result<WorkerRequest> decode_request(std::span<const std::uint8_t> body) {
  return decode_variant<WorkerRequest>(body);
}
Result<WorkerResponse> decode_response(std::span<const std::uint8_t> body) {
  return decode_variant<WorkerResponse>(body);
}

std::string debug_string(const WorkerResponse& m) {
  // The name comes from RESPONSE_NAMES by variant index. ErrorReply renders as Error("text"),
  // messages with no members as the bare name such as Ack, and the rest as Name { field: value,
  // ... }, for example ApplyResult { entry_count: 3 }.
  std::string out = RESPONSE_NAMES[m.index()];
  std::visit(
      [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, ErrorReply>) {
          out += '(';
          debug_quote(out, msg.text);
          out += ')';
        } else if constexpr (!std::is_empty_v<T>) {
          out += " { ";
          bool first = true;
          fields(msg, [&](const char* name, const auto& v) {
            if (!first) out += ", ";
            first = false;
            out += name;
            out += ": ";
            render(out, v);
          });
          out += " }";
        }
      },
      m);
  return out;
}

// Bytes already buffered in buf_[pos_, end_) are used first. A remainder at least as large as the
// buffer is read straight into out; a smaller one refills the buffer, takes what it needs and
// leaves the rest buffered. End of input before out is full is an error, and the bytes copied so
// far stay consumed.
Status FdReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = std::min(end_ - pos_, out.size());
  if (got) std::memcpy(out.data(), buf_.data() + pos_, got);
  pos_ += got;
  while (got < out.size()) {
    std::size_t want = out.size() - got;
    if (want >= buf_.size()) {
      // A large read goes straight to its destination, not through the buffer.
      auto r = read_some(fd_, out.data() + got, want, check_);
      if (!r) return std::move(r).error();
      if (*r == 0) return Error("failed to fill whole buffer");
      got += *r;
      continue;
    }
    auto r = read_some(fd_, buf_.data(), buf_.size(), check_);
    if (!r) return std::move(r).error();
    if (*r == 0) return Error("failed to fill whole buffer");
    std::size_t take = std::min(*r, want);
    std::memcpy(out.data() + got, buf_.data(), take);
    // The unused tail of this read, buf_[take, *r), is kept for the next read_exact or at_end.
    pos_ = take;
    end_ = *r;
    got += take;
  }
  return {};
}

// Reports false while buffered bytes remain. Otherwise it blocks for one read: 0 bytes means end
// of input, and any bytes received are kept in the buffer for the next read_exact.
Result<bool> FdReader::at_end() {
  if (pos_ < end_) return false;
  auto r = read_some(fd_, buf_.data(), buf_.size(), check_);
  if (!r) return std::move(r).error();
  pos_ = 0;
  end_ = *r;
  return *r == 0;
}

// Data that does not fit in the free space flushes the buffer first; data at least the buffer's
// size then goes straight to the descriptor, and smaller data is appended. With a buffer of B
// bytes holding B - 10, writing 20 bytes flushes and then buffers the 20.
Status FdWriter::write(std::span<const std::uint8_t> data) {
  if (len_ + data.size() > buf_.size()) {
    if (auto st = flush(); !st) return st;
  }
  if (data.size() >= buf_.size()) {
    std::size_t done = 0;
    return write_all(fd_, data.data(), data.size(), done, check_);
  }
  std::memcpy(buf_.data() + len_, data.data(), data.size());
  len_ += data.size();
  return {};
}

// The descriptor is written directly, so there is no further layer (such as
// a stdio buffer over standard output) left to flush.
Status FdWriter::flush() {
  // An empty buffer returns success without a system call.
  if (len_ == 0) return {};
  std::size_t done = 0;
  Status st = write_all(fd_, buf_.data(), len_, done, check_);
  // Keep what was not written, as a retry would need it.
  std::memmove(buf_.data(), buf_.data() + done, len_ - done);
  len_ -= done;
  return st;
}

Status write_msg(FdWriter& w, const WorkerRequest& m) { return write_frame(w, m); }
Status write_msg(FdWriter& w, const WorkerResponse& m) { return write_frame(w, m); }

// Writes a PreStats frame (index 1) without building the message: each input string goes out as a
// vector of one-character strings, one per UTF-8 character, followed by its 32-bit count. The
// input must be valid UTF-8, since character lengths are read from lead bytes only. For "añ" the
// entry takes 8 + 8 * 2 + 3 + 4 = 31 bytes.
Status write_prestats_joined(FdWriter& w,
                             std::span<const std::pair<std::string_view, std::uint32_t>> seqs) {
  // Bytes of the UTF-8 character that starts with byte b (valid input).
  auto char_len = [](unsigned char b) -> std::size_t { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; };
  // 4 bytes for the variant index plus 8 for the pair count.
  std::uint64_t size = 4 + 8;
  for (const auto& [seq, n] : seqs) {
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < seq.size(); i += char_len(static_cast<unsigned char>(seq[i]))) ++chars;
    size += 8 + 8 * chars + seq.size() + 4;
  }
  std::vector<std::uint8_t> body(static_cast<std::size_t>(size));
  std::uint8_t* p = body.data();
  auto put64 = [&](std::uint64_t v) {
    store_le(p, v);
    p += 8;
  };
  store_le(p, std::uint32_t{1});  // PreStats
  p += 4;
  put64(seqs.size());
  for (const auto& [seq, n] : seqs) {
    std::uint8_t* count_at = p;  // the character count, known after the walk
    p += 8;
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < seq.size();) {
      const std::size_t len = char_len(static_cast<unsigned char>(seq[i]));
      put64(len);
      std::memcpy(p, seq.data() + i, len);
      p += len;
      i += len;
      ++chars;
    }
    // Fills in the 8-byte slot reserved at count_at now that the walk has counted the characters.
    store_le(count_at, chars);
    store_le(p, n);
    p += 4;
  }
  // The walk must have written exactly the bytes the sizing pass counted.
  VT_CHECK(p == body.data() + body.size());
  std::uint8_t len[8];
  store_le(len, size);
  if (auto st = w.write(len); !st) return st;
  if (auto st = w.write(body); !st) return st;
  return w.flush();
}

namespace {

// Writes a frame piece by piece through the writer's buffer.
class StreamFrame {
 public:
  // The body length is written first, so the caller must pass the exact size computed beforehand.
  // Each put reaches the writer only while the status is ok; after the first failure later puts
  // are skipped and finish returns that error.
  StreamFrame(FdWriter& w, std::uint64_t body_size) : w_(w) { put(body_size); }
  template <class T>
  void put(T v) {
    std::uint8_t b[sizeof(T)];
    store_le(b, v);
    if (st_) st_ = w_.write(b);
  }
  void put_ids(std::span<const TokenId> ids) {
    put(std::uint64_t{ids.size()});
    for (TokenId id : ids) put(id);
  }
  Status finish() {
    if (!st_) return std::move(st_);
    return w_.flush();
  }

 private:
  FdWriter& w_;
  Status st_;
};

}  // namespace

// each is called twice, once to size the body and once to write it, so it must visit the same keys
// in the same order both times; seen is checked against count. Each key costs 8 + 4 per id + 8:
// two 3-id keys give 4 + 8 + 2 * 28 = 68 bytes.
Status write_window_counts(FdWriter& w, std::uint64_t count,
                           const std::function<void(const KeyCountSink&)>& each) {
  std::uint64_t size = 4 + 8, seen = 0;
  each([&](const NgramKey& k, std::uint64_t) {
    size += 8 + 4 * std::uint64_t{k.size()} + 8;
    ++seen;
  });
  VT_CHECK(seen == count);
  // Ties the literal index 7 below to the WindowCounts alternative, so reordering the variant
  // fails to compile.
  static_assert(std::is_same_v<std::variant_alternative_t<7, WorkerResponse>, WindowCounts>);
  StreamFrame f(w, size);
  f.put(std::uint32_t{7});
  f.put(count);
  each([&](const NgramKey& k, std::uint64_t c) {
    f.put_ids(k.ids());
    f.put(c);
  });
  return f.finish();
}

namespace {

// An 8-byte entry count, then for each entry an 8-byte token count, 4 bytes per token and a 4-byte
// freq: one entry with 2 tokens gives 8 + 8 + 8 + 4 = 28.
std::uint64_t entries_size(std::span<const SeqEntry> entries) {
  std::uint64_t size = 8;
  for (const auto& e : entries) size += 8 + 4 * std::uint64_t{e.tokens.size()} + 4;
  return size;
}

void put_entries(StreamFrame& f, std::span<const SeqEntry> entries) {
  f.put(std::uint64_t{entries.size()});
  for (const auto& e : entries) {
    f.put_ids(e.tokens);
    f.put(e.freq);
  }
}

}  // namespace

// An Entries response (index 4) streamed from the span, giving the same bytes the generic encoder
// would produce for that message.
Status write_entries(FdWriter& w, std::span<const SeqEntry> entries) {
  static_assert(std::is_same_v<std::variant_alternative_t<4, WorkerResponse>, Entries>);
  StreamFrame f(w, 4 + entries_size(entries));
  f.put(std::uint32_t{4});
  put_entries(f, entries);
  return f.finish();
}

// An Init request (index 0): the entries, then n_values as an 8-byte count and one 8-byte word per
// value.
Status write_init(FdWriter& w, std::span<const SeqEntry> entries,
                  std::span<const std::uint64_t> n_values) {
  static_assert(std::is_same_v<std::variant_alternative_t<0, WorkerRequest>, Init>);
  StreamFrame f(w, 4 + entries_size(entries) + 8 + 8 * std::uint64_t{n_values.size()});
  f.put(std::uint32_t{0});
  put_entries(f, entries);
  f.put(std::uint64_t{n_values.size()});
  for (std::uint64_t n : n_values) f.put(n);
  return f.finish();
}

namespace {

// A frame's read errors, named by the exchange's tag.
struct FrameErrors {
  // Every error is prefixed "[ipc:tag] "; len must be set by read_frame_len before body_failed is
  // used, since that message reports it.
  std::string_view tag;
  std::uint64_t len = 0;
  Error where(const char* what, const std::string& cause) const {
    return Error("[ipc:" + std::string(tag) + "] " + what + cause);
  }
  Error body_failed(const Error& e) const {
    return where("read body failed (want ", std::to_string(len) + " bytes): " + e.message());
  }
};

// Reads a frame's length into `f.len`.
Status read_frame_len(FdReader& r, FrameErrors& f) {
  // Reads the 8-byte little-endian body length that starts every frame.
  std::uint8_t len_le[8];
  if (auto st = r.read_exact(len_le); !st) return f.where("read len failed: ", st.error().message());
  f.len = load_le<std::uint64_t>(len_le);
  return {};
}

}  // namespace

// Reads the length, allocates a body buffer (mapped from 1 MiB up), reads the whole body and then
// decodes it; the length, body and decode stages each fail with their own tagged message.
template <class M>
Result<M> read_msg_tagged(FdReader& r, std::string_view tag) {
  FrameErrors f{tag};
  if (auto st = read_frame_len(r, f); !st) return std::move(st).error();
  const std::uint64_t len = f.len;
  auto where = [&](const char* what) { return "[ipc:" + std::string(tag) + "] " + what; };
  auto body_failed = [&](const Error& e) { return f.body_failed(e); };
  auto body = BodyBuffer::make(len);
  if (!body) return body_failed(body.error());
  if (auto st = r.read_exact(body->bytes()); !st) return body_failed(st.error());
  auto msg = decode_message<M>(body->bytes());
  if (!msg) return Error(where("deserialize failed: ") + msg.error().message());
  return msg;
}

namespace {

// A frame's body read field by field as it arrives, in the order and with
// the checks of the full decoder, so that its error texts come out the same.
// The first problem is kept: a decoding one in `bad`, a read failure in
// `io_error` (which wins, as the full reader reads the whole body before it
// decodes).
class BodyStream {
 public:
  // The body is bounded by the frame's declared length, not by the descriptor, so reading stops at
  // the frame boundary.
  BodyStream(FdReader& r, const FrameErrors& f) : r_(r), f_(f), len_(f.len) {}

  std::optional<Error> io_error;
  std::string bad;

  std::uint64_t pos() const { return pos_; }
  std::uint64_t left() const { return len_ - pos_; }

  // A request beyond the declared length records a shortfall in bad with the same text as In::take
  // and reads nothing; a descriptor failure is recorded in io_error.
  bool read(void* out, std::uint64_t n) {
    if (n > left()) {
      bad = "unexpected end of input: " + std::to_string(n) + " bytes needed at offset " +
            std::to_string(pos_) + ", " + std::to_string(left()) + " left";
      return false;
    }
    if (auto st = r_.read_exact({static_cast<std::uint8_t*>(out), static_cast<std::size_t>(n)}); !st) {
      io_error = f_.body_failed(st.error());
      return false;
    }
    pos_ += n;
    return true;
  }
  template <class T>
  bool fixed(T& v) {
    std::uint8_t b[sizeof(T)];
    if (!read(b, sizeof b)) return false;
    v = load_le<T>(b);
    return true;
  }
  // A vector of fixed-width elements, read in place.
  template <class E>
  bool vec(std::vector<E>& v) {
    std::uint64_t n = 0;
    if (!fixed(n)) return false;
    // The same overflow-free room check and error text as In::has_room.
    if (n > left() / sizeof(E)) {
      bad = "unexpected end of input: " + std::to_string(n) + " elements of " + std::to_string(sizeof(E)) +
            " bytes at offset " + std::to_string(pos_) + ", " + std::to_string(left()) + " bytes left";
      return false;
    }
    v.resize(static_cast<std::size_t>(n));
    // Elements are read straight into the vector's storage; on big-endian hosts they are swapped
    // in place afterwards.
    if (!read(v.data(), n * sizeof(E))) return false;
    if constexpr (std::endian::native == std::endian::big)
      for (auto& e : v) e = load_le<E>(reinterpret_cast<const std::uint8_t*>(&e));
    return true;
  }
  // Consumes the rest of the body (bytes after a message are ignored).
  void skip_rest() {
    // Drains whatever declared bytes remain, even after a decoding error, so the next frame starts
    // at its length word; it stops early only on a read failure.
    std::uint8_t sink[4096];
    while (!io_error && pos_ < len_) read(sink, std::min<std::uint64_t>(sizeof sink, len_ - pos_));
  }
  // The outcome once the body is consumed.
  Status finish(bool ok) {
    // The rest of the body is consumed before the outcome is chosen, and a read failure outranks a
    // decoding error.
    skip_rest();
    if (io_error) return std::move(*io_error);
    if (!ok) return f_.where("deserialize failed: ", bad);
    return {};
  }

 private:
  FdReader& r_;
  const FrameErrors& f_;
  std::uint64_t len_;
  std::uint64_t pos_ = 0;
};

// Reads a frame whose body starts with a variant index: `walk` takes the
// body from there when the index is `wanted` (and returns the finished
// stream's status); any other message is read whole and decoded.
template <class M, class Walk>
Result<std::optional<M>> read_walking(FdReader& r, std::string_view tag, std::uint32_t wanted, Walk&& walk) {
  // On a matching index the body is streamed through walk, which fills the caller's state, and an
  // empty optional is returned; other messages come back decoded inside the optional.
  FrameErrors f{tag};
  if (auto st = read_frame_len(r, f); !st) return std::move(st).error();
  // A length no buffer could hold fails as in read_msg_tagged; the buffer
  // itself is not kept (mapped pages are never touched).
  if (auto probe = BodyBuffer::make(f.len); !probe) return f.body_failed(probe.error());

  BodyStream in(r, f);
  std::uint8_t variant_le[4];
  // With fewer than 4 body bytes, or another index, the frame falls back to reading the whole body
  // so the full decoder reports any error. A read failure while taking the index is returned as it
  // stands.
  if (f.len < 4 || (in.read(variant_le, 4), in.io_error) || load_le<std::uint32_t>(variant_le) != wanted) {
    if (in.io_error) return std::move(*in.io_error);
    auto body = BodyBuffer::make(f.len);
    if (!body) return f.body_failed(body.error());
    const auto bytes = body->bytes();
    // The up to 4 index bytes already consumed are put back at the buffer's start; when the body
    // is shorter than 4 bytes nothing was consumed and pos() is 0.
    if (in.pos() > 0) std::memcpy(bytes.data(), variant_le, static_cast<std::size_t>(in.pos()));
    if (auto st = r.read_exact(bytes.subspan(static_cast<std::size_t>(in.pos()))); !st)
      return f.body_failed(st.error());
    auto msg = decode_message<M>(bytes);
    if (!msg) return f.where("deserialize failed: ", msg.error().message());
    return std::optional<M>(std::move(*msg));
  }
  if (auto st = walk(in); !st) return std::move(st).error();
  return std::optional<M>();
}

}  // namespace

Result<std::optional<WorkerResponse>> read_prestats_tagged(FdReader& r, std::string_view tag,
                                                           const SeqVisitor& on_seq) {
  // Each pair's character strings are joined into seq and passed with its count to on_seq as soon
  // as the pair is read. Pairs delivered before a later error have already been seen by on_seq,
  // though the call still returns that error.
  return read_walking<WorkerResponse>(r, tag, 1, [&](BodyStream& in) {
    std::uint64_t pairs = 0;
    std::string seq, text;  // reused for every pair and string
    bool ok = in.fixed(pairs);
    for (std::uint64_t i = 0; ok && i < pairs; ++i) {
      std::uint64_t strings = 0;
      ok = in.fixed(strings);
      seq.clear();
      for (std::uint64_t j = 0; ok && j < strings; ++j) {
        std::uint64_t n = 0;
        ok = in.fixed(n);
        if (!ok) break;
        if (n > in.left()) {
          // With n beyond the remaining bytes, read records the shortfall without touching the
          // null pointer, so text is never resized to a corrupt length.
          ok = in.read(nullptr, n);  // reports the shortfall
          break;
        }
        text.resize(static_cast<std::size_t>(n));
        ok = in.read(text.data(), n);
        if (!ok) break;
        if (std::size_t at = first_invalid_utf8(text); at != std::string_view::npos) {
          in.bad = "invalid UTF-8 in a string of " + std::to_string(n) + " bytes at byte " + std::to_string(at);
          ok = false;
          break;
        }
        seq += text;
      }
      std::uint32_t count = 0;
      if (ok) ok = in.fixed(count);
      if (ok) on_seq(seq, count);
    }
    return in.finish(ok);
  });
}

Result<WorkerRequest> read_request_tagged(FdReader& r, std::string_view tag) {
  Init init;
  // An Init request is decoded straight into init as it streams; any other request is read whole
  // and decoded.
  auto read = read_walking<WorkerRequest>(r, tag, 0, [&](BodyStream& in) {
    std::uint64_t n = 0;
    bool ok = in.fixed(n);
    // The same reservation cap as the generic decoder, so a corrupt entry count cannot reserve
    // unbounded memory.
    if (ok) init.entries.reserve(std::min<std::uint64_t>(n, kPreallocBytes / sizeof(SeqEntry)));
    for (std::uint64_t i = 0; ok && i < n; ++i) {
      SeqEntry& e = init.entries.emplace_back();
      ok = in.vec(e.tokens) && in.fixed(e.freq);
    }
    ok = ok && in.vec(init.n_values);
    return in.finish(ok);
  });
  if (!read) return std::move(read).error();
  // A non-Init request was decoded by the fallback path; otherwise the streamed Init is returned.
  if (*read) return std::move(**read);
  return WorkerRequest(std::move(init));
}

// Explicit instantiations for both message kinds, so code in other translation units can call the
// template defined here.
template Result<WorkerRequest> read_msg_tagged<WorkerRequest>(FdReader&, std::string_view);
template Result<WorkerResponse> read_msg_tagged<WorkerResponse>(FdReader&, std::string_view);

}  // namespace vt::mp
