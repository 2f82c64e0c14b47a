// Writing to a file descriptor without losing bytes to short writes or
// signals.
#pragma once

#include <cstddef>

namespace vt {

// Writes all of [data, data + n) to fd, retrying short writes and EINTR.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t n);

}  // namespace vt
