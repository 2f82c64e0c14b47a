// How failures become Python exceptions, in one place.
//
// - A core `Error` becomes ValueError with its joined message (raise_error).
// - A C++ exception escaping an entry (a broken invariant) becomes the
//   module's fault exception, derived directly from BaseException, so that
//   `except Exception` does not swallow it (guarded).
// - A Python exception met while reading Python data on our own account is
//   rendered into error text: "<type __qualname__>: <str(exc)>", and kept
//   as the __cause__ of the ValueError. One that is not an Exception
//   (KeyboardInterrupt, SystemExit, ...) is never rendered: it reaches the
//   caller unchanged.
// - Running out of memory is MemoryError; a thread pool the system refuses
//   is ValueError "building the thread pool failed: <system text>"; Ctrl-C
//   (`Interrupted`) is the KeyboardInterrupt that Python's handler raises.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "lib/interrupt.h"
#include "lib/parallel.h"
#include "lib/py_ref.h"
#include "lib/result.h"

namespace vt::py {

// Thrown where a Python exception is set that must reach the caller as it
// is; the boundary only returns null.
class PythonErrorSet : public std::exception {
 public:
  const char* what() const noexcept override { return "python exception set"; }
};

// The fault exception type, created once per process. Null only if creating
// it failed (then a Python exception is set).
PyObject* fault_type();

// Sets ValueError(err.message()) and returns nullptr; with a cause, that
// exception becomes the ValueError's __cause__. The error's notes become the
// exception's notes (`__notes__`, shown under the message).
[[gnu::cold]] PyObject* raise_error(const Error& err);
[[gnu::cold]] PyObject* raise_error(const Error& err, PyRef cause);
// After `Interrupted`: the exception Python's signal handler raises (the
// KeyboardInterrupt), or a KeyboardInterrupt when none is pending.
[[gnu::cold]] PyObject* raise_interrupted();
// Sets MemoryError with `what` and returns nullptr.
[[gnu::cold]] PyObject* raise_no_memory(const char* what);
// Sets the fault exception with `what` and returns nullptr.
[[gnu::cold]] PyObject* raise_fault(const char* what);

// Takes the pending Python exception and renders it as
// "<qualname>: <str>" ("<exception str() failed>" when str() raises).
std::string take_exception_text();

// For Python data read on our own account: an exception that is not an
// Exception is left pending and PythonErrorSet thrown; any other is taken,
// kept in `cause` and returned rendered as error text.
Error take_data_error(PyRef& cause);

// Runs an entry body; any C++ exception becomes the fault exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    PyObject* r = body();
    return r;
  } catch (const PythonErrorSet&) {
    return nullptr;
  } catch (const Interrupted&) {
    return raise_interrupted();
  } catch (const PoolBuildError& e) {
    return raise_error(Error(e.what()).context("building the thread pool failed"));
  } catch (const std::bad_alloc&) {
    return raise_no_memory("out of memory");
  } catch (const std::length_error&) {  // a size beyond what can be allocated
    return raise_no_memory("out of memory: a size beyond what can be allocated");
  } catch (const std::exception& e) {
    return raise_fault(e.what());
  } catch (...) {
    return raise_fault("unknown internal fault");
  }
}

}  // namespace vt::py
