/*
 * Writes and reads the spill files of a merge step. A BucketWriter buffers records behind an
 * 8-byte zero placeholder, and finalize() later overwrites that placeholder with the real count.
 * The order is create, then append as often as needed, then finalize before the writer is dropped.
 * Without finalize the count stays zero, and read_bucket_file_into then reports the file as empty.
 * The manifest functions store two bit sets of buckets, and diff_bits_to_indices turns such a set
 * into a list of bucket numbers. Both readers take their bytes through FileReader, whose exact
 * reads fail on a short file instead of returning part of it.
 */
#include "multiprocess/spill.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstring>
#include <filesystem>
#include <utility>

#include "lib/env.h"
#include "lib/fd_io.h"

namespace vt::mp {
namespace {

// Both the writer's flush threshold and the reader's refill size.
constexpr std::size_t IO_BUF = 8192;

// Stores the low `bytes` bytes of v, least significant first, and drops the rest: v = 0x0102 with
// bytes = 4 gives 02 01 00 00.
void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The inverse of put_le: the bytes 02 01 00 00 read with bytes = 4 give 0x0102.
std::uint64_t get_le(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

// A path the kernel would cut at the first NUL names another file.
int open_file(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  // Retries on EINTR. O_CLOEXEC keeps the descriptor from passing to a program started by exec.
  // The mode applies only when O_CREAT creates the file.
  int fd;
  while ((fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666)) < 0 && errno == EINTR) {
  }
  return fd;
}

// Closes the descriptor on scope exit, so every early error return of the manifest functions
// releases it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Buffered exact reads of a file it does not own.
class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  // Refills the buffer only once it is used up. End of file before n bytes is an error, and the
  // bytes copied before it are consumed all the same.
  Status read_exact(void* out, std::size_t n) {
    auto* dst = static_cast<std::uint8_t*>(out);
    while (n > 0) {
      if (pos_ == end_) {
        ssize_t got = ::read(fd_, buf_, sizeof buf_);
        if (got < 0) {
          if (errno == EINTR) continue;
          return Error::os(errno);
        }
        if (got == 0) return Error("failed to fill whole buffer");
        pos_ = 0;
        end_ = static_cast<std::size_t>(got);
      }
      std::size_t take = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_ + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return {};
  }
  Result<std::uint64_t> u64() {
    std::uint8_t b[8];
    if (auto st = read_exact(b, 8); !st) return std::move(st).error();
    return get_le(b, 8);
  }

 private:
  int fd_;
  std::uint8_t buf_[IO_BUF];
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

// A name "<prefix>1234_x" yields pid 1234. If the '_' comes right after the prefix, there are no
// digits and the entry is skipped.
void remove_stale_dirs(const std::string& base, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::size_t cut = name.find('_', prefix.size());
    if (cut == std::string::npos || cut == prefix.size()) continue;
    auto pid = env::parse_u64(std::string_view(name).substr(prefix.size(), cut - prefix.size()));
    // Limiting the pid to 1..INT32_MAX keeps the cast to pid_t from wrapping, and it never signals
    // 0, which would mean the process group.
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) continue;
    // Only ESRCH proves the process is gone. EPERM means it exists under another user.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory is never removed through it.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
}

// For dir "/tmp/s", old_side true and b = 7, the result is "/tmp/s/old_7.bin". An empty dir gives
// "old_7.bin".
std::string bucket_path(const std::string& dir, bool old_side, std::uint64_t b) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += old_side ? "old_" : "new_";
  p += std::to_string(b);
  p += ".bin";
  return p;
}

// --- writing ------------------------------------------------------------------

BucketWriter::BucketWriter(int fd) : fd_(fd) { buf_.reserve(IO_BUF); }

// Setting the source's descriptor to -1 keeps its destructor from closing the file this writer now
// owns.
BucketWriter::BucketWriter(BucketWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), count_(o.count_) {}

BucketWriter::~BucketWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<BucketWriter> BucketWriter::create(const std::string& path) {
  int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return Error::os(errno);
  BucketWriter w(fd);
  const std::uint8_t placeholder[8] = {};
  // The placeholder takes the first 8 buffered bytes, so the records start at offset 8.
  w.buf_.insert(w.buf_.end(), placeholder, placeholder + 8);
  return w;
}

// The buffer is cleared even when the write fails: those bytes are lost and only the error is
// reported.
Status BucketWriter::flush() {
  if (buf_.empty()) return {};
  int err = write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  if (err) return Error::os(err);
  return {};
}

Status BucketWriter::put(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // Flushing only when the buffer is full keeps it at IO_BUF bytes at most, within the reserved
    // capacity.
    if (buf_.size() == IO_BUF)
      if (auto st = flush(); !st) return st;
    std::size_t take = std::min(n, IO_BUF - buf_.size());
    buf_.insert(buf_.end(), p, p + take);
    p += take;
    n -= take;
  }
  return {};
}

// The record is u64 length, then u32 ids, then u32 freq and u64 score, which makes rec 84 bytes. A
// 16-id key fits exactly: its last id ends at 72 and the tail at 84. For a 20-id key, the check at
// the 17th id (72 + 16 > 84) sends the first 72 bytes ahead. The remaining 4 ids and the tail, 28
// bytes, follow in a second put.
Status BucketWriter::append(const NgramKey& key, const Stat& s) {
  // One put per record: the early merges write millions of them.
  constexpr std::size_t MOST_IDS = 16;
  std::uint8_t rec[8 + 4 * MOST_IDS + 12];
  const std::size_t n = key.size();
  std::uint8_t* p = rec;
  put_le(p, n, 8);
  p += 8;
  for (std::size_t i = 0; i < n; ++i) {
    if (p + 4 + 12 > rec + sizeof rec) {  // a long key: what is encoded goes first
      if (auto st = put(rec, static_cast<std::size_t>(p - rec)); !st) return st;
      p = rec;
    }
    put_le(p, key[i], 4);
    p += 4;
  }
  put_le(p, s.freq, 4);
  put_le(p + 4, s.score, 8);
  p += 12;
  if (auto st = put(rec, static_cast<std::size_t>(p - rec)); !st) return st;
  ++count_;
  return {};
}

