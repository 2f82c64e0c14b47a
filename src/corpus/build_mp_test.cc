// Units of the multi-process corpus build: sizing rules, the build from
// bucketed counts against the threaded build, the spill directory, and the
// fan-out with stand-in worker programs (no real worker: this binary is not
// one).
#include "corpus/build_mp.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "lib/env.h"
#include "lib/interrupt.h"
#include "text/normalize.h"

namespace vt::mp {
namespace {

namespace fs = std::filesystem;

// A directory of its own under the system's temporary directory, removed
// afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("vt_build_mp_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The counts of `texts` the threaded way, and spread over B buckets the
// way the fan-out spreads them.
SeqCountMap counts_of(const std::vector<std::string>& texts) {
  SeqCountMap out;
  std::string buf;
  for (const auto& t : texts) {
    normalize_to_string(t, buf);
    ++out[buf];
  }
  return out;
}

std::vector<SeqCountMap> bucketed(const SeqCountMap& counts, std::size_t b, SeqBucketHash h) {
  std::vector<SeqCountMap> out(b);
  for (const auto& [seq, n] : counts) out[h(seq) & (b - 1)].emplace(seq, n);
  return out;
}

TEST(ChunkLines, KeptBetween4000And20000) {
  struct Case {
    std::uint64_t lines;
    std::size_t workers;
    std::uint64_t want;
  } cases[] = {
      {100000, 8, 12500},    // ceil(N / W) inside the range
      {10, 8, 4000},         // raised
      {0, 1, 4000},          // nothing to count still gives a valid size
      {10000000, 4, 20000},  // lowered
      {40001, 2, 20000},     // ceil rounds up, then the cap
      {9001, 2, 4501},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chunk_lines(c.lines, c.workers), c.want)
        << c.lines << " lines, " << c.workers << " workers";
}

TEST(CorpusBucketCount, DefaultAndMpBuckets) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t workers;
    std::uint64_t want;
  } cases[] = {
      {nullptr, 1, 256}, {nullptr, 300, 512}, {nullptr, 512, 512}, {nullptr, 513, 1024},
      {"10", 4, 64},     {"300", 4, 300},     {"+128", 4, 128},    {"-5", 4, 256},
      {"abc", 4, 256},   {"", 4, 256},        {" 64", 4, 256},     {"99999999999999999999", 4, 256},
  };
  env::ScopedVar var("MP_BUCKETS");
  for (const auto& c : cases) {
    if (c.value) {
      var.set(c.value);
    } else {
      var.unset();
    }
    EXPECT_EQ(corpus_bucket_count(c.workers), c.want)
        << (c.value ? c.value : "unset") << " W=" << c.workers;
  }
}

struct BuildCase {
  const char* name;
  std::vector<std::string> texts;
};

std::vector<BuildCase> build_cases() {
  std::mt19937 rng(7);
  const char* words[] = {"a", "ab", "A", "Ġx", "日本", "é", "b-c", "!", "ünï", "𝔘"};
  std::vector<std::string> random_texts;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    for (int w = 0, n = 1 + rng() % 6; w < n; ++w) (t += words[rng() % std::size(words)]) += ' ';
    random_texts.push_back(t);
  }
  return {
      {"two lines", {"a b", "b"}},
      {"identical", std::vector<std::string>(50, "same line here")},
      {"mixed scripts", {"naïve café", "日本語 テキスト", "A a Ġ", "𝔘nicode  x"}},
      {"random", random_texts},
  };
}

// The build from buckets gives exactly the threaded build's interner and
// entries, with and without the split into words.
TEST(VocabFromBuckets, SameAsThreadedBuild) {
  TempDir tmp;
  env::ScopedVar tmpdir("TMPDIR");
  tmpdir.set(tmp.path.c_str());
  for (bool words : {false, true}) {
    TrainerOptions o;
    o.max_token_words = words ? 1 : 0;
    o.forbid_incomplete_cross_word = words;
    for (const auto& c : build_cases()) {
      SCOPED_TRACE(std::string(c.name) + (words ? " (words)" : ""));
      Interner want_interner;
      std::vector<SeqEntry> want;
      entries_from_counts(counts_of(c.texts), want_interner, want, &o);

      for (std::size_t b : {64u, 100u, 256u}) {
        Interner interner;
        std::vector<SeqEntry> got;
        std::uint64_t longest = 0;
        const BuildClock clock{std::chrono::steady_clock::now(), std::chrono::steady_clock::now()};
        ASSERT_TRUE(vocab_from_buckets(bucketed(counts_of(c.texts), b, random_seq_hash()), 1, o,
                                       clock, interner, got, longest));
        EXPECT_EQ(interner.tokens, want_interner.tokens);
        EXPECT_EQ(interner.flags, want_interner.flags);
        EXPECT_EQ(interner.char_lens, want_interner.char_lens);
        EXPECT_EQ(interner.end_counts, want_interner.end_counts);
        for (std::size_t i = 0; i < interner.size(); ++i)
          EXPECT_EQ(interner.find(interner.str(i)), i);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].tokens, want[i].tokens) << i;
          EXPECT_EQ(got[i].freq, want[i].freq) << i;
        }
        std::uint64_t chars = 0;
        for (const auto& t : c.texts)
          chars = std::max<std::uint64_t>(chars, normalize_chars(t).size());
        EXPECT_EQ(longest, chars);
      }
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp.path));  // the spill directory is gone
}

