// The descriptor side of the worker pipes, apart from the message encoding:
// signals, polling and partial reads and writes are handled here only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/result.h"

namespace vt::mp {

// Buffered I/O of 8192 bytes over a file descriptor it does not own.
// Reads and writes retry on EINTR. On a non-blocking descriptor they wait
// for it in slices of 100 ms and call `check` between slices (it may throw,
// for Ctrl-C), so that a peer that stopped reading or writing never holds
// the caller in the kernel.
using WaitCheck = void (*)();

class FdReader {
 public:
  explicit FdReader(int fd, WaitCheck check = nullptr) : fd_(fd), check_(check) {}
  // Fills out completely; an error carries the system's text, and at end of
  // input the text of an exact read that ran out of data.
  Status read_exact(std::span<std::uint8_t> out);
  // True when the input ended before any further byte (a peer that closed
  // its end between messages).
  Result<bool> at_end();
  int fd() const { return fd_; }
  // Bytes read from the descriptor and not yet consumed.
  std::size_t buffered() const { return end_ - pos_; }

 private:
  int fd_;
  WaitCheck check_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(8192);
  std::size_t pos_ = 0, end_ = 0;
};

class FdWriter {
 public:
  explicit FdWriter(int fd, WaitCheck check = nullptr) : fd_(fd), check_(check) {}
  Status write(std::span<const std::uint8_t> data);
  Status flush();
  int fd() const { return fd_; }

 private:
  int fd_;
  WaitCheck check_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(8192);
  std::size_t len_ = 0;
};

}  // namespace vt::mp
