/*
 * Connects native worker state and the Python cluster driver in both directions. On a cluster
 * worker, the _WorkerHost type wraps one mp::WorkerHost: each method reads or copies its arguments
 * while holding the GIL, then runs the work with the GIL released. On the coordinator, PyCluster
 * implements mp::Cluster by calling methods of a Driver object built from the compiled-in driver
 * module. It takes the GIL for each call and turns Python exceptions into Error values. After
 * assign() it tries to open direct stream links to the workers, and exchange_each uses those links
 * when they exist instead of one driver "exchange" call per step.
 */
#include "entries/cluster_py.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "diag/log.h"
#include "lib/env.h"
#include "lib/errors_py.h"
#include "lib/saturate.h"
#include "lib/strings.h"
#include "multiprocess/stream_link.h"
#include "multiprocess/worker_host.h"
#include "trainer/stats.h"

namespace vt::py {

// Returns the driver's Python source, which driver_module compiles and evaluates once per process.
std::string_view cluster_driver_source();  // generated from cluster_driver.py

namespace {

// --- _WorkerHost: one worker state on a cluster worker ---

struct HostObject {
  // Owns the WorkerHost: host_new sets it and host_dealloc deletes it.
  PyObject_HEAD mp::WorkerHost* host;
};

// Assumes self was made by host_new, so host is non-null until dealloc.
mp::WorkerHost& host_of(PyObject* self) { return *reinterpret_cast<HostObject*>(self)->host; }

PyObject* host_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Rejects any positional or keyword argument; kwargs is null when the call passes none.
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_SetString(PyExc_TypeError, "_WorkerHost() takes no arguments");
      return nullptr;
    }
    PyRef self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // The native state is created only after tp_alloc succeeds. If new throws, the PyRef drops the
    // object, whose host is still null from tp_alloc's zeroed memory, so dealloc deletes nothing.
    reinterpret_cast<HostObject*>(self.get())->host = new mp::WorkerHost();
    return self.release();
  });
}

void host_dealloc(PyObject* self) {
  // Deleting the host may run arbitrary code, so any pending exception is set aside here and
  // restored once the object is freed.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  auto* h = reinterpret_cast<HostObject*>(self);
  delete h->host;
  h->host = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  // An instance of a heap type from PyType_FromSpec holds a reference to its type, so that
  // reference is dropped after the memory is freed.
  Py_DECREF(tp);
  PyErr_Restore(type, value, tb);
}

// The bytes of a bytes-like object, copied (the work runs without the GIL).
bool bytes_arg(PyObject* o, std::vector<std::uint8_t>& out) {
  // PyBUF_SIMPLE accepts any contiguous exporter (bytes, bytearray, memoryview). On failure the
  // Python error stays set and the caller returns null.
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  // The bytes are copied so the buffer can be released before the GIL is given up.
  out.assign(p, p + view.len);
  PyBuffer_Release(&view);
  return true;
}

PyObject* to_bytes(const std::vector<std::uint8_t>& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                   static_cast<Py_ssize_t>(v.size()));
}

PyObject* host_count(PyObject* self, PyObject* texts) {
  return guarded([&]() -> PyObject* {
    // Accepts any sequence as a list or tuple. seq keeps every str alive, and each str keeps the
    // UTF-8 buffer its view points at, so the views stay valid through the count without the GIL.
    PyRef seq(PySequence_Fast(texts, "count() takes a list of str"));
    if (!seq) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<std::string_view> views;
    views.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* t = PySequence_Fast_GET_ITEM(seq.get(), i);
      // Any non-str fails the whole call before anything is counted.
      if (!PyUnicode_Check(t)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(t)->tp_name);
        return nullptr;
      }
      Py_ssize_t len = 0;
      const char* s = PyUnicode_AsUTF8AndSize(t, &len);  // kept by the str, which seq holds
      if (s == nullptr) return nullptr;
      views.emplace_back(s, static_cast<std::size_t>(len));
    }
    {
      GilRelease nogil;
      host_of(self).count(views);
    }
    Py_RETURN_NONE;
  });
}

