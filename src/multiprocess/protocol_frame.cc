// Messages as frames on a pipe: whole, through the codec, or written and read
// field by field for those that can be as large as a worker's share, byte
// for byte the same frames.
#include "multiprocess/protocol.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/strings.h"
#include "multiprocess/wire.h"

namespace vt::mp {

using wire::kPreallocBytes;
using wire::load_le;
using wire::store_le;

namespace {

// The whole body of one frame. Large bodies are mapped rather than taken from
// the heap: a length that cannot be backed then fails with ENOMEM as a value
// (operator new would throw or, under the address sanitizer, abort), and the
// pages are only touched as the bytes arrive.
class BodyBuffer {
 public:
  static constexpr std::uint64_t kMapFrom = std::uint64_t{1} << 20;

  static Result<BodyBuffer> make(std::uint64_t len) {
    BodyBuffer b;
    b.len_ = len;
    if (len < kMapFrom) {
      b.small_.resize(len);
      b.data_ = b.small_.data();
      return b;
    }
    if (len > static_cast<std::uint64_t>(PTRDIFF_MAX)) return Error::os(ENOMEM);
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Error::os(errno);
    b.data_ = static_cast<std::uint8_t*>(p);
    b.mapped_ = true;
    return b;
  }
  BodyBuffer(BodyBuffer&& o) noexcept
      : small_(std::move(o.small_)), data_(o.data_), len_(o.len_), mapped_(o.mapped_) {
    if (!mapped_) data_ = small_.data();
    o.mapped_ = false;
    o.data_ = nullptr;
    o.len_ = 0;
  }
  BodyBuffer& operator=(BodyBuffer&&) = delete;
  ~BodyBuffer() {
    if (mapped_) ::munmap(data_, len_);
  }
  std::span<std::uint8_t> bytes() { return {data_, static_cast<std::size_t>(len_)}; }

 private:
  BodyBuffer() = default;
  std::vector<std::uint8_t> small_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
  bool mapped_ = false;
};

template <class M>
Result<M> decode_message(std::span<const std::uint8_t> body) {
  if constexpr (std::is_same_v<M, WorkerRequest>) {
    return decode_request(body);
  } else {
    return decode_response(body);
  }
}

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

Status write_msg(FdWriter& w, const WorkerRequest& m) { return write_frame(w, m); }
Status write_msg(FdWriter& w, const WorkerResponse& m) { return write_frame(w, m); }

Status write_prestats_joined(FdWriter& w,
                             std::span<const std::pair<std::string_view, std::uint32_t>> seqs) {
  // Bytes of the UTF-8 character that starts with byte b (valid input).
  auto char_len = [](unsigned char b) -> std::size_t {
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  };
  std::uint64_t size = 4 + 8;
  for (const auto& [seq, n] : seqs) {
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < seq.size(); i += char_len(static_cast<unsigned char>(seq[i])))
      ++chars;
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
    store_le(count_at, chars);
    store_le(p, n);
    p += 4;
  }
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

Status write_window_counts(FdWriter& w, std::uint64_t count,
                           const std::function<void(const KeyCountSink&)>& each) {
  std::uint64_t size = 4 + 8, seen = 0;
  each([&](const NgramKey& k, std::uint64_t) {
    size += 8 + 4 * std::uint64_t{k.size()} + 8;
    ++seen;
  });
  VT_CHECK(seen == count);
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

Status write_entries(FdWriter& w, std::span<const SeqEntry> entries) {
  static_assert(std::is_same_v<std::variant_alternative_t<4, WorkerResponse>, Entries>);
  StreamFrame f(w, 4 + entries_size(entries));
  f.put(std::uint32_t{4});
  put_entries(f, entries);
  return f.finish();
}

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
  std::uint8_t len_le[8];
  if (auto st = r.read_exact(len_le); !st)
    return f.where("read len failed: ", st.error().message());
  f.len = load_le<std::uint64_t>(len_le);
  return {};
}

}  // namespace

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
  BodyStream(FdReader& r, const FrameErrors& f) : r_(r), f_(f), len_(f.len) {}

