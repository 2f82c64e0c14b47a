// A fuzz target's own check: a broken property aborts, so that libFuzzer
// keeps the input. Define FUZZ_TARGET (the target's name) before including.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_REQUIRE(cond)                                              \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "%s: broken: %s\n", FUZZ_TARGET, #cond);     \
      std::abort();                                                     \
    }                                                                   \
  } while (0)
