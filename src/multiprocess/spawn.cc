/*
 * Builds the command, arguments and environment for a worker, then spawns it with its three
 * standard streams on pipes and manages it until it is reaped. A worker is either this program's
 * own executable run with --as-worker or a Python interpreter given inline code. Child owns the
 * pipe ends for requests and replies, wrapped in an FdWriter and FdReader. It also owns a Relay
 * thread that copies the worker's standard error to ours and keeps its last non-empty line.
 * release and explain end the worker with SIGKILL and reap it, and explain adds the exit status
 * and that last line to an error when the worker ended by itself.
 */
#include "multiprocess/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "lib/fd_io.h"
#include "lib/interrupt.h"
#include "lib/parallel.h"

namespace vt::mp {
namespace {

// Passed to the interpreter after -c when a Python path is given.
constexpr const char* PY_WORKER_CODE = "import vantri_tokenizer_native as m; m._run_worker()";
// The last line kept of a worker's standard error, at most.
constexpr std::size_t LAST_LINE_MAX = 2000;

// Reads the /proc/self/exe link and returns an empty string when that fails, which worker_command
// treats as an error.
std::string own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Sets the descriptor to -1 so a second call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads the flags first so only O_NONBLOCK is added. It returns false if either fcntl fails,
// leaving errno set.
bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// An exit with code 3 reads "exited with status 3". A signal adds its sigdescr_np description in
// parentheses when that is not null.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigdescr_np(sig);
    return "was ended by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  return "ended (wait status " + std::to_string(status) + ")";
}

}  // namespace

// An empty python selects our own executable with --as-worker. Otherwise the interpreter runs
// PY_WORKER_CODE through -c.
Result<WorkerCommand> worker_command(const std::string& python, const env::Snapshot& env) {
  WorkerCommand cmd;
  cmd.program = python.empty() ? own_executable() : python;
  // errno may be 0 here, since read_symlink reports through ec, so ENOENT is used in that case.
  if (cmd.program.empty()) return Error::os(errno ? errno : ENOENT);
  if (python.empty()) {
    cmd.args = {"--as-worker"};
  } else {
    cmd.args = {"-c", PY_WORKER_CODE};
  }
  cmd.env = env.strings();
  return cmd;
}

WorkerCommand with_env(WorkerCommand cmd, std::string_view name, std::string_view value) {
  std::string prefix(name);
  prefix += '=';
  // The prefix includes '=', so removing "FOO=" leaves "FOOBAR=" alone. Every earlier copy is
  // dropped, so the variable ends up listed once, with the new value.
  std::erase_if(cmd.env, [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  cmd.env.push_back(prefix + std::string(value));
  return cmd;
}

Error with_program_note(Error e, const WorkerCommand& cmd) {
  std::error_code ec;
  // Checked with an error_code, so a failed check counts as not existing and adds the hint.
  const bool exists = std::filesystem::exists(cmd.program, ec);
  return std::move(e).note("worker executable: " + cmd.program +
                           (exists ? "" : " (it does not exist; a moved virtual environment?)"));
}

void Child::Relay::run() {
  std::string pending;
  char buf[4096];
  // Forwards the raw line, CR and LF included, and records its text without line ends under the
  // mutex. Blank lines are forwarded but leave last_line unchanged.
  auto emit = [&](std::string_view line) {
    (void)write_all(STDERR_FILENO, line.data(), line.size());
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return;
    // Keeps the last 2000 bytes of an overlong line.
    if (text.size() > LAST_LINE_MAX) text = text.substr(text.size() - LAST_LINE_MAX);
    std::lock_guard<std::mutex> lock(mutex);
    last_line.assign(text);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      // Emits each complete line in the new data. `start` then marks how much was consumed, so
      // that prefix is erased once.
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        emit(std::string_view(pending).substr(start, nl + 1 - start));
      pending.erase(0, start);
      // A line without an end is passed on once it is long.
      if (pending.size() > 65536) {
        emit(pending);
        pending.clear();
      }
      continue;
    }
    // Read returns 0 when every write end, the child's and any descendant's, has closed.
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Any error other than "no data now" ends the relay.
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (stop.load()) break;  // nothing left to read now: a descendant may keep it open
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 100);
  }
  // A final line without a newline is still forwarded and recorded.
  if (!pending.empty()) emit(pending);
}

// run only checks stop when no data is waiting, so the join returns once the pipe is drained or
// within about one 100 ms poll. Both this and close_fd are repeatable.
void Child::Relay::finish() {
  stop.store(true);
  if (thread.joinable()) thread.join();
  close_fd(fd);
}

