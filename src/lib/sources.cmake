list(APPEND CORE_SOURCES
  src/lib/result.cc
  src/lib/env.cc
  src/lib/cpu.cc
  src/lib/parallel.cc
  src/lib/strings.cc
  src/lib/fd_io.cc
  src/lib/json.cc
  src/lib/interrupt.cc
  src/lib/timing.cc
)
list(APPEND PY_SOURCES
  src/lib/args_py.cc
  src/lib/errors_py.cc
  src/lib/interrupt_py.cc
)
list(APPEND TEST_SOURCES
  src/lib/result_test.cc
  src/lib/env_test.cc
  src/lib/cpu_test.cc
  src/lib/strings_test.cc
  src/lib/json_test.cc
)
