// The one way the system writes progress, warning and debug lines.
//
// A line reads "[2024-05-01T12:34:56.789Z][pid=4242][tag] message" and goes to
// standard error (one lock per line) and, appended, to the log file, which is
// opened and closed for every line. Level and path are read from the
// environment once per process: LOG_LEVEL / LOG_DEBUG, LOG_FILE.
//
// A message built from pieces goes through `log_lazy`, which builds it only
// when its level is on:
//
//   log_lazy(3, "worker", [&] { return "merge walked=" + std::to_string(n); });
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// 0 error, 1 warn, 2 info, 3 debug.
std::uint8_t log_level();
inline bool log_enabled(std::uint8_t level) { return level <= log_level(); }
// Writes one line when level <= the configured level. Never fails.
void log_at(std::uint8_t level, std::string_view tag, std::string_view message);

// log_at(level, tag, build()) when the level is on; `build` is not called
// otherwise.
template <class Build>
void log_lazy(std::uint8_t level, std::string_view tag, Build&& build) {
  if (log_enabled(level)) log_at(level, tag, build());
}

// Exposed for tests: the level a LOG_LEVEL value maps to.
std::uint8_t parse_log_level(std::string_view value);
// "2024-05-01T12:34:56.789Z" for a count of milliseconds since the epoch.
std::string format_rfc3339_millis(std::int64_t unix_millis);

}  // namespace vt
