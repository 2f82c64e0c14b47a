#include "entries/train_args_py.h"

#include <cstring>

namespace vt::py {
namespace {

using K = ArgKind;

// The training options shared by the three entries, in signature order
// after their own leading parameters.
#define VT_TRAIN_OPTIONS_HEAD                                                              \
  opt_u64("num_merges", 50000), opt_u64("aim_token_num", 20000), opt_u64("n_max", 6),      \
      opt_u64("max_token_chars", 0), opt_u64("num_workers", 0),                            \
      opt_bool("multi_process", false), opt_bool("use_heap", false)
#define VT_TRAIN_OPTIONS_TAIL                                                              \
  opt_u64("n_min", 2), opt_bool("forbid_punct_word_mix", false),                           \
      opt_bool("forbid_punct_tokens", false), opt_bool("allow_space_punct_tokens", false), \
      opt_bool("allow_abbrev_tokens", false), opt_bool("allow_hyphen_tokens", false),      \
      opt_bool("allow_word_final_punct_tokens", false),                                    \
      opt_bool("allow_apostrophe_tokens", false),                                          \
      opt_bool("allow_cross_word_punct_word_mix_tokens", false),                           \
      opt_u64("cross_word_start_vocab", 0), opt_u64("max_token_words", 0),                 \
      opt_bool("forbid_incomplete_cross_word", false)

const Param FILE_PARAMS[] = {
    req("corpus_file", K::Text), req("out_dir", K::Text), VT_TRAIN_OPTIONS_HEAD,
    VT_TRAIN_OPTIONS_TAIL};
const Param ITER_PARAMS[] = {
    req("texts", K::Any), req("out_dir", K::Text), VT_TRAIN_OPTIONS_HEAD,
    opt_u64("max_docs", 0), opt_u64("chunk_size", 4096), VT_TRAIN_OPTIONS_TAIL};
const Param PARQUET_PARAMS[] = {
    req("parquet_path", K::Text), req("out_dir", K::Text), opt_text("text_column", "text"),
    opt_u64("max_docs", 0), opt_u64("batch_size", 8192), opt_bool("recursive", true),
    VT_TRAIN_OPTIONS_HEAD, opt_u64("chunk_size", 4096), VT_TRAIN_OPTIONS_TAIL};

#undef VT_TRAIN_OPTIONS_HEAD
#undef VT_TRAIN_OPTIONS_TAIL

}  // namespace

const Signature TRAIN_TO_HF_SIG{"train_to_hf", FILE_PARAMS};
const Signature TRAIN_TO_HF_ITER_SIG{"train_to_hf_iter", ITER_PARAMS};
const Signature TRAIN_TO_HF_PARQUET_SIG{"train_to_hf_parquet", PARQUET_PARAMS};

bool parse_train_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames, TrainArgs& out) {
  ArgValues v;
  if (!parse_fastcall(sig, args, nargsf, kwnames, v)) return false;
  auto& o = out.options;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const std::string_view name = sig.params[i].name;
    const ArgValue& a = v[i];
    if (name == "corpus_file") out.corpus_file = a.text;
    else if (name == "texts") out.texts = a.obj;
    else if (name == "parquet_path") out.parquet_path = a.text;
    else if (name == "out_dir") out.out_dir = a.text;
    else if (name == "text_column") out.text_column = a.text;
    else if (name == "max_docs") out.max_docs = a.u64;
    else if (name == "batch_size") out.batch_size = a.u64;
    else if (name == "recursive") out.recursive = a.flag;
    else if (name == "chunk_size") out.chunk_size = a.u64;
    else if (name == "n_min") out.n_min = a.u64;
    else if (name == "n_max") out.n_max = a.u64;
    else if (name == "num_merges") o.num_merges = a.u64;
    else if (name == "aim_token_num") o.aim_token_num = a.u64;
    else if (name == "max_token_chars") o.max_token_chars = a.u64;
    else if (name == "num_workers") o.num_workers = a.u64;
    else if (name == "multi_process") o.multi_process = a.flag;
    else if (name == "use_heap") o.use_heap = a.flag;
    else if (name == "forbid_punct_word_mix") o.forbid_punct_word_mix = a.flag;
    else if (name == "forbid_punct_tokens") o.forbid_punct_tokens = a.flag;
    else if (name == "allow_space_punct_tokens") o.allow_space_punct_tokens = a.flag;
    else if (name == "allow_abbrev_tokens") o.allow_abbrev_tokens = a.flag;
    else if (name == "allow_hyphen_tokens") o.allow_hyphen_tokens = a.flag;
    else if (name == "allow_word_final_punct_tokens") o.allow_word_final_punct_tokens = a.flag;
    else if (name == "allow_apostrophe_tokens") o.allow_apostrophe_tokens = a.flag;
    else if (name == "allow_cross_word_punct_word_mix_tokens")
      o.allow_cross_word_punct_word_mix_tokens = a.flag;
    else if (name == "cross_word_start_vocab") o.cross_word_start_vocab = a.u64;
    else if (name == "max_token_words") o.max_token_words = a.u64;
    else if (name == "forbid_incomplete_cross_word") o.forbid_incomplete_cross_word = a.flag;
  }
  o.recompute_each_step = false;
  return true;
}

}  // namespace vt::py
