// Starting a worker process with piped standard input and output, for the
// training pool and the corpus build alike.
//
// A `WorkerCommand` is decided once per call, with the interpreter lock
// held (`worker_command`): the Python interpreter this module lives in with
// the one-liner that calls `_run_worker`, or this process's executable with
// "--as-worker", and the environment snapshot of the call. Nothing about it
// is read again while the call runs, so concurrent calls and Python threads
// that change the environment cannot change it under a running training.
//
// A `Child` owns the process and its pipe ends. Our ends are non-blocking:
// reads and writes wait in slices that check for Ctrl-C, so a worker that
// stopped reading (SIGSTOP, a debugger, a frozen cgroup) cannot hold the
// call. The child's standard error passes through a relay thread that
// copies it to ours line by line and keeps its last line, so that a worker
// that dies can be reported with its own words. Dropping a Child that was
// not reaped closes the pipes, then kills and reaps the process, so no
// worker outlives its owner.
//
//   auto cmd = worker_command(sys_executable, env::Snapshot::capture());
//   auto child = Child::spawn(*cmd);
//   write_msg(child->writer(), ...); read_msg_tagged<WorkerResponse>(child->reader(), tag);
//   child->close_pipes(); child->wait();
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/env.h"
#include "lib/result.h"
#include "multiprocess/protocol.h"

namespace vt::mp {

struct WorkerCommand {
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is the program
  std::vector<std::string> env;   // the worker's whole environment, "NAME=value"
};

// The command for a worker: `python` (the interpreter's sys.executable)
// with the one-liner when it is not empty, otherwise this process's
// executable with "--as-worker"; the environment is `env`'s. Fails with the
// system's error when the running executable cannot be determined.
Result<WorkerCommand> worker_command(const std::string& python, const env::Snapshot& env);

// The same command with NAME set to `value` in its environment.
WorkerCommand with_env(WorkerCommand cmd, std::string_view name, std::string_view value);

// Adds to `e` what a failed start of `cmd` needs said: which program.
Error with_program_note(Error e, const WorkerCommand& cmd);

class Child {
 public:
  // Starts `cmd` with a new pipe on each of standard input, output and
  // error. Errors carry the system's text.
  static Result<Child> spawn(const WorkerCommand& cmd);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // close_pipes(), then kill() if not yet reaped

  pid_t pid() const { return pid_; }
  int from_fd() const { return from_fd_; }  // the child's standard output
  FdWriter& writer() { return *writer_; }   // onto its standard input
  FdReader& reader() { return *reader_; }

  // Closes both ends (every message is flushed as it is written): the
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

  // After a failed exchange: waits at most `grace` for the child to end
  // and, when it ended by itself, adds a note to `e` naming the program, how
  // it ended and the last line it wrote to standard error. A child still
  // running is ended. Either way the child is reaped afterwards.
  Error explain(Error e, std::string_view who, std::chrono::milliseconds grace);

 private:
  // Copies the child's standard error to ours, line by line, keeping the
  // last non-empty line. Ends at end of input, or soon after `stop`.
  struct Relay {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string last_line;  // guarded by mutex
    std::thread thread;
    void run();
    void finish();  // stops and joins the thread, closes the descriptor
  };

  Child() = default;
  void release() noexcept;
  void reaped(int status);

  pid_t pid_ = -1;     // -1 once reaped
  int to_fd_ = -1;
  int from_fd_ = -1;
  std::string program_;
  bool killed_ = false;              // we sent the SIGKILL
  std::optional<int> status_;        // wait status, once reaped
  std::unique_ptr<FdWriter> writer_;
  std::unique_ptr<FdReader> reader_;
  std::unique_ptr<Relay> relay_;
};

}  // namespace vt::mp
