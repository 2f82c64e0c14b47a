// The clock of the progress lines and how they show seconds.
#pragma once

#include <chrono>
#include <string>

namespace vt {

using Clock = std::chrono::steady_clock;

// Seconds since t0 as 32-bit floating point; 0 if the clock went backwards.
float seconds_since(Clock::time_point t0);
// v with `decimals` decimals, as printf's "%.*f" writes it.
std::string fixed(double v, int decimals);
// seconds_since(t0) with two decimals ("1.25"), as most lines show time.
inline std::string elapsed(Clock::time_point t0) { return fixed(seconds_since(t0), 2); }

}  // namespace vt
