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

#include <cstdio>
#include <memory>
#include <optional>

#include "encode/dp_tokenizer.h"
#include "lib/args_py.h"
#include "lib/env.h"
#include "lib/errors_py.h"

namespace vt::py {
namespace {

const Param NEW_PARAMS[] = {req("vocab_file", ArgKind::Path), opt_none_text("unk_token"),
                            Param{"keep_whitespace", ArgKind::Any, false},
                            Param{"byte_fallback", ArgKind::Any, false}};
const Signature NEW_SIG{"DpTokenizer", NEW_PARAMS};
const Param FROM_FILE_PARAMS[] = {req("vocab_file", ArgKind::Path), opt_none_text("unk_token"),
                                  Param{"switches", ArgKind::Any, false},
                                  Param{"keep_whitespace", ArgKind::Any, false},
                                  Param{"byte_fallback", ArgKind::Any, false}};
const Signature FROM_FILE_SIG{"from_file", FROM_FILE_PARAMS};
const Param ENCODE_PARAMS[] = {req("text", ArgKind::Text)};
const Signature ENCODE_SIG{"encode", ENCODE_PARAMS};
const Param ENCODE_BATCH_PARAMS[] = {req("texts", ArgKind::StrIter)};
const Signature ENCODE_BATCH_SIG{"encode_batch", ENCODE_BATCH_PARAMS};
const Signature ENCODE_OFFSETS_SIG{"encode_with_offsets", ENCODE_PARAMS};
const Signature ENCODE_BATCH_OFFSETS_SIG{"encode_batch_with_offsets", ENCODE_BATCH_PARAMS};
const Param DECODE_PARAMS[] = {req("ids", ArgKind::Any), opt_bool("skip_special_tokens", false)};
const Signature DECODE_SIG{"decode", DECODE_PARAMS};
const Param DECODE_BATCH_PARAMS[] = {req("batch", ArgKind::Any),
                                     opt_bool("skip_special_tokens", false)};
const Signature DECODE_BATCH_SIG{"decode_batch", DECODE_BATCH_PARAMS};
const Param ID_PARAMS[] = {req("id", ArgKind::Any)};
const Signature ID_TO_TOKEN_SIG{"id_to_token", ID_PARAMS};
const Param TOKEN_PARAMS[] = {req("token", ArgKind::Text)};
const Signature TOKEN_TO_ID_SIG{"token_to_id", TOKEN_PARAMS};
const Param REBUILD_PARAMS[] = {req("vocab", ArgKind::Text), req("unk_token", ArgKind::Text),
                                req("switches", ArgKind::Any)};
const Signature REBUILD_SIG{"_rebuild", REBUILD_PARAMS};

const char ENCODE_DOC[] = "encode：返回 token id 列表（DP 最少 token，无法匹配时用 unk 兜底）";
const char ENCODE_BATCH_DOC[] = "批量 encode：释放 GIL，适合大吞吐";
const char REBUILD_DOC[] =
    "The tokenizer of a vocabulary (a vocab.json text), an unknown token and the switches "
    "(forbid_end_inner, cross_word_whole_only, forbid_punct_tokens, and optionally "
    "keep_whitespace, byte_fallback); used by pickle and copy.";
const char FROM_FILE_DOC[] =
    "The tokenizer of a vocab.json with the encoder switches given by name (an iterable of "
    "VANTRI_TOKENIZER_FORBID_END_INNER, VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY, "
    "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS) instead of read from the environment; switches=None "
    "reads the environment, as the constructor does. keep_whitespace and byte_fallback as for "
    "the constructor.";
const char ENCODE_OFFSETS_DOC[] =
    "encode plus, per id, the (start, end) character span it covers in text. A marker covers "
    "the last character of its word, so a token spanning words covers them and the white space "
    "between.";
const char ENCODE_BATCH_OFFSETS_DOC[] =
    "encode_with_offsets for every text of an iterable of str, in parallel with the GIL "
    "released; a list of (ids, offsets) tuples.";
const char DECODE_DOC[] =
    "Ids to text: the tokens joined, every end-of-word marker a space, white space at both ends "
    "removed (skip_special_tokens leaves out <unk>, <pad>, <s>, </s>, <mask>). The original white "
    "space does not come back. ValueError for an id not in the vocabulary.";
const char DECODE_BATCH_DOC[] = "decode for every id list of an iterable, with the GIL released.";
const char ID_TO_TOKEN_DOC[] = "The token of an id, or None.";
const char TOKEN_TO_ID_DOC[] = "The id of a token, or None.";
const char VOCAB_SIZE_DOC[] = "Number of distinct tokens in the vocabulary file (also len()).";
const char SWITCHES_DOC[] = "Names of the encoder switches this tokenizer was built with.";
const char KEEP_WHITESPACE_DOC[] =
    "Whether every white-space character is kept (the vocabulary was trained with "
    "keep_whitespace): decode(encode(text)) then gives the text back, with byte_fallback exactly.";
const char BYTE_FALLBACK_DOC[] =
    "Whether a character no token covers is encoded as the byte tokens <0x00> to <0xFF> of its "
    "UTF-8 bytes instead of <unk>.";
const char NEW_DOC[] =
    "A tokenizer over a vocab.json. keep_whitespace and byte_fallback (bool) say how the "
    "vocabulary was trained; None (the default) reads them from the tokenizer_config.json beside "
    "the file, and off when it has none.";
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

// The constructor's body: the file, the unknown token and the switches
// (null: the environment). Null with an exception set.
// keep_whitespace and byte_fallback as given (absent or None: nothing).
struct TextArgs {
  PyObject* keep_whitespace = nullptr;
  PyObject* byte_fallback = nullptr;
};

PyObject* load_py(PyTypeObject* type, const std::string& vocab_file, const ArgValue& unk_arg,
                  PyObject* switches, TextArgs text);

PyObject* dp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    ArgValues v;
    if (!parse_tuple_dict(NEW_SIG, args, kwargs, v)) return nullptr;
    return load_py(type, v[0].text, v[1], nullptr, TextArgs{v[2].obj, v[3].obj});
  });
}

