/*
 * Checks the wording of Error::os for code 2, and that each context layer is prefixed outermost
 * first.
 */
#include "lib/result.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(ErrorText, OsErrorAndContextLayers) {
  EXPECT_EQ(Error::os(2).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::os(2).context("open").context("outer").message(),
            "outer: open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vt
