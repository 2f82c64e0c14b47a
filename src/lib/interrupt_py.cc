/*
 * Installs a SIGINT handler for the span of a SigintScope and restores Python's handler
 * afterwards. The new handler raises the stop flag and then calls the saved action, so Python
 * still records the signal. The scope installs its handler only on the main thread, only while
 * Python's default int handler is current, and only when no other scope is active.
 * install_interrupt_hook separately points check_interrupt at PyErr_CheckSignals for threads that
 * hold the interpreter lock.
 */
#include "lib/interrupt_py.h"

#include <signal.h>

#include "lib/interrupt.h"

namespace vt::py {
namespace {

struct sigaction SAVED;  // Python's SIGINT action while ours is in place
bool ACTIVE = false;     // main thread only

void on_sigint(int sig, siginfo_t* info, void* ctx) {
  request_stop();
  // The saved action is called in whichever form it was registered, three-argument or
  // one-argument.
  if (SAVED.sa_flags & SA_SIGINFO) {
    if (SAVED.sa_sigaction != nullptr) SAVED.sa_sigaction(sig, info, ctx);
  } else if (SAVED.sa_handler != SIG_DFL && SAVED.sa_handler != SIG_IGN &&
             SAVED.sa_handler != nullptr) {
    SAVED.sa_handler(sig);
  }
}

bool on_main_thread() {
  PyRef threading(PyImport_ImportModule("threading"));
  if (!threading) return PyErr_Clear(), false;
  PyRef main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (!ident) return PyErr_Clear(), false;
  unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) return PyErr_Clear(), false;
  // Compares the interpreter's main-thread ident with the calling thread's ident; any lookup
  // failure counts as not the main thread.
  return id == PyThread_get_thread_ident();
}

bool default_int_handler_set() {
  PyRef signal(PyImport_ImportModule("signal"));
  if (!signal) return PyErr_Clear(), false;
  PyRef current(PyObject_CallMethod(signal.get(), "getsignal", "i", SIGINT));
  PyRef dflt(PyObject_GetAttrString(signal.get(), "default_int_handler"));
  if (!current || !dflt) return PyErr_Clear(), false;
  // An identity check: any handler the user put in place makes this false.
  return current.get() == dflt.get();
}

bool python_signal_hook() {
  // PyErr_CheckSignals needs the interpreter lock, so threads without it only see the stop flag.
  if (!PyGILState_Check()) return false;
  return PyErr_CheckSignals() < 0;
}

}  // namespace

SigintScope::SigintScope() {
  // A scope that is already active leaves nested scopes inert, so only the outermost scope saves
  // and restores the handler.
  if (ACTIVE || !on_main_thread() || !default_int_handler_set()) return;
  struct sigaction cur;
  if (sigaction(SIGINT, nullptr, &cur) != 0) return;
  // With a default or ignored disposition there is no Python handler to forward to, so nothing is
  // installed.
  if (!(cur.sa_flags & SA_SIGINFO) && (cur.sa_handler == SIG_DFL || cur.sa_handler == SIG_IGN))
    return;
  SAVED = cur;
  struct sigaction mine = {};
  mine.sa_sigaction = on_sigint;
  sigemptyset(&mine.sa_mask);
  // No SA_RESTART: a blocked read returns EINTR and reaches a safe point.
  mine.sa_flags = SA_SIGINFO | (cur.sa_flags & SA_ONSTACK);
  // Clears a flag left from an earlier signal before the new handler can set it.
  clear_stop();
  if (sigaction(SIGINT, &mine, nullptr) != 0) return;
  ACTIVE = installed_ = true;
}

SigintScope::~SigintScope() {
  if (!installed_) return;
  // Puts Python's saved action back before clearing the flag, so a signal arriving in between goes
  // straight to Python.
  sigaction(SIGINT, &SAVED, nullptr);
  ACTIVE = false;
  clear_stop();
}

void install_interrupt_hook() { set_interrupt_hook(python_signal_hook); }

}  // namespace vt::py
