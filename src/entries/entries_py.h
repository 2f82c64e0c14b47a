// The callables this directory gives the module (registered in
// src/module_py.cc): the three training entries and the worker body.
#pragma once

#include "lib/py_ref.h"

namespace vt::py {

PyObject* train_to_hf_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw);
PyObject* train_to_hf_iter_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw);
PyObject* train_to_hf_parquet_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw);
PyObject* run_worker_py(PyObject* self, PyObject* unused);

}  // namespace vt::py
