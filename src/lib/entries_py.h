// The callables the module registers; each lives beside the code it drives.
#pragma once

#include "lib/py_ref.h"

namespace vt::py {

PyObject* train_to_hf_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw);
PyObject* train_to_hf_iter_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw);
PyObject* train_to_hf_parquet_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw);
PyObject* run_worker_py(PyObject* self, PyObject* unused);

// The DpTokenizer type object (a new reference), or null with an exception set.
PyObject* create_dp_tokenizer_type();

}  // namespace vt::py
