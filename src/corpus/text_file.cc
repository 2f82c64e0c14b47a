#include "corpus/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/env.h"
#include "lib/interrupt.h"

namespace vt {
namespace {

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

Status for_each_line(const std::string& path,
                     const std::function<Status(std::string_view)>& on_line) {
  // c_str() would cut the path at a NUL and open another file.
  if (path.find('\0') != std::string::npos) return Error::os(EINVAL);
  int raw;
  while ((raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR)
    check_interrupt();  // a FIFO blocks in open until a writer comes
  if (raw < 0) return Error::os(errno);
  Fd fd(raw);
  std::string line;  // a line split across reads; reused
  auto finish = [&](std::string_view text) -> Status {
    if (!env::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
    return on_line(text);
  };
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno != EINTR) return Error::os(errno);
      check_interrupt();
      continue;
    }
    if (n == 0) break;
    check_interrupt();
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!nl) {
        line.append(p, end);
        break;
      }
      std::string_view text;
      if (line.empty()) {
        text = std::string_view(p, nl - p);  // whole line in the buffer: no copy
      } else {
        line.append(p, nl);
        text = line;
      }
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (auto st = finish(text); !st) return st;
      line.clear();
      p = nl + 1;
    }
  }
  if (!line.empty()) {
    if (auto st = finish(line); !st) return st;
  }
  return {};
}

}  // namespace vt
