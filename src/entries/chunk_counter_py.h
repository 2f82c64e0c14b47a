// What the three training entries share once their arguments are valid:
// the environment snapshot, MP_PY_WORKER and the worker command, Ctrl-C,
// and feeding Python's texts into the training run (pipeline/train.h).
#pragma once

#include <functional>
#include <string>

#include "corpus/chunk_counter.h"
#include "entries/train_args_py.h"
#include "lib/py_ref.h"
#include "multiprocess/cluster.h"

namespace vt::py {

// Takes one Python value (GIL held): a str is added, a blank one dropped;
// a full chunk is counted at once with the GIL released. False when
// max_docs texts are kept and the source must not be asked for more.
// Anything but a str fails with a TypeError text; a str that cannot be
// encoded as UTF-8 with the Python error rendered as text (kept in `cause`).
Result<bool> take_text(PyObject* item, ChunkCounter& c, PyRef& cause);

// Counts the buffered texts with the GIL released (ChunkCounter::flush).
Status flush_chunk(ChunkCounter& c);

// How an entry reads its texts into the counter. A Python exception met on
// the way is rendered into the returned error and kept in `cause`, to
// become the ValueError's __cause__.
struct PyTextSource {
  std::function<Status(ChunkCounter&, PyRef& cause)> read;
  std::string no_texts;        // the error when nothing was kept
  std::uint64_t chunk_size;    // texts per counted chunk
  bool release_gil = true;     // while a chunk is counted
  // With a cluster: the workers read the texts themselves, instead of
  // `read` sending them (null: `read` sends them, chunk by chunk).
  std::function<Status(mp::Cluster&, PyRef& cause)> read_on_cluster;
};

// The rest of the call after the entry's own checks. Returns None, or null
// with an exception set. With `cluster` given, the texts are counted and
// the training runs on that Dask cluster's workers (entries/cluster_py.h).
PyObject* train_from_source(const TrainArgs& a, const PyTextSource& source);

}  // namespace vt::py
