list(APPEND CORE_SOURCES
  src/multiprocess/protocol.cc
  src/multiprocess/spill.cc
  src/multiprocess/worker.cc
  src/multiprocess/worker_merge.cc
)
list(APPEND TEST_SOURCES
  src/multiprocess/spill_test.cc
  src/multiprocess/worker_test.cc
)
