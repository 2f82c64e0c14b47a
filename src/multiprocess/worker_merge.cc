#include "multiprocess/worker_merge.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <oneapi/tbb/parallel_for.h>

#include "diag/log.h"
#include "lib/timing.h"
#include "multiprocess/spill.h"
#include "trainer/merge.h"

namespace vt::mp {
namespace {

// A spill failure inside a parallel task; carried out of the pool to the
// request, which answers it with an Error reply.
struct SpillFailure : std::exception {
  explicit SpillFailure(Error e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "spill failure"; }
  Error error;
};

// One bucket file's writer, created on the bucket's first record. A task
// holds the lock only while it creates the writer and appends one chunk's
// records of this bucket.
struct Slot {
  std::mutex mu;
  std::optional<BucketWriter> writer;
};

void add_window(StatsMap& map, const TokenId* ids, std::size_t n, std::uint32_t f) {
  NgramView v{ids, n};
  auto it = map.lazy_emplace(v, [&](const StatsMap::constructor& ctor) {
    ctor(NgramKey(ids, n), Stat{});
  });
  it->second.freq += f;
  it->second.score += (n - 1) * static_cast<std::uint64_t>(f);
}

class Spill {
 public:
  Spill(const std::string& dir, std::uint64_t buckets)
      : dir_(dir), mask_(buckets - 1), buckets_(buckets),
        old_(std::make_unique<Slot[]>(buckets)), new_(std::make_unique<Slot[]>(buckets)) {
    std::random_device rd;
    seed_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }

  // The bucket of a key, keyed anew for every request: only the records of
  // one request of one worker need to agree.
  std::uint64_t bucket_of(const NgramKey& key) const {
    std::uint64_t h = (hash_ids(key.data(), key.size()) ^ seed_) * 0x9E3779B97F4A7C15ull;
    return (h ^ (h >> 31)) & mask_;
  }

  // The caller's scratch for `write`, reused across its calls.
  struct Order {
    std::vector<std::uint32_t> bucket;               // by record, in map order
    std::vector<std::size_t> start;                  // by bucket: first slot in `recs`
    std::vector<const StatsMap::value_type*> recs;   // grouped by bucket
  };

  // Appends the map's records, grouped by bucket (a counting placement: the
  // early merges spill millions of records) so that a chunk takes each
  // slot's lock once.
  void write(const StatsMap& map, bool old_side, Order& o) {
    o.bucket.clear();
    o.start.assign(buckets_ + 1, 0);
    for (const auto& kv : map) {
      const auto b = static_cast<std::uint32_t>(bucket_of(kv.first));
      o.bucket.push_back(b);
      ++o.start[b + 1];
    }
    for (std::uint64_t b = 0; b < buckets_; ++b) o.start[b + 1] += o.start[b];
    o.recs.resize(map.size());
    {
      std::size_t i = 0;
      for (const auto& kv : map) o.recs[o.start[o.bucket[i++]]++] = &kv;
    }
    // `start` now holds each bucket's end.
    Slot* slots = old_side ? old_.get() : new_.get();
    std::size_t lo = 0;
    for (std::uint64_t b = 0; b < buckets_; lo = o.start[b], ++b) {
      const std::size_t hi = o.start[b];
      if (lo == hi) continue;
      std::lock_guard lock(slots[b].mu);
      auto& w = slots[b].writer;
      if (!w) {
        auto created = BucketWriter::create(bucket_path(dir_, old_side, b));
        if (!created) throw SpillFailure(std::move(created).error().context("create bucket file"));
        w.emplace(std::move(*created));
      }
      for (std::size_t i = lo; i < hi; ++i) {
        if (auto st = w->append(o.recs[i]->first, o.recs[i]->second); !st)
          throw SpillFailure(std::move(st).error().context("write bucket record"));
      }
    }
  }

  // Completes every file and writes the manifest; returns the number of files.
  Result<std::uint64_t> finish() {
    const std::size_t set_bytes = static_cast<std::size_t>((buckets_ + 7) / 8);
    DiffManifest m{std::vector<std::uint8_t>(set_bytes), std::vector<std::uint8_t>(set_bytes)};
    std::uint64_t files = 0;
    for (int side = 0; side < 2; ++side) {
      Slot* slots = side == 0 ? old_.get() : new_.get();
      auto& bits = side == 0 ? m.old_bits : m.new_bits;
      for (std::uint64_t b = 0; b < buckets_; ++b) {
        auto& w = slots[b].writer;
        if (!w) continue;
        if (auto st = w->finalize(); !st) return std::move(st).error().context("write bucket record");
        w.reset();
        bits[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
        ++files;
      }
    }
    if (auto st = write_diff_manifest(dir_, static_cast<std::uint32_t>(buckets_), m); !st)
      return std::move(st).error().context("write diff manifest");
    return files;
  }

 private:
  const std::string& dir_;
  std::uint64_t mask_;
  std::uint64_t buckets_;
  std::unique_ptr<Slot[]> old_, new_;
  std::uint64_t seed_ = 0;
};

}  // namespace

Result<std::uint64_t> worker_apply_merge(WorkerState& state, const ApplyMerge& req) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::span<const TokenId> k(req.ngram);
  // An empty n-gram would match everywhere without advancing.
  if (k.empty()) return Error("apply merge: empty n-gram");
  const std::uint64_t B = req.buckets;
  if (req.write_diff && (B == 0 || (B & (B - 1)) != 0 || B > (std::uint64_t{1} << 31)))
    return Error("apply merge: bucket count " + std::to_string(B) +
                 " is not a power of two up to 2147483648");