PyObject* host_count_frame(PyObject* self, PyObject* frame) {
  return guarded([&]() -> PyObject* {
    std::vector<std::uint8_t> bytes;
    if (!bytes_arg(frame, bytes)) return nullptr;
    Status st;
    {
      GilRelease nogil;
      st = host_of(self).count_frame(bytes);
    }
    if (!st) return raise_error(st.error());
    Py_RETURN_NONE;
  });
}

PyObject* host_corpus(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    mp::ClusterCorpus c;
    {
      GilRelease nogil;
      c = host_of(self).corpus();
    }
    // The counts as little-endian 64-bit words, one per character.
    std::string counts(c.char_counts.size() * 8, '\0');
    // Little-endian example: a count of 258 (0x102) becomes the bytes 02 01 00 00 00 00 00 00.
    for (std::size_t i = 0; i < c.char_counts.size(); ++i)
      for (int b = 0; b < 8; ++b)
        counts[i * 8 + b] = static_cast<char>((c.char_counts[i] >> (8 * b)) & 0xFF);
    // Returns a tuple (docs, total_chars, longest, chars as str, counts as bytes); gather on the
    // coordinator parses this same "KKKs#y#" layout.
    return Py_BuildValue("(KKKs#y#)", static_cast<unsigned long long>(c.docs),
                         static_cast<unsigned long long>(c.total_chars),
                         static_cast<unsigned long long>(c.longest), c.chars.data(),
                         static_cast<Py_ssize_t>(c.chars.size()), counts.data(),
                         static_cast<Py_ssize_t>(counts.size()));
  });
}

PyObject* host_assign(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* tokens = nullptr;
    Py_ssize_t tokens_len = 0;
    PyObject* n_list = nullptr;
    int words = 0;
    // s# takes the token table as UTF-8 bytes, O the n_values sequence, and p the truth value of
    // words.
    if (!PyArg_ParseTuple(args, "s#Op:assign", &tokens, &tokens_len, &n_list, &words))
      return nullptr;
    PyRef seq(PySequence_Fast(n_list, "n_values must be a list of int"));
    if (!seq) return nullptr;
    std::vector<std::uint64_t> n_values;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      // A negative or too large int sets an OverflowError, and a non-int sets a TypeError; either
      // ends the call before any assignment.
      const unsigned long long v =
          PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(seq.get(), i));
      if (PyErr_Occurred()) return nullptr;
      n_values.push_back(v);
    }
    // The table is copied because tokens points into a Python object that must not be read without
    // the GIL.
    std::string table(tokens, static_cast<std::size_t>(tokens_len));
    Result<std::uint64_t> held = std::uint64_t{0};
    {
      GilRelease nogil;
      held = host_of(self).assign(table, std::move(n_values), words != 0);
    }
    if (!held) return raise_error(held.error());
    return PyLong_FromUnsignedLongLong(*held);
  });
}

PyObject* host_handle(PyObject* self, PyObject* frame) {
  return guarded([&]() -> PyObject* {
    std::vector<std::uint8_t> bytes;
    if (!bytes_arg(frame, bytes)) return nullptr;
    std::vector<std::uint8_t> reply;
    {
      GilRelease nogil;
      reply = host_of(self).handle(bytes);
      // The request buffer is freed before the reply is copied into a bytes object, so the request
      // is not held alongside that copy.
      std::vector<std::uint8_t>().swap(bytes);
    }
    return to_bytes(reply);
  });
}

PyObject* host_token_total(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::uint64_t n = 0;
    {
      GilRelease nogil;
      n = host_of(self).token_total();
    }
    return PyLong_FromUnsignedLongLong(n);
  });
}

PyObject* host_serve(PyObject* self, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    // arg must be a str; anything else leaves the TypeError from PyUnicode_AsUTF8 set.
    const char* host = PyUnicode_AsUTF8(arg);
    if (host == nullptr) return nullptr;
    std::string h(host);
    Result<std::pair<std::uint16_t, std::string>> got = Error("");
    {
      GilRelease nogil;
      got = host_of(self).serve(h);
    }
    if (!got) return raise_error(got.error());
    // H packs the port as an unsigned short and s the secret as a str.
    return Py_BuildValue("(Hs)", got->first, got->second.c_str());
  });
}

