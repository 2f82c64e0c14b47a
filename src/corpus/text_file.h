// Reading a text corpus: one text per line, UTF-8, streamed line by line so
// that the corpus is never held whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace vt {

// Calls `on_line` for every line of `path`, read through an 8192-byte
// buffer, in file order. A line ends at "\n"; the "\n" and one "\r" directly
// before it are removed; the last line needs no terminator (and keeps a
// final "\r"). Stops at the first error: the system's error text (a path
// with a NUL byte is EINVAL), "stream did not contain valid UTF-8", or the
// callback's own. A blocked read interrupted by a signal reaches
// check_interrupt(), which may throw Interrupted.
Status for_each_line(const std::string& path,
                     const std::function<Status(std::string_view)>& on_line);

}  // namespace vt
