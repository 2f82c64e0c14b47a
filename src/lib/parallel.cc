#include "lib/parallel.h"

#include <oneapi/tbb/info.h>

#include "lib/cpu.h"

namespace vt {

Pool::Pool(std::size_t threads) {
  if (threads == 0) return;
  int n = threads > 4096 ? 4096 : static_cast<int>(threads);
  if (static_cast<std::size_t>(n) > default_concurrency()) {
    widen_ = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
  }
  arena_ = std::make_unique<oneapi::tbb::task_arena>(n, 1);
  arena_->initialize();
}

Pool::~Pool() = default;

std::size_t Pool::concurrency() const {
  return arena_ ? static_cast<std::size_t>(arena_->max_concurrency()) : default_concurrency();
}

std::size_t default_concurrency() {
  return static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
}

}  // namespace vt
