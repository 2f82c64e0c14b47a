/*
 * Runs the worker side of multi-process training. worker_loop reads one request at a time and
 * streams the large replies (Preprocess, and Dump and CountWindows once a state exists) straight
 * to the output. Every other request goes to handle_request, which dispatches on the request's
 * variant. Init creates the WorkerState that ComputeStats, ApplyMerge, MergeCounted, CountWindows
 * and Dump then read or rewrite, while Preprocess and Shutdown need no state. Parallel work runs
 * on one process-wide pool sized by worker_threads, split into chunks sized by worker_chunk.
 */
#include "multiprocess/worker.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/parallel_for.h>

#include "diag/log.h"
#include "lib/cpu.h"
#include "lib/env.h"
#include "lib/timing.h"
#include "multiprocess/worker_counted.h"
#include "multiprocess/worker_merge.h"
#include "text/normalize.h"
#include "trainer/stats.h"

namespace vt::mp {

std::size_t WorkerState::worker_threads() {
  // A value of 0 is raised to 1 so the pool never gets zero threads. An absent or unparsable value
  // falls back to the CPU count.
  if (auto v = env::get_u64("WORKER_THREADS")) return *v == 0 ? 1 : static_cast<std::size_t>(*v);
  return available_cpus();
}

std::size_t WorkerState::worker_chunk(std::size_t entry_count, std::size_t threads) {
  if (auto v = env::get_u64("WORKER_CHUNK"))
    return static_cast<std::size_t>(std::max<std::uint64_t>(*v, 1024));
  const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
  // Here 4 * t would overflow above UINT64_MAX / 4, so the divisor saturates instead. Example:
  // 1,000,000 entries on 8 threads gives 1,000,000 / 32 = 31250, clamped to 20000; 100,000 entries
  // gives 3125, raised to 8192.
  const std::uint64_t per = t > UINT64_MAX / 4 ? UINT64_MAX : 4 * t;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(entry_count / per, 8192, 20000));
}

StepIndex& WorkerState::built_index() {
  if (!index.built()) {
    // The token total is recounted only before the first build, because build needs it; after that
    // the merges keep positions current.
    positions = 0;
    for (const auto& e : entries) positions += e.tokens.size();
    index.build(entries, positions);
  }
  return index;
}

Pool& worker_pool() {
  // Never destroyed: worker threads must not be torn down during exit.
  static Pool* const WORKER_POOL = new Pool(WorkerState::worker_threads());
  return *WORKER_POOL;
}

StatsMap worker_compute_stats(const WorkerState& state) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::span<const SeqEntry> entries(state.entries);
  const std::size_t n = entries.size();
  const std::size_t threads = WorkerState::worker_threads();
  const std::size_t chunk = WorkerState::worker_chunk(n, threads);
  // Ceiling division: 20000 entries in chunks of 8192 give 3 work items. No entries give 0 items,
  // which leaves maps empty.
  const std::size_t total = (n + chunk - 1) / chunk;
  log_lazy(3, "worker", [&] {
    return "stats start entries=" + std::to_string(n) + " threads=" + std::to_string(threads) +
           " chunk=" + std::to_string(chunk);
  });

  std::vector<StatsMap> maps(total);
  std::atomic<std::size_t> finished{0};
  worker_pool().run([&] {
    oneapi::tbb::parallel_for(std::size_t{0}, total, std::size_t{1}, [&](std::size_t w) {
      // The value returned by the add decides, so each qualifying count is
      // logged by exactly one thread.
      const std::size_t done = finished.fetch_add(1) + 1;
      if ((done == 1 || done % 4 == 0 || done == total) && log_enabled(3))
        log_lazy(3, "worker", [&] {
          return "stats progress " + std::to_string(done) + "/" + std::to_string(total) +
                 " elapsed=" + elapsed(t0) + "s";
        });
      // Since w < total, lo is always below n. The last item takes only the remainder, e.g. 20000
      // - 16384 = 3616 entries.
      const std::size_t lo = w * chunk;
      count_windows_into(maps[w], entries.subspan(lo, std::min(chunk, n - lo)), state.n_values);
    });
    pairwise_fold(maps, [](StatsMap& into, StatsMap&& from) { merge_stats_into(into, std::move(from)); });
  });
  // With no entries there is no map to move, so an empty one is returned.
  StatsMap out = total ? std::move(maps[0]) : StatsMap{};
  log_lazy(3, "worker", [&] {
    return "stats done entries=" + std::to_string(n) + " keys=" + std::to_string(out.size()) +
           " elapsed=" + elapsed(t0) + "s";
  });
  return out;
}

std::vector<std::pair<std::vector<std::string>, std::uint32_t>> preprocess_lines(
    const std::vector<std::string>& lines, TextForm form) {
  absl::flat_hash_map<std::vector<std::string>, std::uint32_t> counts;
  std::string buf;
  std::vector<std::string> seq;
  for (const std::string& line : lines) {
    for_each_counted_piece(line, form, buf, [&](std::string_view piece) {
      // seq is reused across pieces, and the map key is copied from it on first insertion.
      seq.clear();  // one string per character
      for (const char* p = piece.data(); p < piece.data() + piece.size();) {
        const char* at = p;
        (void)decode_utf8(p);
        seq.emplace_back(at, p);
      }
      ++counts[seq];
    });
  }
  std::vector<std::pair<std::vector<std::string>, std::uint32_t>> out;
  out.reserve(counts.size());
  // Erasing leaves the other iterators valid: the sequences move out.
  for (auto it = counts.begin(); it != counts.end();) {
    // Extracting moves each sequence out of the map instead of copying it.
    auto node = counts.extract(it++);
    out.emplace_back(std::move(node.key()), node.mapped());
  }
  return out;
}

