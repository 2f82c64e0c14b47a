// What every layer above the text model calls a token: its id, and the five
// special tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// A token's index. In the trainer: dense, in order of first interning, never
// reused during a run. In an exported vocabulary and the encoder: the final id.
using TokenId = std::uint32_t;

// Exported with ids 0 to 4, in this order, whether or not training produced them.
inline constexpr const char* SPECIAL_TOKENS[5] = {"<unk>", "<pad>", "<s>", "</s>", "<mask>"};

// With byte fallback the vocabulary also holds one token per byte value,
// "<0x00>" to "<0xFF>" (upper-case hex, as SentencePiece and HF tokenizers
// name them): a character no token covers is encoded as its UTF-8 bytes.
inline std::string byte_token(unsigned b) {
  constexpr char HEX[] = "0123456789ABCDEF";
  return std::string{'<', '0', 'x', HEX[(b >> 4) & 15], HEX[b & 15], '>'};
}
// The byte value of a byte token, or -1 for any other string.
inline int byte_of_token(std::string_view t) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  if (t.size() != 6 || t[0] != '<' || t[1] != '0' || t[2] != 'x' || t[5] != '>') return -1;
  int hi = hex(t[3]), lo = hex(t[4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace vt
