// Units of the worker: sizing, exact statistics, the merge application with
// its spill files, and the request handling (without processes or pipes).
#include "multiprocess/worker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "lib/cpu.h"
#include "lib/env.h"
#include "multiprocess/spill.h"
#include "multiprocess/worker_merge.h"

namespace vt::mp {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<TokenId>;

// Signed sums, so that before - old + new can be checked key by key.
struct Sums {
  std::int64_t freq = 0, score = 0;
  friend bool operator==(const Sums&, const Sums&) = default;
};
using Brute = std::map<Ids, Sums>;

// Every window of every length, counted the plain way.
Brute brute_stats(const std::vector<SeqEntry>& entries, const std::vector<std::uint64_t>& ns) {
  Brute out;
  for (const auto& e : entries)
    for (std::uint64_t n : ns)
      for (std::size_t p = 0; p + n <= e.tokens.size(); ++p) {
        auto& s = out[Ids(e.tokens.begin() + p, e.tokens.begin() + p + n)];
        s.freq += e.freq;
        s.score += static_cast<std::int64_t>((n - 1) * e.freq);
      }
  return out;
}

Brute as_brute(const StatsMap& m) {
  Brute out;
  for (const auto& [k, s] : m)
    out[Ids(k.begin(), k.end())] = {static_cast<std::int64_t>(s.freq),
                                    static_cast<std::int64_t>(s.score)};
  return out;
}

std::vector<SeqEntry> random_entries(std::mt19937& rng, std::size_t count, TokenId alphabet,
                                     std::size_t max_len) {
  std::vector<SeqEntry> out(count);
  for (auto& e : out) {
    e.tokens.resize(rng() % (max_len + 1));
    for (auto& t : e.tokens) t = rng() % alphabet;
    e.freq = 1 + rng() % 5;
  }
  return out;
}

// Greedy left-to-right replacement of every entry in place: what the
// worker's entries must be after a merge.
std::vector<SeqEntry> reference_merge(const std::vector<SeqEntry>& entries, const Ids& k, TokenId x) {
  std::vector<SeqEntry> out;
  for (const auto& e : entries) {
    Ids t;
    for (std::size_t i = 0; i < e.tokens.size();) {
      if (i + k.size() <= e.tokens.size() && std::equal(k.begin(), k.end(), e.tokens.begin() + i)) {
        t.push_back(x);
        i += k.size();
      } else {
        t.push_back(e.tokens[i++]);
      }
    }
    out.push_back({t, e.freq});
  }
  return out;
}

bool same_entries(const std::vector<SeqEntry>& a, const std::vector<SeqEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].tokens != b[i].tokens || a[i].freq != b[i].freq) return false;
  return true;
}

class WorkerDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vt_worker_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ApplyMerge request(Ids k, TokenId x, std::uint64_t buckets = 64, bool write_diff = true) const {
    return ApplyMerge{std::move(k), x, false, write_diff, buckets, (dir_ / "w0").string()};
  }

  // Reads the manifest and every file it names into one old and one new
  // map, checking that exactly the named files exist and none is empty.
  void read_back(std::uint64_t buckets, StatsMap& old_map, StatsMap& new_map) const {
    const std::string d = (dir_ / "w0").string();
    auto m = read_diff_manifest(d, buckets);
    ASSERT_TRUE(m);
    std::size_t named = 0;
    for (int side = 0; side < 2; ++side) {
      const auto& bits = side == 0 ? m->old_bits : m->new_bits;
      for (std::uint64_t b : diff_bits_to_indices(bits, buckets)) {
        auto r = read_bucket_file_into(bucket_path(d, side == 0, b), side == 0 ? old_map : new_map);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(*r) << "a named bucket file holds records";
        ++named;
      }
    }
    std::size_t files = 0;
    for (const auto& f : fs::directory_iterator(d)) files += f.path().filename() != DIFF_MANIFEST;
    EXPECT_EQ(files, named);
  }

  fs::path dir_;
};

// --- sizing -------------------------------------------------------------------

