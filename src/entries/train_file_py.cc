// train_to_hf: placeholder while the trainer is wired in.
#include "entries/train_args_py.h"
#include "lib/entries_py.h"
#include "lib/errors_py.h"

namespace vt::py {

PyObject* train_to_hf_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    TrainArgs a;
    if (!parse_train_args(TRAIN_TO_HF_SIG, args, nargs, kw, a)) return nullptr;
    if (a.n_min < 2) return raise_error(Error("n_min must be >= 2"));
    if (a.n_max < a.n_min) return raise_error(Error("n_max must be >= n_min"));
    return raise_error(Error("train_to_hf is not available yet"));
  });
}

}  // namespace vt::py
