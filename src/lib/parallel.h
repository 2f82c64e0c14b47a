// Thread pools of the system, all on oneTBB's work-stealing scheduler.
//
// The process-wide default pool is TBB's implicit arena, sized by the CPUs
// available to the process. A `Pool` is a dedicated arena of exactly N
// threads for one call (TBB's `task_arena`), released with the object.
// Parallel phases only read shared data and combine per-task results.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "lib/interrupt.h"

namespace vt {

// The system refused the threads of a pool; what() is its error text.
class PoolBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Pool {
 public:
  // threads == 0: run in the process-wide default pool. Throws
  // PoolBuildError when the system cannot run that many threads.
  explicit Pool(std::size_t threads);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Runs f inside the pool; TBB algorithms called from f use its threads.
  template <class F>
  decltype(auto) run(F&& f) {
    if (!arena_) return std::forward<F>(f)();
    return arena_->execute(std::forward<F>(f));
  }
  std::size_t concurrency() const;

 private:
  // Lets an arena wider than the default pool actually get its threads;
  // declared first so that it outlives the arena.
  std::unique_ptr<oneapi::tbb::global_control> widen_;
  std::unique_ptr<oneapi::tbb::task_arena> arena_;
  std::unique_ptr<oneapi::tbb::task_scheduler_observer> prepare_;  // see parallel.cc
};

// Allocates the calling thread's C++ exception state now. The runtime
// allocates it at a thread's first throw, and when that allocation fails (a
// bad_alloc thrown in a thread that never threw) the C library ends the
// process; every thread the system starts calls this first.
void prepare_thread();

// Adds every value of `src` into `dst` with add(into, value), += when not
// given, the larger map keeping its storage; `src` is left empty.
template <class Map, class Add>
void fold_into(Map& dst, Map& src, Add&& add) {
  if (src.size() > dst.size()) std::swap(dst, src);
  for (auto& [k, v] : src) {
    auto [it, inserted] = dst.try_emplace(k, v);
    if (!inserted) add(it->second, v);
  }
  src.clear();
}
template <class Map>
void fold_into(Map& dst, Map& src) {
  fold_into(dst, src, [](auto& into, const auto& v) { into += v; });
}

// Size of the process-wide default pool.
std::size_t default_concurrency();

// Folds every map of `maps` into maps[0], level by level in parallel: at
// each level map a + step is merged into map a, the larger of the two
// keeping its storage. merge(into, from) consumes `from`. Runs in the
// caller's arena (call it inside the pool that should do the work).
template <class Map, class Merge>
void pairwise_fold(std::vector<Map>& maps, Merge&& merge) {
  const std::size_t n = maps.size();
  for (std::size_t step = 1; step < n; step *= 2) {
    const std::size_t pairs = (n + 2 * step - 1) / (2 * step);
    oneapi::tbb::parallel_for(std::size_t{0}, pairs, std::size_t{1}, [&](std::size_t p) {
      const std::size_t a = p * 2 * step, b = a + step;
      if (b >= n) return;
      if (maps[b].size() > maps[a].size()) std::swap(maps[a], maps[b]);
      merge(maps[a], std::move(maps[b]));
    });
  }
}

// Counts with visit(i, map) for every i in [0, n), over ranges of items in
// `pool`, one map per task, summed into one with add(into, value): each
// item is walked once, and the keys common to the tasks are held once per
// task until the sum (count_in_parts holds each key once).
template <class Map, class Visit, class Add>
Map count_in_ranges(Pool& pool, std::size_t n, Visit&& visit, Add&& add) {
  oneapi::tbb::enumerable_thread_specific<Map> locals;
  pool.run([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, 64),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                throw_if_stop_requested();
                                Map& m = locals.local();
                                for (std::size_t i = r.begin(); i != r.end(); ++i) visit(i, m);
                              });
  });
  Map out;
  for (Map& m : locals) fold_into(out, m, add);
  return out;
}

// Counts split by key into `parts` maps, one task of `pool` each: every
// task walks all of [0, n), calling visit(i, part, parts, map), and keeps
// only its part's keys. Per-task maps of all keys held the common ones once
// per task, and again while they were summed; the parts hold each key once,
// and the walks cost no more than the sum did. `expect` keys in all, when
// known, size the maps up front, so that a part never holds its old and its
// new table at once. One part is walked on the calling thread.
template <class Map, class Visit>
std::vector<Map> count_in_parts(Pool& pool, std::size_t parts, std::size_t n, Visit&& visit,
                                std::size_t expect = 0) {
  parts = std::max<std::size_t>(parts, 1);
  std::vector<Map> out(parts);
  auto walk = [&](std::size_t part) {
    if (expect > 0) out[part].reserve(expect / parts + 1);  // on the thread that fills it
    for (std::size_t i = 0; i < n; ++i) {
      if ((i & 1023) == 0) throw_if_stop_requested();
      visit(i, part, parts, out[part]);
    }
  };
  if (parts == 1) {
    walk(0);
  } else {
    pool.run([&] { oneapi::tbb::parallel_for(std::size_t{0}, parts, std::size_t{1}, walk); });
  }
  return out;
}

}  // namespace vt
