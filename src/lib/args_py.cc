/*
 * Unpacks a call's positional and keyword arguments into one slot per parameter of a Signature,
 * then converts the slots in signature order into ArgValues. parse_fastcall and parse_tuple_dict
 * differ only in how they read the call. Both refuse surplus positionals first, place each keyword
 * through place_keyword, and hand the slots to finish, which checks for missing required
 * parameters before converting any. Conversion errors carry an "argument 'name':" prefix.
 * convert_text, convert_path and is_numpy_bool also serve entries on their own, and
 * doc_with_signature builds the text-signature header from the same parameter table.
 */
#include "lib/args_py.h"

#include <algorithm>
#include <cstring>

namespace vt::py {
namespace {

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Renders a default as Python source for the text signature. For example, opt_u64("n", 8) gives 8
// and opt_text("s", nullptr) gives "". OptText and every other kind give None.
std::string default_literal(const Param& p) {
  switch (p.kind) {
    case ArgKind::U64: return std::to_string(p.def_u64);
    case ArgKind::Bool: return p.def_bool ? "True" : "False";
    case ArgKind::Text: return std::string("\"") + (p.def_text ? p.def_text : "") + "\"";
    default: return "None";
  }
}

// Re-raises the pending exception of the same type with the argument prefix.
void prefix_pending(const Param& p) {
  // Normalising makes value an exception instance, so its str() is the original message. The
  // PyRefs own the fetched references and release them on return, after the new error is raised.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t(type), v(value), b(tb);
  PyRef s(value ? PyObject_Str(value) : nullptr);
  const char* msg = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  // The new error keeps the original type. An OverflowError with message m becomes "argument 'n':
  // m", and "conversion failed" stands in when no message can be read.
  PyErr_Clear();
  PyErr_Format(type, "argument '%s': %s", p.name, msg ? msg : "conversion failed");
}

// The items of an iterable of str into out, in order. A list or tuple is
// read in place, without an iterator.
bool convert_str_items(const Param& p, PyObject* o, std::vector<std::string>& out) {
  // Checks that one item is a str and appends its UTF-8 form. i is the zero-based position used in
  // the error. On failure, out keeps what was already appended, plus one empty string when
  // convert_text itself fails.
  auto take = [&](PyObject* item, Py_ssize_t i) {
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': item %zd: expected str, got %s", p.name, i,
                   type_name(item));
      return false;
    }
    out.emplace_back();
    return convert_text(item, out.back());
  };
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // A list may change while its items are converted (a str's UTF-8 form is
    // cached on first use, which runs no Python code, so it cannot here); the
    // size is read on every step all the same.
    out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o)));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
      // PySequence_Fast_GET_ITEM returns a borrowed reference, so no PyRef wraps it.
      if (!take(PySequence_Fast_GET_ITEM(o, i), i)) return false;
    }
    return true;
  }
  // The length is a hint: an object may report any size, so the
  // reservation is capped and the vector grows past it as needed.
  Py_ssize_t n = PyObject_LengthHint(o, 0);
  // A hint of -1 means __length_hint__ raised; an object without one gives the default 0.
  if (n < 0) return false;
  // For example, a hint of 10^9 reserves only 65536 entries.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), 1u << 16));
  PyRef it(PyObject_GetIter(o));
  if (!it) return false;
  Py_ssize_t i = 0;
  // PyIter_Next returns null both at the end and on error. The loop stops either way, and the
  // final PyErr_Occurred tells the two apart. Each item is a new reference that PyRef drops after
  // its step.
  while (PyRef item{PyIter_Next(it.get())}) {
    if (!take(item.get(), i)) return false;
    ++i;
  }
  return !PyErr_Occurred();
}