// _rebuild's switches argument: a tuple of three bools, or five with the
// text options. False with an exception set.
bool convert_switches(PyObject* o, DpOptions& out) {
  bool ok = PyTuple_Check(o) && (PyTuple_GET_SIZE(o) == 3 || PyTuple_GET_SIZE(o) == 5);
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(o); ++i)
    ok = PyBool_Check(PyTuple_GET_ITEM(o, i));
  if (!ok) {
    PyErr_SetString(PyExc_TypeError,
                    "argument 'switches': expected a tuple of three or five bools");
    return false;
  }
  out.forbid_end_inner = PyTuple_GET_ITEM(o, 0) == Py_True;
  out.cross_word_whole_only = PyTuple_GET_ITEM(o, 1) == Py_True;
  out.forbid_punct_tokens = PyTuple_GET_ITEM(o, 2) == Py_True;
  if (PyTuple_GET_SIZE(o) == 5) {
    out.keep_whitespace = PyTuple_GET_ITEM(o, 3) == Py_True;
    out.byte_fallback = PyTuple_GET_ITEM(o, 4) == Py_True;
  }
  return true;
}

// One text option: a bool (or NumPy bool) given, or else the member of the
// same name in `config` (true only when it is JSON true). False with an
// exception set.
bool text_option(const char* name, PyObject* given, PyObject* config, bool& out) {
  if (given != nullptr && given != Py_None) {
    if (!PyBool_Check(given) && !is_numpy_bool(given)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected bool or None, got %s", name,
                   Py_TYPE(given)->tp_name);
      return false;
    }
    int truth = PyObject_IsTrue(given);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  out = false;
  if (config != nullptr && PyDict_Check(config))
    out = PyDict_GetItemString(config, name) == Py_True;
  return true;
}

// The tokenizer_config.json beside `vocab_file` as a dict, or null when it
// is absent or not a JSON object (then the text options are off). Never
// leaves an exception set.
PyRef read_directory_config(const std::string& vocab_file) {
  const std::size_t slash = vocab_file.rfind('/');
  const std::string path =
      (slash == std::string::npos ? std::string() : vocab_file.substr(0, slash + 1)) +
      "tokenizer_config.json";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return PyRef();
  std::string text;
  char buf[8192];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  PyRef json(PyImport_ImportModule("json"));
  PyRef config;
  if (json) {
    config = PyRef(PyObject_CallMethod(json.get(), "loads", "s#", text.data(),
                                       static_cast<Py_ssize_t>(text.size())));
  }
  if (!config || !PyDict_Check(config.get())) {
    PyErr_Clear();
    return PyRef();
  }
  return config;
}

