#include "corpus/build_mp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <random>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include "diag/log.h"
#include "diag/resources.h"
#include "lib/env.h"
#include "lib/fd_io.h"
#include "lib/interrupt.h"
#include "lib/saturate.h"
#include "lib/strings.h"
#include "lib/timing.h"
#include "multiprocess/spill.h"
#include "multiprocess/worker.h"
#include "text/normalize.h"

namespace vt::mp {
namespace {

constexpr const char* TAG = "build_vocab_mp";
constexpr std::size_t WRITE_BUFFER = 8192;
constexpr std::uint64_t SPILL_PROGRESS_EVERY = 1000000;
// How long a worker whose exchange ended may take to exit before it is
// killed: it exits at once on Shutdown or end of input, so only a hung one
// ever waits this long.
constexpr std::chrono::milliseconds EXIT_GRACE{5000};

std::uint64_t random_key() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

// Waits until the worker's reply can be read. False when the exchange is
// to be abandoned because another chunk failed; throws Interrupted on
// Ctrl-C. Polls in short slices so that both are seen within 0.1 s.
bool wait_reply(Child& c, const std::atomic<bool>& failed) {
  if (c.reader().buffered() > 0) return true;
  for (;;) {
    throw_if_stop_requested();
    if (failed.load(std::memory_order_relaxed)) return false;
    pollfd p{c.from_fd(), POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read reports it
  }
}

// One chunk, one worker: Preprocess, PreStats, Shutdown, exit. The counts
// go into `acc` (B maps) by bucket.
Status count_chunk(std::vector<std::string>&& lines, TextForm form, const WorkerCommand& cmd,
                   SeqBucketHash hash, std::vector<SeqCountMap>& acc,
                   const std::atomic<bool>& failed) {
  auto spawned = Child::spawn(cmd);
  if (!spawned) return with_program_note(std::move(spawned).error(), cmd);
  Child& c = *spawned;
  // A worker that died is reported with how it ended; one still running
  // is ended.
  auto fail = [&](Error e) -> Status { return c.explain(std::move(e), "worker", EXIT_GRACE); };
  if (auto st =
          write_msg(c.writer(), WorkerRequest(Preprocess{std::move(lines), form.keep_whitespace}));
      !st)
    return fail(std::move(st).error());
  if (!wait_reply(c, failed)) {
    c.kill();  // another chunk failed: this one's result is not wanted
    return {};
  }
  // A repeated sequence replaces the earlier count (the worker sends each
  // once). A map that survives a failed growth (out of memory) to be
  // destroyed, as the buckets are.
  SeqCountMap chunk;
  auto other = read_prestats_tagged(
      c.reader(), "worker:preprocess",
      [&](std::string_view seq, std::uint32_t n) { chunk.insert_or_assign(seq, n); });
  if (!other) return fail(std::move(other).error());
  if (*other) return fail(Error("unexpected preprocess reply: " + debug_string(**other)));
  (void)write_msg(c.writer(), WorkerRequest(Shutdown{}));

  // Folded while the worker exits.
  const std::uint64_t mask = acc.size() - 1;
  for (auto it = chunk.begin(); it != chunk.end();) {
    auto node = chunk.extract(it++);
    auto& map = acc[static_cast<std::size_t>(hash(node.key()) & mask)];
    const std::uint32_t n = node.mapped();
    auto [at, inserted] = map.try_emplace(std::move(node.key()), n);
    if (!inserted) at->second = sat_add(at->second, n);
  }
  c.reap_within(EXIT_GRACE);
  return {};
}

std::string bucket_path(const std::string& dir, std::size_t i) {
  return (std::filesystem::path(dir) / ("bucket_" + std::to_string(i) + ".txt")).string();
}

// The 2048 token bucket files, each behind an 8192-byte buffer. A full
// buffer is appended to its file, which is opened for that write only: all
// 2048 kept open would exceed the common limit of 1024 descriptors.
class TokenSpill {
 public:
  explicit TokenSpill(const std::string& dir) {
    paths_.reserve(TOKEN_BUCKET_FILES);
    for (std::size_t i = 0; i < TOKEN_BUCKET_FILES; ++i) paths_.push_back(bucket_path(dir, i));
    bufs_.resize(TOKEN_BUCKET_FILES);
  }
  const std::vector<std::string>& paths() const { return paths_; }

  // Creates (truncates) every file in index order.
  Status create() {
    for (const std::string& p : paths_) {
      int fd;
      while ((fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0 &&
             errno == EINTR) {
      }
      if (fd < 0) return Error::os(errno);
      ::close(fd);
    }
    return {};
  }

  // 0, or the errno of a failed write. Not a Status: this runs once per
  // token, and a Status costs an allocation even on success.
  int add(std::size_t b, std::string_view token) {
    std::string& buf = bufs_[b];
    if (buf.capacity() < WRITE_BUFFER) buf.reserve(WRITE_BUFFER);
    buf.append(token);
    buf.push_back('\n');
    if (buf.size() >= WRITE_BUFFER) return write_out(b, false);
    return 0;
  }

  // Writes what is buffered and forces every file, then the directory, to
  // disk (sync errors ignored).
  Status close_all(const std::string& dir) {
    for (std::size_t b = 0; b < TOKEN_BUCKET_FILES; ++b)
      if (int err = write_out(b, true)) return Error::os(err);
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      (void)::fsync(d);
      ::close(d);
    }
    return {};
  }

 private:
  int write_out(std::size_t b, bool sync) {
    std::string& buf = bufs_[b];
    if (buf.empty() && !sync) return 0;
    int fd;
    while ((fd = ::open(paths_[b].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) < 0 &&
           errno == EINTR) {
    }
    if (fd < 0) return errno;
    int err = write_all(fd, buf.data(), buf.size());
    if (err == 0 && sync) (void)::fsync(fd);
    ::close(fd);
    if (err != 0) return err;
    buf.clear();
    if (sync) std::string().swap(buf);
    return 0;
  }

  std::vector<std::string> paths_;
  std::vector<std::string> bufs_;
};

// Survives a failed growth (out of memory) to be destroyed (lib/alloc.h).
using TokenSet = absl::flat_hash_set<MapString, StrHash, StrEq, FailSafeAlloc<MapString>>;

// The last answers for single characters (1 to 4 bytes), direct-mapped:
// the mapping of the entries asks for the ids of the same few hundred
// characters tens of millions of times, each a lookup by a hash of the
// string. Longer tokens are asked through every time.
template <class V>
class CharCache {
 public:
  template <class F>
  V get(std::string_view token, F&& compute) {
    if (token.empty() || token.size() > 4) return compute();
    std::uint64_t key = token.size();
    for (char c : token) key = key << 8 | static_cast<unsigned char>(c);
    Slot& s = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - BITS)];
    if (s.key != key) {
      s.value = compute();
      s.key = key;
    }
    return s.value;
  }

 private:
  static constexpr int BITS = 10;
  struct Slot {
    std::uint64_t key = 0;  // never a real key: a real one holds its length
    V value{};
  };
  std::array<Slot, std::size_t{1} << BITS> slots_{};
};

// The distinct lines of one bucket file.
Status read_token_bucket(const std::string& path, TokenSet& out, Clock::time_point t0) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size == 0)
    log_lazy(3, TAG, [&] {
      return "warn: empty bucket file " + quote_escaped(path) + " (elapsed_total=" + elapsed(t0) +
             "s)";
    });
  // Read here rather than through the corpus reader: its callback returns a
  // Status, which costs an allocation per line.
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return Error::os(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A line feed goes with one carriage return before it; a last line
  // without one keeps its carriage return.
  // A file holds few distinct tokens, each many times over: a line equal
  // to the last one taken is in the set already.
  std::string last;
  bool have_last = false;
  auto take = [&](std::string_view line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (have_last && line == last) return true;
    if (!env::is_valid_utf8(line)) return false;
    out.lazy_emplace(line, [&](const TokenSet::constructor& ctor) { ctor(line); });
    last.assign(line);
    have_last = true;
    return true;
  };
  constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";
  char buf[WRITE_BUFFER];
  std::string part;  // a line split across reads
  for (;;) {
    throw_if_stop_requested();
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) break;
    std::string_view rest(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(nl + 1)) {
      bool ok;
      if (part.empty()) {
        ok = take(rest.substr(0, nl), true);
      } else {
        part.append(rest.substr(0, nl));
        ok = take(part, true);
        part.clear();
      }
      if (!ok) return Error(NOT_UTF8);
    }
    part.append(rest);
  }
  if (!part.empty() && !take(part, false)) return Error(NOT_UTF8);
  return {};
}