// --- the coordinator's side ---

// Holds the interpreter lock for its lifetime, whether or not the thread
// held it before.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  // Restores the state saved at construction, so a thread that already held the lock still holds
  // it afterwards.
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// The driver module, run once per process from the compiled-in text. It is
// not in sys.modules, so its functions and classes reach the workers by
// value.
PyObject* driver_module() {
  // Cached for the process. A failed build leaves it null with the exception set, so a later call
  // tries again.
  static PyObject* module = nullptr;
  if (module != nullptr) return module;
  const std::string src(cluster_driver_source());
  PyRef code(
      Py_CompileString(src.c_str(), "<vantri_tokenizer_native cluster driver>", Py_file_input));
  if (!code) return nullptr;
  PyRef m(PyModule_New("vantri_tokenizer_native._cluster"));
  if (!m) return nullptr;
  PyObject* dict = PyModule_GetDict(m.get());  // borrowed
  // Without __builtins__ in its globals the evaluated code could not reach built-in names.
  if (PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
  // Globals and locals are the same dict, so every top-level definition becomes an attribute of
  // the module.
  PyRef done(PyEval_EvalCode(code.get(), dict, dict));
  if (!done) return nullptr;
  module = m.release();
  return module;
}

// A pending Python exception as an error: the driver's ClusterError by its
// text, any other Exception rendered with its type. Anything else
// (KeyboardInterrupt) is left pending and ends the call.
Error take_driver_error() {
  // Only Exception subclasses become errors. A BaseException such as KeyboardInterrupt stays set,
  // and the throw unwinds the C++ call with it still pending.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonErrorSet();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns value into an exception instance, so the isinstance check below sees the
  // real class.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t(type), v(value), b(tb);
  PyObject* m = driver_module();
  PyRef cls(m ? PyObject_GetAttrString(m, "ClusterError") : nullptr);
  PyErr_Clear();  // a failed lookup is no part of the error
  if (cls && v && PyObject_IsInstance(v.get(), cls.get()) == 1) {
    PyRef s(PyObject_Str(v.get()));
    const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      return Error("cluster error");
    }
    return Error(text);
  }
  // The exception is put back so take_exception_text renders the original one, type included.
  PyErr_Restore(t.release(), v.release(), b.release());
  return Error(take_exception_text());
}

std::uint64_t as_u64(PyObject* o) {
  // A negative value, a value too large or a non-int reads as 0, with the error cleared.
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return v;
}

struct VecHash {
  // Hashes a token sequence by its contents, so equal sequences from different workers fall into
  // the same map slot.
  std::size_t operator()(const std::vector<TokenId>& v) const {
    return absl::HashOf(absl::MakeConstSpan(v));
  }
};

class PyCluster final : public mp::Cluster {
 public:
  // Asks the driver for the worker count right away; assign refreshes it when the set of workers
  // may change.
  explicit PyCluster(PyRef driver) : driver_(std::move(driver)) { refresh_size(); }

  // Takes the GIL itself, because the cluster may be destroyed on a thread that does not hold it.
  ~PyCluster() override {
    GilHold gil;
    close();
  }

  std::size_t size() const override { return size_; }