  const std::vector<SeqEntry>& old = state.entries;
  const std::size_t E = old.size();
  const std::size_t T = WorkerState::worker_threads();
  const std::size_t C = WorkerState::worker_chunk(E, T);
  log_lazy(3, "worker", [&] {
    return "apply start entries=" + std::to_string(E) + " parts_len=" + std::to_string(k.size()) +
           " threads=" + std::to_string(T) + " chunk=" + std::to_string(C);
  });

  std::optional<Spill> spill;
  if (req.write_diff) {
    std::error_code ignored;  // the coordinator has made it already
    std::filesystem::create_directories(req.dir, ignored);
    spill.emplace(req.dir, B);
  }
  // Windows are only visited when they go to the spill files.
  const std::span<const std::uint64_t> lens =
      req.write_diff ? std::span<const std::uint64_t>(state.n_values) : std::span<const std::uint64_t>();

  // The entries that may hold k: those listed under its rarest pair (a
  // one-token n-gram, which no list names, visits every entry).
  const bool walk_list = k.size() >= 2;
  std::vector<std::uint32_t> todo;
  const PairKey walked = state.built_index().collect(k, state.entries.size(), todo);
  EntryIndex& index = state.index.index();

  // The entries stay untouched until everything has succeeded, so that a
  // failed request leaves the worker as it was; rewritten sequences are
  // kept by position in `todo`.
  const std::size_t N = todo.size();
  std::vector<std::vector<TokenId>> rewritten(N);
  std::vector<std::uint8_t> changed(N, 0);
  const std::size_t chunks = (N + C - 1) / C;
  auto run_chunk = [&](std::size_t c) {
    StatsMap old_delta, new_delta;
    MergeBuffers bufs;
    const std::size_t lo = c * C, hi = std::min(N, lo + C);
    for (std::size_t i = lo; i < hi; ++i) {
      const auto& toks = old[todo[i]].tokens;
      if (std::search(toks.begin(), toks.end(), k.begin(), k.end()) == toks.end()) continue;
      const std::uint32_t f = old[todo[i]].freq;
      std::vector<TokenId> t(toks);
      apply_merge_entry(t, k, req.new_id, lens, bufs,
                        [&](const TokenId* ids, std::size_t n, int sign) {
                          add_window(sign < 0 ? old_delta : new_delta, ids, n, f);
                        });
      rewritten[i] = std::move(t);
      changed[i] = 1;
    }
    if (spill) {
      Spill::Order order;
      spill->write(old_delta, true, order);
      spill->write(new_delta, false, order);
    }
  };
  try {
    if (chunks == 1) {
      run_chunk(0);  // most merges touch few entries: no pool round trip
    } else if (chunks > 1) {
      worker_pool().run([&] {
        oneapi::tbb::parallel_for(std::size_t{0}, chunks, std::size_t{1}, run_chunk);
      });
    }
  } catch (SpillFailure& e) {
    return std::move(e.error);
  }
  std::uint64_t files = 0;
  if (spill) {
    auto done = spill->finish();
    if (!done) return std::move(done).error();
    files = *done;
    spill.reset();
  }

  // Commit. Entries that became equal are not united here (a merge with a
  // new id keeps distinct sequences distinct); the coordinator unites them
  // when it collects the entries.
  std::size_t rewritten_entries = 0;
  state.counted.sites.clear();  // where a counted merge left x is gone
  for (std::size_t i = 0; i < N; ++i) {
    if (!changed[i]) continue;
    state.entries[todo[i]].tokens = std::move(rewritten[i]);
    ++rewritten_entries;
  }
  // The index: the walked list keeps the entries that still hold its pair,
  // and the pairs the new id formed list their entries. Other lists may now
  // name entries that lost their pair, which readers tolerate.
  if (walk_list) {
    const TokenId a = pair_first(walked), b = pair_second(walked);
    std::vector<std::uint32_t> kept;
    kept.reserve(N);
    for (std::uint32_t e : todo) {
      const auto& t = state.entries[e].tokens;
      for (std::size_t p = 0; p + 1 < t.size(); ++p) {
        if (t[p] == a && t[p + 1] == b) {
          kept.push_back(e);
          break;
        }
      }
    }
    index.refill(walked, kept.begin(), kept.end());
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!changed[i]) continue;
    const std::uint32_t e = todo[i];
    const auto& t = state.entries[e].tokens;
    for (std::size_t p = 0; p < t.size(); ++p) {
      if (t[p] != req.new_id) continue;
      if (p > 0) index.add(pair_key(t[p - 1], t[p]), e);
      if (p + 1 < t.size()) index.add(pair_key(t[p], t[p + 1]), e);
    }
  }
  const std::size_t E2 = state.entries.size();
  log_lazy(3, "worker", [&] {
    return "apply done entries=" + std::to_string(E) + "\u2192" + std::to_string(E2) +
           " elapsed=" + elapsed(t0) + "s (diff_files=" + std::to_string(files) + ")";
  });
  log_at(4, "worker",
         "apply walked=" + std::to_string(N) + " rewritten=" + std::to_string(rewritten_entries) +
             " listed=" + std::to_string(index.listed()));
  return static_cast<std::uint64_t>(E2);
}

}  // namespace vt::mp
