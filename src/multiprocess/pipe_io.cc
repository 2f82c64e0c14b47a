#include "multiprocess/pipe_io.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace vt::mp {
namespace {

// Writing to a pipe whose reader has gone raises SIGPIPE, which kills the
// process unless it is ignored. The interpreter ignores it (Python sets
// SIG_IGN at start-up), but a native host embedding the worker may not, and
// the caller must see "Broken pipe" as an error value either way. Changing
// the process-wide disposition would be a surprise to the host, so while
// writing we block SIGPIPE in this thread only and discard the one our
// write raised.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
        !(current.sa_flags & SA_SIGINFO))
      return;  // nothing to guard against
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    active_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void broke() { broke_ = true; }
  ~SigpipeBlock() {
    if (!active_) return;
    int saved = errno;
    if (broke_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool active_ = false;
  bool was_pending_ = false;
  bool broke_ = false;
};

// Waits until fd is ready for `events`, in slices that call `check`.
void wait_ready(int fd, short events, WaitCheck check) {
  for (;;) {
    if (check != nullptr) check();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, 100);
    if (r > 0 || (r < 0 && errno != EINTR)) return;  // the next call reports a failure
  }
}

// Writes all n bytes; `done` counts what was written, also on failure.
Status write_all(int fd, const std::uint8_t* p, std::size_t n, std::size_t& done, WaitCheck check) {
  done = 0;
  SigpipeBlock block;
  while (done < n) {
    std::size_t chunk = std::min<std::size_t>(n - done, SSIZE_MAX);
    ssize_t w = ::write(fd, p + done, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, POLLOUT, check);
        continue;
      }
      int err = errno;
      if (err == EPIPE) block.broke();
      return Error::os(err);
    }
    if (w == 0) return Error("failed to write whole buffer");
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// Reads up to n bytes; 0 at end of input.
Result<std::size_t> read_some(int fd, std::uint8_t* p, std::size_t n, WaitCheck check) {
  for (;;) {
    ssize_t r = ::read(fd, p, std::min<std::size_t>(n, SSIZE_MAX));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLIN, check);
      continue;
    }
    if (errno != EINTR) return Error::os(errno);
  }
}

}  // namespace

Status FdReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = std::min(end_ - pos_, out.size());
  if (got) std::memcpy(out.data(), buf_.data() + pos_, got);
  pos_ += got;
  while (got < out.size()) {
    std::size_t want = out.size() - got;
    if (want >= buf_.size()) {
      // A large read goes straight to its destination, not through the buffer.
      auto r = read_some(fd_, out.data() + got, want, check_);
      if (!r) return std::move(r).error();
      if (*r == 0) return Error("failed to fill whole buffer");
      got += *r;
      continue;
    }
    auto r = read_some(fd_, buf_.data(), buf_.size(), check_);
    if (!r) return std::move(r).error();
    if (*r == 0) return Error("failed to fill whole buffer");
    std::size_t take = std::min(*r, want);
    std::memcpy(out.data() + got, buf_.data(), take);
    pos_ = take;
    end_ = *r;
    got += take;
  }
  return {};
}

Result<bool> FdReader::at_end() {
  if (pos_ < end_) return false;
  auto r = read_some(fd_, buf_.data(), buf_.size(), check_);
  if (!r) return std::move(r).error();
  pos_ = 0;
  end_ = *r;
  return *r == 0;
}

Status FdWriter::write(std::span<const std::uint8_t> data) {
  if (len_ + data.size() > buf_.size()) {
    if (auto st = flush(); !st) return st;
  }
  if (data.size() >= buf_.size()) {
    std::size_t done = 0;
    return write_all(fd_, data.data(), data.size(), done, check_);
  }
  std::memcpy(buf_.data() + len_, data.data(), data.size());
  len_ += data.size();
  return {};
}

// The descriptor is written directly, so there is no further layer (such as
// a stdio buffer over standard output) left to flush.
Status FdWriter::flush() {
  if (len_ == 0) return {};
  std::size_t done = 0;
  Status st = write_all(fd_, buf_.data(), len_, done, check_);
  // Keep what was not written, as a retry would need it.
  std::memmove(buf_.data(), buf_.data() + done, len_ - done);
  len_ -= done;
  return st;
}

}  // namespace vt::mp
