// The tokenizer directory: the trained token strings get their final ids
// (the five special tokens first, then byte order) and are written with two
// fixed configuration files, the remote-code script and the README.
//
// The ids assigned here are the only ones any user of the vocabulary sees;
// training ids never leave the trainer. All JSON goes through one writer with
// a fixed layout (lib/json.h), so re-exporting the same tokens gives
// identical bytes.
//
//   auto vocab = export_from_trained(interner.tokens, "out/tok");
//   if (!vocab) return std::move(vocab).error();   // "File exists (os error 17)"
//
// Errors are the operating system's text only: no path, no context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "lib/result.h"
#include "lib/strings.h"
#include "text/tokens.h"

namespace vt {

using VocabMap = absl::flat_hash_map<std::string, TokenId, StrHash, StrEq>;

// special_rank of every string that is not one of the five.
inline constexpr std::uint32_t NOT_SPECIAL_RANK = 100;

// True exactly for "<unk>", "<pad>", "<s>", "</s>", "<mask>" (byte comparison,
// case-sensitive).
bool is_special(std::string_view token);
// Their ids: 0 for "<unk>" up to 4 for "<mask>"; NOT_SPECIAL_RANK for any other string.
std::uint32_t special_rank(std::string_view token);

// The output directory of a training call, made sure of before training so
// that a bad out_dir costs no training: prepare() creates it with its
// missing parents (errors as the export gives them) and checks that a file
// can be created in it (read-only, no permission). Unless keep() is
// called, the directories it created are removed again when the object
// goes, if still empty, so a failed or interrupted call leaves nothing.
class OutDir {
 public:
  OutDir() = default;
  OutDir(const OutDir&) = delete;
  OutDir& operator=(const OutDir&) = delete;
  ~OutDir();
  Status prepare(const std::string& path);
  void keep() { kept_ = true; }

 private:
  std::vector<std::string> created_;  // parents first
  bool kept_ = false;
};

// The text options of a training run, which the export records.
struct ExportText {
  bool keep_whitespace = false;  // "keep_whitespace": true in tokenizer_config.json
  bool byte_fallback = false;    // the 256 byte tokens added; "byte_fallback": true
};

// Assigns the final ids to `tokens` (duplicates collapse, the specials are
// added when missing, and with byte_fallback the byte tokens "<0x00>" to
// "<0xFF>") and writes vocab.json, tokenizer_config.json,
// special_tokens_map.json, the tokenizer script and README.md into `out_dir`,
// created with its parents (mode 0777 before the umask). Each file is
// written to a temporary name beside its place, synced, and moved into
// place once all five are complete, vocab.json last: the first failing step
// ends the export and leaves the directory's files as they were.
// The text options are written to tokenizer_config.json only when on, so
// that a default export keeps its bytes.
Result<VocabMap> export_from_trained(const std::vector<std::string>& tokens,
                                     const std::string& out_dir, ExportText text = {});

}  // namespace vt
