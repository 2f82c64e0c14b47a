// `_run_worker`: the body of a worker process of multi-process training.
#include <signal.h>

#include "entries/entries_py.h"
#include "lib/env.h"
#include "lib/errors_py.h"
#include "multiprocess/worker.h"

namespace vt::py {
namespace {

// A Ctrl-C in a terminal reaches the whole process group; the coordinator
// decides what happens and ends its workers by closing their input. The
// previous action comes back when the loop ends.
class IgnoreSigint {
 public:
  IgnoreSigint() {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    active_ = sigaction(SIGINT, &ign, &saved_) == 0;
  }
  ~IgnoreSigint() {
    if (active_) sigaction(SIGINT, &saved_, nullptr);
  }
  IgnoreSigint(const IgnoreSigint&) = delete;
  IgnoreSigint& operator=(const IgnoreSigint&) = delete;

 private:
  struct sigaction saved_ = {};
  bool active_ = false;
};

}  // namespace

PyObject* run_worker_py(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    env::refresh();
    Result<mp::LoopEnd> end = mp::LoopEnd::shutdown;
    {
      IgnoreSigint quiet;
      // The loop touches no Python object; other threads of the interpreter
      // may run meanwhile.
      GilRelease nogil;
      end = mp::worker_loop(0, 1);
    }
    if (!end) return raise_error(end.error());
    if (*end == mp::LoopEnd::coordinator_gone) {
      // The coordinator failed or was stopped and has said why; a
      // traceback from each of its workers would only bury that. SystemExit
      // ends the interpreter quietly, with a status that is not success.
      PyErr_SetObject(PyExc_SystemExit, PyRef(PyLong_FromLong(1)).get());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

}  // namespace vt::py
