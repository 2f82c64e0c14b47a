/*
 * Checks the LOG_LEVEL table, covering letter case, surrounding white space and the fall back to
 * info for unknown or empty values, and checks the UTC timestamp formatter at the epoch, at a leap
 * day and at a sample instant.
 */
#include "diag/log.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(LogLevel, Table) {
  struct {
    const char* value;
    int level;
  } cases[] = {{"0", 0}, {"e", 0}, {"err", 0}, {"ERROR", 0}, {" WARNING ", 1}, {"w", 1},
               {"1", 1}, {"info", 2}, {"I", 2}, {"2", 2}, {"debug", 3}, {"dbg", 3},
               {"D", 3}, {"3", 3}, {"verbose", 2}, {"", 2}, {"\xe3\x80\x80" "debug\t", 3}};
  // The streamed value names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.value), c.level) << c.value;
}

TEST(LogTime, Rfc3339Milliseconds) {
  // 2024-05-01T12:34:56.789Z
  EXPECT_EQ(format_rfc3339_millis(1714566896789), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(format_rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
  // A leap day exercises the March-based year in civil_from_days.
  EXPECT_EQ(format_rfc3339_millis(951782400000), "2000-02-29T00:00:00.000Z");
}

}  // namespace
}  // namespace vt
