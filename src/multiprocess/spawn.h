// Starting a worker process with piped standard input and output, for the
// training pool and the corpus build alike.
//
// `worker_command` decides what runs: the Python interpreter this module
// lives in with the one-liner that calls `_run_worker` when MP_PY_WORKER is
// set, otherwise this process's executable with "--as-worker". A `Child`
// owns the process and both pipe ends; dropping one that was not reaped
// closes the pipes, then kills and reaps the process, so no worker outlives
// its owner.
//
//   auto cmd = worker_command();
//   auto child = Child::spawn(*cmd);
//   write_msg(child->writer(), ...); read_msg_tagged<WorkerResponse>(child->reader(), tag);
//   child->close_pipes(); child->wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"
#include "multiprocess/protocol.h"

namespace vt::mp {

// The interpreter that runs this module (Python's sys.executable); set by
// the binding before a multi-process call.
void set_python_executable(std::string path);

struct WorkerCommand {
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is the program
};

// The command for a worker, read from MP_PY_WORKER now. Fails with the
// system's error when the running executable cannot be determined.
Result<WorkerCommand> worker_command();

class Child {
 public:
  // Starts `cmd` with a new pipe on each of standard input and output;
  // standard error is inherited. `env` null: this process's environment.
  // Errors carry the system's text.
  static Result<Child> spawn(const WorkerCommand& cmd, const std::vector<std::string>* env = nullptr);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // close_pipes(), then kill() if not yet reaped

  pid_t pid() const { return pid_; }
  int from_fd() const { return from_fd_; }  // the child's standard output
  FdWriter& writer() { return *writer_; }   // onto its standard input
  FdReader& reader() { return *reader_; }

  // Flushes what is buffered (errors ignored) and closes both ends: the
  // child reads end of input.
  void close_pipes();
  // Reaps the child, blocking until it exits. No effect once reaped.
  void wait();
  // Reaps the child if it has exited; true once reaped.
  bool try_wait();
  // Reaps the child, waiting at most `grace` for it to exit (it does on end
  // of input) and ending it with SIGKILL after that or on Ctrl-C.
  void reap_within(std::chrono::milliseconds grace);
  // Ends the child with SIGKILL and reaps it. No effect once reaped.
  void kill();

 private:
  Child() = default;
  void release() noexcept;

  pid_t pid_ = -1;     // -1 once reaped
  int to_fd_ = -1;
  int from_fd_ = -1;
  std::unique_ptr<FdWriter> writer_;
  std::unique_ptr<FdReader> reader_;
};

}  // namespace vt::mp
