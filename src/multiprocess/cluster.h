// Workers on a cluster: each hosts one worker state (worker_host.h), counts
// the texts it is sent or reads itself, and then holds its entries for the
// coordinator's loop like a worker process, answering the same requests.
//
//   for (chunk : texts) cluster.send_texts(std::move(chunk));  // a worker each
//   auto corpus = cluster.gather();        // distinct characters, totals
//   ... the token table, in byte order ...
//   auto entries = cluster.assign(tokens, n_values, words);
//   train_on_group(trainer, cluster, *entries, ...);     // train_mp.h
//
// The implementation (entries/cluster_py.cc) calls into Python; every
// method may throw Interrupted on Ctrl-C.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"
#include "multiprocess/worker_group.h"

namespace vt::mp {

struct ClusterCorpus {
  std::uint64_t docs = 0;         // kept texts, all workers
  std::uint64_t total_chars = 0;  // their characters (saturating)
  std::uint64_t longest = 0;      // characters of the longest counted sequence
  std::string chars;              // the distinct characters, each once, in byte order
  std::vector<std::uint64_t> char_counts;  // their occurrences, weighted (saturating)
};

class Cluster : public WorkerGroup {
 public:
  // One chunk of texts (none blank), counted by one worker.
  virtual Status send_texts(std::vector<std::string>&& texts) = 0;
  // After the last chunk: what the workers counted.
  virtual Result<ClusterCorpus> gather() = 0;
  // Every worker takes the token table (`tokens`: one character per id, in
  // id order) and turns its counts into entries (words alone with
  // `words`); returns the entries of all workers.
  virtual Result<std::uint64_t> assign(const std::string& tokens,
                                       const std::vector<std::uint64_t>& n_values, bool words) = 0;
  // Tokens of all entries, each entry's weighted by its count.
  virtual Result<std::uint64_t> token_total() = 0;
  // Lets other threads of the caller run while the loop computes (the
  // interpreter lock, for a Python caller) until the returned object goes.
  virtual std::shared_ptr<void> unlock_caller() = 0;
};

}  // namespace vt::mp
