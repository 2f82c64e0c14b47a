// The number of CPUs this process may use.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vt {

// CPUs available to the process: a control-group quota (v2 "cpu.max" or v1
// "cpu.cfs_quota_us"/"cpu.cfs_period_us"), rounded up and capped by the
// affinity mask; else the affinity mask; else the online CPUs; at least 1.
// The quota is read once per process, the affinity mask at every call.
std::size_t available_cpus();

// Parses a cgroup v2 "cpu.max" text ("max 100000" or "150000 100000") into
// the quota in CPUs, rounded up; nothing when unlimited or malformed.
std::optional<std::size_t> parse_cpu_max(std::string_view text);

}  // namespace vt
