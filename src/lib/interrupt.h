// Ctrl-C for long native work.
//
// The binding installs a SIGINT handler for the length of a training call
// made on the main thread; the handler only raises a flag (and lets
// Python's own handler note the signal too). Native code stops at safe
// points by throwing `Interrupted`, which unwinds everything the call owns;
// the binding then raises the KeyboardInterrupt.
//
// Two kinds of safe point:
// - `check_interrupt()` between coarse steps (merge steps, chunks, reads).
//   Where the interpreter lock is held it also runs Python's pending signal
//   handlers (through the hook the binding sets), so a handler the user
//   installed is honoured there.
// - `stop_requested()` inside parallel loops: one relaxed load, no Python.
#pragma once

#include <atomic>
#include <exception>

namespace vt {

class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

namespace interrupt_detail {
inline std::atomic<bool> FLAG{false};
}  // namespace interrupt_detail

// True once the installed SIGINT handler ran; async-signal-safe to set.
inline bool stop_requested() noexcept {
  return interrupt_detail::FLAG.load(std::memory_order_relaxed);
}
inline void request_stop() noexcept { interrupt_detail::FLAG.store(true, std::memory_order_relaxed); }
inline void clear_stop() noexcept { interrupt_detail::FLAG.store(false, std::memory_order_relaxed); }

// Throws Interrupted when stop_requested() holds.
inline void throw_if_stop_requested() {
  if (stop_requested()) [[unlikely]] throw Interrupted();
}

// A coarse safe point: throws Interrupted when a stop was requested or when
// the hook says so.
void check_interrupt();

// Returns true when the call must stop. Set once by the binding.
using InterruptHook = bool (*)();
void set_interrupt_hook(InterruptHook hook);

}  // namespace vt
