#include "multiprocess/process_pool.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "diag/log.h"
#include "lib/cpu.h"
#include "lib/env.h"
#include "lib/interrupt.h"
#include "lib/parallel.h"
#include "lib/saturate.h"
#include "lib/timing.h"
#include "multiprocess/spill.h"
#include "trainer/stats.h"

namespace vt::mp {
namespace {

// The manifest stores B in 32 bits, and every worker holds two slots per
// bucket: a larger MP_BUCKETS would only exhaust the workers' memory.
constexpr std::uint64_t MAX_BUCKETS = std::uint64_t{1} << 16;

// Blocks until fd has data or its end is reached; false when `stop` says
// to give up. Polls in short slices so that Ctrl-C is seen while a worker
// computes.
template <class Stop>
bool wait_readable(int fd, Stop&& stop) {
  for (;;) {
    if (stop()) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read reports it
  }
}

std::uint64_t next_pow2(std::uint64_t v) {
  std::uint64_t p = 1;
  while (p < v && p < MAX_BUCKETS) p <<= 1;
  return p;
}

std::uint64_t bucket_count(std::size_t workers, std::uint64_t expected_records) {
  if (auto b = env::get_u64("MP_BUCKETS")) {
    if (*b < 2) return 64;
    return std::max<std::uint64_t>(64, next_pow2(*b));
  }
  // Each bucket is two files per worker to create, read and delete, which
  // cost more than their records when a step changes a few lines (on the
  // 4 MB sample 1024 buckets made training 2.7 times slower than 64). So
  // about RECORDS_PER_BUCKET records a bucket, at most 64 (or one per
  // worker) buckets.
  constexpr std::uint64_t RECORDS_PER_BUCKET = 4096;
  const std::uint64_t most = std::max<std::uint64_t>(64, next_pow2(workers));
  const std::uint64_t want = expected_records / RECORDS_PER_BUCKET + 1;
  return want >= most ? most : next_pow2(want);
}

std::string temp_base() {
  if (auto t = env::get_utf8("TMPDIR")) return *t;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  if (auto raw = env::get_raw("TMPDIR")) return *raw;
  return "/tmp";
}

// How long a worker whose exchange failed has to end by itself before it
// is ended (it closed its pipes, so it is on its way out).
constexpr std::chrono::milliseconds EXIT_GRACE{2000};

Status make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::os(ec.value());
  return {};
}

struct VecHash {
  std::size_t operator()(const std::vector<TokenId>& v) const {
    return absl::HashOf(absl::MakeConstSpan(v));
  }
};

}  // namespace

Status ProcessPool::send(std::size_t i, const WorkerRequest& req, const std::string& tag) {
  return send(i, [&](FdWriter& w) { return write_msg(w, req); }, tag);
}

Status ProcessPool::send(std::size_t i, const std::function<Status(FdWriter&)>& write,
                         const std::string& tag) {
  auto st = write(*workers_[i].writer);
  if (st) return st;
  // A worker that died closed its pipe: its reply's read names the exchange.
  auto r = read_reply(i, tag);
  if (!r) return std::move(r).error();
  return st;
}

Status ProcessPool::exchange_each(const MakeRequest& make, const std::string& what,
                                  const TakeReply& take) {
  for (std::size_t i = 0; i < workers_.size(); ++i)
    if (auto st = send(i, make(i), tag(i, what)); !st) return st;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    auto r = read_reply(i, tag(i, what));
    if (!r) return std::move(r).error();
    if (auto st = take(i, std::move(*r)); !st) return st;
  }
  return {};
}

Result<std::unique_ptr<ProcessPool>> ProcessPool::create(
    std::vector<SeqEntry>&& entries, const std::vector<std::uint64_t>& n_values,
    std::size_t workers, const WorkerCommand& command) {
  const std::size_t w = std::max<std::size_t>(workers, 1);
  std::vector<std::vector<SeqEntry>> parts(std::min(w, std::max<std::size_t>(entries.size(), 1)));
  for (std::size_t k = 0; k < entries.size(); ++k) parts[k % parts.size()].push_back(std::move(entries[k]));
  std::vector<SeqEntry>().swap(entries);
  std::erase_if(parts, [](const auto& p) { return p.empty(); });
  remove_stale_dirs(temp_base(), "vt_apply_");

  WorkerCommand cmd = command;
  if (!env::get_utf8("WORKER_THREADS")) {
    std::size_t t = std::clamp<std::size_t>(available_cpus() / std::max<std::size_t>(parts.size(), 1), 1, 4);
    cmd = with_env(std::move(cmd), "WORKER_THREADS", std::to_string(t));
  }

  std::unique_ptr<ProcessPool> pool(new ProcessPool());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    check_interrupt();
    auto child = Child::spawn(cmd);
    if (!child)
      return with_program_note(
          Error("spawn worker " + std::to_string(i) + " failed: " + child.error().message()), cmd);
    pool->workers_.emplace_back(std::move(*child));

    log_lazy(3, "proc_pool", [&] { return "send Init to worker " + std::to_string(i); });
    {
      // Written as the share is walked, then the share goes: the calling
      // process never holds a share twice.
      Status st = pool->send(i, [&](FdWriter& w) { return write_init(w, parts[i], n_values); },
                             "worker:" + std::to_string(i) + ":ack");
      std::vector<SeqEntry>().swap(parts[i]);
      if (!st) return st.error();
    }
    auto reply = pool->read_reply(i, "worker:" + std::to_string(i) + ":ack");
    if (!reply) return std::move(reply).error();
    if (!std::holds_alternative<Ack>(*reply))
      return Error("worker " + std::to_string(i) + " init failed: " + debug_string(*reply));
    log_lazy(3, "proc_pool", [&] { return "worker " + std::to_string(i) + " ack received"; });
  }
  return pool;
}

