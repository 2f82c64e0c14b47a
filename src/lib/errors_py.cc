#include "lib/errors_py.h"

namespace vt::py {

PyObject* fault_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "vantri_tokenizer_native.InternalFault",
      "An internal invariant of vantri_tokenizer_native broke; please report it.",
      PyExc_BaseException, nullptr);
  return type;
}

PyObject* raise_error(const Error& err) {
  PyErr_SetString(PyExc_ValueError, err.message().c_str());
  return nullptr;
}

PyObject* raise_fault(const char* what) {
  PyObject* t = fault_type();
  if (t == nullptr) return nullptr;  // creating the type raised already
  PyErr_SetString(t, what);
  return nullptr;
}

std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "<no exception>";
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t(type), v(value), b(tb);
  std::string name = "<unknown>";
  if (PyRef q{PyObject_GetAttrString(type, "__qualname__")}; q && PyUnicode_Check(q.get())) {
    if (const char* s = PyUnicode_AsUTF8(q.get())) name = s;
  }
  PyErr_Clear();
  std::string text = "<exception str() failed>";
  if (PyRef s{PyObject_Str(value ? value : Py_None)}) {
    if (const char* u = PyUnicode_AsUTF8(s.get())) text = u;
  }
  PyErr_Clear();
  return name + ": " + text;
}

}  // namespace vt::py
