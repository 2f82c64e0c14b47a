// One debug line with resident memory, load averages and elapsed time, for
// following memory growth through long phases. Only at log level 3; at any
// other level it costs one comparison and reads no file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

void log_resources(std::string_view label, std::chrono::steady_clock::time_point start);

// Exposed for tests: resident MB from a "/proc/self/statm" text, and the message.
std::optional<std::uint64_t> rss_mb_from_statm(std::string_view statm);
std::string resources_message(std::string_view label, std::optional<std::uint64_t> rss_mb,
                              std::optional<std::string> loadavg, std::optional<float> elapsed);

}  // namespace vt