// The text options of a construction into `o`. False with an exception set.
bool text_options(const std::string& vocab_file, TextArgs text, DpOptions& o) {
  PyRef config;
  auto unset = [](PyObject* a) { return a == nullptr || a == Py_None; };
  if (unset(text.keep_whitespace) || unset(text.byte_fallback))
    config = read_directory_config(vocab_file);
  return text_option("keep_whitespace", text.keep_whitespace, config.get(), o.keep_whitespace) &&
         text_option("byte_fallback", text.byte_fallback, config.get(), o.byte_fallback);
}

// The constructor's switches: None (read the environment) or an iterable
// of switch names. False with an exception set.
bool options_from_arg(PyObject* o, DpOptions& out) {
  if (o == nullptr || o == Py_None) {
    env::refresh();  // the switches as the environment has them now
    out = DpOptions::from_env();
    return true;
  }
  ArgValue names;
  static const Param param{"switches", ArgKind::StrIter};
  const Param one[] = {param};
  const Signature sig{"DpTokenizer", one};
  ArgValues v;
  PyObject* args[] = {o};
  if (!parse_fastcall(sig, args, 1, nullptr, v)) return false;
  auto options = DpOptions::from_names(v[0].texts);
  if (!options) {
    raise_error(options.error());
    return false;
  }
  out = *options;
  return true;
}

// An id argument: an int (or __index__ object) in 0 .. 2^32-1. Any other
// int cannot name a token: ValueError as for an id not in the vocabulary.
bool convert_id(PyObject* o, const char* what, TokenId& out) {
  PyRef idx(PyNumber_Index(o));
  if (!idx) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s: expected int, got %s", what, Py_TYPE(o)->tp_name);
    }
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
    PyErr_Format(PyExc_ValueError, "id %S is not in the vocabulary", idx.get());
    return false;
  }
  out = static_cast<TokenId>(v);
  return true;
}

// An iterable of ids into out. False with an exception set.
bool convert_ids(PyObject* o, const char* name, std::vector<TokenId>& out) {
  if (PyUnicode_Check(o) || PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected an iterable of int, got %s", name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  PyRef seq(PySequence_Fast(o, ""));
  if (!seq) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument '%s': expected an iterable of int, got %s", name,
                   Py_TYPE(o)->tp_name);
    }
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.resize(static_cast<std::size_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (PyLong_CheckExact(item)) {  // the common case, without __index__
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow == 0 && v >= 0 && v <= 0xFFFFFFFFLL) {
        out[static_cast<std::size_t>(i)] = static_cast<TokenId>(v);
        continue;
      }
    }
    std::string what = std::string("argument '") + name + "': item " + std::to_string(i);
    if (!convert_id(item, what.c_str(), out[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

// (start, end) tuples of a text's spans; null with an exception set.
PyObject* spans_to_list(const std::vector<CharSpan>& spans) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    PyObject* pair = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(spans[i].start),
                                   static_cast<Py_ssize_t>(spans[i].end));
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* load_py(PyTypeObject* type, const std::string& vocab_file, const ArgValue& unk_arg,
                  PyObject* switches, TextArgs text) {
  std::optional<std::string_view> unk;
  if (!unk_arg.is_none) unk = unk_arg.text;
  DpOptions options;
  if (!options_from_arg(switches, options)) return nullptr;
  if (!text_options(vocab_file, text, options)) return nullptr;
  auto core = DpTokenizer::load(vocab_file, unk, options);
  if (!core) return raise_error(std::move(core).error().note("vocab_file: " + vocab_file));
  return wrap_core(type, std::move(core).value());
}

PyObject* from_file_py(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ArgValues v;
    if (!parse_fastcall(FROM_FILE_SIG, args, nargsf, kwnames, v)) return nullptr;
    return load_py(reinterpret_cast<PyTypeObject*>(cls), v[0].text, v[1], v[2].obj,
                   TextArgs{v[3].obj, v[4].obj});
  });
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
    return Py_BuildValue(
        "(O(Os#(OOOOO)))", rebuild.get(), vocab.get(), core.unk_token().data(),
        static_cast<Py_ssize_t>(core.unk_token().size()), o.forbid_end_inner ? Py_True : Py_False,
        o.cross_word_whole_only ? Py_True : Py_False, o.forbid_punct_tokens ? Py_True : Py_False,
        o.keep_whitespace ? Py_True : Py_False, o.byte_fallback ? Py_True : Py_False);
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

PyObject* encode_with_offsets_py(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    DpTokenizerObject* t = as_tokenizer(self);
    ArgValues v;
    if (!parse_fastcall(ENCODE_OFFSETS_SIG, args, nargsf, kwnames, v)) return nullptr;
    std::vector<TokenId> ids;
    std::vector<CharSpan> spans;
    t->core->encode_with_spans(v[0].text, ids, spans);
    PyRef id_list(to_list(t, ids));
    if (!id_list) return nullptr;
    PyRef span_list(spans_to_list(spans));
    if (!span_list) return nullptr;
    return PyTuple_Pack(2, id_list.get(), span_list.get());
  });
}