// Writes only the ArgValue field or fields the kind uses, and returns false with an exception set.
bool convert_one(const Param& p, PyObject* o, ArgValue& out) {
  switch (p.kind) {
    case ArgKind::Path:
      return convert_path(p.name, o, out.text);
    case ArgKind::StrIter: {
      // str, bytes and bytearray are iterable, but they are refused up front; iterating a str
      // would give its characters as items.
      if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected an iterable of str, got %s",
                     p.name, type_name(o));
        return false;
      }
      if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
        // An iterator is taken here so that a non-iterable gets the prefixed TypeError. Any other
        // error raised by __iter__ passes through unchanged.
        PyRef probe(PyObject_GetIter(o));
        if (!probe) {
          if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
          PyErr_Clear();
          PyErr_Format(PyExc_TypeError, "argument '%s': expected an iterable of str, got %s",
                       p.name, type_name(o));
          return false;
        }
        // Iterate the iterator already taken: a generator has only one.
        return convert_str_items(p, probe.get(), out.texts);
      }
      return convert_str_items(p, o, out.texts);
    }
    case ArgKind::Text:
      if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %s", p.name, type_name(o));
        return false;
      }
      return convert_text(o, out.text);
    case ArgKind::OptText:
      // None sets is_none and leaves text empty.
      if (o == Py_None) {
        out.is_none = true;
        return true;
      }
      if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected str or None, got %s", p.name,
                     type_name(o));
        return false;
      }
      out.is_none = false;
      return convert_text(o, out.text);
    case ArgKind::U64: {
      // PyNumber_Index accepts int and any object with __index__. A TypeError from it is replaced
      // by a prefixed message; other errors pass through as raised.
      PyRef idx(PyNumber_Index(o));
      if (!idx) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
          PyErr_Clear();
          PyErr_Format(PyExc_TypeError,
                       "argument '%s': '%s' object cannot be interpreted as an integer", p.name,
                       type_name(o));
        }
        return false;
      }
      unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
      // -1 cast to unsigned is also the valid value 2^64-1, so only a pending error marks failure.
      // PyLong_AsUnsignedLongLong raises OverflowError for negatives and for values of 2^64 or
      // more.
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_pending(p);  // OverflowError: negative or too large
        return false;
      }
      out.u64 = v;
      return true;
    }
    case ArgKind::Bool:
      // Only True and False pass here, so an int such as 1 falls through to the TypeError.
      if (PyBool_Check(o)) {
        out.flag = o == Py_True;
        return true;
      }
      // NumPy bool scalars are recognised by module and type name, without importing numpy. Their
      // truth comes from PyObject_IsTrue, which may raise.
      if (is_numpy_bool(o)) {
        int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        out.flag = t != 0;
        return true;
      }
      PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got %s", p.name, type_name(o));
      return false;
    case ArgKind::StrSeq: {
      if (PyUnicode_Check(o) || !PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of str, got %s",
                     p.name, type_name(o));
        return false;
      }
      // The length is a hint: an object may report any size, so the
      // reservation is capped and the vector grows past it as needed.
      Py_ssize_t n = PySequence_Size(o);
      if (n >= 0) {
        out.texts.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), 1u << 16));
      } else {
        PyErr_Clear();  // no length: no reservation
      }
      PyRef it(PyObject_GetIter(o));
      if (!it) return false;
      Py_ssize_t i = 0;
      // Items are checked as they come, so the error names the zero-based index of the first
      // non-str item.
      while (PyRef item{PyIter_Next(it.get())}) {
        if (!PyUnicode_Check(item.get())) {
          PyErr_Format(PyExc_TypeError, "argument '%s': item %zd: expected str, got %s", p.name,
                       i, type_name(item.get()));
          return false;
        }
        out.texts.emplace_back();
        if (!convert_text(item.get(), out.texts.back())) return false;
        ++i;
      }
      return !PyErr_Occurred();
    }
    case ArgKind::Any:
      // Borrowed: valid only while the caller's argument objects are alive.
      out.obj = o;
      return true;
  }
  return false;
}

// Fills absent optional parameters. Path, StrSeq, StrIter and Any keep the empty ArgValue, and
// required parameters never get here because finish checks them first.
void set_default(const Param& p, ArgValue& out) {
  switch (p.kind) {
    case ArgKind::Text: out.text = p.def_text ? p.def_text : ""; break;
    case ArgKind::OptText: out.is_none = true; break;
    case ArgKind::U64: out.u64 = p.def_u64; break;
    case ArgKind::Bool: out.flag = p.def_bool; break;
    default: break;
  }
}

int count_required(const Signature& sig) {
  int n = 0;
  // Each bool adds 0 or 1.
  for (const auto& p : sig.params) n += p.required;
  return n;
}

// Always returns false, so callers can return its result directly. For example, with two
// parameters, one optional, and three given, the message is "f() takes at most 2 positional
// arguments (3 given)".
bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  int max = static_cast<int>(sig.params.size());
  bool exact = count_required(sig) == max;
  if (max == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", sig.name, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes %s %d positional argument%s (%zd given)", sig.name,
                 exact ? "exactly" : "at most", max, max == 1 ? "" : "s", given);
  }
  return false;
}

// slots[i]: the object given for parameter i, or null.
bool finish(const Signature& sig, PyObject** slots, ArgValues& out) {
  const auto n = sig.params.size();
  // Missing arguments are reported before any conversion runs, even when an earlier argument would
  // fail to convert. The position shown is 1-based.
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i] && sig.params[i].required) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.name,
                   sig.params[i].name, i + 1);
      return false;
    }
  }
  // assign resets every entry, so nothing carries over from an earlier use of out.
  out.assign(n, ArgValue{});
  // Converts in signature order and stops at the first failure; out is then only partly filled.
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i]) {
      set_default(sig.params[i], out[i]);
    } else if (!convert_one(sig.params[i], slots[i], out[i])) {
      return false;
    }
  }
  return true;
}

