// Reading a text corpus: one text per line, UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/result.h"

namespace vt {

struct Corpus {
  std::vector<std::string> lines;  // retained lines, untrimmed, in file order
  std::uint64_t total_chars = 0;   // characters of the retained lines
};

// Reads `path` through an 8192-byte buffer. A line ends at "\n"; the "\n"
// and one "\r" before it are removed; the last line needs no terminator. A
// line is retained when something but white space is left after trimming.
// Errors: the system's error text; "stream did not contain valid UTF-8".
Result<Corpus> read_corpus(const std::string& path);

}  // namespace vt
