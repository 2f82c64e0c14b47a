list(APPEND CORE_SOURCES
  src/multiprocess/protocol.cc
)
list(APPEND TEST_SOURCES
  src/multiprocess/protocol_test.cc
)
