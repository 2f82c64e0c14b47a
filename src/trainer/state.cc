#include "trainer/state.h"

namespace vt {

std::uint64_t projected_vocab_size(const Interner& interner) {
  std::uint64_t v = interner.size();
  for (const char* s : SPECIAL_TOKENS) v += !interner.find(s).has_value();
  return v;
}

}  // namespace vt
