// The Python class DpTokenizer over the core in dp_tokenizer.h.
//
// Pickling and copying go through __reduce__: the object is rebuilt by the
// class method _rebuild from its vocabulary (as a vocab.json text), unknown
// token and switches, not from the file it was read from (which the
// receiving process may not see) and not from the receiving process's
// environment.
//
// encode keeps the GIL. encode_batch converts every text while holding it,
// releases it for the whole segmentation, and takes it back to build the
// lists. Both build their int lists from a per-object cache of int objects
// for the ids below the vocabulary's size, so a long batch does not create
// one int object per token.
#include "encode/dp_tokenizer_py.h"

#include <memory>
#include <optional>

#include "encode/dp_tokenizer.h"
#include "lib/args_py.h"
#include "lib/env.h"
#include "lib/errors_py.h"

namespace vt::py {
namespace {

const Param NEW_PARAMS[] = {req("vocab_file", ArgKind::Text), opt_none_text("unk_token")};
const Signature NEW_SIG{"DpTokenizer", NEW_PARAMS};
const Param ENCODE_PARAMS[] = {req("text", ArgKind::Text)};
const Signature ENCODE_SIG{"encode", ENCODE_PARAMS};
const Param ENCODE_BATCH_PARAMS[] = {req("texts", ArgKind::StrSeq)};
const Signature ENCODE_BATCH_SIG{"encode_batch", ENCODE_BATCH_PARAMS};
const Param REBUILD_PARAMS[] = {req("vocab", ArgKind::Text), req("unk_token", ArgKind::Text),
                                req("switches", ArgKind::Any)};
const Signature REBUILD_SIG{"_rebuild", REBUILD_PARAMS};

const char ENCODE_DOC[] = "encode：返回 token id 列表（DP 最少 token，无法匹配时用 unk 兜底）";
const char ENCODE_BATCH_DOC[] = "批量 encode：释放 GIL，适合大吞吐";
const char REBUILD_DOC[] =
    "The tokenizer of a vocabulary (a vocab.json text), an unknown token and the switches "
    "(forbid_end_inner, cross_word_whole_only, forbid_punct_tokens); used by pickle and copy.";
const char REDUCE_DOC[] = "Pickle support: rebuilt with _rebuild from the vocabulary and switches.";

struct DpTokenizerObject {
  PyObject_HEAD
  DpTokenizer* core;    // owned
  PyObject** ints;      // owned references: ints[i] is the int i
  std::size_t n_ints;
};

DpTokenizerObject* as_tokenizer(PyObject* self) { return reinterpret_cast<DpTokenizerObject*>(self); }

void drop_ints(DpTokenizerObject* t) {
  if (t->ints == nullptr) return;
  for (std::size_t i = 0; i < t->n_ints; ++i) Py_XDECREF(t->ints[i]);
  delete[] t->ints;
  t->ints = nullptr;
  t->n_ints = 0;
}

// ids -> a new list of int; null with an exception set.
PyObject* to_list(const DpTokenizerObject* t, const std::vector<TokenId>& ids) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TokenId id = ids[i];
    PyObject* v;
    if (id < t->n_ints) {
      v = t->ints[id];
      Py_INCREF(v);
    } else {
      v = PyLong_FromUnsignedLong(id);
      if (!v) return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// to_list for encode's per-thread buffer, which a huge text must not pin.
PyObject* to_list_trim(const DpTokenizerObject* t, std::vector<TokenId>& ids) {
  PyObject* list = to_list(t, ids);
  if (ids.capacity() > (std::size_t{1} << 20)) std::vector<TokenId>().swap(ids);
  return list;
}

// Suspends the cyclic garbage collector while a batch's lists are built. The
// lists hold only ints and cannot form cycles, yet each 700 of them started
// a collection, and the older generations' passes then walked every earlier
// result still alive: on a 4 MB batch that was a quarter of the call. The
// collector's previous state comes back afterwards; the new lists are then
// examined once, by the next collection.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// A new object of `type` that owns `core`; null with an exception set.
PyObject* wrap_core(PyTypeObject* type, DpTokenizer core) {
  auto owned = std::make_unique<DpTokenizer>(std::move(core));
  // Ids of an exported vocabulary are dense, so ids below its size cover
  // nearly every token; the cache never exceeds the vocabulary.
  std::size_t n_ints = std::min<std::size_t>(owned->vocab_size(),
                                             std::size_t{owned->max_id()} + 1);
  auto ints = std::make_unique<PyObject*[]>(n_ints);
  for (std::size_t i = 0; i < n_ints; ++i) {
    ints[i] = PyLong_FromSize_t(i);
    if (!ints[i]) {
      for (std::size_t k = 0; k < i; ++k) Py_DECREF(ints[k]);
      return nullptr;
    }
  }
  PyRef self(type->tp_alloc(type, 0));
  if (!self) {
    for (std::size_t k = 0; k < n_ints; ++k) Py_DECREF(ints[k]);
    return nullptr;
  }
  DpTokenizerObject* t = as_tokenizer(self.get());
  t->core = owned.release();
  t->ints = ints.release();
  t->n_ints = n_ints;
  return self.release();
}

PyObject* dp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    ArgValues v;
    if (!parse_tuple_dict(NEW_SIG, args, kwargs, v)) return nullptr;
    std::optional<std::string_view> unk;
    if (!v[1].is_none) unk = v[1].text;
    env::refresh();  // the switches as the environment has them now
    auto core = DpTokenizer::load(v[0].text, unk, DpOptions::from_env());
    if (!core) return raise_error(core.error());
    return wrap_core(type, std::move(core).value());
  });
}

