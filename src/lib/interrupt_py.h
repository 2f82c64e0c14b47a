// Ctrl-C during a training call (see lib/interrupt.h for the safe points).
#pragma once

#include "lib/py_ref.h"

namespace vt::py {

// Lets SIGINT stop native work for the object's lifetime. Only on the main
// thread (where Python delivers KeyboardInterrupt) and only while Python's
// SIGINT handler is the default one, which raises KeyboardInterrupt: the
// handler put in place raises the stop flag and passes the signal on to
// Python's, so the KeyboardInterrupt follows as usual. Otherwise it does
// nothing, and Python's handlers still run at the coarse safe points.
class SigintScope {
 public:
  SigintScope();
  ~SigintScope();
  SigintScope(const SigintScope&) = delete;
  SigintScope& operator=(const SigintScope&) = delete;

 private:
  bool installed_ = false;
};

// Makes the coarse safe points run Python's pending signal handlers where
// the calling thread holds the interpreter lock. Called once at import.
void install_interrupt_hook();

}  // namespace vt::py
