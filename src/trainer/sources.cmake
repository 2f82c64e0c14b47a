list(APPEND CORE_SOURCES
  src/trainer/state.cc
  src/trainer/rules.cc
  src/trainer/generalise.cc
  src/trainer/stats.cc
  src/trainer/select.cc
  src/trainer/merge.cc
  src/trainer/entry_index.cc
  src/trainer/merge_kernel.cc
  src/trainer/ngram_stats.cc
  src/trainer/diagnostics.cc
  src/trainer/run_record.cc
  src/trainer/train_single.cc
)
list(APPEND TEST_SOURCES
  src/trainer/trainer_test.cc
  src/trainer/rules_test.cc
  src/trainer/entry_index_test.cc
)