// Places one keyword argument; false with TypeError set.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, Py_ssize_t npos,
                   PyObject** slots) {
  if (!PyUnicode_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    return false;
  }
  Py_ssize_t klen = 0;
  // The key's UTF-8 bytes are compared with each name. The length check comes first, so a prefix
  // such as "te" does not match "text".
  const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
  if (!k) return false;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const char* name = sig.params[i].name;
    if (std::strlen(name) == static_cast<std::size_t>(klen) && std::memcmp(name, k, klen) == 0) {
      // This catches both a keyword for a slot filled by position and a second keyword for an
      // already filled slot; both get the same message.
      if (static_cast<Py_ssize_t>(i) < npos || slots[i]) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                     sig.name, name, i + 1);
        return false;
      }
      slots[i] = value;
      return true;
    }
  }
  // %U formats the key object itself, so the message shows the key as given.
  PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, sig.name);
  return false;
}

}  // namespace

bool is_numpy_bool(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  // A type without __module__ clears the error and counts as not NumPy.
  PyRef mod(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(mod.get()) || PyUnicode_CompareWithASCIIString(mod.get(), "numpy") != 0)
    return false;
  // tp_name may be dotted or bare. Only the part after the last dot is compared, against both
  // spellings.
  const char* dot = std::strrchr(t->tp_name, '.');
  const char* name = dot ? dot + 1 : t->tp_name;
  return std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0;
}

bool convert_path(const char* name, PyObject* o, std::string& out) {
  if (PyUnicode_Check(o)) return convert_text(o, out);
  if (PyBytes_Check(o)) {  // paths are text; a path object may still give bytes
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str or os.PathLike, got %s", name,
                 type_name(o));
    return false;
  }
  // PyOS_FSPath calls __fspath__. A TypeError, meaning the object is not path-like, is replaced by
  // the prefixed message; other errors pass through.
  PyRef fs(PyOS_FSPath(o));
  if (!fs) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument '%s': expected str or os.PathLike, got %s", name,
                   type_name(o));
    }
    return false;
  }
  // Bytes returned by __fspath__ are decoded with the filesystem encoding, then converted like a
  // str.
  if (PyBytes_Check(fs.get())) {
    PyRef text(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.get()),
                                                PyBytes_GET_SIZE(fs.get())));
    if (!text) return false;
    return convert_text(text.get(), out);
  }
  return convert_text(fs.get(), out);
}

bool convert_text(PyObject* o, std::string& out) {
  Py_ssize_t len = 0;
  // The length is taken from the API rather than by strlen, so embedded NUL characters are kept.
  // Failure, such as for a lone surrogate, leaves the exception set.
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) return false;
  out.assign(s, static_cast<std::size_t>(len));
  return true;
}

// For example, the name encode with a required text and opt_u64("n", 8) gives "encode(text,
// n=8)\n--\n\n" followed by doc. With self_param it gives "encode($self, text, n=8)".
std::string doc_with_signature(const Signature& sig, const char* doc, bool self_param) {
  std::string s = sig.name;
  s += '(';
  bool first = true;
  if (self_param) {
    s += "$self";
    first = false;
  }
  for (const auto& p : sig.params) {
    if (!first) s += ", ";
    first = false;
    s += p.name;
    if (!p.required) s += "=" + default_literal(p);
  }
  s += ")\n--\n\n";
  s += doc;
  return s;
}

bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, ArgValues& out) {
  // PyVectorcall_NARGS strips the offset flag bit from nargsf.
  Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
  const auto n = sig.params.size();
  if (static_cast<std::size_t>(npos) > n) return too_many_positional(sig, npos);
  std::vector<PyObject*> slots(n, nullptr);
  for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      // Keyword values follow the positionals in args, so the j-th name in kwnames has its value
      // at args[npos + j].
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, j), args[npos + j], npos, slots.data()))
        return false;
    }
  }
  return finish(sig, slots.data(), out);
}

bool parse_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, ArgValues& out) {
  // A null args tuple means no positional arguments.
  Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
  const auto n = sig.params.size();
  if (static_cast<std::size_t>(npos) > n) return too_many_positional(sig, npos);
  std::vector<PyObject*> slots(n, nullptr);
  for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next yields borrowed key and value references in dict order.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, npos, slots.data())) return false;
    }
  }
  return finish(sig, slots.data(), out);
}

}  // namespace vt::py
