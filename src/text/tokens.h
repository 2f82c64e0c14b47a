// What every layer above the text model calls a token: its id, and the five
// special tokens.
#pragma once

#include <cstdint>

namespace vt {

// A token's index. In the trainer: dense, in order of first interning, never
// reused during a run. In an exported vocabulary and the encoder: the final id.
using TokenId = std::uint32_t;

// Exported with ids 0 to 4, in this order, whether or not training produced them.
inline constexpr const char* SPECIAL_TOKENS[5] = {"<unk>", "<pad>", "<s>", "</s>", "<mask>"};

}  // namespace vt