TEST(WorkerSizing, ThreadsAndChunkFromTheEnvironment) {
  env::ScopedVar threads("WORKER_THREADS"), chunk("WORKER_CHUNK");
  struct Case {
    const char* threads_var;  // nullptr: unset
    const char* chunk_var;
    std::size_t entries, threads_arg;
    std::size_t want_threads;  // 0: the available CPUs
    std::size_t want_chunk;
  } cases[] = {
      {"0", "10", 0, 1, 1, 1024},              // 0 threads count as 1; chunk at least 1024
      {"+3", "5000", 0, 1, 3, 5000},
      {"-5", "-5", 100000, 2, 0, 12500},       // signs do not parse: the defaults
      {"abc", "abc", 1000, 2, 0, 8192},        // small shares get one 8192 item
      {nullptr, nullptr, 10000000, 2, 0, 20000},
      {nullptr, nullptr, 40000, 0, 0, 10000},  // a zero thread count counts as 1
      {nullptr, nullptr, 1u << 20, SIZE_MAX, 0, 8192},  // 4 x threads saturates
  };
  for (const auto& c : cases) {
    c.threads_var ? threads.set(c.threads_var) : threads.unset();
    c.chunk_var ? chunk.set(c.chunk_var) : chunk.unset();
    const std::size_t want = c.want_threads ? c.want_threads : available_cpus();
    EXPECT_EQ(WorkerState::worker_threads(), want) << c.threads_var;
    EXPECT_EQ(WorkerState::worker_chunk(c.entries, c.threads_arg), c.want_chunk) << c.chunk_var;
  }
}

// --- statistics ---------------------------------------------------------------

TEST(WorkerStats, ExactFullCountOverManyWorkItems) {
  env::ScopedVar chunk("WORKER_CHUNK");
  chunk.set("1024");  // 2500 entries: three work items, summed pairwise
  std::mt19937 rng(7);
  WorkerState st{random_entries(rng, 2500, 5, 24), {}};
  const std::vector<std::vector<std::uint64_t>> lens = {{2}, {2, 3, 4, 5, 6}, {3}, {2, 11, 20}};
  for (const auto& ns : lens) {
    st.n_values = ns;
    EXPECT_EQ(as_brute(worker_compute_stats(st)), brute_stats(st.entries, ns)) << ns.size();
  }
}

TEST(WorkerStats, WindowsSeenOncePerEntryAreKept) {
  // a=0 b=1 c=2 d=3: every bigram occurs once per entry and still counts.
  WorkerState st{{{{0, 1, 2}, 1}, {{0, 1, 3}, 1}}, {2}};
  StatsMap s = worker_compute_stats(st);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s[(NgramKey{0, 1})], (Stat{2, 2}));
  EXPECT_EQ(s[(NgramKey{1, 2})], (Stat{1, 1}));
  EXPECT_EQ(s[(NgramKey{1, 3})], (Stat{1, 1}));
  WorkerState empty{{}, {2, 3}};
  EXPECT_TRUE(worker_compute_stats(empty).empty());
}

// --- merge application ----------------------------------------------------------

TEST_F(WorkerDir, WorkedMergeWritesTheExactDeltas) {
  // a=0 b=1, X=9: [a,b,a,b,a,b] x2 becomes [X,X,X].
  WorkerState st{{{{0, 1, 0, 1, 0, 1}, 2}}, {2}};
  auto n = worker_apply_merge(st, request({0, 1}, 9));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(st.entries[0].tokens, (Ids{9, 9, 9}));
  StatsMap old_map, new_map;
  read_back(64, old_map, new_map);
  EXPECT_EQ(as_brute(old_map), (Brute{{{0, 1}, {6, 6}}, {{1, 0}, {4, 4}}}));
  EXPECT_EQ(as_brute(new_map), (Brute{{{9, 9}, {4, 4}}}));
}

