/*
 * The non-ASCII half of is_alnum, answered by ICU: true for the Alphabetic property or for the
 * number categories Nd, Nl and No.
 */
#include "text/unicode.h"

#include <unicode/uchar.h>

namespace vt {

bool is_alnum_slow(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(cp);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace vt
