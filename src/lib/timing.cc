/*
 * Clock helpers behind the progress lines: elapsed seconds that are never negative, and
 * printf-style fixed decimals.
 */
#include "lib/timing.h"

#include <algorithm>
#include <cstdio>

namespace vt {

float seconds_since(Clock::time_point t0) {
  return std::max(0.0f, std::chrono::duration<float>(Clock::now() - t0).count());
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace vt
