/*
 * Builds one debug line that reports resident memory from /proc/self/statm, the load-average text
 * from /proc/loadavg, and the seconds elapsed since a given start. Each source is optional: one
 * that is missing or unreadable prints as None, so the line is still written on systems without
 * /proc. Values print as Some(...) or None, and the load text is quoted with escapes.
 */
#include "diag/resources.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "diag/log.h"
#include "lib/env.h"
#include "lib/strings.h"

namespace vt {
namespace {

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // A read that fails partway counts as no file, not as a shortened text.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Shortest text that reads back as the same float, always with a fraction.
std::string float_text(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Appends ".0" only to a bare integer such as "3". Texts with a fraction ("12.5"), an exponent
  // ("1e+20") or the letter n ("inf", "nan") are left as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::optional<std::uint64_t> rss_mb_from_statm(std::string_view statm) {
  // Second white-space separated field: resident pages of 4096 bytes.
  auto fields = split_white_space(statm);
  if (fields.size() < 2) return std::nullopt;
  auto pages = env::parse_u64(fields[1]);
  if (!pages) return std::nullopt;
  // Pages are counted as 4096 bytes: 2560 pages are 10485760 bytes, which is 10 MB, and integer
  // division drops any remainder below 1 MB.
  return (*pages * 4096) / 1048576;
}

std::string resources_message(std::string_view label, std::optional<std::uint64_t> rss_mb,
                              std::optional<std::string> loadavg, std::optional<float> elapsed) {
  std::string m(label);
  m += " rss_mb=";
  m += rss_mb ? "Some(" + std::to_string(*rss_mb) + ")" : std::string("None");
  m += " loadavg=";
  m += loadavg ? "Some(" + quote_escaped(*loadavg) + ")" : std::string("None");
  m += " elapsed=";
  m += elapsed ? "Some(" + float_text(*elapsed) + ")" : std::string("None");
  return m;
}

void log_resources(std::string_view label, std::chrono::steady_clock::time_point start) {
  // Returns before reading any file unless debug logging is on.
  if (log_level() != 3) return;
  std::optional<std::uint64_t> rss;
  if (auto statm = read_file("/proc/self/statm")) rss = rss_mb_from_statm(*statm);
  std::optional<std::string> load;
  if (auto la = read_file("/proc/loadavg")) load = std::string(trim_white_space(*la));
  auto now = std::chrono::steady_clock::now();
  float elapsed = 0.0f;
  // A start that lies in the future leaves elapsed at 0.
  if (now > start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    // Whole seconds and the nanosecond remainder are converted separately, so the fraction keeps
    // its precision: 12500000000 ns gives 12 + 0.5.
    elapsed = static_cast<float>(ns / 1000000000) + static_cast<float>(ns % 1000000000) / 1e9f;
  }
  log_lazy(3, "res", [&] { return resources_message(label, rss, load, elapsed); });
}

}  // namespace vt