TEST(VocabFromBuckets, ByteOrderIdsAndOneEntryForIdenticalLines) {
  TempDir tmp;
  env::ScopedVar tmpdir("TMPDIR");
  tmpdir.set(tmp.path.c_str());
  Interner interner;
  std::vector<SeqEntry> entries;
  std::uint64_t longest = 0;
  const BuildClock clock{std::chrono::steady_clock::now(), std::chrono::steady_clock::now()};
  ASSERT_TRUE(vocab_from_buckets(
      bucketed(counts_of(std::vector<std::string>(7, "a A")), 256, random_seq_hash()), 1,
      TrainerOptions{}, clock, interner, entries, longest));
  EXPECT_EQ(interner.tokens, (std::vector<std::string>{"A", "a", "\xC4\xA0"}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tokens, (std::vector<TokenId>{1, 2, 0, 2}));
  EXPECT_EQ(entries[0].freq, 7u);
}

TEST(VocabFromBuckets, SpillDirectoryFailureLeavesTheOutputsAlone) {
  TempDir tmp;
  std::ofstream(tmp.path / "file") << "x";
  env::ScopedVar tmpdir("TMPDIR");
  tmpdir.set((tmp.path / "file").c_str());
  Interner interner;
  interner.intern("keep");
  std::vector<SeqEntry> entries{SeqEntry{{0}, 3}};
  std::uint64_t longest = 99;
  const BuildClock clock{std::chrono::steady_clock::now(), std::chrono::steady_clock::now()};
  auto st = vocab_from_buckets(bucketed(counts_of({"a b"}), 64, random_seq_hash()), 1,
                               TrainerOptions{}, clock, interner, entries, longest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(interner.tokens, std::vector<std::string>{"keep"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].freq, 3u);
  EXPECT_EQ(longest, 99u);
}

// Ctrl-C is no failed build: the spill directory goes with it.
TEST(VocabFromBuckets, InterruptRemovesTheSpillDirectory) {
  TempDir tmp;
  env::ScopedVar tmpdir("TMPDIR");
  tmpdir.set(tmp.path.c_str());
  Interner interner;
  std::vector<SeqEntry> entries;
  std::uint64_t longest = 0;
  const BuildClock clock{std::chrono::steady_clock::now(), std::chrono::steady_clock::now()};
  request_stop();
  EXPECT_THROW((void)vocab_from_buckets(bucketed(counts_of({"a b", "c"}), 64, random_seq_hash()), 1,
                                        TrainerOptions{}, clock, interner, entries, longest),
               Interrupted);
  clear_stop();
  EXPECT_TRUE(fs::is_empty(tmp.path));
  EXPECT_TRUE(entries.empty());
}

TEST(TokenSpillDir, UnderTmpdirOrTmp) {
  env::ScopedVar tmpdir("TMPDIR");
  const std::string name = "vt_tok_buckets_" + std::to_string(::getpid()) + "_";
  const auto t0 = std::chrono::steady_clock::now();
  tmpdir.unset();
  EXPECT_EQ(token_spill_dir(t0).rfind("/tmp/" + name, 0), 0u) << token_spill_dir(t0);
  tmpdir.set("/some/dir");
  EXPECT_EQ(token_spill_dir(t0).rfind("/some/dir/" + name, 0), 0u);
  tmpdir.set("/tmp/\xff\xfe");  // raw bytes, not UTF-8
  EXPECT_EQ(token_spill_dir(t0).rfind("/tmp/\xff\xfe/" + name, 0), 0u);
  tmpdir.set("");  // relative to the working directory
  EXPECT_EQ(token_spill_dir(t0).rfind(name, 0), 0u);
  // S is the bit pattern of the seconds since t0 as a float: 0.0 is 0.
  EXPECT_EQ(token_spill_dir(t0 + std::chrono::hours(1)), name + "0");
}

// --- the fan-out with stand-in workers -----------------------------------------

class FanOut : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::signal(SIGPIPE, SIG_IGN); }  // as under Python
  void TearDown() override { ::signal(SIGPIPE, old_); }
  static WorkerCommand sh(std::string script) {
    return command("/bin/sh", {"-c", std::move(script)});
  }
  static WorkerCommand command(std::string program, std::vector<std::string> args) {
    return WorkerCommand{std::move(program), std::move(args), env::Snapshot::capture().strings()};
  }
  Pool pool_{2};

 private:
  sighandler_t old_ = SIG_DFL;
};

TEST_F(FanOut, NoLinesStartNoProcess) {
  std::vector<SeqCountMap> buckets(64);
  ASSERT_TRUE(preprocess_chunks({}, 4000, command("/nonexistent/worker", {}), random_seq_hash(),
                                pool_, buckets));
  for (const auto& b : buckets) EXPECT_TRUE(b.empty());
}