TEST_F(WorkerDir, OverlapNoOccurrenceAndNoDiff) {
  // [a,a,a] with [a,a] becomes [X,a], never [a,X].
  WorkerState st{{{{0, 0, 0}, 1}, {{1}, 3}}, {2, 3}};
  ASSERT_TRUE(worker_apply_merge(st, request({0, 0}, 9)));
  EXPECT_TRUE(same_entries(st.entries, {{{9, 0}, 1}, {{1}, 3}}));

  // Nothing to merge: no bucket file, a manifest of zeros.
  fs::remove_all(dir_);
  auto before = st.entries;
  auto n = worker_apply_merge(st, request({5, 6}, 10, 128));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(same_entries(st.entries, before));
  auto m = read_diff_manifest((dir_ / "w0").string(), 128);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->old_bits, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(m->new_bits, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "w0"), fs::directory_iterator()), 1);

  // Without the diff nothing is created, and the entries are still rewritten.
  fs::remove_all(dir_);
  ASSERT_TRUE(worker_apply_merge(st, request({9, 0}, 11, 64, false)));
  EXPECT_TRUE(same_entries(st.entries, {{{11}, 1}, {{1}, 3}}));
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(WorkerDir, EntriesThatBecomeEqualKeepTheirPlaces) {
  // [a,b] and [X] are the same sequence once (a,b) is X; the coordinator
  // unites them when it collects the entries.
  WorkerState st{{{{0, 1}, 2}, {{3}, 1}, {{9}, 5}}, {2}};
  auto n = worker_apply_merge(st, request({0, 1}, 9, 64, false));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_TRUE(same_entries(st.entries, {{{9}, 2}, {{3}, 1}, {{9}, 5}}));
}

// Many merges in a row on one state: every step visits only the entries its
// index lists, so a list that misses an entry shows up as a wrong rewrite or
// as spilled deltas that differ from the recount.
TEST_F(WorkerDir, SuccessiveMergesStayExact) {
  std::mt19937 rng(5);
  const std::vector<std::uint64_t> n_values{2, 3, 4};
  WorkerState st{random_entries(rng, 2000, 5, 30), n_values};
  TokenId next = 100;
  for (int step = 0; step < 40; ++step) {
    fs::remove_all(dir_);
    // The most frequent pair, or an existing id merged again now and then.
    std::map<Ids, std::uint64_t> pairs;
    for (const auto& e : st.entries)
      for (std::size_t i = 0; i + 1 < e.tokens.size(); ++i)
        pairs[{e.tokens[i], e.tokens[i + 1]}] += e.freq;
    ASSERT_FALSE(pairs.empty());
    auto best = std::max_element(pairs.begin(), pairs.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    const Ids k = step % 7 == 6 && step > 0 ? Ids{best->first[1], best->first[0]} : best->first;
    const TokenId x = step % 5 == 4 ? 100 : next++;
    const auto expected = reference_merge(st.entries, k, x);
    const Brute before = brute_stats(st.entries, n_values);

    ASSERT_TRUE(worker_apply_merge(st, request(k, x)));
    ASSERT_TRUE(same_entries(st.entries, expected)) << "step " << step;
    StatsMap old_map, new_map;
    read_back(64, old_map, new_map);
    Brute sum = before;
    for (const auto& [key, s] : as_brute(old_map)) sum[key].freq -= s.freq, sum[key].score -= s.score;
    for (const auto& [key, s] : as_brute(new_map)) sum[key].freq += s.freq, sum[key].score += s.score;
    std::erase_if(sum, [](const auto& kv) { return kv.second == Sums{}; });
    ASSERT_EQ(sum, brute_stats(st.entries, n_values)) << "step " << step;
  }
}

// The spill files hold exactly the change of the full statistics: before -
// old + new == after, for every key, with window lengths past 16 and with a
// merged id that is new or already in the entries.
TEST_F(WorkerDir, SpilledDeltasEqualTheRecount) {
  env::ScopedVar chunk("WORKER_CHUNK");
  chunk.set("1024");  // several tasks append to the same bucket files
  struct Case {
    std::vector<std::uint64_t> n_values;
    std::size_t key_len;
    TokenId x;
    std::uint64_t buckets;
  } cases[] = {
      {{2}, 2, 100, 64},
      {{2, 3, 4, 5, 6}, 2, 100, 1024},
      {{2, 3, 4, 5, 6}, 3, 2, 64},  // the merged id already occurs
      {{2, 17, 20}, 2, 100, 64},
      {{3, 5}, 1, 100, 256},
      {{2, 3}, 12, 100, 64},        // a key longer than the inline size
  };
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    WorkerState st{random_entries(rng, 3000, c.key_len > 4 ? 2 : 4, 40), c.n_values};
    const SeqEntry* src = &st.entries[0];
    for (const auto& e : st.entries)
      if (e.tokens.size() >= c.key_len) {
        src = &e;
        break;
      }
    const Ids k(src->tokens.begin(), src->tokens.begin() + c.key_len);
    const auto expected = reference_merge(st.entries, k, c.x);
    const Brute before = brute_stats(st.entries, c.n_values);

    auto n = worker_apply_merge(st, request(k, c.x, c.buckets));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, expected.size());
    EXPECT_TRUE(same_entries(st.entries, expected));

    StatsMap old_map, new_map;
    read_back(c.buckets, old_map, new_map);
    Brute sum = before;
    for (const auto& [key, s] : as_brute(old_map)) sum[key].freq -= s.freq, sum[key].score -= s.score;
    for (const auto& [key, s] : as_brute(new_map)) sum[key].freq += s.freq, sum[key].score += s.score;
    std::erase_if(sum, [](const auto& kv) { return kv.second == Sums{}; });
    EXPECT_EQ(sum, brute_stats(st.entries, c.n_values)) << c.n_values.size() << " " << c.key_len;
    EXPECT_FALSE(old_map.empty());
  }
}

