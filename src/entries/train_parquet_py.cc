// train_to_hf_parquet: placeholder until the Parquet entry lands.
#include "entries/train_args_py.h"
#include "lib/entries_py.h"
#include "lib/errors_py.h"

namespace vt::py {

PyObject* train_to_hf_parquet_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
  return guarded([&]() -> PyObject* {
    TrainArgs a;
    if (!parse_train_args(TRAIN_TO_HF_PARQUET_SIG, args, nargs, kw, a)) return nullptr;
    return raise_error(Error("train_to_hf_parquet is not available yet"));
  });
}

}  // namespace vt::py
