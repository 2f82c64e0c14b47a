// Module definition: the attributes, the class and the four functions, each
// name appended to __all__ in registration order. The top of the tree: it
// includes the layers below it, and nothing includes it.
#include <string>

#include "encode/dp_tokenizer_py.h"
#include "entries/cluster_py.h"
#include "entries/entries_py.h"
#include "entries/train_args_py.h"
#include "lib/errors_py.h"
#include "lib/interrupt_py.h"

namespace vt::py {
namespace {

const char RUN_WORKER_DOC[] =
    "_run_worker()\n--\n\n"
    "worker 入口：供 multi-process 训练时子进程调用（不要在普通代码里直接用）";

// Doc strings must outlive the module; built once from the parameter tables.
const std::string& train_doc(const Signature& sig) {
  static const std::string file = doc_with_signature(TRAIN_TO_HF_SIG, "");
  static const std::string iter = doc_with_signature(TRAIN_TO_HF_ITER_SIG, "");
  static const std::string parquet = doc_with_signature(TRAIN_TO_HF_PARQUET_SIG, "");
  if (&sig == &TRAIN_TO_HF_SIG) return file;
  if (&sig == &TRAIN_TO_HF_ITER_SIG) return iter;
  return parquet;
}

PyMethodDef FUNCTIONS[] = {
    {"train_to_hf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_to_hf_py)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"train_to_hf_iter",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_to_hf_iter_py)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"train_to_hf_parquet",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_to_hf_parquet_py)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_run_worker", run_worker_py, METH_NOARGS, RUN_WORKER_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "vantri_tokenizer_native", "", -1, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};

// Sets module.name = value (stealing it) and appends name to __all__.
bool add(PyObject* module, const char* name, PyObject* value) {
  PyRef v(value);
  if (!v) return false;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  if (PyModule_AddObjectRef(module, name, v.get()) < 0) return false;
  PyRef n(PyUnicode_FromString(name));
  return n && PyList_Append(all.get(), n.get()) == 0;
}

PyObject* create_module() {
  static bool initialised = false;
  if (initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "vantri_tokenizer_native can be initialised only once per process");
    return nullptr;
  }
  if (fault_type() == nullptr) return nullptr;
  install_interrupt_hook();
  FUNCTIONS[0].ml_doc = train_doc(TRAIN_TO_HF_SIG).c_str();
  FUNCTIONS[1].ml_doc = train_doc(TRAIN_TO_HF_ITER_SIG).c_str();
  FUNCTIONS[2].ml_doc = train_doc(TRAIN_TO_HF_PARQUET_SIG).c_str();

  PyRef m(PyModule_Create(&MODULE_DEF));
  if (!m) return nullptr;
  if (!add(m.get(), "__version__", PyUnicode_FromString(VANTRI_VERSION))) return nullptr;
  if (!add(m.get(), "END_TOKEN", PyUnicode_FromString("\xC4\xA0"))) return nullptr;
  if (!add(m.get(), "DpTokenizer", create_dp_tokenizer_type())) return nullptr;
  // The worker state that cluster workers host; not part of __all__.
  PyRef host(create_worker_host_type());
  if (!host || PyModule_AddObjectRef(m.get(), "_WorkerHost", host.get()) < 0) return nullptr;
  // Named so that callers can catch it; not part of __all__.
  if (PyModule_AddObjectRef(m.get(), "InternalFault", fault_type()) < 0) return nullptr;
  PyRef mod_name(PyUnicode_FromString(MODULE_DEF.m_name));
  if (!mod_name) return nullptr;
  for (PyMethodDef* def = FUNCTIONS; def->ml_name; ++def) {
    if (!add(m.get(), def->ml_name, PyCFunction_NewEx(def, m.get(), mod_name.get())))
      return nullptr;
  }
  initialised = true;
  return m.release();
}

}  // namespace
}  // namespace vt::py

PyMODINIT_FUNC PyInit_vantri_tokenizer_native(void) {
  return vt::py::guarded([] { return vt::py::create_module(); });
}
