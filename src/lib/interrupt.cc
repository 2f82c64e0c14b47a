/*
 * Holds the optional hook, which check_interrupt consults together with the flag that the signal
 * handler raises.
 */
#include "lib/interrupt.h"

namespace vt {
namespace {
std::atomic<InterruptHook> HOOK{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) { HOOK.store(hook); }

void check_interrupt() {
  InterruptHook hook = HOOK.load(std::memory_order_relaxed);
  if ((hook != nullptr && hook()) || stop_requested()) throw Interrupted();
}

}  // namespace vt
