// Arbitrary bytes as the text of a vocab.json, through the strict reader that
// DpTokenizer loads with. It must never crash; what it accepts, the compact
// writer must write back to text that reads as the same entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/json.h"

#define FUZZ_TARGET "vocab_json_fuzz"
#include "fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto vocab = vt::parse_vocab_json(text);
  if (!vocab) {
    FUZZ_REQUIRE(!vocab.error().message().empty());
    return 0;
  }
  auto back = vt::parse_vocab_json(vt::vocab_json_text(*vocab));
  FUZZ_REQUIRE(back);
  FUZZ_REQUIRE(*back == *vocab);
  return 0;
}
