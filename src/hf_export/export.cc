#include "hf_export/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "diag/log.h"
#include "encode/dp_tokenizer.h"
#include "hf_export/embedded.h"
#include "hf_export/tokenizer_json.h"
#include "lib/fd_io.h"
#include "lib/json.h"

namespace vt {

bool is_special(std::string_view token) { return special_rank(token) != NOT_SPECIAL_RANK; }

std::uint32_t special_rank(std::string_view token) {
  for (std::uint32_t rank = 0; rank < std::size(SPECIAL_TOKENS); ++rank)
    if (token == SPECIAL_TOKENS[rank]) return rank;
  return NOT_SPECIAL_RANK;
}

namespace {

// A path the kernel would silently cut at the first NUL is refused instead.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A file written through one fixed buffer. The first error sticks; later
// writes are dropped and finish() reports it.
class BufferedFile {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  BufferedFile() = default;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Creates the file, which must not exist, mode 0666 before the umask.
  Status create(const std::string& path) {
    if (has_nul(path)) return Error::os(EINVAL);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return Error::os(errno);
    return {};
  }

  void put(std::string_view s) {
    while (!s.empty() && err_ == 0) {
      if (len_ == BUFFER_SIZE) flush();
      std::size_t n = std::min(s.size(), BUFFER_SIZE - len_);
      std::memcpy(buf_ + len_, s.data(), n);
      len_ += n;
      s.remove_prefix(n);
    }
  }
  void put(char c) { put(std::string_view(&c, 1)); }

  // Flushes, syncs to the disk and closes; the first error of any write,
  // of the sync or of the close.
  Status finish() {
    flush();
    int fd = fd_;
    fd_ = -1;
    if (err_ == 0 && ::fsync(fd) != 0) err_ = errno;
    if (::close(fd) != 0 && err_ == 0) err_ = errno;
    if (err_ != 0) return Error::os(err_);
    return {};
  }

 private:
  void flush() {
    if (err_ == 0 && len_ > 0) err_ = write_all(fd_, buf_, len_);
    len_ = 0;
  }

