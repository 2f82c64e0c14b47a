list(APPEND CORE_SOURCES
  src/text/normalize.cc
  src/text/unicode.cc
  src/text/interner.cc
)
list(APPEND TEST_SOURCES
  src/text/normalize_test.cc
  src/text/interner_test.cc
)
