// train_to_hf_parquet: train from one text column of Parquet data, read in
// record batches through pyarrow.dataset, and export.
//
// Opening the source (dataset, scanner, to_batches) lets pyarrow's own
// exceptions through unchanged, so callers can tell a missing file or
// column from our errors; reading the batches afterwards renders them into
// the ValueError text like every other Python data the entries read.
#include <algorithm>

#include "corpus/parquet_files.h"
#include "entries/chunk_counter_py.h"
#include "entries/cluster_py.h"
#include "entries/entries_py.h"
#include "entries/train_args_py.h"
#include "lib/errors_py.h"

namespace vt::py {
namespace {

// What pyarrow.dataset.dataset() is given: the path itself, or with
// recursive=False and a directory, the list of its own Parquet files.
// Null with an exception set on failure.
PyObject* choose_source(const TrainArgs& a) {
  if (a.recursive || !is_directory(a.parquet_path)) {
    return PyUnicode_FromStringAndSize(a.parquet_path.data(),
                                       static_cast<Py_ssize_t>(a.parquet_path.size()));
  }
  auto files = list_parquet_files(a.parquet_path);
  if (!files) return raise_error(std::move(files).error().note("parquet_path: " + a.parquet_path));
  if (files->empty()) return raise_error(Error("no .parquet files found (recursive=false)"));
  PyRef list(PyList_New(static_cast<Py_ssize_t>(files->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const std::string& f = (*files)[i];
    // File names are bytes; pyarrow wants text.
    PyObject* s = PyUnicode_DecodeUTF8(f.data(), static_cast<Py_ssize_t>(f.size()), "replace");
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// dataset(source, format="parquet").scanner(columns=[text_column],
// batch_size=max(batch_size, 1), use_threads=True).to_batches().
PyObject* open_batches(PyObject* ds_module, PyObject* source, const TrainArgs& a) {
  PyRef dataset_fn(PyObject_GetAttrString(ds_module, "dataset"));
  if (!dataset_fn) return nullptr;
  PyRef args(PyTuple_Pack(1, source));
  PyRef kw(Py_BuildValue("{s:s}", "format", "parquet"));
  if (!args || !kw) return nullptr;
  PyRef dataset(PyObject_Call(dataset_fn.get(), args.get(), kw.get()));
  if (!dataset) return nullptr;

  PyRef scanner_fn(PyObject_GetAttrString(dataset.get(), "scanner"));
  if (!scanner_fn) return nullptr;
  PyRef no_args(PyTuple_New(0));
  PyRef scan_kw(Py_BuildValue("{s:[s#],s:K,s:O}", "columns", a.text_column.data(),
                              static_cast<Py_ssize_t>(a.text_column.size()), "batch_size",
                              static_cast<unsigned long long>(std::max<std::uint64_t>(a.batch_size, 1)),
                              "use_threads", Py_True));
  if (!no_args || !scan_kw) return nullptr;
  PyRef scanner(PyObject_Call(scanner_fn.get(), no_args.get(), scan_kw.get()));
  if (!scanner) return nullptr;
  return PyObject_CallMethod(scanner.get(), "to_batches", nullptr);
}

// Takes the batches one by one; each batch's single column becomes a list
// of str or None. Stops without requesting another batch once max_docs
// texts are kept.
Status read_batches(PyObject* batches, ChunkCounter& c, PyRef& cause) {
  PyRef it(PyObject_GetIter(batches));
  if (!it) return take_data_error(cause);
  while (PyRef batch{PyIter_Next(it.get())}) {
    PyRef column(PyObject_CallMethod(batch.get(), "column", "i", 0));
    if (!column) return take_data_error(cause);
    PyRef values(PyObject_CallMethod(column.get(), "to_pylist", nullptr));
    if (!values) return take_data_error(cause);
    PyRef seq(PySequence_Fast(values.get(), "to_pylist() did not return a sequence"));
    if (!seq) return take_data_error(cause);
    // Only the Python strings are needed from here on.
    batch = PyRef();
    column = PyRef();
    values = PyRef();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject* v = PySequence_Fast_GET_ITEM(seq.get(), i);  // borrowed from our own list
      if (v == Py_None) continue;
      auto more = take_text(v, c, cause);
      if (!more) return std::move(more).error();
      if (!*more) return {};
    }
  }
  if (PyErr_Occurred()) return take_data_error(cause);
  return {};
}

}  // namespace

PyObject* train_to_hf_parquet_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
  return guarded([&]() -> PyObject* {
    TrainArgs a;
    if (!parse_train_args(TRAIN_TO_HF_PARQUET_SIG, args, nargs, kw, a)) return nullptr;

    PyRef ds_module(PyImport_ImportModule("pyarrow.dataset"));
    if (!ds_module) {
      // Ctrl-C during the import is no missing pyarrow: it reaches the caller as it is.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
      PyErr_Clear();
      return raise_error(Error("pyarrow is required for parquet: pip install pyarrow"));
    }
    PyRef source(choose_source(a));
    if (!source) return nullptr;
    PyRef batches(open_batches(ds_module.get(), source.get(), a));
    if (!batches) return nullptr;  // pyarrow's exception, unchanged

    // Checked only now: a bad path or column is reported first.
    if (!check_train_args(TRAIN_TO_HF_PARQUET_SIG, a)) return nullptr;
    const bool on_cluster = a.cluster != nullptr && a.cluster != Py_None;
    if (on_cluster && a.max_docs > 0)
      return raise_error(
          Error("max_docs is not available with cluster: the workers read the files"));
    PyTextSource texts;
    texts.no_texts = "no training texts read from parquet";
    texts.chunk_size = a.chunk_size;
    texts.read = [&](ChunkCounter& c, PyRef& cause) {
      return read_batches(batches.get(), c, cause);
    };
    if (on_cluster) {
      texts.read_on_cluster = [&](mp::Cluster& cluster, PyRef&) {
        return cluster_read_parquet(cluster, source.get(), a.text_column, a.batch_size);
      };
    }
    return train_from_source(a, texts);
  });
}

}  // namespace vt::py
