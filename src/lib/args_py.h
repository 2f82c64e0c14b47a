// Argument conversion of every entry, declared once as a table of
// parameters. Unpacking follows the interpreter's rules (missing, surplus,
// duplicate and unknown arguments raise its usual TypeErrors); conversion
// runs strictly in signature order and stops at the first failure, so an
// error always names the first bad parameter ("argument 'name': ...").
//
//   static const Param kParams[] = {{"text", ArgKind::Text}};
//   static const Signature kSig{"encode", kParams};
//   ArgValues v;
//   if (!parse_fastcall(kSig, args, nargs, kwnames, v)) return nullptr;
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/py_ref.h"

namespace vt::py {

enum class ArgKind : std::uint8_t {
  Text,     // str, as UTF-8
  OptText,  // None or str
  U64,      // any __index__ object in 0 .. 2^64-1
  Bool,     // bool or a NumPy bool scalar; ints are refused
  StrSeq,   // a sequence (not a str) whose items are str
  Any,      // any object, taken as is
  Path,     // str or os.PathLike (its __fspath__, str or bytes), as UTF-8
  StrIter,  // any iterable (not a str or bytes) whose items are str
};

struct Param {
  const char* name;
  ArgKind kind;
  bool required = true;
  std::uint64_t def_u64 = 0;
  bool def_bool = false;
  const char* def_text = nullptr;  // Text default; OptText default is None
};

inline constexpr Param req(const char* n, ArgKind k) { return Param{n, k, true}; }
inline constexpr Param opt_u64(const char* n, std::uint64_t d) {
  return Param{n, ArgKind::U64, false, d};
}
inline constexpr Param opt_bool(const char* n, bool d) {
  return Param{n, ArgKind::Bool, false, 0, d};
}
inline constexpr Param opt_text(const char* n, const char* d) {
  return Param{n, ArgKind::Text, false, 0, false, d};
}
inline constexpr Param opt_none_text(const char* n) { return Param{n, ArgKind::OptText, false}; }

struct Signature {
  const char* name;
  std::span<const Param> params;
};

struct ArgValue {
  std::string text;                // Text, OptText
  bool is_none = false;            // OptText given as None (or defaulted)
  std::uint64_t u64 = 0;           // U64
  bool flag = false;               // Bool
  std::vector<std::string> texts;  // StrSeq, StrIter
  PyObject* obj = nullptr;         // Any (borrowed)
};

using ArgValues = std::vector<ArgValue>;

// "name(a, b=0)\n--\n\n" + doc: the form __text_signature__ is read from.
// With self_param, "$self" comes first. The class form uses `name` as given.
std::string doc_with_signature(const Signature& sig, const char* doc, bool self_param = false);

// Unpack and convert. False with a Python exception set on failure.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, ArgValues& out);
bool parse_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, ArgValues& out);

// Single converters, exposed for entries that read Python data themselves.
// convert_path: str or os.PathLike to UTF-8; TypeError with the prefix.
bool convert_path(const char* name, PyObject* o, std::string& out);
bool convert_text(PyObject* o, std::string& out);  // TypeError without prefix
bool is_numpy_bool(PyObject* o);

}  // namespace vt::py
