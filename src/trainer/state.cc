/*
 * Counts the vocabulary size a run would reach: interned tokens plus special and, optionally, byte
 * tokens not yet interned.
 */
#include "trainer/state.h"

namespace vt {

std::uint64_t projected_vocab_size(const Interner& interner, bool byte_fallback) {
  std::uint64_t v = interner.size();
  for (const char* s : SPECIAL_TOKENS) v += !interner.find(s).has_value();
  if (byte_fallback) {
    for (unsigned b = 0; b < 256; ++b) v += !interner.find(byte_token(b)).has_value();
  }
  return v;
}

}  // namespace vt
