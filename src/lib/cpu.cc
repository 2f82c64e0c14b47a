/*
 * Works out how many CPUs the process may use by combining a cgroup CPU quota, the scheduler
 * affinity mask and the online CPU count. cgroup_quota tries the v2 cpu.max file first and falls
 * back to the v1 quota and period files; both paths end in ceil_div. available_cpus reads the
 * quota once per process under std::call_once and takes the minimum with the affinity count, which
 * it reads on every call.
 */
#include "lib/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "lib/env.h"

namespace vt {
namespace {

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path);
  // Only a failure to open gives nothing; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Rounds up: for example, a quota of 150000 over a period of 100000 gives (150000 + 99999) /
// 100000 = 2. A zero quota or period gives nothing.
std::optional<std::size_t> ceil_div(std::uint64_t quota, std::uint64_t period) {
  if (period == 0 || quota == 0) return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

std::optional<std::size_t> cgroup_quota() {
  // When cpu.max exists, its result is final even when it is nothing; the v1 files are not read
  // then.
  if (auto v2 = read_small_file("/sys/fs/cgroup/cpu.max")) return parse_cpu_max(*v2);
  auto q = read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  auto p = read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  if (!q || !p) return std::nullopt;
  auto qv = env::parse_u64(trim(*q));  // "-1" (no limit) does not parse
  auto pv = env::parse_u64(trim(*p));
  if (!qv || !pv) return std::nullopt;
  return ceil_div(*qv, *pv);
}

std::optional<std::size_t> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's mask.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

}  // namespace

std::optional<std::size_t> parse_cpu_max(std::string_view text) {
  text = trim(text);
  // The quota and period are separated by one space; text without a space gives nothing.
  auto sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto q = env::parse_u64(text.substr(0, sp));
  auto p = env::parse_u64(trim(text.substr(sp + 1)));
  if (!q || !p) return std::nullopt;  // "max" = no quota
  return ceil_div(*q, *p);
}

std::size_t available_cpus() {
  static std::once_flag once;
  static std::optional<std::size_t> quota;
  // call_once lets the first caller read the files while any concurrent caller waits, so the quota
  // is read once per process.
  std::call_once(once, [] { quota = cgroup_quota(); });
  auto aff = affinity_cpus();
  std::size_t n;
  if (quota) {
    // For example, a quota of 2 with 8 CPUs in the affinity mask gives 2.
    n = aff ? std::min(*quota, *aff) : *quota;
  } else if (aff) {
    n = *aff;
  } else {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  // Keeps the result at 1 or more whichever source was used.
  return n < 1 ? 1 : n;
}

}  // namespace vt
