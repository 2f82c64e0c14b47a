// The worker process of multi-process training: it holds one share of the
// corpus's counted sequences and answers the coordinator's requests, one at
// a time, on two file descriptors (its standard input and output).
//
//   Init -> Ack, ComputeStats -> Stats, ApplyMerge -> ApplyResult,
//   Dump -> Entries, Preprocess -> PreStats, Shutdown -> Ack (then the loop ends),
//   MergeCounted -> StepCounts, CountWindows -> WindowCounts
//
// Parallel work inside a request runs on WORKER_POOL, one pool per process
// built on first use with worker_threads() threads. Log lines use the tag
// "worker" at level 3 and go to standard error, never to the reply stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include "lib/parallel.h"
#include "lib/result.h"
#include "multiprocess/protocol.h"
#include "text/normalize.h"
#include "trainer/entry_index.h"
#include "trainer/merge_kernel.h"
#include "trainer/types.h"
#include "trainer/window_marks.h"

namespace vt::mp {

// What a worker keeps for MergeCounted and CountWindows (protocol.h).
struct CountedState {
  // The coordinator's watched n-grams, as last sent. Its pair counts are
  // kept as the values of the entry index: only the pairs of this share
  // are ever looked up, and the index lists every one of them.
  absl::flat_hash_set<NgramKey, NgramKeyHash, NgramKeyEq> watched;
  NgramFilter watched_filter;  // a removed window whose bit is clear needs no lookup
  // The last merge: its new id and where it now is, as each of its tasks
  // recorded it, with copies of the tokens around it or without (then the
  // entries are read).
  TokenId x = 0;
  std::vector<MergeSites> sites;
  bool copied = false;
  // Pair counts met since the counts last changed; used only by a single
  // thread.
  PairCountCache pair_cache;
  // Each thread's rows of the windows around x (pair_rows), kept from one
  // request to the next.
  oneapi::tbb::enumerable_thread_specific<std::vector<std::uint32_t>> row_buffers;
  std::uint64_t merges = 0;
  // A lowering in progress: the windows of `marks_len` tokens that occur
  // often enough.
  WindowMarks marks;
  std::uint64_t marks_len = 0;
  TokenId marks_top = 0;        // the largest id of the lowering's heavy pairs
  std::size_t level3_keys = 0;  // the last lowering's level 3, counted packed
  std::uint32_t trim_in = 0;    // merges since the heap was last trimmed
};

struct WorkerState {
  std::vector<SeqEntry> entries;         // this worker's share, rewritten by every merge
  std::vector<std::uint64_t> n_values;   // counted n-gram lengths, fixed by Init
  // Which entries may hold each pair; built by the first merge, so that a
  // merge visits the entries that hold its n-gram, not the whole share.
  // The values of its pairs are the pair counts of the counted steps.
  StepIndex index;
  std::uint64_t positions = 0;  // tokens in all entries, kept by the merges
  CountedState counted = {};

  // The index, built on first use.
  StepIndex& built_index();

  // Threads of the worker's parallel work: WORKER_THREADS when it parses
  // (0 counts as 1), else the CPUs available to the process.
  static std::size_t worker_threads();
  // Entries per work item: WORKER_CHUNK when it parses (at least 1024), else
  // entry_count / (4 * threads) clamped to [8192, 20000].
  static std::size_t worker_chunk(std::size_t entry_count, std::size_t threads);
};

// WORKER_POOL, built on first use. Throws PoolBuildError when the system
// refuses its threads (fatal for the worker).
Pool& worker_pool();

// Exact statistics of the state's entries (every window of every length in
// n_values, weighted by the entry's freq), counted in work items of
// worker_chunk entries on WORKER_POOL and summed pairwise.
StatsMap worker_compute_stats(const WorkerState& state);

// Counts the token-string sequences of `lines` (each line's counted pieces
// in the normal form `form`).
std::vector<std::pair<std::vector<std::string>, std::uint32_t>> preprocess_lines(
    const std::vector<std::string>& lines, TextForm form = {});

// Answers a Preprocess of `lines` (consumed) on `out`: the same PreStats
// as handle_request gives, written without a string per token.
Status reply_preprocess(FdWriter& out, std::vector<std::string>&& lines, TextForm form = {});

// Handles one request (Shutdown included) and returns its reply. The state
// is created by Init; requests that need it get "worker not initialized"
// before that.
WorkerResponse handle_request(std::optional<WorkerState>& state, WorkerRequest&& request);

// Reads requests from in_fd and writes replies to out_fd until Shutdown,
// until the coordinator is gone (its input ends between requests, or
// nobody reads the replies any more), or until a read or write fails (that
// error; no reply is sent after a failed read). The descriptors are not
// closed.
enum class LoopEnd { shutdown, coordinator_gone };
Result<LoopEnd> worker_loop(int in_fd, int out_fd);
// The same loop on a state that outlives it (a cluster worker's host).
Result<LoopEnd> worker_loop(int in_fd, int out_fd, std::optional<WorkerState>& state);

}  // namespace vt::mp
