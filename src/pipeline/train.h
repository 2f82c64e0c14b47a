// A training run, from texts to a tokenizer directory:
//
//   count   the texts, chunk by chunk (threads, or short-lived worker
//           processes: corpus/)
//   build   the trainer: token table, entries, n-gram lengths
//   train   in this process's threads (trainer/), in worker processes
//           (multiprocess/) or on cluster workers, chosen once, by the plan
//   export  the tokenizer directory (hf_export/)
//
// The options of a run are resolved once, into a TrainPlan, before any text
// is read; the bindings only convert Python's arguments and texts.
//
//   TrainPlan plan = make_plan(options, n_min, n_max, max_docs, out_dir, workers_cmd);
//   if (auto st = train(plan, source); !st) ...   // Interrupted on Ctrl-C
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corpus/chunk_counter.h"
#include "lib/result.h"
#include "multiprocess/cluster.h"
#include "multiprocess/spawn.h"
#include "trainer/types.h"

namespace vt {

// At most this many threads or worker processes per available CPU: a
// request above it (a slip such as 10**6) is lowered with a warning, never
// thousands of processes.
inline constexpr std::uint64_t MAX_WORKERS_PER_CPU = 4;

struct TrainPlan {
  TrainerOptions options;  // num_workers bounded; n_values worked out by the run
  std::uint64_t n_min = 2, n_max = 6;
  std::size_t workers = 1;                     // counting threads, or worker processes
  std::optional<mp::WorkerCommand> processes;  // set: train in worker processes
  mp::Cluster* cluster = nullptr;              // set: count and train on these cluster workers
  std::uint64_t max_docs = 0;                  // 0: no limit
  std::string out_dir;
};

// The plan of a run: options.num_workers bounded (0 stays 0: the default
// pool), `workers` the threads or processes it means, worker processes
// when `processes` is given.
TrainPlan make_plan(TrainerOptions options, std::uint64_t n_min, std::uint64_t n_max,
                    std::uint64_t max_docs, std::string out_dir,
                    std::optional<mp::WorkerCommand> processes);

// How a run gets its texts. `read` feeds every text to the counter, counting
// each full chunk as it goes; `count` counts what is left buffered at the
// end (a binding releases the interpreter lock around it); `no_texts` is
// the error when no text was kept.
struct TextSource {
  std::function<Status(ChunkCounter&)> read;
  std::function<Status(ChunkCounter&)> count;
  std::string no_texts;
  std::uint64_t chunk_size = 1;
};

// The whole run. out_dir is made sure of before any text is read and
// removed again (if this run created it) when the run fails; nothing is
// written to it on failure or Ctrl-C (Interrupted).
Status train(const TrainPlan& plan, const TextSource& source);

}  // namespace vt
