// What the three training entries share once their arguments are valid:
// the counting pool, MP_PY_WORKER, the output directory made sure of before
// any text is read, feeding texts into a ChunkCounter, then training from
// the counts and exporting; Ctrl-C stops every phase.
#pragma once

#include <functional>
#include <string>

#include "entries/chunk_counter.h"
#include "entries/train_args_py.h"
#include "lib/py_ref.h"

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
struct TextSource {
  std::function<Status(ChunkCounter&, PyRef& cause)> read;
  std::string no_texts;        // the error when nothing was kept
  std::uint64_t chunk_size;    // texts per counted chunk
  bool release_gil = true;     // while a chunk is counted
};

// The rest of the call after the entry's own checks. Returns None, or null
// with an exception set.
PyObject* train_from_source(const TrainArgs& a, const TextSource& source);

// Threads or worker processes of one call, at most MAX_WORKERS_PER_CPU per
// available CPU: a request above that (a slip such as 10**6) is not an
// error, but must never start thousands of processes. Logs a warning when
// it lowers the request; 0 (one per CPU) stays 0.
inline constexpr std::uint64_t MAX_WORKERS_PER_CPU = 4;
std::uint64_t bounded_workers(std::uint64_t requested);

}  // namespace vt::py