PyObject* encode_batch_with_offsets_py(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    DpTokenizerObject* t = as_tokenizer(self);
    ArgValues v;
    if (!parse_fastcall(ENCODE_BATCH_OFFSETS_SIG, args, nargsf, kwnames, v)) return nullptr;
    std::vector<DpTokenizer::Encoded> results;
    {
      GilRelease nogil;
      results = t->core->encode_batch_with_spans(v[0].texts);
    }
    GcPause pause;
    PyRef out(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
      PyRef ids(to_list(t, results[i].ids));
      if (!ids) return nullptr;
      PyRef spans(spans_to_list(results[i].spans));
      if (!spans) return nullptr;
      PyObject* pair = PyTuple_Pack(2, ids.get(), spans.get());
      if (!pair) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair);
      results[i] = DpTokenizer::Encoded{};
    }
    return out.release();
  });
}

PyObject* decode_py(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ArgValues v;
    if (!parse_fastcall(DECODE_SIG, args, nargsf, kwnames, v)) return nullptr;
    std::vector<TokenId> ids;
    if (!convert_ids(v[0].obj, "ids", ids)) return nullptr;
    auto text = as_tokenizer(self)->core->decode(ids, v[1].flag);
    if (!text) return raise_error(text.error());
    return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
  });
}

PyObject* decode_batch_py(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ArgValues v;
    if (!parse_fastcall(DECODE_BATCH_SIG, args, nargsf, kwnames, v)) return nullptr;
    PyObject* batch = v[0].obj;
    if (PyUnicode_Check(batch) || PyBytes_Check(batch)) {
      PyErr_Format(PyExc_TypeError, "argument 'batch': expected an iterable of id lists, got %s",
                   Py_TYPE(batch)->tp_name);
      return nullptr;
    }
    PyRef it(PyObject_GetIter(batch));
    if (!it) return nullptr;
    std::vector<std::vector<TokenId>> lists;
    while (PyRef item{PyIter_Next(it.get())}) {
      lists.emplace_back();
      std::string name = "batch[" + std::to_string(lists.size() - 1) + "]";
      if (!convert_ids(item.get(), name.c_str(), lists.back())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Result<std::vector<std::string>> texts = std::vector<std::string>();
    {
      GilRelease nogil;
      texts = as_tokenizer(self)->core->decode_batch(lists, v[1].flag);
    }
    if (!texts) return raise_error(texts.error());
    PyRef out(PyList_New(static_cast<Py_ssize_t>(texts->size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < texts->size(); ++i) {
      const std::string& s = (*texts)[i];
      PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
      if (!str) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), str);
    }
    return out.release();
  });
}

PyObject* id_to_token_py(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ArgValues v;
    if (!parse_fastcall(ID_TO_TOKEN_SIG, args, nargsf, kwnames, v)) return nullptr;
    TokenId id = 0;
    if (!convert_id(v[0].obj, "argument 'id'", id)) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
      PyErr_Clear();  // an int no token can have: no token
      Py_RETURN_NONE;
    }
    const std::string* token = as_tokenizer(self)->core->id_to_token(id);
    if (token == nullptr) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(token->data(), static_cast<Py_ssize_t>(token->size()), "replace");
  });
}

PyObject* token_to_id_py(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ArgValues v;
    if (!parse_fastcall(TOKEN_TO_ID_SIG, args, nargsf, kwnames, v)) return nullptr;
    auto id = as_tokenizer(self)->core->token_to_id(v[0].text);
    if (!id) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*id);
  });
}

Py_ssize_t length_py(PyObject* self) {
  return static_cast<Py_ssize_t>(as_tokenizer(self)->core->vocab_size());
}

