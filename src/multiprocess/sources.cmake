list(APPEND CORE_SOURCES
  src/multiprocess/protocol.cc
)
