// The Python class DpTokenizer, registered in src/module_py.cc.
#pragma once

#include "lib/py_ref.h"

namespace vt::py {

// The DpTokenizer type object (a new reference), or null with an exception set.
PyObject* create_dp_tokenizer_type();

}  // namespace vt::py
