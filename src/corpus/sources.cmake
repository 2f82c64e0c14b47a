list(APPEND CORE_SOURCES
  src/corpus/count.cc
  src/corpus/text_file.cc
  src/corpus/parquet_files.cc
  src/corpus/build_mp.cc
  src/corpus/chunk_counter.cc
)
list(APPEND TEST_SOURCES
  src/corpus/chunk_counter_test.cc
  src/corpus/build_mp_test.cc
)
