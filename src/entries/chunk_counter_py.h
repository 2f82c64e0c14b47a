// The part the iterator and Parquet entries share once their source is
// open: the counting pool, MP_PY_WORKER, taking Python texts into a
// ChunkCounter (the GIL released only while a chunk is counted), then
// training from the counts and exporting.
#pragma once

#include <functional>

#include "entries/chunk_counter.h"
#include "entries/train_args_py.h"
#include "lib/py_ref.h"

namespace vt::py {

// Takes one Python value (GIL held): a str is added, a blank one dropped;
// a full chunk is counted at once. False when max_docs texts are kept and
// the source must not be asked for more. Anything but a str, or a str that
// cannot be encoded as UTF-8, fails with the Python error rendered as text.
Result<bool> take_text(PyObject* item, ChunkCounter& c);

// Counts the buffered texts with the GIL released and merges them in.
void flush_chunk(ChunkCounter& c);

// The rest of the call after the entry's own checks: builds the counter on a
// pool of num_workers (or the available CPUs) threads, sets MP_PY_WORKER for
// the run ("1" with multi_process, removed otherwise; restored on every
// path), lets `read` feed it, then trains and exports. `no_texts` is the
// message when nothing was kept. Returns None, or null with an exception set.
PyObject* train_from_reader(const TrainArgs& a, const char* no_texts,
                            const std::function<Status(ChunkCounter&)>& read);

}  // namespace vt::py