  Status exchange_each(const MakeRequest& make, const std::string& what,
                       const TakeReply& take) override {
    // With direct links, the frames travel over them and alive() is the health check between
    // steps. Otherwise a single driver "exchange" call carries every worker's frame.
    if (links_) return links_->exchange_each(make, what, take, [&] { return alive(what); });
    std::vector<std::vector<std::uint8_t>> frames(size_);
    // Requests are encoded and framed before the GIL is taken.
    for (std::size_t i = 0; i < size_; ++i) frames[i] = mp::frame_of(mp::encode_body(make(i)));
    std::vector<std::vector<std::uint8_t>> replies(size_);
    {
      GilHold gil;
      PyRef list(PyList_New(static_cast<Py_ssize_t>(size_)));
      if (!list) return take_driver_error();
      for (std::size_t i = 0; i < size_; ++i) {
        PyObject* b = to_bytes(frames[i]);
        if (b == nullptr) return take_driver_error();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
        // Each native frame is freed as soon as its bytes copy is in the list, so only one copy of
        // each request is held at a time.
        std::vector<std::uint8_t>().swap(frames[i]);
      }
      PyRef got(call("exchange", list.get(), what));
      if (!got) return take_driver_error();
      PyRef seq(PySequence_Fast(got.get(), "exchange() did not return a list"));
      // Any reply count other than one per worker is an error; no partial result is used.
      if (!seq || PySequence_Fast_GET_SIZE(seq.get()) != static_cast<Py_ssize_t>(size_))
        return Error("[cluster:" + what + "] the driver returned the wrong number of replies");
      for (std::size_t i = 0; i < size_; ++i)
        if (!bytes_arg(PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(i)), replies[i]))
          return take_driver_error();
    }
    for (std::size_t i = 0; i < size_; ++i) {
      // For example, worker 2 in a "stats" step gets the tag "worker:2:stats".
      const std::string tag = "worker:" + std::to_string(i) + ":" + what;
      auto body = mp::frame_body(replies[i]);
      if (!body) return Error("[ipc:" + tag + "] read body failed: " + body.error().message());
      auto r = mp::decode_response(*body);
      if (!r) return Error("[ipc:" + tag + "] deserialize failed: " + r.error().message());
      std::vector<std::uint8_t>().swap(replies[i]);
      // Replies are handed to take in worker order; the first failing take stops the rest.
      if (auto st = take(i, std::move(*r)); !st) return st;
    }
    return {};
  }

  Result<StatsMap> compute_stats() override {
    auto got = exchange<mp::Stats>(
        [](std::size_t) { return mp::WorkerRequest(mp::ComputeStats{}); }, "stats");
    if (!got) return std::move(got).error();
    StatsMap total;
    // Merges each worker's statistics into one map.
    for (auto& s : *got) merge_stats_into(total, std::move(s.stats));
    return total;
  }

  Result<std::vector<SeqEntry>> collect_entries() override {
    auto got =
        exchange<mp::Entries>([](std::size_t) { return mp::WorkerRequest(mp::Dump{}); }, "dump");
    if (!got) return std::move(got).error();
    // Identical token sequences from different workers share one slot, and sat_add_into adds their
    // frequencies.
    absl::flat_hash_map<std::vector<TokenId>, std::uint32_t, VecHash> united;
    for (auto& e : *got)
      for (auto& s : e.entries) sat_add_into(united[std::move(s.tokens)], s.freq);
    std::vector<SeqEntry> out;
    out.reserve(united.size());
    for (auto it = united.begin(); it != united.end();) {
      // extract moves each key out of the map without copying its vector. The iterator is advanced
      // first, because extraction invalidates it.
      auto node = united.extract(it++);
      out.push_back(SeqEntry{std::move(node.key()), node.mapped()});
    }
    // Sorting by token sequence makes the output independent of hash order and of how the entries
    // were split across workers.
    std::sort(out.begin(), out.end(),
              [](const SeqEntry& a, const SeqEntry& b) { return a.tokens < b.tokens; });
    return out;
  }

  void shutdown() override {
    // close checks driver_, so a later destructor call after shutdown only resets state that is
    // already empty.
    GilHold gil;
    close();
  }

  // Every worker gets a share of every chunk, so that a small corpus is
  // spread too.
  Status send_texts(std::vector<std::string>&& texts) override {
    // With zero workers, every text goes into one frame. Example: 10 texts over 3 workers split at
    // 10·k/3, giving the ranges [0,3), [3,6) and [6,10).
    const std::size_t n = std::max<std::size_t>(size_, 1);
    std::vector<std::vector<std::uint8_t>> frames(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t lo = texts.size() * k / n, hi = texts.size() * (k + 1) / n;
      std::vector<std::string> part(std::make_move_iterator(texts.begin() + lo),
                                    std::make_move_iterator(texts.begin() + hi));
      frames[k] = mp::frame_of(mp::encode_body(mp::WorkerRequest(mp::Preprocess{std::move(part)})));
    }
    // Releases the moved-from strings before the GIL is taken.
    std::vector<std::string>().swap(texts);
    GilHold gil;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return take_driver_error();
    for (std::size_t k = 0; k < n; ++k) {
      PyObject* b = to_bytes(frames[k]);
      if (b == nullptr) return take_driver_error();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), b);
    }
    // The driver receives one bytes frame per worker, in worker order.
    PyRef r(PyObject_CallMethod(driver_.get(), "send_texts", "O", list.get()));
    if (!r) return take_driver_error();
    return {};
  }

  Result<mp::ClusterCorpus> gather() override {
    mp::ClusterCorpus out;
    // Merges per-worker character counts by code point.
    absl::flat_hash_map<char32_t, std::uint64_t> chars;
    {
      GilHold gil;
      PyRef got(PyObject_CallMethod(driver_.get(), "corpus", nullptr));
      if (!got) return take_driver_error();
      PyRef seq(PySequence_Fast(got.get(), "corpus() did not return a list"));
      if (!seq) return take_driver_error();
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        unsigned long long docs = 0, total = 0, longest = 0;
        const char* s = nullptr;
        Py_ssize_t len = 0;
        const char* counts = nullptr;
        Py_ssize_t counts_len = 0;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "KKKs#y#", &docs, &total,
                              &longest, &s, &len, &counts, &counts_len))
          return take_driver_error();
        // Document counts add, the character total adds with saturation, and longest is the
        // maximum over workers.
        out.docs += docs;
        out.total_chars = sat_add64(out.total_chars, total);
        out.longest = std::max<std::uint64_t>(out.longest, longest);
        const char* p = s;
        const char* end = s + len;
        // The k-th character of s is paired with the k-th 8-byte little-endian word of counts,
        // which reverses host_corpus's encoding. Having fewer words than characters is an error.
        for (Py_ssize_t k = 0; p < end; ++k) {
          const char32_t c = decode_utf8(p);
          if ((k + 1) * 8 > counts_len) return Error("corpus(): fewer counts than characters");
          std::uint64_t n = 0;
          for (int b = 0; b < 8; ++b)
            n |= std::uint64_t{static_cast<unsigned char>(counts[k * 8 + b])} << (8 * b);
          std::uint64_t& sum = chars[c];
          sum = sat_add64(sum, n);
        }
      }
    }
    std::vector<std::pair<char32_t, std::uint64_t>> sorted(chars.begin(), chars.end());
    std::sort(sorted.begin(), sorted.end());  // code-point order is byte order
    for (const auto& [c, n] : sorted) {
      // out.chars and out.char_counts stay parallel: the n-th character goes with the n-th count.
      append_utf8(out.chars, c);
      out.char_counts.push_back(n);
    }
    return out;
  }

  Result<std::uint64_t> assign(const std::string& tokens,
                               const std::vector<std::uint64_t>& n_values, bool words) override {
    GilHold gil;
    // tokens becomes a Python str, so it must be valid UTF-8; otherwise the decode error is taken
    // as the result.
    PyRef table(PyUnicode_FromStringAndSize(tokens.data(), static_cast<Py_ssize_t>(tokens.size())));
    PyRef ns(PyList_New(static_cast<Py_ssize_t>(n_values.size())));
    if (!table || !ns) return take_driver_error();
    for (std::size_t i = 0; i < n_values.size(); ++i) {
      PyObject* v = PyLong_FromUnsignedLongLong(n_values[i]);
      if (v == nullptr) return take_driver_error();
      PyList_SET_ITEM(ns.get(), static_cast<Py_ssize_t>(i), v);
    }
    PyRef got(PyObject_CallMethod(driver_.get(), "assign", "OOO", table.get(), ns.get(),
                                  words ? Py_True : Py_False));
    if (!got) return take_driver_error();
    // assign may change the set of workers in use, so the size is read again before streams are
    // connected.
    refresh_size();
    const std::uint64_t held = as_u64(got.get());
    // A failure to reach the driver here discards the count the driver returned.
    if (auto st = connect_streams(); !st) return st.error();
    return held;
  }

  Result<std::uint64_t> token_total() override {
    GilHold gil;
    PyRef got(PyObject_CallMethod(driver_.get(), "token_total", nullptr));
    if (!got) return take_driver_error();
    return as_u64(got.get());
  }

  std::shared_ptr<void> unlock_caller() override {
    // Returns null when the calling thread does not hold the GIL. Otherwise the GIL stays released
    // until the last copy of the returned pointer is destroyed, which restores the thread state.
    if (!PyGILState_Check()) return nullptr;
    return std::shared_ptr<void>(PyEval_SaveThread(), [](void* state) {
      PyEval_RestoreThread(static_cast<PyThreadState*>(state));
    });
  }

  Status read_parquet(PyObject* source, const std::string& column, std::uint64_t batch_size) {
    GilHold gil;
    PyRef r(PyObject_CallMethod(
        driver_.get(), "read_parquet", "Os#K", source, column.data(),
        static_cast<Py_ssize_t>(column.size()),
        static_cast<unsigned long long>(std::max<std::uint64_t>(batch_size, 1))));
    if (!r) return take_driver_error();
    return {};
  }

 private:
  // The loop's frames go over direct connections to the workers unless
  // CLUSTER_ACTOR_CALLS is set (or they cannot be made): then every
  // exchange is a round of actor calls.
  Status connect_streams() {
    // When this switch is on, no links are made and every exchange goes through actor calls.
    if (env::switch_on("CLUSTER_ACTOR_CALLS")) return {};
    PyRef got(PyObject_CallMethod(driver_.get(), "streams", nullptr));
    if (!got) return take_driver_error();
    if (got.get() == Py_None) {
      log_at(2, "cluster",
             "the cluster's connections are not plain TCP: the steps go through actor calls");
      return {};
    }
    PyRef seq(PySequence_Fast(got.get(), "streams() did not return a list"));
    if (!seq) return take_driver_error();
    std::vector<mp::StreamEndpoint> ends;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      const char *host = nullptr, *secret = nullptr, *name = nullptr;
      unsigned short port = 0;
      // Each entry must be a tuple (host, port, secret, name); anything else ends with the parse
      // error.
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "sHss", &host, &port, &secret,
                            &name))
        return take_driver_error();
      ends.push_back(mp::StreamEndpoint{host, port, secret, name});
    }
    Result<std::unique_ptr<mp::StreamLinks>> links = Error("");
    {
      // Connecting involves network I/O, so it runs without the GIL.
      GilRelease nogil;
      links = mp::StreamLinks::connect(ends);
    }
    // A failed connection is logged and training falls back to actor calls; it is not an error.
    if (!links) {
      log_at(1, "cluster",
             "direct connections to the workers failed (" + links.error().message() +
                 "); the steps go through actor calls");
      return {};
    }
    links_ = std::move(*links);
    return {};
  }

  // The workers in use are all still there (GIL taken here).
  Status alive(const std::string& what) {
    GilHold gil;
    PyRef w(PyUnicode_FromStringAndSize(what.data(), static_cast<Py_ssize_t>(what.size())));
    if (!w) return take_driver_error();
    // Any exception raised by _check becomes the error that stops the exchange.
    PyRef r(PyObject_CallMethod(driver_.get(), "_check", "OO", w.get(), Py_True));
    if (!r) return take_driver_error();
    return {};
  }

  // The caller holds the GIL. Returns a new reference, or null with the exception set.
  PyObject* call(const char* method, PyObject* arg, const std::string& what) {
    PyRef w(PyUnicode_FromStringAndSize(what.data(), static_cast<Py_ssize_t>(what.size())));
    if (!w) return nullptr;
    return PyObject_CallMethod(driver_.get(), method, "OO", arg, w.get());
  }

  void refresh_size() {
    PyRef n(PyObject_CallMethod(driver_.get(), "size", nullptr));
    // A failed size call counts as zero workers, and its exception is dropped.
    size_ = n ? static_cast<std::size_t>(as_u64(n.get())) : 0;
    if (!n) PyErr_Clear();
  }

  // Releases the actors; keeps an exception that is on its way.
  void close() {
    links_.reset();  // the workers' loops end as their connections close
    // Runs on both shutdown and the destructor; after the first run driver_ is empty, so only the
    // links are reset.
    if (!driver_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyRef r(PyObject_CallMethod(driver_.get(), "close", nullptr));
    // Errors from the driver's close are dropped, so the saved exception is the one that remains
    // set.
    if (!r) PyErr_Clear();
    driver_ = PyRef();
    size_ = 0;
    PyErr_Restore(type, value, tb);
  }

  // Empty once close has run.
  PyRef driver_;
  std::size_t size_ = 0;
  // Set only by a successful connect_streams; while it is null, exchanges go through actor calls.
  std::unique_ptr<mp::StreamLinks> links_;
};

}  // namespace

