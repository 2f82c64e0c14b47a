// `_run_worker`: the body of a worker process of multi-process training.
#include "entries/entries_py.h"
#include "lib/errors_py.h"

namespace vt::py {

PyObject* run_worker_py(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    return raise_error(Error(
        "multi-process training is not available yet: worker processes are not implemented"));
  });
}

}  // namespace vt::py
