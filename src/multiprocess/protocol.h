// The messages between a training coordinator and its worker processes, and
// their framing: an 8-byte little-endian body length, then the body, a
// compact fixed-width little-endian encoding of one message. Both ends are
// this program, so the encoding below is the whole contract.
//
//   FdWriter out(fd);
//   if (auto st = write_msg(out, WorkerRequest{ComputeStats{}}); !st) ...
//   auto reply = read_msg_tagged<WorkerResponse>(in, "worker:0:stats");
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "multiprocess/pipe_io.h"
#include "trainer/types.h"

namespace vt::mp {

// --- requests (coordinator to worker), variant index = position below ---
struct Init {
  std::vector<SeqEntry> entries;          // this worker's share
  std::vector<std::uint64_t> n_values;    // counted n-gram lengths
};
struct Preprocess {
  std::vector<std::string> lines;         // one chunk of corpus lines
  bool keep_whitespace = false;           // count the keep_whitespace form (text/normalize.h)
};
struct ComputeStats {};
struct ApplyMerge {
  std::vector<TokenId> ngram;             // ids of the merged n-gram
  TokenId new_id = 0;
  bool recompute_each_step = false;       // carried, not acted on
  bool write_diff = false;                // write bucket files and the manifest
  std::uint64_t buckets = 0;              // spill buckets, a power of two >= 64
  std::string dir;                        // this worker's spill directory
};
struct Dump {};
struct Shutdown {};

// The two requests of training without spill files (train_mp.h): the
// coordinator keeps the threaded trainer's statistics (every pair, and the
// longer n-grams that can reach its floor) and asks the workers for the
// counts that keep them exact. Both carry the changes of the worker's
// copies, applied before the work:
struct SyncPart {
  bool reset = false;  // drop both copies first
  // Pair (first id << 32 | second id) and its count over all workers now;
  // 0 drops it. Bounds the windows a worker reports.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  // N-grams whose removed windows MergeCounted reports.
  std::vector<NgramKey> watched;
  // Build the entry index afresh first. Every worker does so at the same
  // request, asked when one reported its index stale: the coordinator
  // waits for the slowest worker, so rebuilds one at a time would each
  // idle the others.
  bool rebuild_index = false;
};
// Rewrites every occurrence of `ngram` as `new_id` (a new token), answered
// by StepCounts. The new ids' places are kept for CountWindows. With
// `around_n` >= 3 the worker then counts, into StepCounts.around, the
// windows of around_n tokens around the new ids whose pairs without the new
// id occurred at least `around_least` times before this step: such a pair
// only loses windows in a step, so these are every window that the bound
// after the step would keep, and more (the coordinator filters them
// exactly). This saves the first CountWindows of a step, which the
// coordinator asks for instead when the n-gram is frequent.
struct MergeCounted : SyncPart {
  std::vector<TokenId> ngram;
  TokenId new_id = 0;
  std::uint64_t around_n = 0;
  std::uint64_t around_least = 0;
};
// Counts the windows of n tokens, answered by WindowCounts: around the last
// merge's new ids, or in every entry. With `least` > 0, only windows whose
// pairs all occur at least `least` times (over all workers); with
// `use_shorter`, only windows whose two windows of n - 1 tokens are known:
// around a merge, a window without the new id or one listed in `shorter`;
// in every entry (a lowering, level by level from n = 3), one listed in the
// `shorter` of this request, or for n = 3 a pair occurring `least` times.
struct CountWindows : SyncPart {
  std::uint64_t n = 0;
  bool around_merge = false;
  std::uint64_t least = 0;
  bool use_shorter = false;
  std::vector<NgramKey> shorter;
};
using WorkerRequest = std::variant<Init, Preprocess, ComputeStats, ApplyMerge, Dump, Shutdown,
                                   MergeCounted, CountWindows>;

// --- responses (worker to coordinator) ---
struct Ack {};
struct PreStats {
  // one distinct sequence of token strings and its count
  std::vector<std::pair<std::vector<std::string>, std::uint32_t>> stats;
};
struct Stats {
  StatsMap stats;                         // sent in iteration order
};
struct ApplyResult {
  std::uint64_t entry_count = 0;
};
struct Entries {
  std::vector<SeqEntry> entries;
};
struct ErrorReply {                       // the variant "Error"
  std::string text;
};
using WeightedPairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using WeightedKeys = std::vector<std::pair<NgramKey, std::uint64_t>>;
struct StepCounts {                       // the reply to MergeCounted
  std::uint64_t occurrences = 0;          // of the n-gram, unweighted
  WeightedPairs pairs_removed;            // pair windows before the rewrite, by freq
  WeightedPairs pairs_added;              // pair windows holding a new id
  WeightedKeys watched_removed;           // removed windows of watched n-grams
  WeightedKeys around;                    // see MergeCounted.around_n
  bool index_stale = false;               // asks for SyncPart.rebuild_index
};
struct WindowCounts {                     // the reply to CountWindows
  WeightedKeys counts;
};
using WorkerResponse = std::variant<Ack, PreStats, Stats, ApplyResult, Entries, ErrorReply,
                                    StepCounts, WindowCounts>;

// Exact body size of a message (the frame is 8 bytes more).
std::uint64_t body_size(const WorkerRequest& m);
std::uint64_t body_size(const WorkerResponse& m);

// The body of a message, exactly body_size() bytes.
std::vector<std::uint8_t> encode_body(const WorkerRequest& m);
std::vector<std::uint8_t> encode_body(const WorkerResponse& m);

// Decodes one message from the start of a body; bytes after it are ignored.
// The error is the decoder's description of the problem, for example
// "invalid value: integer `9`, expected variant index 0 <= i < 8".
Result<WorkerRequest> decode_request(std::span<const std::uint8_t> body);
Result<WorkerResponse> decode_response(std::span<const std::uint8_t> body);

// Structural rendering used in the coordinator's error texts, for example
// `ApplyResult { entry_count: 5 }` or `Error("worker not initialized")`.
std::string debug_string(const WorkerResponse& m);

// Encodes one message and sends it as one frame, then flushes.
Status write_msg(FdWriter& w, const WorkerRequest& m);
Status write_msg(FdWriter& w, const WorkerResponse& m);

// Reads one frame and decodes it. Errors:
//   "[ipc:<tag>] read len failed: <cause>"
//   "[ipc:<tag>] read body failed (want <L> bytes): <cause>"
//   "[ipc:<tag>] deserialize failed: <description>"
template <class M>
Result<M> read_msg_tagged(FdReader& r, std::string_view tag);

// Sends a PreStats whose sequences are given joined, one valid UTF-8 string
// per sequence: every character goes on the wire as its own token string,
// byte for byte what write_msg sends for the split sequences, without a
// string object per token.
Status write_prestats_joined(FdWriter& w,
                             std::span<const std::pair<std::string_view, std::uint32_t>> seqs);

// Sends a WindowCounts of `count` (key, count) pairs, which `each` visits
// (twice: sizes, then bytes), or an Entries of `entries`: byte for byte what
// write_msg sends for them, written as they are visited, without a copy of
// them or of the body (both can be as large as a worker's share).
using KeyCountSink = std::function<void(const NgramKey& key, std::uint64_t count)>;
Status write_window_counts(FdWriter& w, std::uint64_t count,
                           const std::function<void(const KeyCountSink&)>& each);
Status write_entries(FdWriter& w, std::span<const SeqEntry> entries);
// The same for an Init request of `entries` and `n_values`.
Status write_init(FdWriter& w, std::span<const SeqEntry> entries,
                  std::span<const std::uint64_t> n_values);

// Reads a request as read_msg_tagged does, with its errors; an Init is
// decoded as it arrives, so that a worker never holds its share twice (as
// a body and as entries).
Result<WorkerRequest> read_request_tagged(FdReader& r, std::string_view tag);

// Reads the reply to a Preprocess, with the errors of read_msg_tagged. A
// PreStats is walked where it lies in the frame: `on_seq` gets each
// sequence's token strings joined into one string, and its count, and
// nothing is returned; any other reply is returned decoded. A large reply
// so costs its frame, not a string object per token. `on_seq` may have seen
// some sequences when a malformed PreStats fails.
using SeqVisitor = std::function<void(std::string_view seq, std::uint32_t count)>;
Result<std::optional<WorkerResponse>> read_prestats_tagged(FdReader& r, std::string_view tag,
                                                           const SeqVisitor& on_seq);

}  // namespace vt::mp
