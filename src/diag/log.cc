/*
 * Writes each log line to standard error under a process-wide mutex, then appends it to the log
 * file, which is opened per line. The level and file path live in function-local statics computed
 * on first use, so later changes to the environment have no effect. Timestamps come from the
 * system clock and are formatted as UTC, using integer arithmetic that turns a day count into a
 * calendar date.
 */
#include "diag/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "lib/env.h"
#include "lib/strings.h"

namespace vt {
namespace {

std::uint8_t compute_level() {
  // LOG_LEVEL wins whenever it is set, even with a value parse_log_level does not know, which
  // gives 2 rather than falling through to LOG_DEBUG.
  if (auto v = env::get_utf8("LOG_LEVEL")) return parse_log_level(*v);
  if (env::switch_on("LOG_DEBUG")) return 3;
  return 2;
}

const std::string& log_path() {
  static const std::string path = [] {
    if (auto v = env::get_utf8("LOG_FILE")) return *v;
    return std::string("vantri_tokenizer.log");
  }();
  return path;
}

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // The epoch is shifted so that days count from 0000-03-01, which puts the leap day at the end of
  // each year; an era is 400 years, or 146097 days. For z=0: z=719468, era=4, doe=135080, yoe=369,
  // doy=306, mp=10, d=1, m=1, y=1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

std::uint8_t parse_log_level(std::string_view value) {
  std::string v(trim_white_space(value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "0" || v == "e" || v == "err" || v == "error") return 0;
  if (v == "1" || v == "w" || v == "warn" || v == "warning") return 1;
  if (v == "2" || v == "i" || v == "info") return 2;
  if (v == "3" || v == "d" || v == "dbg" || v == "debug") return 3;
  return 2;
}

std::uint8_t log_level() {
  // Read once per process: later calls never look at the environment again.
  static const std::uint8_t level = compute_level();  // thread-safe, once
  return level;
}

std::string format_rfc3339_millis(std::int64_t unix_millis) {
  // Floor division so that negative times work: -1 ms gives secs=-1 and millis=999, which formats
  // as 1969-12-31T23:59:59.999Z.
  std::int64_t secs = unix_millis >= 0 ? unix_millis / 1000 : (unix_millis - 999) / 1000;
  int millis = static_cast<int>(unix_millis - secs * 1000);
  // Same flooring for days, so sod always lies between 0 and 86399.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int sod = static_cast<int>(secs - days * 86400);
  int y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", y, mo, d, sod / 3600,
                (sod / 60) % 60, sod % 60, millis);
  return buf;
}

void log_at(std::uint8_t level, std::string_view tag, std::string_view message) {
  // Returns before any clock read or formatting, so a disabled level costs one comparison.
  if (level > log_level()) return;
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string line;
  // 48 covers the brackets, the 24-character timestamp and the pid.
  line.reserve(48 + tag.size() + message.size());
  line += '[';
  line += format_rfc3339_millis(ms);
  line += "][pid=";
  line += std::to_string(::getpid());
  line += "][";
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  {
    std::lock_guard<std::mutex> lock(stderr_mutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Opened anew for every line, so a log file removed between lines is created again; if the open
  // fails the file copy is dropped, and the standard error copy has already been written.
  int fd = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // The line and its "\n" are two writes, as documented: no file lock.
  ssize_t ignored = ::write(fd, line.data(), line.size() - 1);
  ignored = ::write(fd, "\n", 1);
  (void)ignored;
  ::close(fd);
}

}  // namespace vt