// _rebuild's switches argument: a tuple of three bools. False with an
// exception set.
bool convert_switches(PyObject* o, DpOptions& out) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 3 || !PyBool_Check(PyTuple_GET_ITEM(o, 0)) ||
      !PyBool_Check(PyTuple_GET_ITEM(o, 1)) || !PyBool_Check(PyTuple_GET_ITEM(o, 2))) {
    PyErr_SetString(PyExc_TypeError, "argument 'switches': expected a tuple of three bools");
    return false;
  }
  out.forbid_end_inner = PyTuple_GET_ITEM(o, 0) == Py_True;
  out.cross_word_whole_only = PyTuple_GET_ITEM(o, 1) == Py_True;
  out.forbid_punct_tokens = PyTuple_GET_ITEM(o, 2) == Py_True;
  return true;
}

PyObject* rebuild_py(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ArgValues v;
    if (!parse_fastcall(REBUILD_SIG, args, nargsf, kwnames, v)) return nullptr;
    DpOptions options;
    if (!convert_switches(v[2].obj, options)) return nullptr;
    auto vocab = parse_vocab_json(v[0].text);
    if (!vocab) return raise_error(std::move(vocab).error().context("parse vocab.json failed"));
    auto core = DpTokenizer::from_entries(std::move(vocab).value(), v[1].text, options);
    if (!core) return raise_error(core.error());
    return wrap_core(reinterpret_cast<PyTypeObject*>(cls), std::move(core).value());
  });
}

PyObject* reduce_py(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const DpTokenizer& core = *as_tokenizer(self)->core;
    // One str rather than a dict: a pickler written in Python (dill, which
    // datasets fingerprints every transform with) walks each object it meets.
    const std::string text = vocab_json_text(core.vocab());
    PyRef vocab(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (!vocab) return nullptr;
    const DpOptions& o = core.options();
    PyRef rebuild(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_rebuild"));
    if (!rebuild) return nullptr;
    return Py_BuildValue("(O(Os#(OOO)))", rebuild.get(), vocab.get(), core.unk_token().data(),
                         static_cast<Py_ssize_t>(core.unk_token().size()),
                         o.forbid_end_inner ? Py_True : Py_False,
                         o.cross_word_whole_only ? Py_True : Py_False,
                         o.forbid_punct_tokens ? Py_True : Py_False);
  });
}