// Steps from the token spill to the sorted-out token set: every token of
// every sequence goes to its bucket file (by a keyed hash), each file is
// de-duplicated on its own, and the sets are joined. `longest` gets the
// longest sequence's length in characters.
Result<std::vector<std::string>> distinct_tokens(const SeqCountMap& seqs, const std::string& dir,
                                                 Clock::time_point t0, std::uint64_t& longest) {
  // Spill directory.
  {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::os(ec.value());
  }
  TokenSpill spill(dir);
  if (auto st = spill.create(); !st) return std::move(st).error();

  // Spill: a token once per occurrence in each distinct sequence.
  const SeqBucketHash token_hash = random_seq_hash();
  std::uint64_t tokens = 0;
  longest = 0;
  for (const auto& kv : seqs) {
    throw_if_stop_requested();
    const std::string& seq = kv.first.str();
    const char* p = seq.data();
    const char* end = p + seq.size();
    std::uint64_t chars = 0;
    while (p < end) {
      const char* start = p;
      (void)decode_utf8(p);
      const std::string_view token(start, static_cast<std::size_t>(p - start));
      if (int err = spill.add(
              static_cast<std::size_t>(token_hash(token) & (TOKEN_BUCKET_FILES - 1)), token))
        return Error::os(err);
      ++chars;
      if (++tokens % SPILL_PROGRESS_EVERY == 0)
        log_lazy(3, TAG, [&] {
          return "token spill progress tokens=" + std::to_string(tokens) +
                 " elapsed_total=" + elapsed(t0) + "s";
        });
    }
    longest = std::max(longest, chars);
  }
  if (auto st = spill.close_all(dir); !st) return std::move(st).error();
  log_at(2, TAG,
         "token spill done tokens=" + std::to_string(tokens) + " buckets=" +
             std::to_string(TOKEN_BUCKET_FILES) + " elapsed_total=" + elapsed(t0) + "s");
  log_resources("after_token_spill", t0);

  // De-duplication, one set per file: equal strings share a file.
  const auto t_dedup = Clock::now();
  std::vector<TokenSet> sets(TOKEN_BUCKET_FILES);
  std::vector<std::optional<Error>> errors(TOKEN_BUCKET_FILES);
  oneapi::tbb::parallel_for(std::size_t{0}, TOKEN_BUCKET_FILES, [&](std::size_t i) {
    if (auto st = read_token_bucket(spill.paths()[i], sets[i], t0); !st)
      errors[i].emplace(std::move(st).error());
  });
  for (auto& e : errors)
    if (e) return std::move(*e);
  std::size_t total = 0;
  for (const auto& s : sets) total += s.size();
  std::vector<std::string> out;
  out.reserve(total);
  for (auto& s : sets) {
    for (auto it = s.begin(); it != s.end();)
      out.push_back(std::move(s.extract(it++).value().get()));
    TokenSet().swap(s);
  }
  {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  log_at(2, TAG,
         "token buckets dedup done unique_tokens=" + std::to_string(out.size()) + " buckets=" +
             std::to_string(TOKEN_BUCKET_FILES) + " elapsed=" + elapsed(t_dedup) + "s");
  log_resources("after_token_dedup", t0);
  return out;
}

// Pairwise merge of the buckets into one map, in parallel; the buckets are
// disjoint, so every sequence is moved once.
SeqCountMap reduce_buckets(std::vector<SeqCountMap>&& maps) {
  const std::size_t n = maps.size();
  pairwise_fold(maps, [](SeqCountMap& into, SeqCountMap&& from) {
    into.reserve(into.size() + from.size());  // disjoint: every key is new
    merge_counts_into(into, std::move(from));
  });
  SeqCountMap out = n ? std::move(maps[0]) : SeqCountMap{};
  std::vector<SeqCountMap>().swap(maps);
  return out;
}

}  // namespace

