// Counting texts that arrive one by one (from a file, a Python iterable or
// Parquet batches) chunk by chunk into one sequence count map. At most one
// chunk of texts is held besides the counts, so memory does not grow with
// the corpus, only with its distinct sequences.
//
// For a multi-process run the counter instead hands each chunk to worker
// processes (corpus/build_mp.h), whose counts are kept in hash buckets; for
// a cluster run, to the next cluster worker, which keeps its own counts
// (multiprocess/cluster.h).
// Either way `build` then gives the trainer its token table and entries.
//
// The caller decides when a chunk is counted, so that it can release the
// interpreter lock around the parallel part:
//
//   ChunkCounter c(threads, chunk_size, max_docs);
//   for (text : source) {
//     if (!c.add(text)) continue;      // blank: dropped
//     if (c.done()) break;             // max_docs reached: take no more
//     if (c.chunk_full()) { if (auto st = c.flush(); !st) ...; }
//   }
//   ... flush the last chunk the same way ...
//   auto longest = c.build(trainer);   // interner and entries
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/build_mp.h"
#include "corpus/count.h"
#include "lib/parallel.h"
#include "lib/result.h"
#include "multiprocess/cluster.h"

namespace vt {

class ChunkCounter {
 public:
  // Builds the counting pool of exactly `threads` threads (at least 1);
  // throws PoolBuildError when the system refuses them. `chunk_size` >= 1
  // texts per chunk; `max_docs` 0 means no limit. With `workers` (a
  // multi-process run, workers started by that command), `threads` is the
  // worker count W and a chunk holds at least W full worker chunks. Texts
  // are counted in the normal form `form`.
  ChunkCounter(std::size_t threads, std::uint64_t chunk_size, std::uint64_t max_docs,
               const mp::WorkerCommand* workers = nullptr, TextForm form = {},
               mp::Cluster* cluster = nullptr);

  // Buffers `text` (valid UTF-8) untrimmed and adds its characters to
  // total_chars. False, with nothing changed, when the text is empty after
  // trimming white space (with keep_whitespace: when it is empty; its white
  // space is text then).
  bool add(std::string_view text);
  // The buffer holds chunk_size texts or more.
  bool chunk_full() const { return pending_ >= chunk_size_; }
  // max_docs texts were kept: the source must not be asked for more.
  bool done() const { return max_docs_ > 0 && docs_ >= max_docs_; }

  // Counts the buffered texts in the pool and empties the buffer; touches
  // nothing but this object's own data, so it may run without the GIL.
  SeqCountMap count_pending();
  // Adds a chunk's counts (consumed) into the global map, saturating.
  void merge(SeqCountMap&& part);
  // Counts the buffered texts: merge(count_pending()), or for a
  // multi-process run, in worker processes (whose failure is the error).
  // Touches nothing but this object's own data, so it may run without the
  // GIL. Throws Interrupted on Ctrl-C.
  Status flush();
  // After the last flush of a cluster run: the workers' totals become
  // docs() and total_chars() (the texts they read themselves included).
  Status gather();
  // After the last flush: the interner and entries of `t` (its options
  // read), from the counts (consumed) or the workers' buckets; for a
  // cluster run the interner alone, from the characters gathered (the
  // entries stay in the workers). Returns the characters of the longest
  // counted sequence.
  Result<std::uint64_t> build(TrainerState& t);

  bool counts_empty() const { return counts_.empty(); }
  std::uint64_t total_chars() const { return total_chars_; }  // saturates at 2^64-1
  std::uint64_t docs() const { return docs_; }
  bool multi_process() const { return build_ != nullptr; }
  // The global map (moved out) of a threaded count; also frees the text
  // buffer.
  SeqCountMap take_counts();

 private:
  std::unique_ptr<Pool> pool_;      // owned by the call; a pointer keeps this movable
  std::vector<std::string> slots_;  // text buffer; slots are reused, not reallocated
  std::size_t pending_ = 0;         // buffered texts: slots_[0, pending_)
  std::uint64_t chunk_size_;
  std::uint64_t max_docs_;
  std::uint64_t docs_ = 0;  // kept texts so far
  std::uint64_t total_chars_ = 0;
  SeqCountMap counts_;
  TextForm form_;
  std::unique_ptr<mp::CorpusBuild> build_;  // multi-process runs only
  mp::Cluster* cluster_ = nullptr;          // cluster runs only
  mp::ClusterCorpus gathered_;
};

}  // namespace vt