void dp_dealloc(PyObject* self) {
  // Freeing must not disturb an exception that is propagating meanwhile.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  DpTokenizerObject* t = as_tokenizer(self);
  delete t->core;
  t->core = nullptr;
  drop_ints(t);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);  // instances of a heap type own a reference to it
  PyErr_Restore(type, value, tb);
}

PyObject* encode_py(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    DpTokenizerObject* t = as_tokenizer(self);
    // The per-thread buffer is taken out for the call: building the list may
    // run the cyclic collector, whose finalizers may encode on this thread.
    thread_local std::vector<TokenId> spare;
    std::vector<TokenId> ids = std::move(spare);
    spare.clear();
    struct PutBack {
      std::vector<TokenId>& from;
      ~PutBack() {
        if (from.capacity() > spare.capacity()) spare = std::move(from);
      }
    } put_back{ids};
    // The common call, one positional str, skips the argument table: the
    // str's own UTF-8 buffer is read in place, with no copy.
    if (PyVectorcall_NARGS(nargsf) == 1 && kwnames == nullptr && PyUnicode_Check(args[0])) {
      Py_ssize_t len = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(args[0], &len)) {
        t->core->encode(std::string_view(s, static_cast<std::size_t>(len)), ids);
        return to_list_trim(t, ids);
      }
      PyErr_Clear();  // the table path below raises the conversion error
    }
    ArgValues v;
    if (!parse_fastcall(ENCODE_SIG, args, nargsf, kwnames, v)) return nullptr;
    t->core->encode(v[0].text, ids);
    return to_list_trim(t, ids);
  });
}

PyObject* encode_batch_py(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    DpTokenizerObject* t = as_tokenizer(self);
    // 1. Convert every text while holding the GIL.
    ArgValues v;
    if (!parse_fastcall(ENCODE_BATCH_SIG, args, nargsf, kwnames, v)) return nullptr;
    std::vector<std::string>& texts = v[0].texts;
    // 2. Segment without the GIL; no Python object is touched here.
    std::vector<std::vector<TokenId>> results;
    {
      GilRelease nogil;
      results = t->core->encode_batch(texts);
    }
    // 3. Build the lists with the GIL held again.
    GcPause pause;
    PyRef out(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
      PyObject* list = to_list(t, results[i]);
      if (!list) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), list);
      std::vector<TokenId>().swap(results[i]);
    }
    return out.release();
  });
}

}  // namespace

PyObject* create_dp_tokenizer_type() {
  static const std::string doc = doc_with_signature(NEW_SIG, "");
  static const std::string encode_doc = doc_with_signature(ENCODE_SIG, ENCODE_DOC, true);
  static const std::string encode_batch_doc =
      doc_with_signature(ENCODE_BATCH_SIG, ENCODE_BATCH_DOC, true);
  static const std::string rebuild_doc = doc_with_signature(REBUILD_SIG, REBUILD_DOC, true);
  static PyMethodDef methods[] = {
      {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_py)),
       METH_FASTCALL | METH_KEYWORDS, encode_doc.c_str()},
      {"encode_batch",
       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_batch_py)),
       METH_FASTCALL | METH_KEYWORDS, encode_batch_doc.c_str()},
      {"_rebuild", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rebuild_py)),
       METH_FASTCALL | METH_KEYWORDS | METH_CLASS, rebuild_doc.c_str()},
      {"__reduce__", reduce_py, METH_NOARGS, REDUCE_DOC},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(dp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dp_dealloc)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  static PyType_Spec type_def = {"vantri_tokenizer_native.DpTokenizer",
                                 static_cast<int>(sizeof(DpTokenizerObject)), 0,
                                 Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&type_def);
}

}  // namespace vt::py
