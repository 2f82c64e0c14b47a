/*
 * Hosts one worker state outside a worker process. Texts are counted into a chunk counter, and
 * corpus() freezes and summarizes those counts. assign() then turns the frozen counts into entries
 * under a token table. After that, requests arrive either as length-prefixed frames through
 * handle() or over a TCP stream once serve() has started. The methods that touch the counter,
 * counts or state take mu_, so their calls run one at a time. corpus() must precede assign(),
 * which consumes the counts.
 */
#include "multiprocess/worker_host.h"

#include <algorithm>
#include <cstring>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "corpus/count.h"
#include "diag/log.h"
#include "lib/saturate.h"
#include "text/normalize.h"

namespace vt::mp {
namespace {

// Texts counted at a time on the host's threads.
constexpr std::uint64_t HOST_CHUNK_TEXTS = 16384;

}  // namespace

// The length is written as eight bytes, lowest first: a 300-byte body gets the prefix 2C 01 00 00
// 00 00 00 00.
std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out(8 + body.size());
  std::uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(out.data() + 8, body.data(), body.size());
  return out;
}

Result<std::span<const std::uint8_t>> frame_body(std::span<const std::uint8_t> frame) {
  if (frame.size() < 8)
    return Error("frame shorter than its length (" + std::to_string(frame.size()) + " bytes)");
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= std::uint64_t{frame[i]} << (8 * i);
  // size minus 8 cannot wrap after the check above, whereas n plus 8 could for a huge declared
  // length; bytes past the body are ignored.
  if (n > frame.size() - 8)
    return Error("frame body cut short (want " + std::to_string(n) + " bytes, have " +
                 std::to_string(frame.size() - 8) + ")");
  return frame.subspan(8, static_cast<std::size_t>(n));
}

WorkerHost::WorkerHost() : counter_(WorkerState::worker_threads(), HOST_CHUNK_TEXTS, 0) {}

void WorkerHost::count(std::span<const std::string_view> texts) {
  std::lock_guard lock(mu_);
  for (std::string_view t : texts) {
    // add reports whether the text was kept, and only then can the chunk have filled; a full chunk
    // is flushed before the next text, and the flush's status is discarded.
    if (counter_.add(t) && counter_.chunk_full()) (void)counter_.flush();
  }
}

Status WorkerHost::count_frame(std::span<const std::uint8_t> frame) {
  auto body = frame_body(frame);
  if (!body) return std::move(body).error();
  auto req = decode_request(*body);
  if (!req) return Error("[ipc:cluster:count] deserialize failed: " + req.error().message());
  auto* pre = std::get_if<Preprocess>(&*req);
  if (pre == nullptr) return Error("[ipc:cluster:count] not a Preprocess request");
  std::vector<std::string_view> views(pre->lines.begin(), pre->lines.end());
  count(views);
  return {};
}

ClusterCorpus WorkerHost::corpus() {
  std::lock_guard lock(mu_);
  // Only the first call flushes the last chunk and takes the counts; later calls summarize counts_
  // as it stands, which is empty once assign() has moved it out.
  if (!counted_) {
    (void)counter_.flush();
    counts_ = counter_.take_counts();
    counted_ = true;
  }
  ClusterCorpus out;
  out.docs = counter_.docs();
  out.total_chars = counter_.total_chars();
  absl::flat_hash_map<char32_t, std::uint64_t> chars;
  for (const auto& kv : counts_) {
    const std::string& seq = kv.first.str();
    // The longest sequence is measured in characters, not bytes.
    out.longest = std::max<std::uint64_t>(out.longest, count_chars(seq));
    const char* p = seq.data();
    const char* end = p + seq.size();
    while (p < end) {
      // Each character is weighted by its sequence's count; "abĠ" counted 3 times adds 3 to each
      // of a, b and Ġ. sat_add64 keeps the sums from wrapping.
      std::uint64_t& n = chars[decode_utf8(p)];
      n = sat_add64(n, kv.second);
    }
  }
  std::vector<std::pair<char32_t, std::uint64_t>> sorted(chars.begin(), chars.end());
  std::sort(sorted.begin(), sorted.end());  // code-point order is byte order
  for (const auto& [c, n] : sorted) {
    append_utf8(out.chars, c);
    out.char_counts.push_back(n);
  }
  return out;
}

Result<std::uint64_t> WorkerHost::assign(std::string_view tokens,
                                         std::vector<std::uint64_t> n_values, bool words) {
  std::lock_guard lock(mu_);
  if (!counted_) return Error("assign before the counts were reported");
  absl::flat_hash_map<char32_t, TokenId> ids;
  {
    const char* p = tokens.data();
    const char* end = p + tokens.size();
    while (p < end) ids.try_emplace(decode_utf8(p), static_cast<TokenId>(ids.size()));
  }
  // The counts are moved out, so a second assign() finds no counts and installs a state with no
  // entries.
  SeqCountMap counts = std::move(counts_);
  counts_ = SeqCountMap();
  if (words) counts = split_into_words(std::move(counts));
  std::vector<SeqEntry> entries;
  entries.reserve(counts.size());
  for (const auto& [key, n] : counts) {
    const std::string& seq = key.str();
    SeqEntry e;
    e.freq = n;
    e.tokens.reserve(count_chars(seq));
    const char* p = seq.data();
    const char* end = p + seq.size();
    while (p < end) {
      auto it = ids.find(decode_utf8(p));
      // On this error counts_ has already been emptied and state_ is left as it was.
      if (it == ids.end()) return Error("a counted character is missing from the token table");
      e.tokens.push_back(it->second);
    }
    entries.push_back(std::move(e));
  }
  counts = SeqCountMap();
  const std::uint64_t held = entries.size();
  state_.emplace(WorkerState{std::move(entries), std::move(n_values), {}});
  return held;
}

std::vector<std::uint8_t> WorkerHost::handle(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(mu_);
  // Once served, the stream loop owns state_, so frames by call are refused.
  if (server_)
    return frame_of(
        encode_body(WorkerResponse(ErrorReply{"the worker is served over its connection"})));
  auto body = frame_body(frame);
  if (!body) return frame_of(encode_body(WorkerResponse(ErrorReply{body.error().message()})));
  auto req = decode_request(*body);
  if (!req)
    return frame_of(encode_body(WorkerResponse(
        ErrorReply{"[ipc:cluster:req] deserialize failed: " + req.error().message()})));
  return frame_of(encode_body(handle_request(state_, std::move(*req))));
}

std::uint64_t WorkerHost::token_total() {
  std::lock_guard lock(mu_);
  std::uint64_t total = 0;
  if (!state_) return 0;
  // Each entry contributes its token count times its freq, so 3 tokens with freq 4 add 12.
  for (const auto& e : state_->entries) total += e.tokens.size() * std::uint64_t{e.freq};
  return total;
}

}  // namespace vt::mp

namespace vt::mp {

Result<std::pair<std::uint16_t, std::string>> WorkerHost::serve(const std::string& host) {
  std::lock_guard lock(mu_);
  if (server_) return Error("the worker is served already");
  // Each accepted connection runs worker_loop on one descriptor for both reading and writing,
  // against the same state_.
  auto server = StreamServer::start(host, [this](int fd) {
    auto end = worker_loop(fd, fd, state_);
    if (!end) log_at(1, "worker", "cluster stream ended: " + end.error().message());
  });
  if (!server) return std::move(server).error();
  server_ = std::move(*server);
  return std::make_pair(server_->port(), server_->secret());
}

}  // namespace vt::mp
