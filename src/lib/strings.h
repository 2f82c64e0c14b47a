// Small text helpers shared by the core: UTF-8 validation and quoting for
// messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

// Length (2 to 4) of the valid multi-byte UTF-8 sequence at the start of s,
// or 0 when it is not one (overlong, surrogate, above U+10FFFF, truncated).
std::size_t utf8_sequence_length(std::string_view s);

// s between double quotes, with a backslash before '"' and '\', "\n", "\r",
// "\t" escaped and other control characters as "\u{hex}".
std::string quote_escaped(std::string_view s);

}  // namespace vt
