// How failures become Python exceptions, in one place.
//
// - A core `Error` becomes ValueError with its joined message (raise_error).
// - A C++ exception escaping an entry (a broken invariant) becomes the
//   module's fault exception, derived directly from BaseException, so that
//   `except Exception` does not swallow it (guarded).
// - A Python exception met while reading Python data on our own account is
//   rendered into error text: "<type __qualname__>: <str(exc)>".
#pragma once

#include <exception>
#include <string>

#include "lib/py_ref.h"
#include "lib/result.h"

namespace vt::py {

// The fault exception type, created once per process. Null only if creating
// it failed (then a Python exception is set).
PyObject* fault_type();

// Sets ValueError(err.message()) and returns nullptr.
[[gnu::cold]] PyObject* raise_error(const Error& err);
// Sets the fault exception with `what` and returns nullptr.
[[gnu::cold]] PyObject* raise_fault(const char* what);

// Takes the pending Python exception and renders it as
// "<qualname>: <str>" ("<exception str() failed>" when str() raises).
std::string take_exception_text();

// Runs an entry body; any C++ exception becomes the fault exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    PyObject* r = body();
    return r;
  } catch (const std::exception& e) {
    return raise_fault(e.what());
  } catch (...) {
    return raise_fault("unknown internal fault");
  }
}

}  // namespace vt::py