PyObject* create_worker_host_type() {
  // Static, because the type keeps pointers into the method table for as long as it exists.
  static PyMethodDef methods[] = {
      {"count", host_count, METH_O, "count(texts): counts a list of str"},
      {"count_frame", host_count_frame, METH_O,
       "count_frame(frame): counts the lines of a Preprocess request frame"},
      {"corpus", host_corpus, METH_NOARGS,
       "corpus() -> (docs, total_chars, longest, chars): what was counted"},
      {"assign", host_assign, METH_VARARGS,
       "assign(tokens, n_values, words) -> entries: the entries under the token table"},
      {"handle", host_handle, METH_O, "handle(frame) -> frame: the reply to one request"},
      {"token_total", host_token_total, METH_NOARGS,
       "token_total() -> int: tokens of all entries, weighted"},
      {"serve", host_serve, METH_O,
       "serve(host) -> (port, secret): the worker loop on one TCP connection"},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(host_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(host_dealloc)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>("One worker state of cluster training (internal).")},
      {0, nullptr},
  };
  // The basic size is that of HostObject, and there is no item size. Without Py_TPFLAGS_BASETYPE,
  // Python code cannot subclass the type.
  static PyType_Spec spec = {"vantri_tokenizer_native._WorkerHost",
                             static_cast<int>(sizeof(HostObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

std::unique_ptr<mp::Cluster> open_cluster(PyObject* cluster, std::uint64_t num_workers) {
  PyObject* m = driver_module();
  if (m == nullptr) return nullptr;
  PyRef driver_cls(PyObject_GetAttrString(m, "Driver"));
  if (!driver_cls) return nullptr;
  // The package's __version__ is passed to Driver together with the cluster and the worker cap.
  PyRef self_module(PyImport_ImportModule("vantri_tokenizer_native"));
  if (!self_module) return nullptr;
  PyRef version(PyObject_GetAttrString(self_module.get(), "__version__"));
  if (!version) return nullptr;
  PyRef driver(PyObject_CallFunction(driver_cls.get(), "OKO", cluster,
                                     static_cast<unsigned long long>(num_workers), version.get()));
  if (!driver) {
    // The driver's own errors become ValueError; TypeError and the like
    // reach the caller unchanged.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef cls(PyObject_GetAttrString(m, "ClusterError"));
    PyErr_Clear();
    // Decides by class while the exception is still held, so only ClusterError instances are
    // rendered and raised again as this module's error.
    const bool ours = cls && value && PyObject_IsInstance(value, cls.get()) == 1;
    PyErr_Restore(type, value, tb);
    if (ours) raise_error(take_driver_error());
    return nullptr;
  }
  return std::make_unique<PyCluster>(std::move(driver));
}

Status cluster_read_parquet(mp::Cluster& cluster, PyObject* source, const std::string& column,
                            std::uint64_t batch_size) {
  // The cast assumes a PyCluster, so cluster must have come from open_cluster.
  return static_cast<PyCluster&>(cluster).read_parquet(source, column, batch_size);
}

}  // namespace vt::py
