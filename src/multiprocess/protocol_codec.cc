// Messages to and from their bodies in memory: the variant index, then the
// fields as wire.h lists them.
#include "multiprocess/protocol.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "multiprocess/wire.h"

namespace vt::mp {

using wire::fields;
using wire::get;
using wire::In;
using wire::Out;
using wire::put;
using wire::wire_size;

namespace {

// The body is a 4-byte variant index followed by the active alternative's fields, in the order
// fields() visits them. For example, ApplyResult, a single uint64_t, takes 4 + 8 = 12 bytes, and
// an empty alternative such as Ack takes just the 4.
template <class V>
std::uint64_t variant_body_size(const V& m) {
  return std::visit(
      [](const auto& msg) {
        std::uint64_t n = 4;  // variant index
        fields(msg, [&](const char*, const auto& v) { n += wire_size(v); });
        return n;
      },
      m);
}

template <class V>
std::vector<std::uint8_t> encode_variant(const V& m) {
  // The buffer is sized from the same field walk that put() follows, so the two walks must stay in
  // step; the check below catches put() writing fewer bytes than were counted.
  std::vector<std::uint8_t> buf(variant_body_size(m));
  Out out(buf);
  put(out, static_cast<std::uint32_t>(m.index()));
  std::visit(
      [&](const auto& msg) { fields(msg, [&](const char*, const auto& v) { put(out, v); }); }, m);
  VT_CHECK(out.full());  // body_size() overcounted
  return buf;
}

template <class V, std::size_t I>
bool decode_alternative(In& in, V& out) {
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
  constexpr std::size_t kVariants = std::variant_size_v<V>;
  In in(body);
  std::uint32_t index = 0;
  V out;
  // A body too short for the index, an index out of range (9 against 8 alternatives gives the
  // header's example text) or a failing field all surface as in.error(); trailing bytes are never
  // checked.
  if (get(in, index)) {
    if (index >= kVariants) {
      in.fail("invalid value: integer `" + std::to_string(index) +
              "`, expected variant index 0 <= i < " + std::to_string(kVariants));
    } else {
      decode_index(in, index, out, std::make_index_sequence<kVariants>());
    }
  }
  if (in.failed()) return Error(in.error());
  return out;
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

}  // namespace vt::mp