Result<Child> Child::spawn(const WorkerCommand& cmd) {
  // argv and envp point into these owned strings, which must outlive posix_spawn. env_copy exists
  // because data() on a const string gives no char*.
  std::vector<std::string> strings;
  strings.reserve(cmd.args.size() + 1);
  strings.push_back(cmd.program);
  strings.insert(strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = cmd.env;
  std::vector<char*> envp;
  for (auto& s : env_copy) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The parent writes fds[0][1] and reads fds[1][0], and the relay reads fds[2][0]. The other
  // three ends become the child's 0, 1 and 2.
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // standard input, output, error
  auto close_all = [&] {
    for (auto& p : fds) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (auto& p : fds) {
    // With O_CLOEXEC, none of the six pipe descriptors survive exec. Only the dup2 copies at 0, 1
    // and 2 do, since dup2 clears that flag.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int err = errno;
      close_all();
      return Error::os(err);
    }
  }
  // Only our ends wait without blocking; the child's stay ordinary pipes.
  if (!set_nonblocking(fds[0][1]) || !set_nonblocking(fds[1][0]) || !set_nonblocking(fds[2][0])) {
    int err = errno;
    close_all();
    return Error::os(err);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0][0], 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1][1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[2][1], 2);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so rc itself is reported.
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copies of the child's ends. Otherwise reading the child's output or its
  // standard error would never see end of file after the child exits.
  close_fd(fds[0][0]);
  close_fd(fds[1][1]);
  close_fd(fds[2][1]);
  if (rc != 0) {
    close_all();
    return Error::os(rc);
  }
  Child c;
  c.pid_ = pid;
  c.program_ = cmd.program;
  // exchange leaves -1 behind, so no local cleanup could close the descriptors now owned by c.
  c.to_fd_ = std::exchange(fds[0][1], -1);
  c.from_fd_ = std::exchange(fds[1][0], -1);
  c.writer_ = std::make_unique<FdWriter>(c.to_fd_, check_interrupt);
  c.reader_ = std::make_unique<FdReader>(c.from_fd_, check_interrupt);
  c.relay_ = std::make_unique<Relay>();
  c.relay_->fd = std::exchange(fds[2][0], -1);
  // The relay's fd is stored before the thread starts. If the thread fails, c's destructor kills
  // the child and finish, finding nothing joinable, still closes that fd.
  try {
    // Relay is on the heap, so the raw pointer stays valid when c is moved out by the return.
    c.relay_->thread = std::thread([relay = c.relay_.get()] {
      prepare_thread();
      relay->run();
    });
  } catch (const std::system_error& e) {
    // No thread for its standard error: the child is ended (by ~Child).
    return Error::os(e.code().value() ? e.code().value() : EAGAIN);
  }
  return c;
}

// The source is left with pid and descriptors at -1 and null pointers, so its destructor's release
// does nothing to the child.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      to_fd_(std::exchange(o.to_fd_, -1)),
      from_fd_(std::exchange(o.from_fd_, -1)),
      program_(std::move(o.program_)),
      killed_(o.killed_),
      status_(o.status_),
      writer_(std::move(o.writer_)),
      reader_(std::move(o.reader_)),
      relay_(std::move(o.relay_)) {}

// release first ends and reaps the child this object held before taking over the other's.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    to_fd_ = std::exchange(o.to_fd_, -1);
    from_fd_ = std::exchange(o.from_fd_, -1);
    program_ = std::move(o.program_);
    killed_ = o.killed_;
    status_ = o.status_;
    writer_ = std::move(o.writer_);
    reader_ = std::move(o.reader_);
    relay_ = std::move(o.relay_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  // Abandoned (an error or Ctrl-C): the child may be deep in a request; it
  // holds nothing that must survive, so it is ended now and reaped.
  close_pipes();
  // kill reaps through wait, and reaped then finishes the relay. When the child was already
  // reaped, kill does nothing.
  kill();
  // This covers a relay not yet finished. finish is repeatable, so a second call is harmless.
  if (relay_) relay_->finish();
}

void Child::close_pipes() {
  // Every message is flushed as it is written, so nothing is pending here.
  writer_.reset();
  reader_.reset();
  close_fd(to_fd_);
  close_fd(from_fd_);
}

// With pid_ at -1, later wait, try_wait and kill return at once. The status is kept for explain.
void Child::reaped(int status) {
  pid_ = -1;
  status_ = status;
  if (relay_) relay_->finish();  // the child is gone: what it wrote is in the pipe
}

void Child::wait() {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // When waitpid fails with something other than EINTR, such as ECHILD, status 0 is recorded.
  reaped(r == pid_ ? status : 0);
}

// Returns true once nothing is left to wait for, and false while the child still runs.
bool Child::try_wait() {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  reaped(r == pid_ ? status : 0);  // reaped, or not ours to reap (ECHILD)
  return true;
}

void Child::reap_within(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // The naps double from 1 ms up to a cap of 50 ms, so a quick exit is noticed fast without busy
  // waiting.
  auto nap = std::chrono::milliseconds(1);
  while (!try_wait()) {
    if (stop_requested() || std::chrono::steady_clock::now() >= deadline) return kill();
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

// SIGKILL cannot be caught, so the blocking wait returns. killed_ marks the ending as ours, so
// explain does not report it as the worker's own.
void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  killed_ = true;
  wait();
}

Error Child::explain(Error e, std::string_view who, std::chrono::milliseconds grace) {
  // A worker that died closed its pipes: it is reaped within the grace. One
  // still running after it did not end by itself and is ended here.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto nap = std::chrono::milliseconds(1);
  while (!try_wait() && !stop_requested() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
  // True only when the worker was reaped during the grace period without a kill from here.
  const bool ended_by_itself = pid_ <= 0 && status_.has_value() && !killed_;
  close_pipes();
  kill();
  // A worker that was killed or was still running gets no note, since its status says nothing
  // about its own failure.
  if (!ended_by_itself) return e;
  // For example: "<who> (<program>) exited with status 1". The last line is read under the relay's
  // mutex.
  std::string note = std::string(who) + " (" + program_ + ") " + describe_status(*status_);
  std::string last;
  if (relay_) {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    last = relay_->last_line;
  }
  if (!last.empty()) note += "; the last line on its standard error: " + last;
  return std::move(e).note(std::move(note));
}

}  // namespace vt::mp
