/*
 * Reads a file into a Corpus line by line. It keeps each line that is not blank after trimming
 * white space and adds that line's character count to the total. Lines end at "\n", with one
 * trailing "\r" dropped. The last line needs no newline, and any line that is not valid UTF-8
 * fails the whole read.
 */
#include "entries/corpus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/env.h"
#include "text/normalize.h"

namespace vt {
namespace {

// Closes the descriptor on every return path of read_corpus.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<Corpus> read_corpus(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::os(errno);
  Corpus c;
  std::string line;
  auto finish_line = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!env::is_valid_utf8(line)) return false;
    if (!trim_white_space(line).empty()) {
      c.total_chars += count_chars(line);
      c.lines.push_back(std::move(line));
    }
    line.clear();
    return true;
  };
  char buf[8192];
  bool pending = false;  // bytes after the last "\n"
  for (;;) {
    // A read interrupted by a signal (EINTR) is retried; any other error fails with its errno.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      // A line that crosses an 8192-byte buffer boundary is joined across reads in line.
      if (!nl) {
        line.append(p, end);
        pending = true;
        break;
      }
      line.append(p, nl);
      pending = false;
      if (!finish_line()) return Error("stream did not contain valid UTF-8");
      p = nl + 1;
    }
  }
  // A final line without "\n" is finished here. After a trailing newline, pending is false, so no
  // empty extra line is processed.
  if (pending && !finish_line()) return Error("stream did not contain valid UTF-8");
  return c;
}

}  // namespace vt
