/*
 * Checks the statm parser on a full line, on a single field and on a non-numeric field, and checks
 * that the message quotes and escapes the load text and always gives elapsed a fraction.
 */
#include "diag/resources.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Resources, StatmAndMessage) {
  // 2560 pages × 4096 bytes = 10485760 bytes = 10 MB.
  EXPECT_EQ(rss_mb_from_statm("1000 2560 300 1 0 500 0\n"), 10u);
  EXPECT_EQ(rss_mb_from_statm("1000"), std::nullopt);
  EXPECT_EQ(rss_mb_from_statm("1000 x"), std::nullopt);
  EXPECT_EQ(resources_message("after_initial_stats", 1532, std::string("3.05 2.80 \"x\""), 12.5f),
            "after_initial_stats rss_mb=Some(1532) loadavg=Some(\"3.05 2.80 \\\"x\\\"\") "
            "elapsed=Some(12.5)");
  EXPECT_EQ(resources_message("l", std::nullopt, std::nullopt, 3.0f),
            "l rss_mb=None loadavg=None elapsed=Some(3.0)");
}

}  // namespace
}  // namespace vt
