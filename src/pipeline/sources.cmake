list(APPEND CORE_SOURCES
  src/pipeline/train.cc
)