TEST_F(FanOut, FailuresAreTheExchangesErrorAndLeaveNoProcess) {
  struct Case {
    const char* name;
    WorkerCommand cmd;
    std::string want;
    std::vector<std::string> notes;
  } cases[] = {
      {"missing program",
       command("/nonexistent/worker", {}),
       "No such file or directory (os error 2)",
       {"worker executable: /nonexistent/worker (it does not exist; a moved virtual "
        "environment?)"}},
      {"exits after reading",
       sh("head -c 1 >/dev/null"),
       "[ipc:worker:preprocess] read len failed: failed to fill whole buffer",
       {"worker (/bin/sh) exited with status 0"}},
      {"says why it exits",
       sh("head -c 1 >/dev/null; echo first >&2; echo 'No module named x' >&2; exit 3"),
       "[ipc:worker:preprocess] read len failed: failed to fill whole buffer",
       {"worker (/bin/sh) exited with status 3; the last line on its standard error: No module "
        "named x"}},
      {"dies of a signal",
       sh("head -c 1 >/dev/null; kill -9 $$"),
       "[ipc:worker:preprocess] read len failed: failed to fill whole buffer",
       {"worker (/bin/sh) was ended by signal 9 (Killed)"}},
      // still running after its bad reply: ended by us, nothing to explain
      {"answers Ack",
       sh("head -c 1 >/dev/null; printf '\\004\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0'; cat >/dev/null"),
       "unexpected preprocess reply: Ack",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t lines : {1u, 9000u}) {  // one chunk; two at once
      std::vector<SeqCountMap> buckets(64);
      auto st = preprocess_chunks(std::vector<std::string>(lines, "a b"), chunk_lines(lines, 2),
                                  c.cmd, random_seq_hash(), pool_, buckets);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_EQ(st.error().notes(), c.notes);
      EXPECT_TRUE(no_child_left());
    }
  }
}

// A worker that stops reading (SIGSTOP, a debugger, a frozen cgroup) leaves
// the coordinator waiting to write a request larger than the pipe holds:
// Ctrl-C still ends the call, and the stopped worker is ended and reaped.
TEST_F(FanOut, CtrlCWhileAWorkerDoesNotRead) {
  clear_stop();
  std::thread ctrl_c([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    request_stop();
  });
  std::vector<SeqCountMap> buckets(64);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW((void)preprocess_chunks(std::vector<std::string>(9000, std::string(200, 'a')), 4500,
                                       sh("kill -STOP $$"), random_seq_hash(), pool_, buckets),
               Interrupted);
  ctrl_c.join();
  clear_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(no_child_left());
}

// A canned PreStats, written after the whole request was read: the counts
// land in bucket hash & (B - 1), a repeated sequence counts once (the later
// count), and with B = 100 only indices made of the bits of 99 are used.
TEST_F(FanOut, RepliesAreFoldedIntoBuckets) {
  TempDir tmp;
  const std::vector<std::string> lines{"x", "y y"};
  PreStats reply;
  reply.stats = {{{"a", "\xC4\xA0"}, 2}, {{"b", "\xC4\xA0"}, 5}, {{"a", "\xC4\xA0"}, 3}};
  for (int i = 0; i < 200; ++i) reply.stats.push_back({{std::to_string(i), "\xC4\xA0"}, 1});
  const auto body = encode_body(WorkerResponse(reply));
  {
    std::ofstream f(tmp.path / "reply.bin", std::ios::binary);
    const std::uint64_t len = body.size();
    f.write(reinterpret_cast<const char*>(&len), 8);
    f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  const auto request = 8 + body_size(WorkerRequest(Preprocess{lines}));
  const auto cmd = sh("head -c " + std::to_string(request) + " >/dev/null; cat '" +
                      (tmp.path / "reply.bin").string() + "'; head -c 12 >/dev/null");
  const SeqBucketHash h = random_seq_hash();
  std::vector<SeqCountMap> buckets(100);
  buckets[h("b\xC4\xA0") & 99].emplace("b\xC4\xA0", 10);  // counts of an earlier batch
  ASSERT_TRUE(preprocess_chunks(std::vector<std::string>(lines), 4000, cmd, h, pool_, buckets));
  EXPECT_TRUE(no_child_left());

  std::size_t total = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (!buckets[i].empty()) EXPECT_EQ(i & ~std::size_t{99}, 0u) << "bucket " << i;
    for (const auto& [seq, n] : buckets[i]) {
      EXPECT_EQ(h(seq) & 99, i);
      ++total;
    }
  }
  EXPECT_EQ(total, 202u);
  EXPECT_EQ(buckets[h("a\xC4\xA0") & 99].at("a\xC4\xA0"), 3u);
  EXPECT_EQ(buckets[h("b\xC4\xA0") & 99].at("b\xC4\xA0"), 15u);
}

}  // namespace
}  // namespace vt::mp
