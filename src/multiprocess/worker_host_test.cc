// Units of a cluster worker's host: counting, the token table, frames in
// and out, and the loop on its TCP connection (loopback only).
#include "multiprocess/worker_host.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "corpus/count.h"
#include "lib/env.h"
#include "multiprocess/stream_link.h"
#include "text/normalize.h"

namespace vt::mp {
namespace {

using Ids = std::vector<TokenId>;

std::map<Ids, std::uint32_t> as_map(const std::vector<SeqEntry>& entries) {
  std::map<Ids, std::uint32_t> out;
  for (const auto& e : entries) out[e.tokens] += e.freq;
  return out;
}

// The threaded build's entries and token table for the same texts (blank
// ones dropped, as the counter drops them).
void threaded(const std::vector<std::string>& texts, bool words, std::vector<std::string>& tokens,
              std::map<Ids, std::uint32_t>& entries) {
  Pool pool(1);
  std::vector<std::string> kept;
  for (const auto& t : texts)
    if (!trim_white_space(t).empty()) kept.push_back(t);
  SeqCountMap counts = build_counts_chunk(kept, pool);
  Interner interner;
  std::vector<SeqEntry> e;
  TrainerOptions o;
  o.max_token_words = words ? 1 : 0;
  o.forbid_incomplete_cross_word = words;
  entries_from_counts(std::move(counts), interner, e, &o);
  tokens = interner.tokens;
  entries = as_map(e);
}

std::vector<std::uint8_t> request_frame(WorkerRequest r) { return frame_of(encode_body(r)); }

WorkerResponse reply_of(const std::vector<std::uint8_t>& frame) {
  auto body = frame_body(frame);
  EXPECT_TRUE(body);
  auto r = decode_response(*body);
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

const std::vector<std::string> TEXTS = {"the cat sat", "  ", "the cat", "naïve café «x»",
                                        "the cat sat", "",   "zebra"};

TEST(WorkerHost, TwoHostsGiveTheThreadedBuild) {
  for (bool words : {false, true}) {
    WorkerHost a, b;
    // Split unevenly, one text counted twice across the hosts.
    std::vector<std::string_view> first(TEXTS.begin(), TEXTS.begin() + 3);
    a.count(first);
    ASSERT_TRUE(b.count_frame(
        request_frame(Preprocess{std::vector<std::string>(TEXTS.begin() + 3, TEXTS.end())})));
    ClusterCorpus ca = a.corpus(), cb = b.corpus();
    EXPECT_EQ(ca.docs + cb.docs, 5u);                  // blank texts dropped
    EXPECT_EQ(std::max(ca.longest, cb.longest), 15u);  // "naïveĠcaféĠ«x»Ġ"

    std::vector<std::string> tokens;
    std::map<Ids, std::uint32_t> want;
    threaded(TEXTS, words, tokens, want);
    // The union of the characters, in byte order, is the threaded table.
    std::string chars;
    for (const auto& t : tokens) chars += t;
    std::vector<char32_t> u;
    for (const std::string* s : {&ca.chars, &cb.chars})
      for (const char* p = s->data(); p < s->data() + s->size();) u.push_back(decode_utf8(p));
    std::sort(u.begin(), u.end());
    u.erase(std::unique(u.begin(), u.end()), u.end());
    std::string merged;
    for (char32_t c : u) append_utf8(merged, c);
    EXPECT_EQ(merged, chars);

    auto na = a.assign(chars, {2, 3}, words);
    auto nb = b.assign(chars, {2, 3}, words);
    ASSERT_TRUE(na && nb);
    std::vector<SeqEntry> got;
    for (WorkerHost* h : {&a, &b}) {
      auto r = reply_of(h->handle(request_frame(Dump{})));
      auto* e = std::get_if<Entries>(&r);
      ASSERT_NE(e, nullptr) << debug_string(r);
      got.insert(got.end(), e->entries.begin(), e->entries.end());
    }
    EXPECT_EQ(as_map(got), want);
    std::uint64_t total = 0;
    for (const auto& [ids, n] : want) total += ids.size() * n;
    EXPECT_EQ(a.token_total() + b.token_total(), total);
  }
}

TEST(WorkerHost, FramesThatDoNotDecodeGetAnErrorReply) {
  WorkerHost h;
  auto cut = request_frame(ComputeStats{});
  cut.pop_back();
  auto r = reply_of(h.handle(cut));
  ASSERT_TRUE(std::holds_alternative<ErrorReply>(r));
  EXPECT_NE(std::get<ErrorReply>(r).text.find("cut short"), std::string::npos);
  r = reply_of(h.handle(request_frame(ComputeStats{})));
  ASSERT_TRUE(std::holds_alternative<ErrorReply>(r));
  EXPECT_EQ(std::get<ErrorReply>(r).text, "worker not initialized");
  EXPECT_FALSE(h.assign("ab", {2}, false));  // before the counts were reported
  EXPECT_FALSE(h.count_frame(request_frame(Dump{})));
}

TEST(WorkerHost, LoopOnItsConnectionAnswersOnlyTheSecret) {
  WorkerHost h;
  std::vector<std::string_view> texts = {"ab ab ab", "abc"};
  h.count(texts);
  ClusterCorpus c = h.corpus();
  // Each character once, in byte order, with its occurrences: "abĠ" three
  // times, then "abcĠ".
  EXPECT_EQ(c.chars, "abc\xC4\xA0");
  EXPECT_EQ(c.char_counts, (std::vector<std::uint64_t>{4, 4, 1, 4}));
  ASSERT_TRUE(h.assign(c.chars, {2}, false));
  auto served = h.serve("127.0.0.1");
  ASSERT_TRUE(served) << served.error().message();
  auto [port, secret] = *served;

  // A connection without the secret is dropped; the next one is served.
  std::string wrong(secret.size(), 'x');
  auto bad = StreamLinks::connect({{"127.0.0.1", port, wrong, "w"}});
  ASSERT_TRUE(bad);
  auto refused = (*bad)->exchange_each(
      [](std::size_t) { return WorkerRequest(ComputeStats{}); }, "stats",
      [](std::size_t, WorkerResponse&&) -> Status { return {}; }, [] { return Status(); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("w was lost during stats"), std::string::npos)
      << refused.error().message();

  auto links = StreamLinks::connect({{"127.0.0.1", port, secret, "w"}});
  ASSERT_TRUE(links);
  StatsMap stats;
  auto st =
      (*links)->exchange_each([](std::size_t) { return WorkerRequest(ComputeStats{}); }, "stats",
                              [&](std::size_t, WorkerResponse&& r) -> Status {
                                auto* s = std::get_if<Stats>(&r);
                                if (s == nullptr) return Error(debug_string(r));
                                stats = std::move(s->stats);
                                return {};
                              },
                              [] { return Status(); });
  ASSERT_TRUE(st) << st.error().message();
  // "aĠ"... ids in byte order: a=0 b=1 c=2 Ġ=3; (a, b) four times.
  const TokenId ab[2] = {0, 1};
  ASSERT_TRUE(stats.contains(NgramView{ab, 2}));
  EXPECT_EQ(stats.find(NgramView{ab, 2})->second.freq, 4u);
  // Served: frames by call are refused.
  auto r = reply_of(h.handle(request_frame(ComputeStats{})));
  EXPECT_TRUE(std::holds_alternative<ErrorReply>(r));
}

}  // namespace
}  // namespace vt::mp
