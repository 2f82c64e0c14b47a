list(APPEND PY_SOURCES
  src/entries/train_args_py.cc
  src/entries/train_file_py.cc
  src/entries/chunk_counter_py.cc
  src/entries/train_iter_py.cc
  src/entries/train_parquet_py.cc
  src/entries/run_worker_py.cc
)
