// Arbitrary bytes as a message body, read as a request and as a response.
// Decoding must never crash; whatever decodes must encode to exactly
// body_size() bytes that decode to the same message again. Every encoding
// but a map's is canonical, so it must also equal the bytes that were read.
// The same bytes framed on a file go through the streaming readers (of a
// PreStats reply and of a request), which must agree with the full decoder.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <type_traits>

#include "multiprocess/protocol.h"

#define FUZZ_TARGET "frame_fuzz"
#include "fuzz_require.h"

namespace {

using namespace vt::mp;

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

// The input framed on a file, positioned at its start.
int framed_file(std::span<const std::uint8_t> input) {
  static const int fd = memfd_create("frame_fuzz", 0);
  FUZZ_REQUIRE(fd >= 0);
  FUZZ_REQUIRE(ftruncate(fd, 0) == 0);
  std::vector<std::uint8_t> frame(8);
  const std::uint64_t len = input.size();
  for (int i = 0; i < 8; ++i) frame[i] = static_cast<std::uint8_t>(len >> (8 * i));
  frame.insert(frame.end(), input.begin(), input.end());
  FUZZ_REQUIRE(pwrite(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size()));
  FUZZ_REQUIRE(lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

// The streaming reader of a Preprocess reply against the full decoder: the
// same success, the same sequences (joined) and counts, the same other
// reply, the same error text.
void check_prestats_reader(std::span<const std::uint8_t> input) {
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  FdReader reader(framed_file(input));
  auto streamed = read_prestats_tagged(reader, "fuzz", [&](std::string_view seq, std::uint32_t n) {
    seen.emplace_back(std::string(seq), n);
  });
  auto full = decode_response(input);
  if (!full) {
    FUZZ_REQUIRE(!streamed);
    FUZZ_REQUIRE(streamed.error().message() == "[ipc:fuzz] deserialize failed: " + full.error().message());
    return;
  }
  FUZZ_REQUIRE(streamed);
  if (auto* pre = std::get_if<PreStats>(&*full)) {
    FUZZ_REQUIRE(!streamed->has_value());
    FUZZ_REQUIRE(seen.size() == pre->stats.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      std::string joined;
      for (const auto& t : pre->stats[i].first) joined += t;
      FUZZ_REQUIRE(seen[i].first == joined && seen[i].second == pre->stats[i].second);
    }
    return;
  }
  FUZZ_REQUIRE(streamed->has_value() && (*streamed)->index() == full->index());
  FUZZ_REQUIRE(encode_body(**streamed) == encode_body(*full) ||
               std::holds_alternative<Stats>(*full));
}

// The worker's request reader (an Init walked as it arrives) against the
// full decoder: the same request or the same error text.
void check_request_reader(std::span<const std::uint8_t> input) {
  FdReader reader(framed_file(input));
  auto streamed = read_request_tagged(reader, "fuzz");
  auto full = decode_request(input);
  if (!full) {
    FUZZ_REQUIRE(!streamed);
    FUZZ_REQUIRE(streamed.error().message() == "[ipc:fuzz] deserialize failed: " + full.error().message());
    return;
  }
  FUZZ_REQUIRE(streamed && streamed->index() == full->index());
  FUZZ_REQUIRE(encode_body(*streamed) == encode_body(*full));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  check<WorkerRequest>(input);
  check<WorkerResponse>(input);
  check_prestats_reader(input);
  check_request_reader(input);
  return 0;
}
