// train_to_hf_iter: train from any Python iterable of str and export.
#include "entries/chunk_counter_py.h"
#include "entries/entries_py.h"
#include "entries/train_args_py.h"
#include "lib/errors_py.h"

namespace vt::py {
namespace {

// Pulls items with the GIL held until the iterable ends or max_docs texts
// are kept; in the latter case no further item is requested.
Status read_iterable(PyObject* texts, ChunkCounter& c, PyRef& cause) {
  PyRef it(PyObject_GetIter(texts));
  if (!it) return take_data_error(cause);
  while (PyRef item{PyIter_Next(it.get())}) {
    auto more = take_text(item.get(), c, cause);
    if (!more) return std::move(more).error();
    if (!*more) return {};
  }
  if (PyErr_Occurred()) return take_data_error(cause);
  return {};
}

}  // namespace

PyObject* train_to_hf_iter_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    TrainArgs a;
    if (!parse_train_args(TRAIN_TO_HF_ITER_SIG, args, nargs, kw, a)) return nullptr;
    if (!check_train_args(TRAIN_TO_HF_ITER_SIG, a)) return nullptr;
    PyTextSource source;
    source.no_texts = "no training texts (empty iterator?)";
    source.chunk_size = a.chunk_size;
    source.read = [&](ChunkCounter& c, PyRef& cause) { return read_iterable(a.texts, c, cause); };
    return train_from_source(a, source);
  });
}

}  // namespace vt::py
