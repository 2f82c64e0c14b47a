/*
 * Checks parse_cpu_max on unlimited, fractional, whole and malformed cpu.max texts, and that
 * available_cpus reports at least one CPU.
 */
#include "lib/cpu.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Cpu, CpuMaxParsing) {
  EXPECT_EQ(parse_cpu_max("max 100000\n"), std::nullopt);
  EXPECT_EQ(parse_cpu_max("150000 100000\n"), 2u);
  EXPECT_EQ(parse_cpu_max("200000 100000"), 2u);
  EXPECT_EQ(parse_cpu_max("garbage"), std::nullopt);
  EXPECT_GE(available_cpus(), 1u);
}

}  // namespace
}  // namespace vt