  std::optional<Error> io_error;
  std::string bad;

  std::uint64_t pos() const { return pos_; }
  std::uint64_t left() const { return len_ - pos_; }

  bool read(void* out, std::uint64_t n) {
    if (n > left()) {
      bad = "unexpected end of input: " + std::to_string(n) + " bytes needed at offset " +
            std::to_string(pos_) + ", " + std::to_string(left()) + " left";
      return false;
    }
    if (auto st = r_.read_exact({static_cast<std::uint8_t*>(out), static_cast<std::size_t>(n)});
        !st) {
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
    if (n > left() / sizeof(E)) {
      bad = "unexpected end of input: " + std::to_string(n) + " elements of " +
            std::to_string(sizeof(E)) + " bytes at offset " + std::to_string(pos_) + ", " +
            std::to_string(left()) + " bytes left";
      return false;
    }
    v.resize(static_cast<std::size_t>(n));
    if (!read(v.data(), n * sizeof(E))) return false;
    if constexpr (std::endian::native == std::endian::big)
      for (auto& e : v) e = load_le<E>(reinterpret_cast<const std::uint8_t*>(&e));
    return true;
  }
  // Consumes the rest of the body (bytes after a message are ignored).
  void skip_rest() {
    std::uint8_t sink[4096];
    while (!io_error && pos_ < len_) read(sink, std::min<std::uint64_t>(sizeof sink, len_ - pos_));
  }
  // The outcome once the body is consumed.
  Status finish(bool ok) {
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
Result<std::optional<M>> read_walking(FdReader& r, std::string_view tag, std::uint32_t wanted,
                                      Walk&& walk) {
  FrameErrors f{tag};
  if (auto st = read_frame_len(r, f); !st) return std::move(st).error();
  // A length no buffer could hold fails as in read_msg_tagged; the buffer
  // itself is not kept (mapped pages are never touched).
  if (auto probe = BodyBuffer::make(f.len); !probe) return f.body_failed(probe.error());

  BodyStream in(r, f);
  std::uint8_t variant_le[4];
  if (f.len < 4 || (in.read(variant_le, 4), in.io_error) ||
      load_le<std::uint32_t>(variant_le) != wanted) {
    if (in.io_error) return std::move(*in.io_error);
    auto body = BodyBuffer::make(f.len);
    if (!body) return f.body_failed(body.error());
    const auto bytes = body->bytes();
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
          ok = in.read(nullptr, n);  // reports the shortfall
          break;
        }
        text.resize(static_cast<std::size_t>(n));
        ok = in.read(text.data(), n);
        if (!ok) break;
        if (std::size_t at = first_invalid_utf8(text); at != std::string_view::npos) {
          in.bad = "invalid UTF-8 in a string of " + std::to_string(n) + " bytes at byte " +
                   std::to_string(at);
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
  auto read = read_walking<WorkerRequest>(r, tag, 0, [&](BodyStream& in) {
    std::uint64_t n = 0;
    bool ok = in.fixed(n);
    if (ok) init.entries.reserve(std::min<std::uint64_t>(n, kPreallocBytes / sizeof(SeqEntry)));
    for (std::uint64_t i = 0; ok && i < n; ++i) {
      SeqEntry& e = init.entries.emplace_back();
      ok = in.vec(e.tokens) && in.fixed(e.freq);
    }
    ok = ok && in.vec(init.n_values);
    return in.finish(ok);
  });
  if (!read) return std::move(read).error();
  if (*read) return std::move(**read);
  return WorkerRequest(std::move(init));
}

template Result<WorkerRequest> read_msg_tagged<WorkerRequest>(FdReader&, std::string_view);
template Result<WorkerResponse> read_msg_tagged<WorkerResponse>(FdReader&, std::string_view);

}  // namespace vt::mp
