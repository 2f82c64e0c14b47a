// The parameter tables of the three training entries, and their conversion
// into one record. Defaults and order are the Python signatures.
#pragma once

#include <string>

#include "lib/args_py.h"
#include "trainer/state.h"

namespace vt::py {

extern const Signature TRAIN_TO_HF_SIG;
extern const Signature TRAIN_TO_HF_ITER_SIG;
extern const Signature TRAIN_TO_HF_PARQUET_SIG;

struct TrainArgs {
  std::string corpus_file;   // train_to_hf
  PyObject* texts = nullptr; // train_to_hf_iter (borrowed)
  std::string parquet_path;  // train_to_hf_parquet
  std::string out_dir;
  std::string text_column = "text";
  std::uint64_t max_docs = 0;
  std::uint64_t batch_size = 8192;
  bool recursive = true;
  std::uint64_t chunk_size = 4096;
  std::uint64_t n_min = 2;
  std::uint64_t n_max = 6;
  TrainerOptions options;  // everything but n_values, which the entry builds
};

// Parses and converts; false with a Python exception set.
bool parse_train_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames, TrainArgs& out);

}  // namespace vt::py
