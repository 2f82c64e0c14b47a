/*
 * Turns errors into text. OS error codes become their strerror text plus the code. The layers of
 * an error are joined with the outermost first, and a failed VT_CHECK throws InternalFault naming
 * the condition and the file's base name.
 */
#include "lib/result.h"

#include <cstring>

namespace vt {

Error Error::os(int err) {
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return Error(std::string(msg) + " (os error " + std::to_string(err) + ")");
}

std::string Error::message() const {
  std::string out;
  // layers_ holds the cause first, so walking it in reverse gives "outer: open: cause".
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

void fail_check(const char* what, const char* file, int line) {
  const char* base = std::strrchr(file, '/');
  throw InternalFault(std::string("internal invariant broken: ") + what + " (" +
                      (base ? base + 1 : file) + ":" + std::to_string(line) + ")");
}

}  // namespace vt
