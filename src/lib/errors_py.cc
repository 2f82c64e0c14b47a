/*
 * Turns core errors, interrupts and internal faults into pending Python exceptions. Each raiser
 * sets the exception and returns nullptr, so an entry can return the raiser's result directly.
 * raise_error sets a ValueError; attach_notes and the cause overload then each fetch, normalize
 * and restore that same pending exception to decorate it in place. take_data_error and
 * take_exception_text go the other way: they consume a pending exception and render it as text,
 * and take_data_error keeps the exception object for use as a later cause.
 */
#include "lib/errors_py.h"

namespace vt::py {

PyObject* fault_type() {
  // A function-local static runs its initializer once, so a null result from a failed creation
  // stays null on every later call.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "vantri_tokenizer_native.InternalFault",
      "An internal invariant of vantri_tokenizer_native broke; please report it.",
      PyExc_BaseException, nullptr);
  return type;
}

namespace {

// Appends the error's notes to the pending exception's __notes__ (what
// BaseException.add_note does, also before Python 3.11). A failure to attach
// a note leaves the exception itself as it was.
void attach_notes(const Error& err) {
  if (err.notes().empty()) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns a lazily set (type, string) pair into an exception instance, which the
  // attribute calls below need.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    PyRef notes(PyObject_GetAttrString(value, "__notes__"));
    if (!notes) {
      PyErr_Clear();
      notes = PyRef(PyList_New(0));
      if (notes && PyObject_SetAttrString(value, "__notes__", notes.get()) < 0) notes = PyRef();
    }
    if (notes && PyList_Check(notes.get())) {
      for (const std::string& n : err.notes()) {
        PyRef text(PyUnicode_DecodeUTF8(n.data(), static_cast<Py_ssize_t>(n.size()), "replace"));
        if (!text || PyList_Append(notes.get(), text.get()) < 0) break;
      }
    }
    // Drops any error from reading or extending __notes__, so that the restore puts back only the
    // original exception.
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace

PyObject* raise_error(const Error& err) {
  PyErr_SetString(PyExc_ValueError, err.message().c_str());
  attach_notes(err);
  return nullptr;
}

PyObject* raise_error(const Error& err, PyRef cause) {
  // The ValueError is set first, and then fetched back to attach the cause.
  raise_error(err);
  if (!cause) return nullptr;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) PyException_SetCause(value, cause.release());  // steals
  PyErr_Restore(type, value, tb);
  return nullptr;
}

PyObject* raise_interrupted() {
  if (PyErr_Occurred()) return nullptr;         // a handler raised already
  if (PyErr_CheckSignals() < 0) return nullptr;  // the handler's own exception
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return nullptr;
}

Error take_data_error(PyRef& cause) {
  // Checked before fetching, so a KeyboardInterrupt or SystemExit is never consumed and stays
  // pending for the caller.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw PythonErrorSet();
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return Error("<no exception>");
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  // Render from a restored copy, keeping our own reference as the cause.
  cause = PyRef::borrow(value);
  PyErr_Restore(type, value, tb);
  return Error(take_exception_text());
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
  // The owning wrappers release the fetched references once rendering is done.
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
  // For example, a pending KeyError('x') renders as "KeyError: 'x'".
  return name + ": " + text;
}

}  // namespace vt::py
