/*
 * Lists the Parquet files directly inside one directory, keeping a name only when its extension
 * matches case-insensitively and stat, following links, reports a regular file. The Dir wrapper
 * closes the directory stream on every return, including an error partway through the listing.
 */
#include "corpus/parquet_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vt {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

}  // namespace

bool is_directory(const std::string& path) {
  // c_str() would end the path at the NUL and stat a shorter path instead.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_parquet_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A dot at index 0 starts a hidden name rather than an extension: ".parquet" fails, while
  // "a.PARQUET" passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  static constexpr std::string_view WANT = "parquet";
  if (ext.size() != WANT.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != WANT[i]) return false;
  }
  return true;
}

Result<std::vector<std::string>> list_parquet_files(const std::string& dir) {
  Dir d(::opendir(dir.c_str()));
  if (d.get() == nullptr) return Error::os(errno).context("read_dir failed");
  std::string prefix = dir;
  // The separator is added only when missing, so "d" and "d/" both give "d/x.parquet".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on error, and only a changed errno tells the two
    // apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Error::os(errno).context("read_dir entry failed");
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !has_parquet_extension(name)) continue;
    std::string path = prefix;
    path += name;
    if (is_regular_file(path)) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace vt
