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
