#include "multiprocess/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/env.h"
#include "lib/interrupt.h"

extern char** environ;

namespace vt::mp {
namespace {

constexpr const char* PY_WORKER_CODE = "import vantri_tokenizer_native as m; m._run_worker()";

std::mutex python_mutex;
std::string python_executable;

std::string own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void set_python_executable(std::string path) {
  std::lock_guard<std::mutex> lock(python_mutex);
  python_executable = std::move(path);
}

Result<WorkerCommand> worker_command() {
  const bool python = env::switch_on("MP_PY_WORKER");
  WorkerCommand cmd;
  if (python) {
    std::lock_guard<std::mutex> lock(python_mutex);
    cmd.program = python_executable;
  }
  if (cmd.program.empty()) cmd.program = own_executable();
  if (cmd.program.empty()) return Error::os(errno ? errno : ENOENT);
  if (python) {
    cmd.args = {"-c", PY_WORKER_CODE};
  } else {
    cmd.args = {"--as-worker"};
  }
  return cmd;
}

Result<Child> Child::spawn(const WorkerCommand& cmd, const std::vector<std::string>* env) {
  std::vector<std::string> strings;
  strings.reserve(cmd.args.size() + 1);
  strings.push_back(cmd.program);
  strings.insert(strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** envv = environ;
  if (env != nullptr) {
    env_copy = *env;
    for (auto& s : env_copy) envp.push_back(s.data());
    envp.push_back(nullptr);
    envv = envp.data();
  }

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Error::os(errno);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Error::os(err);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, nullptr, argv.data(), envv);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return Error::os(rc);
  }
  Child c;
  c.pid_ = pid;
  c.to_fd_ = in_pipe[1];
  c.from_fd_ = out_pipe[0];
  c.writer_ = std::make_unique<FdWriter>(c.to_fd_);
  c.reader_ = std::make_unique<FdReader>(c.from_fd_);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      to_fd_(o.to_fd_),
      from_fd_(o.from_fd_),
      writer_(std::move(o.writer_)),
      reader_(std::move(o.reader_)) {
  o.pid_ = o.to_fd_ = o.from_fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    to_fd_ = o.to_fd_;
    from_fd_ = o.from_fd_;
    writer_ = std::move(o.writer_);
    reader_ = std::move(o.reader_);
    o.pid_ = o.to_fd_ = o.from_fd_ = -1;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  // Abandoned (an error or Ctrl-C): the child may be deep in a request; it
  // holds nothing that must survive, so it is ended now and reaped.
  close_pipes();
  kill();
}

void Child::close_pipes() {
  if (writer_) (void)writer_->flush();
  writer_.reset();
  reader_.reset();
  close_fd(to_fd_);
  close_fd(from_fd_);
}

void Child::wait() {
  if (pid_ <= 0) return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool Child::try_wait() {
  if (pid_ <= 0) return true;
  pid_t r;
  while ((r = ::waitpid(pid_, nullptr, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  pid_ = -1;  // reaped, or not ours to reap (ECHILD)
  return true;
}

void Child::reap_within(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto nap = std::chrono::milliseconds(1);
  while (!try_wait()) {
    if (stop_requested() || std::chrono::steady_clock::now() >= deadline) return kill();
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

}  // namespace vt::mp