std::uint64_t chunk_lines(std::uint64_t lines, std::size_t workers) {
  const std::uint64_t w = std::max<std::uint64_t>(workers, 1);
  const std::uint64_t per = lines / w + (lines % w != 0);
  return std::clamp(per, MIN_CHUNK_LINES, MAX_CHUNK_LINES);
}

std::uint64_t corpus_bucket_count(std::size_t workers) {
  if (auto b = env::get_u64("MP_BUCKETS")) return std::max<std::uint64_t>(*b, 64);
  std::uint64_t p = 1;
  while (p < workers) p <<= 1;
  return std::max<std::uint64_t>(p, 256);
}

std::uint64_t SeqBucketHash::operator()(std::string_view seq) const {
  return absl::HashOf(key, absl::string_view(seq.data(), seq.size()));
}

SeqBucketHash random_seq_hash() { return SeqBucketHash{random_key()}; }

std::string token_spill_base() {
  return env::get_raw("TMPDIR").value_or("/tmp");
}  // also when empty

std::string token_spill_dir(Clock::time_point t0) {
  const float secs = std::max(0.0f, std::chrono::duration<float>(Clock::now() - t0).count());
  std::uint32_t bits;
  std::memcpy(&bits, &secs, sizeof bits);
  const std::string base = token_spill_base();
  const std::string name =
      "vt_tok_buckets_" + std::to_string(::getpid()) + "_" + std::to_string(bits);
  return (std::filesystem::path(base) / name).string();
}

