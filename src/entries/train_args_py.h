// The arguments of the three training entries. One table (train_args_py.cc)
// gives each its name, kind, default, the member it fills and the check it
// must pass; each entry's signature is a list of names from it.
#pragma once

#include <string>

#include "lib/args_py.h"
#include "trainer/state.h"

namespace vt::py {

extern const Signature TRAIN_TO_HF_SIG;
extern const Signature TRAIN_TO_HF_ITER_SIG;
extern const Signature TRAIN_TO_HF_PARQUET_SIG;

// What the arguments of one call become. A member outside the entry's
// signature keeps its value here (max_docs 0: no limit).
struct TrainArgs {
  std::string corpus_file;        // train_to_hf
  PyObject* texts = nullptr;      // train_to_hf_iter (borrowed)
  std::string parquet_path;       // train_to_hf_parquet
  std::string out_dir;
  std::string text_column;        // train_to_hf_parquet
  std::uint64_t max_docs = 0;     // train_to_hf_iter, train_to_hf_parquet
  std::uint64_t batch_size = 0;   // train_to_hf_parquet
  bool recursive = false;         // train_to_hf_parquet
  std::uint64_t chunk_size = 0;   // train_to_hf_iter, train_to_hf_parquet
  std::uint64_t n_min = 0;
  std::uint64_t n_max = 0;
  PyObject* cluster = nullptr;  // None or absent: no cluster (borrowed)
  TrainerOptions options;  // everything but n_values, which the entry builds
};

// Unpacks and converts, defaults included; false with a Python exception set.
bool parse_train_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames, TrainArgs& out);

// The checks of the arguments in `sig`, in table order (n_min, n_max,
// chunk_size); false with ValueError set at the first refusal. An entry
// calls it where its checks belong: the Parquet entry only once its source
// is open.
bool check_train_args(const Signature& sig, const TrainArgs& a);

}  // namespace vt::py
