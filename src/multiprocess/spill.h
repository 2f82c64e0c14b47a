// Spill files of a merge step: how a worker hands the change of the n-gram
// statistics to the coordinator without sending it through the pipe.
//
// A worker writes, per hash bucket b of B, "old_<b>.bin" (windows the merge
// destroyed) and "new_<b>.bin" (windows it created), then "diff_manifest.bin"
// naming the buckets that got a file. Both sides are this program; all
// integers are little-endian.
//
//   bucket file:  u64 N, then N records { u64 k, k x u32 ids, u32 freq, u64 score }
//   manifest:     "VTMF", u32 B, old bit set, new bit set (ceil(B / 8) bytes each;
//                 bit i = bit i % 8 of byte i / 8)
//
// A key may have several records in one file (one per chunk of entries that
// held it); readers add them up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "trainer/types.h"

namespace vt::mp {

inline constexpr char DIFF_MANIFEST[] = "diff_manifest.bin";
inline constexpr std::uint8_t MANIFEST_MAGIC[4] = {'V', 'T', 'M', 'F'};

// Removes the directories named `prefix` + pid + "_" + anything under
// `base` whose process no longer exists and that belong to this user: what
// a process killed mid-run (the out-of-memory killer, SIGKILL) left behind.
// Errors are ignored; a directory of a living process is never touched.
void remove_stale_dirs(const std::string& base, std::string_view prefix);

// "<dir>/old_<b>.bin" or "<dir>/new_<b>.bin".
std::string bucket_path(const std::string& dir, bool old_side, std::uint64_t b);

// One bucket file being written: an 8-byte placeholder for the record count,
// then the records through an 8192-byte buffer. The count is filled in by
// finalize(). Move-only; the file is closed when the writer is released.
class BucketWriter {
 public:
  // Creates (truncates) the file, mode 0666 before the umask.
  static Result<BucketWriter> create(const std::string& path);
  BucketWriter(BucketWriter&& o) noexcept;
  BucketWriter& operator=(BucketWriter&&) = delete;
  BucketWriter(const BucketWriter&) = delete;
  ~BucketWriter();

  Status append(const NgramKey& key, const Stat& s);
  // Flushes the records and writes the count at offset 0. A failure here
  // means the file lost records, so it is reported, not ignored.
  Status finalize();
  std::uint64_t count() const { return count_; }

 private:
  explicit BucketWriter(int fd);
  Status put(const void* data, std::size_t n);
  Status flush();

  int fd_ = -1;
  std::vector<std::uint8_t> buf_;  // pending bytes, flushed at 8192
  std::uint64_t count_ = 0;        // records appended
};

// Bit sets of a manifest: which buckets got an old file and which a new one.
struct DiffManifest {
  std::vector<std::uint8_t> old_bits;  // ceil(B / 8) bytes
  std::vector<std::uint8_t> new_bits;  // ceil(B / 8) bytes
};

// Writes "<dir>/diff_manifest.bin" for `buckets` buckets (the bit sets must
// have ceil(buckets / 8) bytes each). Fails with the system's text.
Status write_diff_manifest(const std::string& dir, std::uint32_t buckets,
                           const DiffManifest& manifest);

// The bit sets of "<dir>/diff_manifest.bin", or nothing when the file is
// missing, unreadable, too short, has another magic or declares a bucket
// count other than `buckets`.
std::optional<DiffManifest> read_diff_manifest(const std::string& dir, std::uint64_t buckets);

// Positions of the set bits (least significant bit of each byte first) that
// are below `count`, in increasing order.
std::vector<std::uint64_t> diff_bits_to_indices(std::span<const std::uint8_t> bits,
                                                std::uint64_t count);

// Adds every record of a bucket file into `map` (freq and score wrap).
// Returns whether the file held at least one record. On a failure (missing
// file, short or malformed content) the records read before it stay in map.
Result<bool> read_bucket_file_into(const std::string& path, StatsMap& map);

}  // namespace vt::mp
