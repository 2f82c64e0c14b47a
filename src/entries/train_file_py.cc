// train_to_hf: train from a text file and export the tokenizer directory.
#include "entries/corpus.h"
#include "entries/train_args_py.h"
#include "hf_export/export.h"
#include "lib/entries_py.h"
#include "lib/env.h"
#include "lib/errors_py.h"
#include "trainer/count.h"
#include "trainer/stats.h"
#include "trainer/train_single.h"

namespace vt::py {
namespace {

// The whole run once the arguments are valid; MP_PY_WORKER is in place.
Status train_file(TrainArgs& a) {
  auto corpus = read_corpus(a.corpus_file);
  if (!corpus) return std::move(corpus).error();
  if (corpus->lines.empty()) return Error("corpus is empty: " + a.corpus_file);

  VantriTokenizer t;
  t.options = a.options;
  t.total_chars = corpus->total_chars;

  if (auto st = build_vocab(t, corpus->lines); !st) return std::move(st).error();
  corpus->lines = {};
  std::uint64_t longest = 0;
  for (const auto& e : t.entries) longest = std::max<std::uint64_t>(longest, e.tokens.size());
  t.options.n_values = n_values_between(a.n_min, a.n_max, longest);
  rebuild_global_stats(t);
  train_single(t);
  if (auto r = export_from_trained(t.interner.tokens, a.out_dir); !r) return std::move(r).error();
  return {};
}

}  // namespace

PyObject* train_to_hf_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    TrainArgs a;
    if (!parse_train_args(TRAIN_TO_HF_SIG, args, nargs, kw, a)) return nullptr;
    if (a.n_min < 2) return raise_error(Error("n_min must be >= 2"));
    if (a.n_max < a.n_min) return raise_error(Error("n_max must be >= n_min"));
    Status st;
    {
      env::ScopedVar worker("MP_PY_WORKER");  // restored on every path
      if (a.options.multi_process) {
        worker.set("1");
      } else {
        worker.unset();
      }
      st = train_file(a);
    }
    if (!st) return raise_error(st.error());
    Py_RETURN_NONE;
  });
}

}  // namespace vt::py
