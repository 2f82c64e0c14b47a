// train_to_hf: train from a text file and export the tokenizer directory.
//
// The lines stream through the same chunked counter as the other entries
// (identical counts, so identical results), so the corpus is never held
// whole; the interpreter lock is kept for the whole call.
#include "corpus/text_file.h"
#include "entries/chunk_counter_py.h"
#include "entries/entries_py.h"
#include "entries/train_args_py.h"
#include "lib/errors_py.h"

namespace vt::py {
namespace {

// Lines per counted chunk: large enough to keep the pool busy, small enough
// that the buffered lines stay a few MB.
constexpr std::uint64_t FILE_CHUNK_LINES = 16384;

}  // namespace

PyObject* train_to_hf_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    TrainArgs a;
    if (!parse_train_args(TRAIN_TO_HF_SIG, args, nargs, kw, a)) return nullptr;
    if (!check_train_args(TRAIN_TO_HF_SIG, a)) return nullptr;
    PyTextSource source;
    source.no_texts = "corpus is empty: " + a.corpus_file;
    source.chunk_size = FILE_CHUNK_LINES;
    source.release_gil = false;
    source.read = [&](ChunkCounter& c, PyRef&) {
      bool counting_failed = false;  // an error of the counting, not of the file
      Status st = for_each_line(a.corpus_file, [&](std::string_view line) -> Status {
        if (c.add(line) && c.chunk_full()) {
          Status flushed = c.flush();
          counting_failed = !flushed;
          return flushed;
        }
        return {};
      });
      if (!st && !counting_failed) {
        return Status(std::move(st).error().note("corpus_file: " + a.corpus_file));
      }
      return st;
    };
    return train_from_source(a, source);
  });
}

}  // namespace vt::py