PyObject* vocab_size_get(PyObject* self, void*) {
  return PyLong_FromSize_t(as_tokenizer(self)->core->vocab_size());
}

PyObject* keep_whitespace_get(PyObject* self, void*) {
  return PyBool_FromLong(as_tokenizer(self)->core->options().keep_whitespace);
}

PyObject* byte_fallback_get(PyObject* self, void*) {
  return PyBool_FromLong(as_tokenizer(self)->core->options().byte_fallback);
}

PyObject* switches_get(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    std::vector<std::string> names = as_tokenizer(self)->core->options().names();
    PyRef out(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyObject* s = PyUnicode_FromStringAndSize(names[i].data(),
                                                static_cast<Py_ssize_t>(names[i].size()));
      if (!s) return nullptr;
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), s);
    }
    return out.release();
  });
}

}  // namespace

PyObject* create_dp_tokenizer_type() {
  static const std::string doc = doc_with_signature(NEW_SIG, NEW_DOC);
  static const std::string encode_doc = doc_with_signature(ENCODE_SIG, ENCODE_DOC, true);
  static const std::string encode_batch_doc =
      doc_with_signature(ENCODE_BATCH_SIG, ENCODE_BATCH_DOC, true);
  static const std::string rebuild_doc = doc_with_signature(REBUILD_SIG, REBUILD_DOC, true);
  static const std::string from_file_doc = doc_with_signature(FROM_FILE_SIG, FROM_FILE_DOC, true);
  static const std::string encode_offsets_doc =
      doc_with_signature(ENCODE_OFFSETS_SIG, ENCODE_OFFSETS_DOC, true);
  static const std::string encode_batch_offsets_doc =
      doc_with_signature(ENCODE_BATCH_OFFSETS_SIG, ENCODE_BATCH_OFFSETS_DOC, true);
  static const std::string decode_doc = doc_with_signature(DECODE_SIG, DECODE_DOC, true);
  static const std::string decode_batch_doc =
      doc_with_signature(DECODE_BATCH_SIG, DECODE_BATCH_DOC, true);
  static const std::string id_to_token_doc =
      doc_with_signature(ID_TO_TOKEN_SIG, ID_TO_TOKEN_DOC, true);
  static const std::string token_to_id_doc =
      doc_with_signature(TOKEN_TO_ID_SIG, TOKEN_TO_ID_DOC, true);
  auto fastcall = [](auto f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
  };
  static PyMethodDef methods[] = {
      {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_py)),
       METH_FASTCALL | METH_KEYWORDS, encode_doc.c_str()},
      {"encode_batch",
       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_batch_py)),
       METH_FASTCALL | METH_KEYWORDS, encode_batch_doc.c_str()},
      {"from_file", fastcall(from_file_py), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
       from_file_doc.c_str()},
      {"encode_with_offsets", fastcall(encode_with_offsets_py), METH_FASTCALL | METH_KEYWORDS,
       encode_offsets_doc.c_str()},
      {"encode_batch_with_offsets", fastcall(encode_batch_with_offsets_py),
       METH_FASTCALL | METH_KEYWORDS, encode_batch_offsets_doc.c_str()},
      {"decode", fastcall(decode_py), METH_FASTCALL | METH_KEYWORDS, decode_doc.c_str()},
      {"decode_batch", fastcall(decode_batch_py), METH_FASTCALL | METH_KEYWORDS,
       decode_batch_doc.c_str()},
      {"id_to_token", fastcall(id_to_token_py), METH_FASTCALL | METH_KEYWORDS,
       id_to_token_doc.c_str()},
      {"token_to_id", fastcall(token_to_id_py), METH_FASTCALL | METH_KEYWORDS,
       token_to_id_doc.c_str()},
      {"_rebuild", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rebuild_py)),
       METH_FASTCALL | METH_KEYWORDS | METH_CLASS, rebuild_doc.c_str()},
      {"__reduce__", reduce_py, METH_NOARGS, REDUCE_DOC},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"vocab_size", vocab_size_get, nullptr, VOCAB_SIZE_DOC, nullptr},
      {"switches", switches_get, nullptr, SWITCHES_DOC, nullptr},
      {"keep_whitespace", keep_whitespace_get, nullptr, KEEP_WHITESPACE_DOC, nullptr},
      {"byte_fallback", byte_fallback_get, nullptr, BYTE_FALLBACK_DOC, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_getset, getset},
      {Py_sq_length, reinterpret_cast<void*>(length_py)},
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