Status reply_preprocess(FdWriter& out, std::vector<std::string>&& lines, TextForm form) {
  // Keyed by the normal form as one string, whose characters are the
  // sequence's token strings: a string per text, not one per character.
  absl::flat_hash_map<std::string, std::uint32_t, StrHash, StrEq> counts;
  std::string buf;
  for (const std::string& line : lines) {
    for_each_counted_piece(
        line, form, buf, [&](std::string_view seq) { ++counts.try_emplace(seq, 0).first->second; });
  }
  // The input lines are released before the reply is built. The counted keys are separate
  // std::string copies, so nothing points into lines.
  std::vector<std::string>().swap(lines);
  std::vector<std::pair<std::string_view, std::uint32_t>> seqs;
  seqs.reserve(counts.size());
  // These views point into the keys of counts, which stay alive until write_prestats_joined
  // returns.
  for (const auto& [seq, n] : counts) seqs.emplace_back(seq, n);
  return write_prestats_joined(out, seqs);
}

WorkerResponse handle_request(std::optional<WorkerState>& state, WorkerRequest&& request) {
  const char* const NOT_INITIALIZED = "worker not initialized";
  if (auto* r = std::get_if<Init>(&request)) {
    // Init replaces any earlier state, with an index that is not yet built and default counted
    // state.
    state.emplace(WorkerState{std::move(r->entries), std::move(r->n_values), {}});
    return Ack{};
  }
  if (auto* r = std::get_if<Preprocess>(&request))
    return PreStats{preprocess_lines(r->lines, TextForm{r->keep_whitespace})};
  if (std::holds_alternative<Shutdown>(request)) return Ack{};
  // The order matters: Init, Preprocess and Shutdown are answered without a state, and every
  // request checked below needs one.
  if (!state) return ErrorReply{NOT_INITIALIZED};
  if (std::holds_alternative<ComputeStats>(request)) return Stats{worker_compute_stats(*state)};
  if (auto* r = std::get_if<ApplyMerge>(&request)) {
    auto n = worker_apply_merge(*state, *r);
    if (!n) return ErrorReply{n.error().message()};
    return ApplyResult{*n};
  }
  if (auto* r = std::get_if<MergeCounted>(&request)) {
    auto out = worker_merge_counted(*state, *r);
    if (!out) return ErrorReply{out.error().message()};
    return std::move(*out);
  }
  if (auto* r = std::get_if<CountWindows>(&request)) {
    auto out = worker_count_windows(*state, *r);
    if (!out) return ErrorReply{out.error().message()};
    return std::move(*out);
  }
  // The only alternative left is Dump, and this path copies the whole share into the reply.
  VT_CHECK(std::holds_alternative<Dump>(request));
  return Entries{state->entries};
}

Result<LoopEnd> worker_loop(int in_fd, int out_fd) {
  std::optional<WorkerState> state;
  return worker_loop(in_fd, out_fd, state);
}

Result<LoopEnd> worker_loop(int in_fd, int out_fd, std::optional<WorkerState>& state) {
  // Large blocks (hash tables that double, replies) are mapped and given
  // back when freed; otherwise the allocator's rising threshold keeps each
  // table's old copy in the heap, and the worker's size ratchets up by a
  // table at every doubling.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  FdReader in(in_fd);
  FdWriter out(out_fd);
  log_lazy(3, "worker", [&] { return "ready pid=" + std::to_string(::getpid()); });
  // A reply that cannot go out because nobody reads it any more is the
  // coordinator's end, not a failure of this worker.
  auto failed_reply = [&](Status st) -> Result<LoopEnd> {
    pollfd p{out_fd, POLLOUT, 0};
    // A zero timeout makes the poll a non-blocking check. POLLERR on a write end reports that the
    // reading side has closed, while any other outcome returns the original write error.
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLERR)) return LoopEnd::coordinator_gone;
    return std::move(st).error();
  };
  for (;;) {
    // The end of input is checked between requests, so a coordinator that closes cleanly ends the
    // loop as coordinator_gone rather than as a read error.
    auto ended = in.at_end();
    if (!ended) return std::move(ended).error();
    if (*ended) return LoopEnd::coordinator_gone;
    auto request = read_request_tagged(in, "worker:req");
    if (!request) return std::move(request).error();
    // Preprocess is streamed here whether or not a state exists; handle_request's PreStats path is
    // not used in this loop.
    if (auto* pre = std::get_if<Preprocess>(&*request)) {
      if (auto st = reply_preprocess(out, std::move(pre->lines), TextForm{pre->keep_whitespace});
          !st)
        return failed_reply(std::move(st));
      continue;
    }
    // Replies as large as the share go out without a copy.
    if (state && std::holds_alternative<Dump>(*request)) {
      if (auto st = write_entries(out, state->entries); !st) return failed_reply(std::move(st));
      continue;
    }
    if (auto* cw = std::get_if<CountWindows>(&*request); cw && state) {
      if (auto st = reply_count_windows(out, *state, *cw); !st) return failed_reply(std::move(st));
      continue;
    }
    // The kind is read before the request is moved into handle_request.
    const bool last = std::holds_alternative<Shutdown>(*request);
    if (auto st = write_msg(out, handle_request(state, std::move(*request))); !st)
      return failed_reply(std::move(st));
    // Shutdown's Ack is written before the loop returns, so the coordinator sees the reply first.
    if (last) return LoopEnd::shutdown;
  }
}

}  // namespace vt::mp
