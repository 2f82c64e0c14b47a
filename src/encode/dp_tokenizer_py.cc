// DpTokenizer: placeholder type until the encoder lands.
#include "lib/args_py.h"
#include "lib/entries_py.h"
#include "lib/errors_py.h"

namespace vt::py {
namespace {

const Param NEW_PARAMS[] = {req("vocab_file", ArgKind::Text), opt_none_text("unk_token")};
const Signature NEW_SIG{"DpTokenizer", NEW_PARAMS};

PyObject* dp_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    ArgValues v;
    if (!parse_tuple_dict(NEW_SIG, args, kwargs, v)) return nullptr;
    return raise_error(Error("DpTokenizer is not available yet: encoding is not implemented"));
  });
}

}  // namespace

PyObject* create_dp_tokenizer_type() {
  static const std::string doc = doc_with_signature(NEW_SIG, "");
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(dp_new)},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  static PyType_Spec spec = {"vantri_tokenizer_native.DpTokenizer", sizeof(PyObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

}  // namespace vt::py
