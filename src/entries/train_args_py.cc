/*
 * Builds the signatures of the three training entries from one table and turns a parsed call into
 * a TrainArgs. Each OPTIONS row pairs a Param with a pointer to the member it fills and an
 * optional check. The name lists below pick rows by name, through option(), to give each entry its
 * parameter order. parse_train_args stores each converted value through its row's member pointer,
 * and check_train_args then runs the checks of the rows in the signature. Every name in a list
 * must have a row, or option() throws.
 */
#include "entries/train_args_py.h"

#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/errors_py.h"

namespace vt::py {
namespace {

// Where a converted argument goes: a member of TrainArgs or of the trainer's
// options inside it. The member's type is the argument's kind.
using Member = std::variant<std::string TrainArgs::*, PyObject* TrainArgs::*,
                            std::uint64_t TrainArgs::*, bool TrainArgs::*,
                            std::uint64_t TrainerOptions::*, bool TrainerOptions::*>;

// The error text when a converted value is refused, else null.
using Check = const char* (*)(const TrainArgs&);

struct TrainOption {
  Param param;     // name, kind, default
  Member member;   // where the value goes
  // A check receives the whole TrainArgs after every value is stored, so it may compare two
  // members, as n_max_refused does.
  Check check;     // null: any value of the kind
};

// A file or directory: str or os.PathLike.
TrainOption required_path(const char* name, std::string TrainArgs::*m) {
  return {req(name, ArgKind::Path), m, nullptr};
}
TrainOption required(const char* name, PyObject* TrainArgs::*m) {
  return {req(name, ArgKind::Any), m, nullptr};
}
// Any object; absent is None.
TrainOption optional(const char* name, PyObject* TrainArgs::*m) {
  return {Param{name, ArgKind::Any, false}, m, nullptr};
}
TrainOption optional(const char* name, std::string TrainArgs::*m, const char* def) {
  return {opt_text(name, def), m, nullptr};
}
TrainOption optional(const char* name, std::uint64_t TrainArgs::*m, std::uint64_t def,
                     Check check = nullptr) {
  return {opt_u64(name, def), m, check};
}
TrainOption optional(const char* name, bool TrainArgs::*m, bool def) {
  return {opt_bool(name, def), m, nullptr};
}
// The trainer's options default to what TrainerOptions says.
TrainOption optional(const char* name, std::uint64_t TrainerOptions::*m) {
  // The default is read from a value-initialised TrainerOptions, so a changed trainer default
  // changes the Python default too.
  return {opt_u64(name, TrainerOptions{}.*m), m, nullptr};
}
TrainOption optional(const char* name, bool TrainerOptions::*m) {
  return {opt_bool(name, TrainerOptions{}.*m), m, nullptr};
}

// The checks, each the error text when refused.
const char* n_min_refused(const TrainArgs& a) {
  return a.n_min < 2 ? "n_min must be >= 2" : nullptr;
}
const char* n_max_refused(const TrainArgs& a) {
  // This runs after n_min_refused because of table order, so n_min is already at least 2 here;
  // n_min 3 and n_max 2 give this text.
  return a.n_max < a.n_min ? "n_max must be >= n_min" : nullptr;
}
const char* chunk_size_refused(const TrainArgs& a) {
  return a.chunk_size == 0 ? "chunk_size must be >= 1" : nullptr;
}

using O = TrainerOptions;

// Every argument of the three entries, once. The checks run in this order
// whatever the order of a signature.
const TrainOption OPTIONS[] = {
    required_path("corpus_file", &TrainArgs::corpus_file),
    required("texts", &TrainArgs::texts),
    required_path("parquet_path", &TrainArgs::parquet_path),
    required_path("out_dir", &TrainArgs::out_dir),
    optional("text_column", &TrainArgs::text_column, "text"),
    optional("max_docs", &TrainArgs::max_docs, 0),
    optional("batch_size", &TrainArgs::batch_size, 8192),
    optional("recursive", &TrainArgs::recursive, true),
    // The default n-gram lengths are the trainer's.
    optional("n_min", &TrainArgs::n_min, O{}.n_values.front(), n_min_refused),
    optional("n_max", &TrainArgs::n_max, O{}.n_values.back(), n_max_refused),
    optional("chunk_size", &TrainArgs::chunk_size, 4096, chunk_size_refused),
    optional("num_merges", &O::num_merges),
    optional("aim_token_num", &O::aim_token_num),
    optional("max_token_chars", &O::max_token_chars),
    optional("num_workers", &O::num_workers),
    optional("multi_process", &O::multi_process),
    optional("use_heap", &O::use_heap),
    optional("forbid_punct_word_mix", &O::forbid_punct_word_mix),
    optional("forbid_punct_tokens", &O::forbid_punct_tokens),
    optional("allow_space_punct_tokens", &O::allow_space_punct_tokens),
    optional("allow_abbrev_tokens", &O::allow_abbrev_tokens),
    optional("allow_hyphen_tokens", &O::allow_hyphen_tokens),
    optional("allow_word_final_punct_tokens", &O::allow_word_final_punct_tokens),
    optional("allow_apostrophe_tokens", &O::allow_apostrophe_tokens),
    optional("allow_cross_word_punct_word_mix_tokens", &O::allow_cross_word_punct_word_mix_tokens),
    optional("cross_word_start_vocab", &O::cross_word_start_vocab),
    optional("max_token_words", &O::max_token_words),
    optional("forbid_incomplete_cross_word", &O::forbid_incomplete_cross_word),
    optional("keep_whitespace", &O::keep_whitespace),
    optional("byte_fallback", &O::byte_fallback),
    optional("cluster", &TrainArgs::cluster),
    optional("generalise", &O::generalise),
};

// A linear scan of the table. It runs once per name while the signatures are built and once per
// parameter on every call.
const TrainOption& option(std::string_view name) {
  for (const auto& o : OPTIONS)
    if (name == o.param.name) return o;
  // A missing name is a fault in this file's lists, not in the caller's arguments.
  throw InternalFault("no training option named " + std::string(name));
}

using Names = std::span<const std::string_view>;

// The options every entry takes, in signature order after its own leading
// parameters; some entries put theirs between the two groups.
constexpr std::string_view OPTIONS_HEAD[] = {"num_merges",      "aim_token_num", "n_max",
                                             "max_token_chars", "num_workers",   "multi_process",
                                             "use_heap"};
// n_min sits in the tail and n_max in the head, so the positional order differs from the order the
// checks run in. For train_to_hf, n_max is fifth and n_min is tenth.
constexpr std::string_view OPTIONS_TAIL[] = {"n_min",
                                             "forbid_punct_word_mix",
                                             "forbid_punct_tokens",
                                             "allow_space_punct_tokens",
                                             "allow_abbrev_tokens",
                                             "allow_hyphen_tokens",
                                             "allow_word_final_punct_tokens",
                                             "allow_apostrophe_tokens",
                                             "allow_cross_word_punct_word_mix_tokens",
                                             "cross_word_start_vocab",
                                             "max_token_words",
                                             "forbid_incomplete_cross_word",
                                             "keep_whitespace",
                                             "byte_fallback",
                                             "cluster",
                                             "generalise"};
constexpr std::string_view FILE_OWN[] = {"corpus_file", "out_dir"};
constexpr std::string_view ITER_OWN[] = {"texts", "out_dir"};
// The iterable entry puts these between the head and the tail, and the Parquet entry does the same
// with PARQUET_MIDDLE.
constexpr std::string_view ITER_MIDDLE[] = {"max_docs", "chunk_size"};
constexpr std::string_view PARQUET_OWN[] = {"parquet_path", "out_dir",    "text_column",
                                            "max_docs",     "batch_size", "recursive"};
constexpr std::string_view PARQUET_MIDDLE[] = {"chunk_size"};

// Params come out in group order, then in name order within each group; that sequence is the
// entry's positional order.
std::vector<Param> params(std::initializer_list<Names> groups) {
  std::vector<Param> out;
  for (Names group : groups)
    for (std::string_view name : group) out.push_back(option(name).param);
  return out;
}

// These depend on OPTIONS, which is defined earlier in this file and so is initialised before
// them.
const std::vector<Param> FILE_PARAMS = params({FILE_OWN, OPTIONS_HEAD, OPTIONS_TAIL});
const std::vector<Param> ITER_PARAMS =
    params({ITER_OWN, OPTIONS_HEAD, ITER_MIDDLE, OPTIONS_TAIL});
const std::vector<Param> PARQUET_PARAMS =
    params({PARQUET_OWN, OPTIONS_HEAD, PARQUET_MIDDLE, OPTIONS_TAIL});

// Puts one converted value into its member.
struct Store {
  // References only: a Store lives for one std::visit call inside parse_train_args.
  const ArgValue& v;
  TrainArgs& a;
  void operator()(std::string TrainArgs::*m) const { a.*m = v.text; }
  void operator()(PyObject* TrainArgs::*m) const { a.*m = v.obj; }
  void operator()(std::uint64_t TrainArgs::*m) const { a.*m = v.u64; }
  void operator()(bool TrainArgs::*m) const { a.*m = v.flag; }
  // Trainer options go into the nested options member, not into TrainArgs itself.
  void operator()(std::uint64_t TrainerOptions::*m) const { a.options.*m = v.u64; }
  void operator()(bool TrainerOptions::*m) const { a.options.*m = v.flag; }
};

// Compares names with strcmp because Param names are C strings, while option() uses string_view.
bool in_signature(const Signature& sig, const char* name) {
  for (const auto& p : sig.params)
    if (std::strcmp(p.name, name) == 0) return true;
  return false;
}

}  // namespace

const Signature TRAIN_TO_HF_SIG{"train_to_hf", FILE_PARAMS};
const Signature TRAIN_TO_HF_ITER_SIG{"train_to_hf_iter", ITER_PARAMS};
const Signature TRAIN_TO_HF_PARQUET_SIG{"train_to_hf_parquet", PARQUET_PARAMS};

bool parse_train_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames, TrainArgs& out) {
  ArgValues v;
  // On failure, out may be partly unset, but the caller returns at once with the exception already
  // set.
  if (!parse_fastcall(sig, args, nargsf, kwnames, v)) return false;
  // v[i] is taken as the converted value of sig.params[i], with defaults filled in for absent
  // arguments, so every member the signature names is written.
  for (std::size_t i = 0; i < sig.params.size(); ++i)
    std::visit(Store{v[i], out}, option(sig.params[i].name).member);
  return true;
}

bool check_train_args(const Signature& sig, const TrainArgs& a) {
  for (const auto& o : OPTIONS) {
    // Without the signature test, a check would see a member the entry never filled. train_to_hf
    // has no chunk_size, and TrainArgs leaves it at 0, which chunk_size_refused would refuse.
    if (o.check == nullptr || !in_signature(sig, o.param.name)) continue;
    // Only the first refusal is raised; later checks are not run.
    if (const char* refused = o.check(a)) {
      raise_error(Error(refused));
      return false;
    }
  }
  return true;
}

}  // namespace vt::py