// Flushing first puts every record on disk before the count. pwrite at offset 0 replaces the
// placeholder without moving the file offset.
Status BucketWriter::finalize() {
  if (auto st = flush(); !st) return st;
  std::uint8_t n[8];
  put_le(n, count_, 8);
  std::size_t done = 0;
  while (done < 8) {
    ssize_t w = ::pwrite(fd_, n + done, 8 - done, static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

Status write_diff_manifest(const std::string& dir, std::uint32_t buckets,
                           const DiffManifest& m) {
  // With buckets = 10, set_bytes is 2 and the file is 4 + 4 + 2 + 2 = 12 bytes.
  const std::size_t set_bytes = (static_cast<std::size_t>(buckets) + 7) / 8;
  VT_CHECK(m.old_bits.size() == set_bytes && m.new_bits.size() == set_bytes);
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += DIFF_MANIFEST;
  int raw = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (raw < 0) return Error::os(errno);
  Fd fd(raw);
  std::vector<std::uint8_t> out(8 + 2 * set_bytes);
  std::memcpy(out.data(), MANIFEST_MAGIC, 4);
  put_le(out.data() + 4, buckets, 4);
  std::copy(m.old_bits.begin(), m.old_bits.end(), out.begin() + 8);
  std::copy(m.new_bits.begin(), m.new_bits.end(), out.begin() + 8 + set_bytes);
  if (int err = write_all(fd.get(), out.data(), out.size())) return Error::os(err);
  return {};
}

// --- reading ------------------------------------------------------------------

std::optional<DiffManifest> read_diff_manifest(const std::string& dir, std::uint64_t buckets) {
  if (buckets > UINT32_MAX) return std::nullopt;  // the manifest cannot declare it
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += DIFF_MANIFEST;
  int raw = open_file(path, O_RDONLY);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  FileReader in(fd.get());
  std::uint8_t head[8];
  if (!in.read_exact(head, 8)) return std::nullopt;
  if (std::memcmp(head, MANIFEST_MAGIC, 4) != 0) return std::nullopt;
  // Bytes after the two sets are not checked.
  if (get_le(head + 4, 4) != buckets) return std::nullopt;
  const std::size_t set_bytes = static_cast<std::size_t>((buckets + 7) / 8);
  DiffManifest m{std::vector<std::uint8_t>(set_bytes), std::vector<std::uint8_t>(set_bytes)};
  if (!in.read_exact(m.old_bits.data(), set_bytes)) return std::nullopt;
  if (!in.read_exact(m.new_bits.data(), set_bytes)) return std::nullopt;
  return m;
}

// countr_zero finds the lowest set bit and b &= b - 1 clears it. For bits {0x05} and count 3, the
// result is 0 then 2. Indices only grow, so the first one at or past count ends the scan, which
// skips the padding bits of the last byte.
std::vector<std::uint64_t> diff_bits_to_indices(std::span<const std::uint8_t> bits,
                                                std::uint64_t count) {
  std::vector<std::uint64_t> out;
  for (std::size_t byte = 0; byte < bits.size(); ++byte) {
    std::uint8_t b = bits[byte];
    while (b) {
      std::uint64_t i = byte * 8 + static_cast<std::uint64_t>(std::countr_zero(b));
      if (i >= count) return out;
      out.push_back(i);
      b &= static_cast<std::uint8_t>(b - 1);
    }
  }
  return out;
}

Result<bool> read_bucket_file_into(const std::string& path, StatsMap& map) {
  int raw = open_file(path, O_RDONLY);
  if (raw < 0) return Error::os(errno);
  Fd fd(raw);
  FileReader in(fd.get());
  auto n = in.u64();
  if (!n) return std::move(n).error();
  // A zero count, including an unfinalized file's placeholder, reads no further and reports no
  // records.
  if (*n == 0) return false;
  // Ids arrive in blocks, so a corrupt length runs into the end of the file
  // instead of into one huge allocation.
  constexpr std::size_t BLOCK = 4096;
  std::vector<TokenId> ids;
  std::uint8_t raw_ids[BLOCK * 4];
  for (std::uint64_t r = 0; r < *n; ++r) {
    auto k = in.u64();
    if (!k) return std::move(k).error();
    ids.clear();
    for (std::uint64_t left = *k; left > 0;) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, BLOCK));
      if (auto st = in.read_exact(raw_ids, take * 4); !st) return std::move(st).error();
      for (std::size_t i = 0; i < take; ++i)
        ids.push_back(static_cast<TokenId>(get_le(raw_ids + 4 * i, 4)));
      left -= take;
    }
    std::uint8_t tail[12];
    if (auto st = in.read_exact(tail, 12); !st) return std::move(st).error();
    // The lookup goes through a view of the ids; an owning NgramKey is built only when the key is
    // absent.
    NgramView v{ids.data(), ids.size()};
    auto it = map.lazy_emplace(v, [&](const StatsMap::constructor& ctor) {
      ctor(NgramKey(v.ids, v.n), Stat{});
    });
    it->second.freq += static_cast<std::uint32_t>(get_le(tail, 4));
    it->second.score += get_le(tail + 4, 8);
  }
  return true;
}

}  // namespace vt::mp
