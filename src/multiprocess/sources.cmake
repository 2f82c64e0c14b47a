list(APPEND CORE_SOURCES
  src/multiprocess/pipe_io.cc
  src/multiprocess/protocol_codec.cc
  src/multiprocess/protocol_frame.cc
  src/multiprocess/protocol_render.cc
  src/multiprocess/spill.cc
  src/multiprocess/worker.cc
  src/multiprocess/worker_merge.cc
  src/multiprocess/worker_counted.cc
  src/multiprocess/worker_host.cc
  src/multiprocess/stream_link.cc
  src/multiprocess/counted_stats.cc
  src/multiprocess/spawn.cc
  src/multiprocess/process_pool.cc
  src/multiprocess/coordinator.cc
  src/multiprocess/counted_mode.cc
  src/multiprocess/spill_mode.cc
)
list(APPEND TEST_SOURCES
  src/multiprocess/spill_test.cc
  src/multiprocess/worker_test.cc
  src/multiprocess/protocol_test.cc
  src/multiprocess/worker_host_test.cc
)
