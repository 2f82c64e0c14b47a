list(APPEND CORE_SOURCES
  src/encode/trie.cc
  src/encode/segment.cc
  src/encode/dp_tokenizer.cc
)
list(APPEND PY_SOURCES
  src/encode/dp_tokenizer_py.cc
)
list(APPEND TEST_SOURCES
  src/encode/segment_test.cc
  src/encode/dp_tokenizer_test.cc
)
# The segmentation examples are rows the Python tests share.
set_source_files_properties(src/encode/segment_test.cc PROPERTIES COMPILE_DEFINITIONS
  "VT_SEGMENT_EXAMPLES=\"${CMAKE_CURRENT_SOURCE_DIR}/tests/data/segment_examples.tsv\"")
