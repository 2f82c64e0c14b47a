list(APPEND CORE_SOURCES
  src/diag/log.cc
  src/diag/resources.cc
)
list(APPEND TEST_SOURCES
  src/diag/log_test.cc
  src/diag/resources_test.cc
)
