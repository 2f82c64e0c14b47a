// The exported script's pure-Python encoder carries its own table of
// alphanumeric code points (the interpreter's str.isalnum() disagrees with the
// native class and follows another Unicode version). These units hold that
// table to the native classification, code point by code point.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hf_export/embedded.h"
#include "text/unicode.h"

namespace vt {
namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // inclusive

// The ranges of the script's _ALNUM_RANGES text: "first-last" or one code
// point, hexadecimal, separated by white space.
Ranges script_ranges() {
  std::string_view s = tokenizer_script();
  const std::string_view open = "_ALNUM_RANGES = \"\"\"";
  auto begin = s.find(open);
  if (begin == std::string_view::npos) return {};
  begin += open.size();
  auto end = s.find("\"\"\"", begin);
  std::istringstream in(std::string(s.substr(begin, end - begin)));
  Ranges out;
  std::string item;
  while (in >> item) {
    auto dash = item.find('-');
    auto first = static_cast<std::uint32_t>(std::stoul(item.substr(0, dash), nullptr, 16));
    auto last = dash == std::string::npos
                    ? first
                    : static_cast<std::uint32_t>(std::stoul(item.substr(dash + 1), nullptr, 16));
    out.emplace_back(first, last);
  }
  return out;
}

Ranges native_ranges() {
  Ranges out;
  for (std::uint32_t c = 0; c < 0x110000; ++c) {
    if (!is_alnum(c)) continue;
    if (!out.empty() && out.back().second + 1 == c) {
      out.back().second = c;
    } else {
      out.emplace_back(c, c);
    }
  }
  return out;
}

// The table in the script's layout, to paste when the Unicode tables change.
std::string format_table(const Ranges& ranges) {
  std::ostringstream all, line;
  for (const auto& [first, last] : ranges) {
    std::ostringstream item;
    item << std::uppercase << std::hex << first;
    if (last != first) item << '-' << last;
    if (line.tellp() > 0 && line.str().size() + 1 + item.str().size() > 92) {
      all << line.str() << '\n';
      line.str("");
    }
    if (line.tellp() > 0) line << ' ';
    line << item.str();
  }
  all << line.str() << '\n';
  return all.str();
}

TEST(ScriptTables, AlnumTableIsTheNativeClassification) {
  Ranges script = script_ranges();
  ASSERT_FALSE(script.empty()) << "no _ALNUM_RANGES text in the script";
  Ranges native = native_ranges();
  EXPECT_TRUE(script == native) << "the script's _ALNUM_RANGES must read:\n" << format_table(native);
}

}  // namespace
}  // namespace vt