Status preprocess_chunks(std::vector<std::string>&& lines, std::uint64_t chunk,
                         const WorkerCommand& cmd, SeqBucketHash hash, Pool& pool,
                         std::vector<SeqCountMap>& buckets, TextForm form) {
  const std::size_t n = lines.size();
  const std::size_t size = static_cast<std::size_t>(std::max<std::uint64_t>(chunk, 1));
  const std::size_t k = n / size + (n % size != 0);
  const std::size_t b = buckets.size();
  using Acc = std::vector<SeqCountMap>;
  oneapi::tbb::enumerable_thread_specific<Acc> accs([b] { return Acc(b); });
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<Error> first_error;

  // One task per chunk on W threads: at most W workers at a time. After a
  // failure the other tasks abandon their exchange and start no other.
  pool.run([&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, k, 1),
        [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            if (failed.load()) return;
            throw_if_stop_requested();
            const auto first = lines.begin() + static_cast<std::ptrdiff_t>(i * size);
            const auto last =
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(n, (i + 1) * size));
            std::vector<std::string> part(std::make_move_iterator(first),
                                          std::make_move_iterator(last));
            if (auto st = count_chunk(std::move(part), form, cmd, hash, accs.local(), failed);
                !st) {
              std::lock_guard<std::mutex> lock(error_mutex);
              if (!first_error) first_error.emplace(std::move(st).error());
              failed = true;
              return;
            }
          }
        },
        oneapi::tbb::simple_partitioner());
  });
  std::vector<std::string>().swap(lines);
  if (first_error) return std::move(*first_error);

  // Index by index: bucket i of every task's accumulator into bucket i.
  pool.run([&] {
    oneapi::tbb::parallel_for(std::size_t{0}, b, [&](std::size_t i) {
      for (auto& acc : accs) merge_counts_into(buckets[i], std::move(acc[i]));
    });
  });
  return {};
}

