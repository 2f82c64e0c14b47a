#include "lib/parallel.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <exception>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

#include "lib/cpu.h"
#include "lib/result.h"

namespace vt {
namespace {

// TBB starts its worker threads lazily, from inside running work, and ends
// the process when the system refuses one. So the pool first starts as many
// threads itself, with TBB's stack size and an allocation each, all alive
// at once: a refusal then becomes an error of the call instead of an abort.
void probe_threads(std::size_t n) {
  if (n == 0) return;
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr)) throw PoolBuildError(Error::os(err).message());
  std::size_t stack =
      oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::thread_stack_size);
  if (stack > 0) pthread_attr_setstacksize(&attr, stack);
  std::latch release(1);
  std::vector<pthread_t> started;
  int failed = 0;
  try {
    started.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      pthread_t t;
      failed = pthread_create(
          &t, &attr,
          [](void* latch) -> void* {
            // A thread's first allocation may reserve a malloc arena (64 MB
            // of address space); TBB's workers will do the same.
            void* volatile p = std::malloc(64);
            static_cast<std::latch*>(latch)->wait();
            std::free(p);
            return nullptr;
          },
          &release);
      if (failed) break;
      started.push_back(t);
    }
  } catch (const std::bad_alloc&) {
    failed = ENOMEM;
  }
  release.count_down();
  for (pthread_t t : started) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  if (failed) throw PoolBuildError(Error::os(failed).message());
}

// Has TBB start the pool's workers now, while the call has allocated
// little: TBB keeps its threads once started, so a later phase that needs
// the memory does not compete with thread creation. Each task holds its
// thread until all have arrived or a short deadline passes, and touches the
// thread's exception state: the C++ runtime allocates it on a thread's first
// throw, and when that allocation fails (a bad_alloc thrown in a worker
// that never threw) the C library ends the process.
template <class Run>
void warm_up(Run&& run, std::size_t n) {
  if (n < 2) return;
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  run([&] {
    oneapi::tbb::parallel_for(std::size_t{0}, n, std::size_t{1}, [&](std::size_t) {
      prepare_thread();
      arrived.fetch_add(1);
      while (arrived.load() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    });
  });
}

// Every thread that joins a pool allocates its C++ exception state first
// (see warm_up): a thread started later than the warm-up gets it here, as
// it enters, rather than at its first throw.
class PrepareThreads final : public oneapi::tbb::task_scheduler_observer {
 public:
  PrepareThreads() { observe(true); }
  explicit PrepareThreads(oneapi::tbb::task_arena& a) : task_scheduler_observer(a) {
    observe(true);
  }
  ~PrepareThreads() override { observe(false); }
  void on_scheduler_entry(bool) override { prepare_thread(); }
};

// The default pool's observer lives as long as the process. Held in an
// atomic so that the store stays and the leak checker sees it as reachable.
std::once_flag default_prepare_once;
std::atomic<PrepareThreads*> default_prepare{nullptr};

}  // namespace

Pool::Pool(std::size_t threads) {
  if (threads == 0) {
    // The default pool's workers: TBB may have ended and restarted them
    // since the last call.
    std::call_once(default_prepare_once, [] {
      default_prepare.store(new PrepareThreads(), std::memory_order_release);
    });
    warm_up([](auto&& f) { f(); }, default_concurrency());
    return;
  }
  int n = threads > 4096 ? 4096 : static_cast<int>(threads);
  probe_threads(static_cast<std::size_t>(n) - 1);  // the caller is the n-th
  if (static_cast<std::size_t>(n) > default_concurrency()) {
    widen_ = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
  }
  arena_ = std::make_unique<oneapi::tbb::task_arena>(n, 1);
  arena_->initialize();
  prepare_ = std::make_unique<PrepareThreads>(*arena_);
  warm_up([&](auto&& f) { arena_->execute(f); }, static_cast<std::size_t>(n));
}

Pool::~Pool() = default;

void prepare_thread() {
  // std::uncaught_exceptions is declared pure: a call whose result is
  // unused is dropped by the compiler, so the result is kept alive here.
  int n = std::uncaught_exceptions();
  asm volatile("" : : "r"(n));
}

std::size_t Pool::concurrency() const {
  return arena_ ? static_cast<std::size_t>(arena_->max_concurrency()) : default_concurrency();
}

std::size_t default_concurrency() {
  return static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
}

}  // namespace vt
