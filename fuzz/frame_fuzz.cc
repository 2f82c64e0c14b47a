// Arbitrary bytes as a message body, read as a request and as a response.
// Decoding must never crash; whatever decodes must encode to exactly
// body_size() bytes that decode to the same message again. Every encoding
// but a map's is canonical, so it must also equal the bytes that were read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <type_traits>

#include "multiprocess/protocol.h"

namespace {

using namespace vt::mp;

#define FUZZ_REQUIRE(cond)                                        \
  do {                                                            \
    if (!(cond)) {                                                \
      std::fprintf(stderr, "frame_fuzz: broken: %s\n", #cond);    \
      std::abort();                                               \
    }                                                             \
  } while (0)

vt::Result<WorkerRequest> decode(const WorkerRequest*, std::span<const std::uint8_t> b) {
  return decode_request(b);
}
vt::Result<WorkerResponse> decode(const WorkerResponse*, std::span<const std::uint8_t> b) {
  return decode_response(b);
}

template <class M>
void check(std::span<const std::uint8_t> input) {
  auto first = decode(static_cast<const M*>(nullptr), input);
  if (!first) {
    FUZZ_REQUIRE(!first.error().message().empty());
    return;
  }
  const std::vector<std::uint8_t> enc = encode_body(*first);
  FUZZ_REQUIRE(enc.size() == body_size(*first));
  auto again = decode(static_cast<const M*>(nullptr), enc);
  FUZZ_REQUIRE(again);
  FUZZ_REQUIRE(again->index() == first->index());
  const std::vector<std::uint8_t> enc2 = encode_body(*again);
  FUZZ_REQUIRE(enc2.size() == enc.size());

  if constexpr (std::is_same_v<M, WorkerResponse>) {
    debug_string(*first);
    if (auto* stats = std::get_if<Stats>(&*first)) {
      // a repeated key collapses, and the order is the map's own
      FUZZ_REQUIRE(stats->stats == std::get<Stats>(*again).stats);
      return;
    }
  }
  {
    FUZZ_REQUIRE(enc2 == enc);
    FUZZ_REQUIRE(enc.size() <= input.size());
    FUZZ_REQUIRE(std::equal(enc.begin(), enc.end(), input.begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  check<WorkerRequest>(input);
  check<WorkerResponse>(input);
  return 0;
}