Status vocab_from_buckets(std::vector<SeqCountMap>&& buckets, std::uint64_t chunks,
                          const TrainerOptions& options, const BuildClock& clock,
                          Interner& interner, std::vector<SeqEntry>& entries,
                          std::uint64_t& longest) {
  const auto t0 = clock.t0;
  log_at(2, TAG,
         "bucket fill done partial_maps=" + std::to_string(chunks) + " buckets=" +
             std::to_string(buckets.size()) + " elapsed=" + elapsed(clock.fill) + "s");

  // 1. Reduce the buckets into one map of distinct sequences.
  auto t_step = Clock::now();
  SeqCountMap seqs = reduce_buckets(std::move(buckets));
  log_at(2, TAG,
         "bucket reduce done unique_seqs=" + std::to_string(seqs.size()) +
             " elapsed=" + elapsed(t_step) + "s");
  log_at(2, TAG,
         "token spill start unique_seqs=" + std::to_string(seqs.size()) +
             " elapsed_total=" + elapsed(t0) + "s");

  // 2. The distinct tokens, through the bucket files. Ctrl-C is no failed
  //    build: it leaves no files behind.
  const std::string dir = token_spill_dir(t0);
  std::uint64_t longest_seq = 0;
  Result<std::vector<std::string>> tokens = Error("");
  try {
    tokens = distinct_tokens(seqs, dir, t0, longest_seq);
  } catch (const Interrupted&) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    throw;
  }
  if (!tokens) return std::move(tokens).error();

  // 3. Ids are the ranks in byte order.
  t_step = Clock::now();
  oneapi::tbb::parallel_sort(tokens->begin(), tokens->end());
  log_at(2, TAG,
         "token sort done token_set=" + std::to_string(tokens->size()) +
             " elapsed=" + elapsed(t_step) + "s");
  t_step = Clock::now();
  Interner table;
  table.tokens = std::move(*tokens);
  table.index.reserve(table.tokens.size());
  for (std::size_t i = 0; i < table.tokens.size(); ++i)
    table.index.emplace(table.tokens[i], static_cast<TokenId>(i));
  table.rebuild_char_lens();
  table.rebuild_flags();
  table.rebuild_end_counts();
  log_at(2, TAG,
         "token id assign done token_set=" + std::to_string(table.size()) +
             " elapsed=" + elapsed(t_step) + "s elapsed_total=" + elapsed(t0) + "s");

  // 4. Entries, the same as the threaded build gives: words alone when no
  //    token can span two words, sorted by text.
  if (words_are_independent(options, projected_vocab_size(table, options.byte_fallback)))
    seqs = split_into_words(std::move(seqs));
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
  pairs.reserve(seqs.size());
  for (auto it = seqs.begin(); it != seqs.end();) {
    auto node = seqs.extract(it++);
    pairs.emplace_back(std::move(node.key().get()), node.mapped());
  }
  SeqCountMap().swap(seqs);
  t_step = Clock::now();
  oneapi::tbb::parallel_sort(pairs.begin(), pairs.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SeqEntry> out(pairs.size());
  oneapi::tbb::enumerable_thread_specific<CharCache<TokenId>> caches;
  oneapi::tbb::parallel_for(std::size_t{0}, pairs.size(), [&](std::size_t i) {
    std::string& seq = pairs[i].first;
    SeqEntry& e = out[i];
    e.freq = pairs[i].second;
    e.tokens.reserve(count_chars(seq));
    CharCache<TokenId>& cache = caches.local();
    const char* p = seq.data();
    const char* end = p + seq.size();
    while (p < end) {
      const char* start = p;
      (void)decode_utf8(p);
      const std::string_view token(start, static_cast<std::size_t>(p - start));
      e.tokens.push_back(cache.get(token, [&] {
        auto id = table.index.find(token);
        if (id == table.index.end()) throw InternalFault("token id");
        return id->second;
      }));
    }
    std::string().swap(seq);  // the text is not needed twice
  });
  std::vector<std::pair<std::string, std::uint32_t>>().swap(pairs);
  log_at(2, TAG,
         "entries mapped entries=" + std::to_string(out.size()) + " elapsed=" + elapsed(t_step) +
             "s elapsed_total=" + elapsed(t0) + "s");

  interner = std::move(table);
  entries = std::move(out);
  longest = longest_seq;
  return {};
}

CorpusBuild::CorpusBuild(std::size_t workers, WorkerCommand cmd, TextForm form)
    : workers_(std::max<std::size_t>(workers, 1)),
      clock_{Clock::now(), Clock::now()},
      hash_(random_seq_hash()),
      buckets_(static_cast<std::size_t>(corpus_bucket_count(workers_))),
      cmd_(std::move(cmd)),
      form_(form) {
  remove_stale_dirs(token_spill_base(), "vt_tok_buckets_");
}

Status CorpusBuild::add_batch(std::vector<std::string>&& lines, Pool& pool) {
  const std::uint64_t chunk = chunk_lines(lines.size(), workers_);
  if (chunks_ == 0) {
    log_at(2, TAG,
           "start corpus_lines=" + std::to_string(lines.size()) +
               " workers=" + std::to_string(workers_) + " chunk_size=" + std::to_string(chunk));
  }
  chunks_ += lines.size() / chunk + (lines.size() % chunk != 0);
  return preprocess_chunks(std::move(lines), chunk, cmd_, hash_, pool, buckets_, form_);
}

Result<std::uint64_t> CorpusBuild::finish(TrainerState& t) {
  std::uint64_t longest = 0;
  if (auto st = vocab_from_buckets(std::move(buckets_), chunks_, t.options, clock_, t.interner,
                                   t.entries, longest);
      !st)
    return std::move(st).error();
  return longest;
}

}  // namespace vt::mp
