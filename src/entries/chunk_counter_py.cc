#include "entries/chunk_counter_py.h"

#include <optional>

#include "diag/log.h"
#include "hf_export/export.h"
#include "lib/alloc.h"
#include "lib/cpu.h"
#include "lib/env.h"
#include "lib/errors_py.h"
#include "lib/interrupt.h"
#include "lib/interrupt_py.h"
#include "multiprocess/spawn.h"
#include "multiprocess/train_mp.h"
#include "trainer/count.h"

namespace vt::py {
namespace {

Status count_chunk(ChunkCounter& c, bool release_gil) {
  if (release_gil) return flush_chunk(c);
  return c.flush();
}

std::string out_dir_note(const TrainArgs& a) { return "out_dir: " + a.out_dir; }

Status count_and_train(const TrainArgs& a, ChunkCounter& c, const TextSource& source,
                       const mp::WorkerCommand* workers, PyRef& cause) {
  OutDir out;
  if (auto st = out.prepare(a.out_dir); !st) return std::move(st).error().note(out_dir_note(a));
  if (auto st = source.read(c, cause); !st) return st;
  if (auto st = count_chunk(c, source.release_gil); !st) return st;
  if (c.docs() == 0) return Error(source.no_texts);  // every kept text has a word

  TrainerOptions o = a.options;
  o.recompute_each_step = false;
  TrainerState t;
  if (c.multi_process()) {
    t.options = std::move(o);
    t.total_chars = c.total_chars();
    auto longest = c.finish_multiprocess(t);
    if (!longest) return std::move(longest).error();
    t.options.n_values = n_values_between(a.n_min, a.n_max, *longest);
    log_at(2, "init", "multiprocess path: skip single-thread rebuild_global_stats");
    if (auto st = mp::train_multiprocess(t, *workers); !st) return st;
  } else {
    SeqCountMap counts = c.take_counts();
    o.n_values = n_values_for(a.n_min, a.n_max, counts);
    t = new_from_counts(std::move(counts), c.total_chars(), std::move(o));
  }
  check_interrupt();  // nothing is written once stopped
  if (auto r = export_from_trained(t.interner.tokens, a.out_dir); !r) {
    return std::move(r).error().note(out_dir_note(a));
  }
  out.keep();
  return {};
}

}  // namespace

Result<bool> take_text(PyObject* item, ChunkCounter& c, PyRef& cause) {
  if (!PyUnicode_Check(item)) {
    return Error(std::string("TypeError: expected str, got ") + Py_TYPE(item)->tp_name);
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(item, &len);  // lone surrogates fail here
  if (s == nullptr) return take_data_error(cause);
  if (!c.add(std::string_view(s, static_cast<std::size_t>(len)))) return true;
  if (c.done()) return false;
  if (c.chunk_full()) {
    if (auto st = flush_chunk(c); !st) return std::move(st).error();
  }
  return true;
}

Status flush_chunk(ChunkCounter& c) {
  Status st;
  {
    GilRelease nogil;
    st = c.flush();
  }
  check_interrupt();  // between chunks, with the interpreter lock held
  return st;
}

PyObject* train_from_source(const TrainArgs& args, const TextSource& source) {
  reset_map_growth_failed();
  env::refresh();  // what this call reads of the environment, on any thread
  TrainArgs a = args;
  a.options.num_workers = bounded_workers(a.options.num_workers);
  std::size_t threads = a.options.num_workers > 0 ? static_cast<std::size_t>(a.options.num_workers)
                                                  : available_cpus();
  SigintScope sigint;
  Status st;
  PyRef cause;
  {
    env::ScopedVar worker("MP_PY_WORKER");  // restored on every path, before raising
    std::optional<mp::WorkerCommand> workers;
    if (a.options.multi_process) {
      worker.set("1");
      // Workers run in this interpreter (a virtual environment's, which can
      // import the module), not the one its executable resolves to. Decided
      // once: nothing the call starts later reads the environment again.
      PyObject* exe = PySys_GetObject("executable");  // borrowed
      const char* path = exe && PyUnicode_Check(exe) ? PyUnicode_AsUTF8(exe) : nullptr;
      if (path == nullptr) PyErr_Clear();
      auto cmd = mp::worker_command(path ? path : "", *env::current());
      if (!cmd) return raise_error(cmd.error());
      workers = std::move(*cmd);
    } else {
      worker.unset();
    }
    ChunkCounter counter(threads, source.chunk_size, a.max_docs,  // PoolBuildError: ValueError
                         workers ? &*workers : nullptr);
    st = count_and_train(a, counter, source, workers ? &*workers : nullptr, cause);
  }
  if (!st) return raise_error(st.error(), std::move(cause));
  Py_RETURN_NONE;
}

std::uint64_t bounded_workers(std::uint64_t requested) {
  const std::uint64_t cpus = available_cpus();
  const std::uint64_t most = MAX_WORKERS_PER_CPU * cpus;
  if (requested <= most) return requested;
  log_at(1, "init",
         "num_workers=" + std::to_string(requested) + " is more than " +
             std::to_string(MAX_WORKERS_PER_CPU) + " per available CPU (" + std::to_string(cpus) +
             "): using " + std::to_string(most));
  return most;
}

}  // namespace vt::py