TEST_F(WorkerDir, SpillFailuresAreErrorsAndLeaveTheEntries) {
  std::mt19937 rng(3);
  WorkerState st{random_entries(rng, 500, 3, 30), {2, 3}};
  const auto before = st.entries;

  // The spill directory cannot exist below a regular file.
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "file") << "x"; }
  ApplyMerge r = request({0, 1}, 50);
  r.dir = (dir_ / "file" / "w0").string();
  auto n = worker_apply_merge(st, r);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "create bucket file: Not a directory (os error 20)");
  EXPECT_TRUE(same_entries(st.entries, before));

  // Every bucket file is a full disk: the lost records are an error, not a
  // file that claims fewer records.
  fs::create_directories(dir_ / "w0");
  for (std::uint64_t b = 0; b < 64; ++b)
    for (bool old_side : {true, false})
      fs::create_symlink("/dev/full", bucket_path((dir_ / "w0").string(), old_side, b));
  n = worker_apply_merge(st, request({0, 1}, 50));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "write bucket record: No space left on device (os error 28)");
  EXPECT_TRUE(same_entries(st.entries, before));

  struct Bad {
    Ids k;
    std::uint64_t buckets;
    const char* message;
  } bad[] = {
      {{}, 64, "apply merge: empty n-gram"},
      {{0, 1}, 0, "apply merge: bucket count 0 is not a power of two up to 2147483648"},
      {{0, 1}, 100, "apply merge: bucket count 100 is not a power of two up to 2147483648"},
  };
  for (const auto& b : bad) {
    auto e = worker_apply_merge(st, request(b.k, 50, b.buckets));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), b.message);
    EXPECT_TRUE(same_entries(st.entries, before));
  }
}

// --- requests -------------------------------------------------------------------

