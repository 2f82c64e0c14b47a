// The corpus build of a multi-process run: short-lived worker processes
// turn batches of texts into counted sequences, the coordinator gathers the
// counts in B hash buckets, and the token table is built through 2048
// token bucket files on disk, so that neither all texts nor the full token
// set are ever collected in one place.
//
// Texts arrive in batches (the entries stream them), so the build is a
// small state machine:
//
//   CorpusBuild b(workers);
//   for (batch : batches) if (auto st = b.add_batch(std::move(batch), pool); !st) ...
//   if (auto st = b.finish(trainer); !st) ...      // interner and entries
//
// Each batch is cut into chunks of C lines, C = ceil(batch / W) kept in
// 4000..20000; one worker process counts one chunk, at most W at a time on
// `pool` (W threads). Token ids are the byte-order ranks of the token
// strings and the entries come out sorted by text, exactly as the threaded
// build gives them, including the split into words when no token can span
// two words.
//
// Environment: MP_BUCKETS (B), TMPDIR (where the token bucket files go).
// How workers start is the call's WorkerCommand (spawn.h).
//
// Failures are error values with the failed operation's text only. Files
// of a failed build stay on disk for inspection; on success and on Ctrl-C
// (`Interrupted`) the directory is removed. Worker processes never outlive
// a call: a failed exchange closes the worker's pipes and reaps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/count.h"
#include "lib/parallel.h"
#include "lib/result.h"
#include "multiprocess/spawn.h"
#include "trainer/state.h"

namespace vt::mp {

inline constexpr std::uint64_t MIN_CHUNK_LINES = 4000;
inline constexpr std::uint64_t MAX_CHUNK_LINES = 20000;
inline constexpr std::size_t TOKEN_BUCKET_FILES = 2048;

// Lines per worker chunk for a batch of `lines`: ceil(lines / workers) kept
// in MIN_CHUNK_LINES..MAX_CHUNK_LINES.
std::uint64_t chunk_lines(std::uint64_t lines, std::size_t workers);

// B: MP_BUCKETS when it parses (raised to at least 64, not rounded);
// otherwise the smallest power of two >= workers, at least 256.
std::uint64_t corpus_bucket_count(std::size_t workers);

// A sequence's bucket: a keyed hash of its normal-form string, masked with
// B - 1. Equal strings always get the same bucket within one build.
struct SeqBucketHash {
  std::uint64_t key;
  std::uint64_t operator()(std::string_view seq) const;
};
SeqBucketHash random_seq_hash();

// Counts the `lines` in chunks of `chunk` lines, one worker process each,
// started with `cmd`, inside `pool`; adds every count into `buckets`
// (B maps; sequence s goes to map hash(s) & (B - 1)). Stops at the first
// failed chunk, ending the other workers, and returns its error.
// Throws Interrupted on Ctrl-C after killing and reaping the workers.
// The workers count in the normal form `form`.
Status preprocess_chunks(std::vector<std::string>&& lines, std::uint64_t chunk,
                         const WorkerCommand& cmd, SeqBucketHash hash, Pool& pool,
                         std::vector<SeqCountMap>& buckets, TextForm form = {});

// The rest of the build once all counts are in their buckets (consumed):
// reduce, token spill and de-duplication, ids in byte order, entries.
// On success fills `interner` and `entries` (sorted by text; words alone
// when `options` make words independent) and `longest` (characters of the
// longest counted text). On an error nothing is written to them.
struct BuildClock {
  std::chrono::steady_clock::time_point t0;    // start of the build
  std::chrono::steady_clock::time_point fill;  // start of the bucket fill
};
Status vocab_from_buckets(std::vector<SeqCountMap>&& buckets, std::uint64_t chunks,
                          const TrainerOptions& options, const BuildClock& clock,
                          Interner& interner, std::vector<SeqEntry>& entries,
                          std::uint64_t& longest);

// The token spill directory of this process for a build started at `t0`,
// under TMPDIR (raw bytes, also when empty) or "/tmp".
std::string token_spill_dir(std::chrono::steady_clock::time_point t0);

class CorpusBuild {
 public:
  // `workers` >= 1 (W), each started with `cmd`. Reads MP_BUCKETS; removes
  // the token spill directories of processes that no longer exist.
  // Texts are counted in the normal form `form`.
  CorpusBuild(std::size_t workers, WorkerCommand cmd, TextForm form = {});

  // Texts per batch a caller should gather before add_batch: W full chunks.
  std::uint64_t batch_lines() const { return MAX_CHUNK_LINES * workers_; }
  // Counts one batch of texts (consumed) in worker processes inside `pool`
  // (exactly W threads). The first batch logs the start line.
  Status add_batch(std::vector<std::string>&& lines, Pool& pool);
  // Builds the interner and entries of `t` (options read) from all batches;
  // `t` is unchanged on an error. Returns the longest text's characters.
  Result<std::uint64_t> finish(TrainerState& t);

 private:
  std::size_t workers_;
  BuildClock clock_;
  SeqBucketHash hash_;
  std::vector<SeqCountMap> buckets_;
  WorkerCommand cmd_;
  std::uint64_t chunks_ = 0;  // K: worker chunks of all batches
  TextForm form_;
};

}  // namespace vt::mp
