// One worker state hosted in a process that is not a worker process (a
// cluster worker): it counts the texts it is given, reports what it
// counted, takes the run's token table, and then answers request frames
// with reply frames exactly as a worker process answers them on its pipes
// (handle_request, the protocol's codec).
//
// Calls are serialized by the host; none touches Python.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corpus/chunk_counter.h"
#include "lib/result.h"
#include "multiprocess/cluster.h"
#include "multiprocess/stream_link.h"
#include "multiprocess/worker.h"

namespace vt::mp {

class WorkerHost {
 public:
  WorkerHost();

  // Counts texts; blank ones are dropped, as the coordinator's counter
  // drops them.
  void count(std::span<const std::string_view> texts);
  // The same for the lines of a Preprocess request frame.
  Status count_frame(std::span<const std::uint8_t> frame);
  // What was counted; the counting is over.
  ClusterCorpus corpus();
  // The entries of the counts under the token table (one character per id,
  // in id order), words alone with `words`; the state of a worker after
  // Init. Returns the entries held.
  Result<std::uint64_t> assign(std::string_view tokens, std::vector<std::uint64_t> n_values,
                               bool words);
  // The reply frame of one request frame. A frame that does not decode
  // gets an Error reply.
  std::vector<std::uint8_t> handle(std::span<const std::uint8_t> frame);
  // Tokens of all entries, weighted by their counts.
  std::uint64_t token_total();
  // Serves the worker loop on the first TCP connection to `host` (this
  // worker's own address) that presents the returned secret; from then on
  // the state is the loop's (handle() must not be called any more).
  Result<std::pair<std::uint16_t, std::string>> serve(const std::string& host);

 private:
  std::mutex mu_;
  ChunkCounter counter_;
  bool counted_ = false;  // corpus() took the counts
  SeqCountMap counts_;
  std::optional<WorkerState> state_;
  std::unique_ptr<StreamServer> server_;  // last: it goes first, while the state still exists
};

// A frame: the 8-byte little-endian body length, then the body.
std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& body);
// The body of a frame, or an error when it is cut short.
Result<std::span<const std::uint8_t>> frame_body(std::span<const std::uint8_t> frame);

}  // namespace vt::mp