TEST(WorkerRequests, StateIsNeededExceptForInitPreprocessAndShutdown) {
  std::optional<WorkerState> st;
  for (WorkerRequest r : {WorkerRequest{ComputeStats{}}, WorkerRequest{Dump{}},
                          WorkerRequest{ApplyMerge{{0, 1}, 9, false, false, 64, "/nonexistent"}}}) {
    auto reply = handle_request(st, std::move(r));
    ASSERT_TRUE(std::holds_alternative<ErrorReply>(reply));
    EXPECT_EQ(std::get<ErrorReply>(reply).text, "worker not initialized");
  }
  EXPECT_FALSE(st);
  EXPECT_TRUE(std::holds_alternative<Ack>(handle_request(st, Shutdown{})));

  auto pre = handle_request(st, Preprocess{{"a b", "a b", ""}});
  ASSERT_TRUE(std::holds_alternative<PreStats>(pre));
  std::map<std::vector<std::string>, std::uint32_t> counts(std::get<PreStats>(pre).stats.begin(),
                                                           std::get<PreStats>(pre).stats.end());
  const std::string end = "\xc4\xa0";
  EXPECT_EQ(counts, (std::map<std::vector<std::string>, std::uint32_t>{
                        {{"a", end, "b", end}, 2}, {{}, 1}}));
  EXPECT_FALSE(st);

  // A second Init replaces the first; Dump copies, in order.
  EXPECT_TRUE(std::holds_alternative<Ack>(handle_request(st, Init{{{{1, 2}, 1}}, {2}})));
  EXPECT_TRUE(std::holds_alternative<Ack>(
      handle_request(st, Init{{{{3, 4, 3, 4}, 2}, {{5}, 1}}, {2}})));
  for (int i = 0; i < 2; ++i) {
    auto dump = handle_request(st, Dump{});
    ASSERT_TRUE(std::holds_alternative<Entries>(dump));
    EXPECT_TRUE(same_entries(std::get<Entries>(dump).entries, {{{3, 4, 3, 4}, 2}, {{5}, 1}}));
  }
  auto stats = handle_request(st, ComputeStats{});
  ASSERT_TRUE(std::holds_alternative<Stats>(stats));
  EXPECT_EQ(as_brute(std::get<Stats>(stats).stats),
            (Brute{{{3, 4}, {4, 4}}, {{4, 3}, {2, 2}}}));
  auto applied = handle_request(st, ApplyMerge{{3, 4}, 9, false, false, 64, ""});
  ASSERT_TRUE(std::holds_alternative<ApplyResult>(applied));
  EXPECT_EQ(std::get<ApplyResult>(applied).entry_count, 2u);
  auto bad = handle_request(st, ApplyMerge{{}, 9, false, false, 64, ""});
  ASSERT_TRUE(std::holds_alternative<ErrorReply>(bad));
  EXPECT_EQ(std::get<ErrorReply>(bad).text, "apply merge: empty n-gram");
}

// The loop's Preprocess reply, written from joined sequences, decodes to
// exactly the PreStats of handle_request: multi-byte characters, the marker
// inside a word, empty and repeated texts.
TEST(WorkerRequests, PreprocessReplyWrittenJoinedIsTheSamePreStats) {
  const std::vector<std::string> lines{"a b", "a b", "", "  ", "naïve 日本語 𝔘x", "Ġa\tb\u00a0c", "b a"};
  std::optional<WorkerState> none;
  auto want = handle_request(none, Preprocess{lines});
  ASSERT_TRUE(std::holds_alternative<PreStats>(want));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::uint8_t> frame;
  std::thread reader([&] {
    std::uint8_t buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) frame.insert(frame.end(), buf, buf + n);
  });
  FdWriter out(fds[1]);
  const Status st = reply_preprocess(out, std::vector<std::string>(lines));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(st) << st.error().message();

  ASSERT_GE(frame.size(), 8u);
  std::uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | frame[i];
  ASSERT_EQ(len, frame.size() - 8);
  auto got = decode_response(std::span<const std::uint8_t>(frame).subspan(8));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(std::holds_alternative<PreStats>(*got));
  using Counts = std::map<std::vector<std::string>, std::uint32_t>;
  const auto& w = std::get<PreStats>(want).stats;
  const auto& g = std::get<PreStats>(*got).stats;
  EXPECT_EQ(g.size(), w.size());
  EXPECT_EQ(Counts(g.begin(), g.end()), Counts(w.begin(), w.end()));
  EXPECT_EQ(len, body_size(*got));
}

}  // namespace
}  // namespace vt::mp
