// The workers a coordinator drives, whatever carries its requests: local
// worker processes over pipes (ProcessPool) or worker states hosted on a
// cluster (entries/cluster_py.cc). Each worker answers one request with one
// reply, strictly in turn; the coordinator's loop (coordinator.h) sees only
// this interface.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "multiprocess/protocol.h"
#include "trainer/types.h"

namespace vt::mp {

class WorkerGroup {
 public:
  virtual ~WorkerGroup() = default;

  virtual std::size_t size() const = 0;
  // Sends make(i) to worker i, for every worker, then hands each reply to
  // take(i, reply) in worker order; stops at the first error (of the
  // transport, or of `take`). `what` names the exchange in errors.
  using MakeRequest = std::function<WorkerRequest(std::size_t)>;
  using TakeReply = std::function<Status(std::size_t, WorkerResponse&&)>;
  virtual Status exchange_each(const MakeRequest& make, const std::string& what,
                               const TakeReply& take) = 0;

  // Every worker's reply, which must be a `Want`: an Error reply, or any
  // other, fails with "unexpected <what> reply: <reply>".
  template <class Want>
  Result<std::vector<Want>> exchange(const MakeRequest& make, const std::string& what) {
    std::vector<Want> out;
    out.reserve(size());
    auto st = exchange_each(make, what, [&](std::size_t, WorkerResponse&& r) -> Status {
      auto* got = std::get_if<Want>(&r);
      if (got == nullptr) return Error("unexpected " + what + " reply: " + debug_string(r));
      out.push_back(std::move(*got));
      return {};
    });
    if (!st) return st.error();
    return out;
  }

  // Statistics of every entry of every worker, summed.
  virtual Result<StatsMap> compute_stats() = 0;
  // All entries, equal sequences united.
  virtual Result<std::vector<SeqEntry>> collect_entries() = 0;
  // Ends the workers; never fails.
  virtual void shutdown() = 0;
};

}  // namespace vt::mp
