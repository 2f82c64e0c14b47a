// The two fixed texts of every tokenizer directory, embedded byte for byte at
// build time from src/hf_export/tokenization_vantri_tokenizer.py and
// src/hf_export/export_readme.md (the build regenerates them when the files
// change). Nothing in them depends on a training run.
#pragma once

#include <string_view>

namespace vt {

// The remote-code tokenizer module, written as tokenization_vantri_tokenizer.py.
std::string_view tokenizer_script();
// The user README, written as README.md.
std::string_view export_readme();

}  // namespace vt
