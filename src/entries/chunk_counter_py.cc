#include "entries/chunk_counter_py.h"

#include <optional>

#include "entries/cluster_py.h"
#include "lib/alloc.h"
#include "lib/env.h"
#include "lib/errors_py.h"
#include "lib/interrupt.h"
#include "lib/interrupt_py.h"
#include "multiprocess/spawn.h"
#include "pipeline/train.h"

namespace vt::py {
namespace {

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

PyObject* train_from_source(const TrainArgs& a, const PyTextSource& source) {
  reset_map_growth_failed();
  env::refresh();  // what this call reads of the environment, on any thread
  SigintScope sigint;
  Status st;
  PyRef cause;
  std::unique_ptr<mp::Cluster> cluster;
  if (a.cluster != nullptr && a.cluster != Py_None) {
    // The cluster workers count the default normal form only.
    if (a.options.keep_whitespace)
      return raise_error(
          Error("keep_whitespace=True is not available with cluster yet: "
                "train it with threads or worker processes"));
    cluster = open_cluster(a.cluster, a.options.num_workers);
    if (!cluster) return nullptr;
  }
  {
    // Set (or removed) for the call, restored on every path before raising;
    // concurrent calls share the saved value and never read it back.
    env::SharedSet worker("MP_PY_WORKER", a.options.multi_process ? "1" : nullptr);
    std::optional<mp::WorkerCommand> processes;
    if (a.options.multi_process && !cluster) {
      // Workers run in this interpreter (a virtual environment's, which can
      // import the module), not the one its executable resolves to. Decided
      // once: nothing the call starts later reads the environment again.
      PyObject* exe = PySys_GetObject("executable");  // borrowed
      const char* path = exe && PyUnicode_Check(exe) ? PyUnicode_AsUTF8(exe) : nullptr;
      if (path == nullptr) PyErr_Clear();
      auto cmd = mp::worker_command(path ? path : "", *env::current());
      if (!cmd) return raise_error(cmd.error());
      processes = std::move(*cmd);
    }
    // With a cluster, num_workers counts its workers (open_cluster took it),
    // not this process's threads.
    TrainerOptions options = a.options;
    if (cluster) options.num_workers = 0;
    TrainPlan plan =
        make_plan(options, a.n_min, a.n_max, a.max_docs, a.out_dir, std::move(processes));
    plan.cluster = cluster.get();
    vt::TextSource texts;
    texts.read = [&](ChunkCounter& c) {
      if (cluster && source.read_on_cluster) return source.read_on_cluster(*cluster, cause);
      return source.read(c, cause);
    };
    texts.count = [&](ChunkCounter& c) { return source.release_gil ? flush_chunk(c) : c.flush(); };
    texts.no_texts = source.no_texts;
    texts.chunk_size = source.chunk_size;
    st = train(plan, texts);
  }
  cluster.reset();  // the actors go before the call returns, on every path
  if (!st) return raise_error(st.error(), std::move(cause));
  Py_RETURN_NONE;
}

}  // namespace vt::py
