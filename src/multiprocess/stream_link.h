// Direct TCP streams between a coordinator and its cluster workers, for the
// training loop's exchanges: the same frames as on a worker process's
// pipes, without a round trip through the cluster's own messaging (a Dask
// actor call costs milliseconds; a merge step makes several exchanges).
//
// Worker side: StreamServer listens on the worker's own address, accepts
// one connection that presents the secret, and runs `serve(fd)` on it (the
// worker loop) in a thread of its own. Coordinator side: StreamLinks
// connects to every worker and sends and reads frames, waiting in slices so
// that Ctrl-C and a lost worker are seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/result.h"
#include "multiprocess/pipe_io.h"
#include "multiprocess/worker_group.h"

namespace vt::mp {

class StreamServer {
 public:
  // Listens on `host` (a numeric address), port chosen by the system.
  static Result<std::unique_ptr<StreamServer>> start(const std::string& host,
                                                     std::function<void(int fd)> serve);
  ~StreamServer();  // ends the connection and joins the thread
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }

 private:
  StreamServer() = default;
  void run();

  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  std::atomic<bool> stop_{false};
  std::uint16_t port_ = 0;
  std::string secret_;
  std::function<void(int)> serve_;
  std::thread thread_;
};

struct StreamEndpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string secret;
  std::string name;  // in errors: "cluster worker 0 (tcp://...)"
};

class StreamLinks {
 public:
  static Result<std::unique_ptr<StreamLinks>> connect(const std::vector<StreamEndpoint>& ends);
  ~StreamLinks();
  StreamLinks(const StreamLinks&) = delete;
  StreamLinks& operator=(const StreamLinks&) = delete;

  // As WorkerGroup::exchange_each; while a reply is awaited, `alive` is
  // called about once a second (an error ends the exchange with it).
  Status exchange_each(const WorkerGroup::MakeRequest& make, const std::string& what,
                       const WorkerGroup::TakeReply& take, const std::function<Status()>& alive);

 private:
  struct Link {
    int fd = -1;
    std::unique_ptr<FdReader> reader;
    std::unique_ptr<FdWriter> writer;
    std::string name;
  };
  StreamLinks() = default;
  Error lost(std::size_t i, const std::string& what, const Error& cause);

  std::vector<Link> links_;
};

}  // namespace vt::mp
