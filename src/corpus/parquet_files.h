// Choosing the Parquet files of a directory without descending into it, for
// the Parquet entry's recursive=false mode (with recursive=true the reader
// library discovers the files itself).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace vt {

// True when `path` names a directory, symbolic links followed. A path with a
// NUL byte names nothing.
bool is_directory(const std::string& path);

// True when the text after the last "." of `name` is "parquet" in any ASCII
// case. A name whose only "." is its first character has no extension, so
// ".parquet" is not a Parquet file name.
bool has_parquet_extension(std::string_view name);

// The regular files (links followed) with a Parquet extension directly in
// `dir`, as `dir` + "/" (unless it ends with one) + name, in the order the
// system lists them; subdirectories are not entered. Names are raw bytes.
// Errors: "read_dir failed: <os text>", "read_dir entry failed: <os text>".
Result<std::vector<std::string>> list_parquet_files(const std::string& dir);

}  // namespace vt