  int fd_ = -1;
  int err_ = 0;             // errno of the first failed write
  std::size_t len_ = 0;     // bytes pending in buf_
  char buf_[BUFFER_SIZE];
};

// Creates `path` and its missing parents, mode 0777 before the umask; an
// existing directory is fine. 0 or the errno that stopped it. The empty path
// fails (ENOENT) rather than meaning the current directory, so a missing
// out_dir never overwrites a README.md where the process happens to run.
// Each directory it creates is appended to `created` (parents first).
int make_dirs(const std::string& path, std::vector<std::string>* created) {
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (created) created->push_back(path);
    return 0;
  }
  int err = errno;
  if (err == ENOENT) {
    std::size_t end = path.find_last_not_of('/');
    std::size_t cut = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    if (cut != std::string::npos) {
      std::size_t parent_end = path.find_last_not_of('/', cut);
      std::string parent = parent_end == std::string::npos ? "/" : path.substr(0, parent_end + 1);
      if (int parent_err = make_dirs(parent, created)) return parent_err;
      if (::mkdir(path.c_str(), 0777) == 0) {
        if (created) created->push_back(path);
        return 0;
      }
      err = errno;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

// The files of one export, each written to a temporary name beside its
// place and moved there only once all are complete: a failure (a full
// disk) leaves the directory as it was, and a tokenizer already there stays
// loadable. vocab.json is moved last, so a directory holding it is whole.
class Staged {
 public:
  explicit Staged(const std::string& dir) : dir_(dir) {}
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    for (const auto& f : files_) ::unlink(f.temp.c_str());
  }

  Status add(std::string_view name, std::string_view text) {
    static std::atomic<std::uint64_t> exports{0};
    if (tag_.empty()) tag_ = std::to_string(::getpid()) + "_" + std::to_string(exports++);
    File f{join_path(dir_, name), join_path(dir_, "." + std::string(name) + ".tmp" + tag_)};
    BufferedFile out;
    if (auto opened = out.create(f.temp); !opened) return opened;
    files_.push_back(f);
    out.put(text);
    return out.finish();
  }

  // Moves every file into place in the order added, then syncs the
  // directory. A place that cannot take a file (a directory of that name)
  // fails before anything moves.
  Status commit() {
    for (const auto& f : files_) {
      struct stat st;
      if (::lstat(f.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error::os(EISDIR);
    }
    for (auto& f : files_) {
      if (::rename(f.temp.c_str(), f.path.c_str()) != 0) return Error::os(errno);
      f.temp.clear();
    }
    files_.clear();
    if (int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
    return {};
  }

 private:
  struct File {
    std::string path, temp;
  };
  std::string dir_;
  std::string tag_;  // makes the temporary names this export's own
  std::vector<File> files_;
};

JsonValue special_tokens_map() {
  JsonValue v = JsonValue::object();
  v.add("bos_token", "<s>");
  v.add("eos_token", "</s>");
  v.add("mask_token", "<mask>");
  v.add("pad_token", "<pad>");
  v.add("unk_token", "<unk>");
  return v;
}

// The encoder switches on at export, by variable name; the exported script
// applies them on load. Nothing is added while all are off, so the default
// file keeps its bytes.
std::vector<JsonValue> switch_names(const DpOptions& o) {
  std::vector<JsonValue> on;
  if (o.cross_word_whole_only) on.emplace_back("VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY");
  if (o.forbid_end_inner) on.emplace_back("VANTRI_TOKENIZER_FORBID_END_INNER");
  if (o.forbid_punct_tokens) on.emplace_back("VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS");
  return on;
}

JsonValue tokenizer_config(const DpOptions& switches) {
  JsonValue auto_map = JsonValue::object();
  auto_map.add("AutoTokenizer",
               JsonValue::array({"tokenization_vantri_tokenizer.VantriTokenizer", JsonValue()}));
  JsonValue v = special_tokens_map();
  v.add("auto_map", std::move(auto_map));
  v.add("model_max_length", std::uint64_t{1000000000});
  v.add("tokenizer_class", "VantriTokenizer");
  if (auto on = switch_names(switches); !on.empty()) {
    v.add("encoder_switches", JsonValue::array(std::move(on)));
  }
  // The text options, read back by the script's constructor (as keyword
  // arguments) and by DpTokenizer; only when on.
  if (switches.keep_whitespace) v.add("keep_whitespace", JsonValue::boolean(true));
  if (switches.byte_fallback) v.add("byte_fallback", JsonValue::boolean(true));
  return v;
}

// Special tokens by rank, then everything else by bytes: a total order, so
// the ids never depend on the order the trainer produced the tokens in.
bool export_order(std::string_view a, std::string_view b) {
  std::uint32_t rank_a = special_rank(a), rank_b = special_rank(b);
  if (rank_a != rank_b) return rank_a < rank_b;
  return a < b;
}

}  // namespace

Status OutDir::prepare(const std::string& path) {
  if (has_nul(path)) return Error::os(EINVAL);
  if (int err = make_dirs(path, &created_)) return Error::os(err);
  // A directory that exists but takes no files (read-only, no permission)
  // fails now, not after the training.
  const std::string probe = join_path(path, ".vt_write_probe" + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(probe.c_str());
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Error::os(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

OutDir::~OutDir() {
  if (kept_) return;
  // Only what this object created, and only while still empty.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
}

Result<VocabMap> export_from_trained(const std::vector<std::string>& tokens,
                                     const std::string& out_dir, ExportText text) {
  // 1. Every distinct string plus the specials (and the byte tokens); views,
  // so nothing is copied yet.
  std::vector<std::string_view> ordered(tokens.begin(), tokens.end());
  ordered.insert(ordered.end(), std::begin(SPECIAL_TOKENS), std::end(SPECIAL_TOKENS));
  std::vector<std::string> byte_tokens;
  if (text.byte_fallback) {
    byte_tokens.reserve(256);
    for (unsigned b = 0; b < 256; ++b) byte_tokens.push_back(byte_token(b));
    ordered.insert(ordered.end(), byte_tokens.begin(), byte_tokens.end());
  }
  // 2. Final order, duplicates collapsed (equal strings are adjacent once sorted).
  std::sort(ordered.begin(), ordered.end(), export_order);
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());

  // 3. Ids by position.
  VocabMap vocab;
  vocab.reserve(ordered.size());
  JsonValue vocab_json = JsonValue::object();
  vocab_json.reserve(ordered.size());
  for (std::size_t id = 0; id < ordered.size(); ++id) {
    vocab.emplace(std::string(ordered[id]), static_cast<std::uint32_t>(id));
    vocab_json.add(std::string(ordered[id]), std::uint64_t{id});
  }
  // The fast tokenizer's file, built while the tokens are at hand in id order.
  DpOptions switches = DpOptions::from_env();
  switches.keep_whitespace = text.keep_whitespace;
  switches.byte_fallback = text.byte_fallback;
  auto fast = hf_tokenizer_json(ordered, switches);
  ordered = {};

  // 4. The directory.
  if (has_nul(out_dir)) return Error::os(EINVAL);
  if (int err = make_dirs(out_dir, nullptr)) return Error::os(err);

  // 5 to 9. The files, vocab.json last into place; the first failure ends
  // the export with nothing changed.
  Staged files(out_dir);
  if (auto s = files.add("tokenizer_config.json", json_file_text(tokenizer_config(switches))); !s)
    return std::move(s).error();
  if (auto s = files.add("special_tokens_map.json", json_file_text(special_tokens_map())); !s)
    return std::move(s).error();
  if (auto s = files.add("tokenization_vantri_tokenizer.py", tokenizer_script()); !s)
    return std::move(s).error();
  if (auto s = files.add("README.md", export_readme()); !s) return std::move(s).error();
  if (fast) {
    if (auto s = files.add("tokenizer.json", json_file_text(*fast)); !s) return std::move(s).error();
  } else {
    // An earlier export's file would describe other tokens or switches.
    const std::string fast_path = join_path(out_dir, "tokenizer.json");
    if (::unlink(fast_path.c_str()) != 0 && errno != ENOENT) return Error::os(errno);
    log_at(1, "export", "tokenizer.json not written: " + fast.error().message());
  }
  if (auto s = files.add("vocab.json", json_file_text(vocab_json)); !s)
    return std::move(s).error();
  vocab_json = JsonValue();
  if (auto s = files.commit(); !s) return std::move(s).error();
  return vocab;
}

}  // namespace vt