// Abandoned (an error or Ctrl-C): each Child kills and reaps its worker.
ProcessPool::~ProcessPool() = default;

void ProcessPool::close_pipes(Worker& w) {
  w.proc.close_pipes();
  w.writer = nullptr;
  w.reader = nullptr;
  w.from_fd = -1;
}

Result<WorkerResponse> ProcessPool::read_reply(std::size_t i, const std::string& tag) {
  Worker& w = workers_[i];
  if (w.reader->buffered() == 0) {
    wait_readable(w.from_fd, [] {
      check_interrupt();
      return false;
    });
  }
  auto r = read_msg_tagged<WorkerResponse>(*w.reader, tag);
  if (!r) return explain(i, std::move(r).error());
  return r;
}

Error ProcessPool::explain(std::size_t i, Error e) {
  Worker& w = workers_[i];
  w.writer = nullptr;
  w.reader = nullptr;
  w.from_fd = -1;
  return w.proc.explain(std::move(e), "worker " + std::to_string(i), EXIT_GRACE);
}

Result<StatsMap> ProcessPool::compute_stats() {
  const auto t0 = Clock::now();
  const std::size_t n = workers_.size();
  log_lazy(3, "proc_pool", [&] { return "stats broadcast workers=" + std::to_string(n); });
  for (std::size_t i = 0; i < n; ++i)
    if (auto st = send(i, ComputeStats{}, "worker:" + std::to_string(i) + ":stats"); !st) return st.error();

  // One reader per worker: the replies are large and decode concurrently.
  std::vector<std::optional<Result<StatsMap>>> got(n);
  std::atomic<bool> abandon{false};
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> finished{0};
  std::vector<std::thread> readers;
  readers.reserve(n);
  auto stop_readers = [&] {
    // A reader may be inside a reply of a worker that stopped writing: its
    // end of the pipe closes with the process.
    abandon = true;
    for (auto& w : workers_) ::kill(w.proc.pid(), SIGKILL);
    for (auto& t : readers) t.join();
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::function<void()> read = [&, i] {
      struct Done {
        std::atomic<std::size_t>& n;
        ~Done() { n.fetch_add(1, std::memory_order_release); }
      } done{finished};
      prepare_thread();
      const auto ti = Clock::now();
      try {
        Worker& w = workers_[i];
        if (w.reader->buffered() == 0 &&
            !wait_readable(w.from_fd, [&] { return abandon.load() || stop_requested(); })) {
          got[i].emplace(Error("interrupted"));
          return;
        }
        auto r = read_msg_tagged<WorkerResponse>(*w.reader, "worker:" + std::to_string(i) + ":stats");
        if (!r) {
          got[i].emplace(std::move(r).error());
        } else if (auto* s = std::get_if<Stats>(&*r)) {
          const std::size_t k = received.fetch_add(1) + 1;
          log_lazy(3, "proc_pool", [&] {
            return "stats " + std::to_string(k) + "/" + std::to_string(n) +
                   " reply_keys=" + std::to_string(s->stats.size()) + " elapsed=" + elapsed(ti) +
                   "s";
          });
          got[i].emplace(std::move(s->stats));
        } else {
          got[i].emplace(Error("unexpected stats reply: " + debug_string(*r)));
        }
      } catch (const Interrupted&) {
        got[i].emplace(Error("interrupted"));
      }
    };
    try {
      readers.emplace_back(std::move(read));
    } catch (const std::system_error& e) {  // the system refused a thread
      stop_readers();
      return Error::os(e.code().value() ? e.code().value() : EAGAIN);
    }
  }
  // The calling thread watches for Ctrl-C until every reader is done.
  try {
    for (;;) {
      check_interrupt();
      if (finished.load(std::memory_order_acquire) == n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
    stop_readers();
    throw;
  }
  for (auto& t : readers) t.join();

  std::vector<StatsMap> maps;
  maps.reserve(n);
  for (auto& g : got) {
    if (!*g) return std::move(*g).error();
    maps.push_back(std::move(g->value()));
  }
  // Added into the largest: the sum does not depend on the order.
  std::sort(maps.begin(), maps.end(), [](const StatsMap& a, const StatsMap& b) { return a.size() > b.size(); });
  StatsMap total;
  for (auto& m : maps) {
    check_interrupt();
    merge_stats_into(total, std::move(m));
  }
  log_lazy(3, "proc_pool", [&] {
    return "stats done keys=" + std::to_string(total.size()) + " elapsed=" + elapsed(t0) + "s";
  });
  return total;
}

Result<PreparedApply> ProcessPool::apply_merge_prepare(std::span<const TokenId> ngram, TokenId new_id,
                                                       bool recompute_each_step,
                                                       std::uint64_t expected_records) {
  const bool write_diff = !(env::switch_on("MP_NO_DIFF") || env::switch_on("MP_LOW_MEM"));
  PreparedApply p;
  p.buckets = bucket_count(workers_.size(),
                           workers_.empty() ? 0 : expected_records / workers_.size());
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  p.step_dir = (std::filesystem::path(temp_base()) /
                ("vt_apply_" + std::to_string(::getpid()) + "_" + std::to_string(nanos < 0 ? 0 : nanos)))
                   .string();
  if (auto st = make_dirs(p.step_dir); !st) return std::move(st).error();
  // A failed step leaves no directory behind.
  struct Cleanup {
    const std::string& dir;
    bool armed = true;
    ~Cleanup() {
      if (!armed) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{p.step_dir};
  for (std::size_t i = 0; i < workers_.size(); ++i)
    p.worker_dirs.push_back((std::filesystem::path(p.step_dir) / ("w" + std::to_string(i))).string());

  const auto t0 = Clock::now();
  const std::size_t n = workers_.size();
  log_lazy(3, "proc_pool", [&] {
    return "apply broadcast workers=" + std::to_string(n) +
           " parts_len=" + std::to_string(ngram.size());
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (auto st = make_dirs(p.worker_dirs[i]); !st) return std::move(st).error();
    ApplyMerge req;
    req.ngram.assign(ngram.begin(), ngram.end());
    req.new_id = new_id;
    req.recompute_each_step = recompute_each_step;
    req.write_diff = write_diff;
    req.buckets = p.buckets;
    req.dir = p.worker_dirs[i];
    if (auto st = send(i, std::move(req), "worker:" + std::to_string(i) + ":apply"); !st)
      return st.error();
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto r = read_reply(i, "worker:" + std::to_string(i) + ":apply");
    if (!r) return std::move(r).error();
    if (!std::holds_alternative<ApplyResult>(*r)) return Error("unexpected apply reply: " + debug_string(*r));
    log_lazy(3, "proc_pool", [&] {
      return "apply " + std::to_string(i + 1) + "/" + std::to_string(n) +
             " done elapsed=" + elapsed(t0) + "s";
    });
  }
  cleanup.armed = false;
  return p;
}

Result<std::vector<SeqEntry>> ProcessPool::collect_entries() {
  for (std::size_t i = 0; i < workers_.size(); ++i)
    if (auto st = send(i, Dump{}, "worker:dump"); !st) return st.error();
  absl::flat_hash_map<std::vector<TokenId>, std::uint32_t, VecHash> united;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    auto r = read_reply(i, "worker:dump");
    if (!r) return std::move(r).error();
    auto* e = std::get_if<Entries>(&*r);
    if (e == nullptr) return Error("unexpected entries reply: " + debug_string(*r));
    for (auto& s : e->entries) {
      auto& c = united[std::move(s.tokens)];
      c = sat_add(c, s.freq);
    }
  }
  std::vector<SeqEntry> out;
  out.reserve(united.size());
  // Moved out of the table, not copied: the entries are the largest thing
  // the coordinator ever holds.
  for (auto it = united.begin(); it != united.end();) {
    auto node = united.extract(it++);
    out.push_back(SeqEntry{std::move(node.key()), node.mapped()});
  }
  // The order the threaded trainer keeps: the result does not depend on the
  // hash seed.
  std::sort(out.begin(), out.end(), [](const SeqEntry& a, const SeqEntry& b) { return a.tokens < b.tokens; });
  return out;
}

void ProcessPool::shutdown() {
  for (auto& w : workers_) (void)write_msg(*w.writer, WorkerRequest(Shutdown{}));
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    Worker& w = workers_[i];
    (void)read_msg_tagged<WorkerResponse>(*w.reader, "worker:shutdown");
    close_pipes(w);
    w.proc.wait();
  }
}

}  // namespace vt::mp
