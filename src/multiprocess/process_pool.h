// The coordinator's side of multi-process training: one worker process per
// share of the entries, driven over their standard input and output.
//
// Workers start with the call's WorkerCommand (spawn.h). A pool dropped without
// `shutdown` (an error, Ctrl-C) closes the pipes, then kills and reaps the
// workers still running: no process outlives the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/result.h"
#include "multiprocess/protocol.h"
#include "multiprocess/spawn.h"
#include "multiprocess/worker_group.h"
#include "trainer/types.h"

namespace vt::mp {

struct PreparedApply {
  std::string step_dir;                  // removed by the statistics update
  std::vector<std::string> worker_dirs;  // worker i's spill files
  std::uint64_t buckets = 0;
};

class ProcessPool final : public WorkerGroup {
 public:
  // Round-robin shares of `entries` among `workers` processes (empty
  // shares start none), each started with `cmd`. Removes the spill
  // directories that processes which no longer exist left behind.
  static Result<std::unique_ptr<ProcessPool>> create(std::vector<SeqEntry>&& entries,
                                                     const std::vector<std::uint64_t>& n_values,
                                                     std::size_t workers,
                                                     const WorkerCommand& cmd);
  ProcessPool(const ProcessPool&) = delete;
  ProcessPool& operator=(const ProcessPool&) = delete;
  ~ProcessPool() override;

  std::size_t size() const override { return workers_.size(); }
  // Statistics of every entry of every worker, summed.
  Result<StatsMap> compute_stats() override;
  // Every worker applies the merge and leaves its spill files in its
  // directory of the returned step directory. `expected_records` (all
  // workers' spill records, an estimate) sizes the bucket count when
  // MP_BUCKETS does not set it.
  Result<PreparedApply> apply_merge_prepare(std::span<const TokenId> ngram, TokenId new_id,
                                            bool recompute_each_step,
                                            std::uint64_t expected_records);
  // Sends make(i) to worker i, for every worker, then reads the replies in
  // worker order; reads are tagged "worker:<i>:<what>".
  Status exchange_each(const MakeRequest& make, const std::string& what,
                       const TakeReply& take) override;
  // All entries, equal sequences united.
  Result<std::vector<SeqEntry>> collect_entries() override;
  // Ends the workers in order and reaps them; never fails.
  void shutdown() override;

 private:
  struct Worker {
    explicit Worker(Child c)
        : proc(std::move(c)), writer(&proc.writer()), reader(&proc.reader()), from_fd(proc.from_fd()) {}
    Child proc;                  // owns the process and its pipes
    FdWriter* writer = nullptr;  // proc's, which keeps them at a fixed address
    FdReader* reader = nullptr;
    int from_fd = -1;            // the worker's standard output
  };
  ProcessPool() = default;
  // Waits (checking for Ctrl-C) until worker i's reply can be read, then
  // reads it. Throws Interrupted on Ctrl-C. A failed read ends the worker
  // and says, in a note, how it ended when it ended by itself.
  Result<WorkerResponse> read_reply(std::size_t i, const std::string& tag);
  Error explain(std::size_t i, Error e);
  // Sends a request; when the pipe is broken, the error is that of reading
  // the reply (tagged), as the worker's end is gone.
  Status send(std::size_t i, const WorkerRequest& req, const std::string& tag);
  // The same for a request that `write` puts on the worker's pipe.
  Status send(std::size_t i, const std::function<Status(FdWriter&)>& write, const std::string& tag);
  void close_pipes(Worker& w);
  static std::string tag(std::size_t i, const std::string& what) {
    return "worker:" + std::to_string(i) + ":" + what;
  }

  std::vector<Worker> workers_;
};

}  // namespace vt::mp
