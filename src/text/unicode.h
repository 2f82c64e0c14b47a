// Character classes shared by the trainer's rules, the interner's flags and
// the encoder's filters. Alphanumeric = Unicode Alphabetic or general
// category Nd, Nl or No (ICU's tables), with an ASCII fast path.
#pragma once

namespace vt {

bool is_alnum_slow(char32_t c);

inline bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return is_alnum_slow(c);
}

}  // namespace vt
