#include "entries/chunk_counter_py.h"

#include "hf_export/export.h"
#include "lib/cpu.h"
#include "lib/env.h"
#include "lib/errors_py.h"
#include "trainer/count.h"

namespace vt::py {
namespace {

Status count_and_train(const TrainArgs& a, ChunkCounter& c, const char* no_texts,
                       const std::function<Status(ChunkCounter&)>& read) {
  if (auto st = read(c); !st) return st;
  flush_chunk(c);
  if (c.counts_empty()) return Error(no_texts);

  SeqCountMap counts = c.take_counts();
  TrainerOptions o = a.options;
  o.n_values = n_values_for(a.n_min, a.n_max, counts);
  o.recompute_each_step = false;
  auto t = new_from_counts(std::move(counts), c.total_chars(), std::move(o));
  if (!t) return std::move(t).error();
  if (auto r = export_from_trained(t->interner.tokens, a.out_dir); !r) {
    return std::move(r).error();
  }
  return {};
}

}  // namespace

Result<bool> take_text(PyObject* item, ChunkCounter& c) {
  if (!PyUnicode_Check(item)) {
    return Error(std::string("TypeError: expected str, got ") + Py_TYPE(item)->tp_name);
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(item, &len);  // lone surrogates fail here
  if (s == nullptr) return Error(take_exception_text());
  if (!c.add(std::string_view(s, static_cast<std::size_t>(len)))) return true;
  if (c.done()) return false;
  if (c.chunk_full()) flush_chunk(c);
  return true;
}

void flush_chunk(ChunkCounter& c) {
  SeqCountMap part;
  {
    GilRelease nogil;
    part = c.count_pending();
  }
  c.merge(std::move(part));
}

PyObject* train_from_reader(const TrainArgs& a, const char* no_texts,
                            const std::function<Status(ChunkCounter&)>& read) {
  std::size_t threads = a.options.num_workers > 0 ? static_cast<std::size_t>(a.options.num_workers)
                                                  : available_cpus();
  auto counter = ChunkCounter::create(threads, a.chunk_size, a.max_docs);
  if (!counter) return raise_error(counter.error());
  Status st;
  {
    env::ScopedVar worker("MP_PY_WORKER");  // restored on every path, before raising
    if (a.options.multi_process) {
      worker.set("1");
    } else {
      worker.unset();
    }
    st = count_and_train(a, *counter, no_texts, read);
  }
  if (!st) return raise_error(st.error());
  Py_RETURN_NONE;
}

}  // namespace vt::py
