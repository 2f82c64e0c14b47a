/*
 * Writes a whole buffer to a descriptor, looping until every byte is written or a write fails with
 * something other than EINTR.
 */
#include "lib/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vt {

int write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t done = ::write(fd, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return 0;
}

}  // namespace vt
