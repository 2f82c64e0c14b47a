/*
 * Tests the worker protocol's wire format. A frame is the body length as a little-endian u64
 * followed by the body, and every body starts with a u32 variant index. The tests pin exact byte
 * layouts, check round trips of every variant against hand-computed sizes, and check the decoder's
 * and the descriptor readers' exact error texts. They also check that the in-place readers and
 * streaming writers match the full reader and encoder, that interrupted reads are retried, that
 * broken pipes are reported, and how debug strings are rendered. Pipes and a draining reader
 * thread stand in for a peer process.
 */
#include "multiprocess/protocol.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vt::mp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "04 00 0a" -> {4, 0, 10}; text between the hex pairs is ignored.
Bytes hex(std::string_view s) {
  // Each whitespace-separated token is parsed as base 16 and narrowed to one byte, so "2C 01"
  // gives {44, 1}. The extra spaces in the literals only group fields for reading.
  Bytes out;
  std::istringstream in{std::string(s)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

// Takes `a` by value, so the caller's vector is untouched and the result is `a` followed by `b`.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Least significant byte first: le64(12) gives 0C followed by seven zero bytes, which is how frame
// lengths appear on the wire.
Bytes le64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Owns both ends of a pipe. A value of -1 marks a closed end, so close_read, close_write and the
// destructor may run in any order and more than once.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // One write must take the whole buffer. When the test reads later in the same thread, the stream
  // has to fit in the pipe's capacity, or this write blocks.
  void put(const Bytes& b) const { ASSERT_EQ(::write(w, b.data(), b.size()), ssize_t(b.size())); }
  // Loops until read returns 0, which happens once every write end is closed, or until it returns
  // an error. It therefore returns only after the writer side has been closed.
  Bytes drain() const {
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

// The frame write_msg sends for m, collected from a pipe.
// What `write` sends, collected from a pipe.
template <class Write>
Bytes frame_written(Write&& write) {
  // The reader thread drains while `write` runs, so frames larger than the pipe's capacity cannot
  // block the writer.
  Pipe p;
  Bytes got;
  std::thread reader([&] { got = p.drain(); });
  FdWriter w(p.w);
  Status st = write(w);
  // Closing the write end is what lets drain's read return 0. Joining before this would hang.
  p.close_write();
  reader.join();
  // The status is checked only after the join, so a failed write still lets the reader thread
  // finish.
  EXPECT_TRUE(st) << st.error().message();
  return got;
}

template <class M>
Bytes frame_of(const M& m) {
  return frame_written([&](FdWriter& w) { return write_msg(w, m); });
}

// Uses insert_or_assign, so a key listed twice keeps its later Stat.
StatsMap stats_of(std::initializer_list<std::pair<NgramKey, Stat>> items) {
  StatsMap m;
  for (const auto& [k, s] : items) m.insert_or_assign(k, s);
  return m;
}

// Twelve ids, 1000 to 1011. Encoded, the key is 8 + 12 * 4 = 56 bytes, against 16 bytes for a
// two-id key.
NgramKey long_key() {
  std::vector<TokenId> ids(12);
  for (TokenId i = 0; i < 12; ++i) ids[i] = 1000 + i;
  return NgramKey(ids.data(), ids.size());
}

// The ApplyMerge whose exact bytes are checked below and which the round trip expects to be 48
// bytes long.
ApplyMerge worked_apply() {
  ApplyMerge m;
  m.ngram = {7, 9};
  m.new_id = 300;
  m.recompute_each_step = false;
  m.write_diff = true;
  m.buckets = 1024;
  m.dir = "/tmp/x";
  return m;
}

TEST(ProtocolFrames, WorkedFramesByteForByte) {
  // Ack's body is only its variant index 0, so its length is 4. ApplyResult is variant 3 followed
  // by its count as a u64, giving 12 bytes.
  EXPECT_EQ(frame_of(WorkerResponse{Ack{}}), hex("04 00 00 00 00 00 00 00  00 00 00 00"));
  EXPECT_EQ(frame_of(WorkerResponse{ApplyResult{5}}),
            hex("0C 00 00 00 00 00 00 00  03 00 00 00  05 00 00 00 00 00 00 00"));
  // Preprocess is variant 1: a u64 line count, each line as a u64 length and its bytes, then the
  // keep_whitespace bool. That is 4 + 8 + 8 + 2 + 1 = 23 = 0x17.
  EXPECT_EQ(frame_of(WorkerRequest{Preprocess{{"ab"}}}),
            hex("17 00 00 00 00 00 00 00  01 00 00 00  01 00 00 00 00 00 00 00"
                "  02 00 00 00 00 00 00 00  61 62  00"));
  // The 48 bytes are 4 + (8 + 4 + 4) for the ngram's count and ids, then 4 for new_id 300 (0x12C),
  // then 1 + 1 for the two bools, then 8 for buckets 1024, then 8 + 6 for the dir's length and
  // bytes.
  EXPECT_EQ(frame_of(WorkerRequest{worked_apply()}),
            hex("30 00 00 00 00 00 00 00  03 00 00 00  02 00 00 00 00 00 00 00"
                "  07 00 00 00  09 00 00 00  2C 01 00 00  00  01  00 04 00 00 00 00 00 00"
                "  06 00 00 00 00 00 00 00  2F 74 6D 70 2F 78"));
}

// Fixed encodings of the shared records inside a message.
TEST(ProtocolFrames, RecordLayouts) {
  // Stat: freq (u32) before score (u64); a key is a u64 count and u32 ids
  Stats s{stats_of({{{3, 7}, {2, 5}}})};
  // Stats is response variant 2: a u64 entry count, then for each entry its key (count 2, ids 3
  // and 7), freq 2 as a u32 and score 5 as a u64.
  EXPECT_EQ(encode_body(WorkerResponse{s}),
            hex("02 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00  03 00 00 00"
                "  07 00 00 00  02 00 00 00  05 00 00 00 00 00 00 00"));
  // SeqEntry: tokens, then freq; n_values as u64
  Init init{{SeqEntry{{1, 2}, 3}}, {2}};
  // Init is request variant 0: a u64 entry count, entry tokens {1, 2} with freq 3, then n_values
  // as a u64 count of u64 values.
  EXPECT_EQ(encode_body(WorkerRequest{init}),
            hex("00 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00  01 00 00 00"
                "  02 00 00 00  03 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00"));
  // PreStats pair: the strings, then the count
  PreStats pre{{{{"a", ""}, 7}}};
  // PreStats is response variant 1: a u64 pair count, then the sequence count 2, "a" as length 1
  // plus its byte, "" as length 0 alone, then the count 7 as a u32.
  EXPECT_EQ(encode_body(WorkerResponse{pre}),
            hex("01 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00"
                "  01 00 00 00 00 00 00 00  61  00 00 00 00 00 00 00 00  07 00 00 00"));
  // the unnamed text of Error
  EXPECT_EQ(encode_body(WorkerResponse{ErrorReply{"e"}}),
            hex("05 00 00 00  01 00 00 00 00 00 00 00  65"));
}

// --- round trips: every variant, with the body size the size table gives

template <class M>
struct RoundTrip {
  const char* name;
  M msg;
  std::uint64_t size;  // from the size table, worked out by hand
};

std::vector<RoundTrip<WorkerRequest>> request_cases() {
  // With an empty ngram and dir, 48 shrinks by 8 id bytes and 6 dir bytes to 34. The recompute
  // flag only changes one byte's value.
  ApplyMerge bare;
  bare.recompute_each_step = true;
  // Each size is compared both with body_size and with the encoded length, so the two must agree
  // with each other and with the hand arithmetic.
  return {
      {"Init empty", Init{}, 20},
      // 4 + 8 + (12 + 12) + (12 + 0) + 8 + 16
      {"Init", Init{{SeqEntry{{1, 2, 3}, 4}, SeqEntry{{}, 1}}, {2, 3}}, 72},
      {"Preprocess empty", Preprocess{}, 13},
      // 4 + 8 + 8 + (8 + 4) + (8 + 2) + 1; "é x" is 4 bytes
      {"Preprocess", Preprocess{{"", "\xc3\xa9 x", "ab"}}, 43},
      {"Preprocess keep_whitespace", Preprocess{{" a"}, true}, 23},
      {"ComputeStats", ComputeStats{}, 4},
      {"ApplyMerge", worked_apply(), 48},
      {"ApplyMerge empty ngram and dir", bare, 34},
      {"Dump", Dump{}, 4},
      {"Shutdown", Shutdown{}, 4},
      // 4 + 1 + 8 + 8 + 1 + 8 + 4 + 8 + 8
      {"MergeCounted empty", MergeCounted{}, 50},
      // 4 + 1 + (8 + 16) + (8 + 20) + 1 + (8 + 8) + 4 + 8 + 8
      {"MergeCounted",
       MergeCounted{{true, {{(std::uint64_t{1} << 32) | 2, 5}}, {{1, 2, 3}}}, {1, 2}, 9, 3, 40},
       94},
      // 4 + (1 + 8 + 8 + 1) + 8 + 1 + 8 + 1 + (8 + 20)
      {"CountWindows", CountWindows{{false, {}, {}, true}, 4, true, 3, true, {{1, 2, 3}}}, 68},
  };
}

std::vector<RoundTrip<WorkerResponse>> response_cases() {
  // The simple sizes are: 12 for an empty list, map or string (variant + u64 count); Error 34 = 12
  // + 22 text bytes; Entries 40 = 12 + (8 + 4 + 4) + (8 + 0 + 4).
  return {
      {"Ack", Ack{}, 4},
      {"PreStats empty", PreStats{}, 12},
      // 12 + (12 + 9 + 10) + 12
      {"PreStats", PreStats{{{{"a", "\xc4\xa0"}, 3}, {{}, 1}}}, 55},
      {"Stats empty", Stats{}, 12},
      // 12 + (20 + 8) + (20 + 48) + 20: an inline key, one stored out of line, an empty one
      {"Stats", Stats{stats_of({{{3, 7}, {2, 5}}, {long_key(), {1, 0}}, {{}, {4, 4}}})}, 128},
      {"ApplyResult", ApplyResult{18446744073709551615u}, 12},
      {"Entries empty", Entries{}, 12},
      {"Entries", Entries{{SeqEntry{{5}, 2}, SeqEntry{{}, 4294967295u}}}, 40},
      {"Error empty", ErrorReply{""}, 12},
      {"Error", ErrorReply{"worker not initialized"}, 34},
      // 4 + 8 + (8 + 16) + 8 + (8 + 20 + 8) + (8 + 20 + 8) + 1
      {"StepCounts",
       StepCounts{2, {{7, 1}}, {}, {{NgramKey{1, 2, 3}, 4}}, {{NgramKey{9, 2, 3}, 6}}, true}, 117},
      {"WindowCounts empty", WindowCounts{}, 12},
      // 4 + 8 + (16 + 8)
      {"WindowCounts", WindowCounts{{{NgramKey{1, 2}, 3}}}, 36},
  };
}

// Equal messages: maps compare as maps (their byte order is the sender's
// iteration order), everything else by its encoding, which is canonical.
bool same(const WorkerRequest& a, const WorkerRequest& b) {
  // Requests are compared only by their encodings. Per the note above, that is valid only while
  // the request variants carry no map.
  return encode_body(a) == encode_body(b);
}
bool same(const WorkerResponse& a, const WorkerResponse& b) {
  // The index check comes first so that std::get<Stats>(b) below cannot throw.
  if (a.index() != b.index()) return false;
  // Stats is the one response compared as a map: two equal maps may iterate, and so encode, in
  // different orders.
  if (auto* sa = std::get_if<Stats>(&a)) return sa->stats == std::get<Stats>(b).stats;
  return encode_body(a) == encode_body(b);
}

template <class M, class Decode>
void check_round_trips(const std::vector<RoundTrip<M>>& cases, Decode decode) {
  // For each case this checks the size, the decoded result, a decode with 11 trailing bytes, and
  // every strict prefix of the body, from the empty one up to the body's length minus one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = encode_body(c.msg);
    // body_size is checked apart from the encoding, since the streaming writers rely on it to
    // write the length before the body.
    EXPECT_EQ(body_size(c.msg), c.size);
    EXPECT_EQ(body.size(), c.size);
    auto back = decode(body);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->index(), c.msg.index());
    EXPECT_TRUE(same(*back, c.msg));
    // bytes after the message are ignored
    auto padded = decode(cat(body, hex("00 ff 01 02 03 04 05 06 07 08 09")));
    ASSERT_TRUE(padded) << padded.error().message();
    EXPECT_TRUE(same(*padded, c.msg));
    // every cut inside the body is an early end, never anything else
    for (std::size_t cut = 0; cut < body.size(); ++cut) {
      // The cut-0 span is empty, so even the variant index cannot be read.
      auto r = decode(std::span<const std::uint8_t>(body.data(), cut));
      ASSERT_FALSE(r) << "cut at " << cut;
      // rfind starting at position 0 can only match at the start, so this is a prefix test on the
      // message.
      EXPECT_EQ(r.error().message().rfind("unexpected end of input: ", 0), 0u)
          << "cut at " << cut << ": " << r.error().message();
    }
  }
}

TEST(ProtocolRoundTrip, EveryRequest) {
  check_round_trips(request_cases(), [](std::span<const std::uint8_t> b) { return decode_request(b); });
}

TEST(ProtocolRoundTrip, EveryResponse) {
  check_round_trips(response_cases(),
                    [](std::span<const std::uint8_t> b) { return decode_response(b); });
}

TEST(ProtocolRoundTrip, RepeatedMapKeyTakesTheLaterValue) {
  // Two map entries with the same key [9]: the first has freq 1 and score 1, the second freq 2 and
  // score 7. Only the second survives decoding.
  Bytes body = hex(
      "02 00 00 00  02 00 00 00 00 00 00 00"
      "  01 00 00 00 00 00 00 00  09 00 00 00  01 00 00 00  01 00 00 00 00 00 00 00"
      "  01 00 00 00 00 00 00 00  09 00 00 00  02 00 00 00  07 00 00 00 00 00 00 00");
  auto r = decode_response(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<Stats>(*r).stats, stats_of({{{9}, {2, 7}}}));
}

// --- bodies that do not decode, with the decoder's exact description

struct Malformed {
  const char* name;
  bool request;  // decoded as WorkerRequest, else as WorkerResponse
  Bytes body;
  std::string error;
};

TEST(ProtocolDecode, MalformedBodies) {
  // The decimal text of 2^64 - 1, the value an all-FF u64 count decodes to.
  const std::string max64 = "18446744073709551615";
  // Counts of fixed-size elements are checked against the bytes left ("elements of N bytes").
  // Counts of entries, pairs or map entries fail only when the next element runs out. For example,
  // after one 24-byte map entry following the 12-byte header, the next key's count is needed at
  // offset 36 with nothing left.
  const Malformed cases[] = {
      {"zero-length body", true, {}, "unexpected end of input: 4 bytes needed at offset 0, 0 left"},
      {"short variant index", false, hex("00 00 00"),
       "unexpected end of input: 4 bytes needed at offset 0, 3 left"},
      {"request variant 8", true, hex("08 00 00 00"),
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"response variant 8", false, hex("08 00 00 00"),
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"variant 0xFFFFFFFF", false, hex("FF FF FF FF"),
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 8"},
      {"bool 2", true,
       hex("03 00 00 00  00 00 00 00 00 00 00 00  2C 01 00 00  02  01"
           "  00 04 00 00 00 00 00 00  00 00 00 00 00 00 00 00"),
       "invalid value: integer `2`, expected a bool (0 or 1)"},
      {"bool 255 in write_diff", true,
       hex("03 00 00 00  00 00 00 00 00 00 00 00  2C 01 00 00  00  FF"
           "  00 04 00 00 00 00 00 00  00 00 00 00 00 00 00 00"),
       "invalid value: integer `255`, expected a bool (0 or 1)"},
      {"broken two-byte sequence", true,
       hex("01 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00  C3 28"),
       "invalid UTF-8 in a string of 2 bytes at byte 0"},
      {"encoded surrogate", true,
       hex("01 00 00 00  01 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  61 ED A0 80"),
       "invalid UTF-8 in a string of 4 bytes at byte 1"},
      {"overlong NUL in Error", false, hex("05 00 00 00  02 00 00 00 00 00 00 00  C0 80"),
       "invalid UTF-8 in a string of 2 bytes at byte 0"},
      {"sequence cut by the string's end", false,
       hex("05 00 00 00  03 00 00 00 00 00 00 00  61 E2 82  AC"),
       "invalid UTF-8 in a string of 3 bytes at byte 1"},
      {"huge entries count", true, hex("00 00 00 00  00 00 00 00 00 00 00 40"),
       "unexpected end of input: 8 bytes needed at offset 12, 0 left"},
      {"huge ngram count", true, hex("03 00 00 00  FF FF FF FF FF FF FF FF  07 00 00 00"),
       "unexpected end of input: " + max64 + " elements of 4 bytes at offset 12, 4 bytes left"},
      {"huge n_values count", true,
       hex("00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 20  01"),
       "unexpected end of input: 2305843009213693952 elements of 8 bytes at offset 20, 1 bytes left"},
      {"huge string length", true,
       hex("01 00 00 00  01 00 00 00 00 00 00 00  FF FF FF FF FF FF FF FF  61"),
       "unexpected end of input: " + max64 + " bytes needed at offset 20, 1 left"},
      {"huge map count after one entry", false,
       hex("02 00 00 00  00 00 00 00 00 00 00 80"
           "  01 00 00 00 00 00 00 00  09 00 00 00  01 00 00 00  01 00 00 00 00 00 00 00"),
       "unexpected end of input: 8 bytes needed at offset 36, 0 left"},
      {"huge key length", false,
       hex("02 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 01"),
       "unexpected end of input: 72057594037927936 elements of 4 bytes at offset 20, 0 bytes left"},
      {"huge PreStats count", false, hex("01 00 00 00  FF FF FF FF FF FF FF FF"),
       "unexpected end of input: 8 bytes needed at offset 12, 0 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // The flag picks the decoder. Each branch asserts failure, so a case that decodes stops the
    // test.
    if (c.request) {
      auto r = decode_request(c.body);
      ASSERT_FALSE(r);
      got = r.error().message();
    } else {
      auto r = decode_response(c.body);
      ASSERT_FALSE(r);
      got = r.error().message();
    }
    EXPECT_EQ(got, c.error);
  }
}

// --- reading frames from a descriptor

struct ReadCase {
  const char* name;
  Bytes stream;  // everything the peer writes before closing
  const char* tag;
  std::string error;
};

TEST(ProtocolRead, FailuresCarryTheTag) {
  // The text read failures carry when the stream ends before the wanted bytes arrive.
  const std::string eof = "failed to fill whole buffer";
  // The stages differ by prefix. "read len" means fewer than 8 length bytes; "read body (want N
  // bytes)" means the body is short or cannot be allocated; "deserialize" means the body was read
  // but does not decode, as with length 0.
  const ReadCase cases[] = {
      {"end before the length", {}, "worker:req", "[ipc:worker:req] read len failed: " + eof},
      {"end inside the length", hex("0C 00 00"), "worker:req",
       "[ipc:worker:req] read len failed: " + eof},
      {"end inside the body", cat(le64(12), hex("03 00 00 00 05")), "worker:0:apply",
       "[ipc:worker:0:apply] read body failed (want 12 bytes): " + eof},
      {"length without body", le64(4), "worker:dump",
       "[ipc:worker:dump] read body failed (want 4 bytes): " + eof},
      {"zero length", le64(0), "worker:req",
       "[ipc:worker:req] deserialize failed: unexpected end of input: 4 bytes needed at offset 0, "
       "0 left"},
      {"unknown variant", cat(le64(4), hex("08 00 00 00")), "worker:1:stats",
       "[ipc:worker:1:stats] deserialize failed: invalid value: integer `8`, expected variant "
       "index 0 <= i < 8"},
      // The length is trusted; one that no buffer can hold is an error, not a crash.
      {"length beyond the address space", le64(std::uint64_t{1} << 62), "worker:req",
       "[ipc:worker:req] read body failed (want 4611686018427387904 bytes): Cannot allocate "
       "memory (os error 12)"},
      {"largest length", le64(UINT64_MAX), "worker:req",
       "[ipc:worker:req] read body failed (want 18446744073709551615 bytes): Cannot allocate "
       "memory (os error 12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // The whole stream is written before any reading, in this thread. The streams here are a few
    // bytes, well within a pipe's capacity.
    p.put(c.stream);
    // With the write end closed, a short stream ends in end of file instead of a read that blocks.
    p.close_write();
    FdReader r(p.r);
    auto m = read_msg_tagged<WorkerRequest>(r, c.tag);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
  }
}

// The same stream on two pipes, closed after it: one for the full reader,
// one for a reader that walks the body as it arrives.
struct TwoPipes {
  // Both pipes get the same bytes and then end of file, so the two readers see identical input.
  explicit TwoPipes(const Bytes& stream) {
    for (Pipe* p : {&full_pipe, &walk_pipe}) {
      p->put(stream);
      p->close_write();
    }
  }
  // Members are built in declaration order, so each pipe exists before the FdReader built from its
  // read end. The readers are destroyed before the pipes close.
  Pipe full_pipe, walk_pipe;
  FdReader full{full_pipe.r}, walk{walk_pipe.r};
};

// The reply to a Preprocess read in place: every stream gives what the full
// reader gives, the sequences joined, or the same error text.
TEST(ProtocolRead, PreStatsInPlaceAsTheFullReader) {
  // Encodes one string as its u64 length and then its bytes.
  auto str = [](std::string_view s) { return cat(le64(s.size()), Bytes(s.begin(), s.end())); };
  PreStats pre;
  // Three pairs, one with an empty sequence and one with the largest u32 count, so both extremes
  // pass through the in-place reader.
  pre.stats = {{{"a", "\xC4\xA0"}, 3}, {{}, 1}, {{"\xE6\x97\xA5", "b", "\xC4\xA0"}, 4294967295u}};
  const Bytes good = frame_of(WorkerResponse(pre));
  // The body without the 8-byte length prefix.
  const Bytes good_body(good.begin() + 8, good.end());
  // A PreStats with one pair whose sequence is one string of one byte, not valid UTF-8, then the
  // count 1.
  Bytes bad_utf8 = cat(hex("01 00 00 00"), le64(1));
  bad_utf8 = cat(cat(cat(bad_utf8, le64(1)), str("\xC3")), hex("01 00 00 00"));
  // The "string longer than the body" case declares a 28-byte body: variant 1, one pair, one
  // string, and that string's length 99, which runs past the body.
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"three pairs", good},
      {"no pairs", frame_of(WorkerResponse(PreStats{}))},
      {"bytes after the message", cat(le64(good_body.size() + 3), cat(good_body, hex("01 02 03")))},
      {"length shorter than the message", cat(le64(good_body.size() - 5), Bytes(good_body.begin(), good_body.end() - 5))},
      {"end inside the body", cat(le64(good_body.size()), Bytes(good_body.begin(), good_body.end() - 5))},
      {"string longer than the body", cat(le64(4 + 8 + 8 + 8), cat(hex("01 00 00 00"), cat(le64(1), cat(le64(1), le64(99)))))},
      {"invalid UTF-8", cat(le64(bad_utf8.size()), bad_utf8)},
      {"Ack", frame_of(WorkerResponse(Ack{}))},
      {"Error", frame_of(WorkerResponse(ErrorReply{"boom \"x\""}))},
      {"unknown variant", cat(le64(4), hex("06 00 00 00"))},
      {"zero length", le64(0)},
      {"two-byte body", cat(le64(2), hex("01 00"))},
      {"end before the length", {}},
      {"length beyond the address space", cat(le64(std::uint64_t{1} << 62), hex("01 00 00 00"))},
  };
  // When the full reader fails, the in-place reader must fail with the same text. When it returns
  // PreStats, the callback must have seen each sequence joined with its count. Any other message
  // is returned whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoPipes pipes(c.stream);
    auto full = read_msg_tagged<WorkerResponse>(pipes.full, "worker:preprocess");
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    auto walked = read_prestats_tagged(pipes.walk, "worker:preprocess",
                                       [&](std::string_view s, std::uint32_t n) { seen.emplace_back(s, n); });
    if (!full) {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().message(), full.error().message());
      continue;
    }
    ASSERT_TRUE(walked) << walked.error().message();
    // For PreStats, walked holds no message: the pairs went only to the callback.
    if (auto* p = std::get_if<PreStats>(&*full)) {
      EXPECT_FALSE(walked->has_value());
      std::vector<std::pair<std::string, std::uint32_t>> want;
      for (const auto& [seq, n] : p->stats) {
        std::string joined;
        // Tokens are joined with no separator, so {"a", "b"} arrives as "ab".
        for (const auto& t : seq) joined += t;
        want.emplace_back(joined, n);
      }
      EXPECT_EQ(seen, want);
    } else {
      ASSERT_TRUE(walked->has_value());
      EXPECT_EQ(debug_string(**walked), debug_string(*full));
    }
  }
}

// A request read as it arrives (an Init walked field by field): every
// stream gives what the full reader gives, or the same error text. Every
// cut of an Init's body is tried, as a shorter length and as an early end.
TEST(ProtocolRead, RequestInPlaceAsTheFullReader) {
  Init init;
  // Includes an empty token list and the largest u32 in both a token and a freq.
  init.entries = {SeqEntry{{1, 2, 3}, 4}, SeqEntry{{}, 1}, SeqEntry{{0xFFFFFFFFu, 7}, 4294967295u}};
  init.n_values = {2, 3, 6};
  const Bytes good = frame_of(WorkerRequest(init));
  const Bytes body(good.begin() + 8, good.end());
  struct Case {
    std::string name;
    Bytes stream;
  };
  // "token count beyond the body" declares 20 bytes (variant, one entry, token count 2^30), and
  // that count cannot fit in what is left.
  std::vector<Case> cases = {
      {"three entries", good},
      {"no entries", frame_of(WorkerRequest(Init{}))},
      {"bytes after the message", cat(le64(body.size() + 3), cat(body, hex("01 02 03")))},
      {"token count beyond the body", cat(le64(4 + 8 + 8), cat(hex("00 00 00 00"), cat(le64(1), le64(1u << 30))))},
      {"n_values count beyond the body", cat(le64(4 + 8 + 8), cat(hex("00 00 00 00"), cat(le64(0), le64(99))))},
      {"Dump", frame_of(WorkerRequest(Dump{}))},
      {"ApplyMerge", frame_of(WorkerRequest(ApplyMerge{{1, 2}, 9, false, true, 64, "/tmp/x"}))},
      {"unknown variant", cat(le64(4), hex("09 00 00 00"))},
      {"zero length", le64(0)},
      {"two-byte body", cat(le64(2), hex("00 00"))},
      {"end before the length", {}},
      {"length beyond the address space", cat(le64(std::uint64_t{1} << 62), hex("00 00 00 00"))},
  };
  // Each cut gives two streams. In one, the length says `cut` and the body is a short but complete
  // frame, so decoding fails. In the other, the length promises the full body and the stream ends
  // early, so reading fails.
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    const Bytes head(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
    cases.push_back({"length cut at " + std::to_string(cut), cat(le64(cut), head)});
    cases.push_back({"end at " + std::to_string(cut), cat(le64(body.size()), head)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoPipes pipes(c.stream);
    auto full = read_msg_tagged<WorkerRequest>(pipes.full, "worker:req");
    auto walked = read_request_tagged(pipes.walk, "worker:req");
    if (!full) {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().message(), full.error().message());
      continue;
    }
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(walked->index(), full->index());
    // Comparing encodings also covers the fields that index() alone does not.
    EXPECT_EQ(encode_body(*walked), encode_body(*full));
  }
}

// The writers that stream a large reply send what write_msg sends.
TEST(ProtocolWrite, StreamedRepliesAsTheEncoder) {
  // An inline key, the long key with the largest u64 count, and an empty key with count 0.
  const std::vector<std::pair<NgramKey, std::uint64_t>> counts{
      {NgramKey{1, 2, 3}, 4}, {long_key(), 18446744073709551615u}, {NgramKey{}, 0}};
  // The prefixes of lengths 0, 1 and 3 cover an empty reply, one pair and all three.
  for (std::size_t n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<NgramKey, std::uint64_t>> some(counts.begin(), counts.begin() + n);
    auto streamed = frame_written([&](FdWriter& w) {
      // The count goes first, ahead of the pairs the callback then hands to sink. Here it is
      // some.size(), which matches the number of sink calls.
      return write_window_counts(w, some.size(), [&](const KeyCountSink& sink) {
        for (const auto& [k, c] : some) sink(k, c);
      });
    });
    // The streamed frame must equal, byte for byte, what write_msg produces for the assembled
    // WindowCounts.
    EXPECT_EQ(streamed, frame_of(WorkerResponse{WindowCounts{some}}));
  }
  std::vector<SeqEntry> entries{SeqEntry{{5, 6, 7}, 2}, SeqEntry{{}, 4294967295u}};
  // A share larger than the writer's buffer.
  entries.push_back(SeqEntry{std::vector<TokenId>(5000, 9), 1});
  for (std::size_t n : {0, 2, 3}) {
    SCOPED_TRACE(n);
    std::vector<SeqEntry> some(entries.begin(), entries.begin() + n);
    // The 5000-token entry is 20000 token bytes, enough to pass through the writer's buffer in
    // more than one piece.
    EXPECT_EQ(frame_written([&](FdWriter& w) { return write_entries(w, some); }),
              frame_of(WorkerResponse{Entries{some}}));
    const std::vector<std::uint64_t> n_values{2, 3, 6};
    // write_init streams the same entries plus the n_values and must match the encoder's Init
    // frame.
    EXPECT_EQ(frame_written([&](FdWriter& w) { return write_init(w, some, n_values); }),
              frame_of(WorkerRequest{Init{some, n_values}}));
  }
}

TEST(ProtocolRead, SystemErrorText) {
  Pipe p;
  FdReader r(p.w);  // the write end cannot be read
  auto m = read_msg_tagged<WorkerResponse>(r, "worker:shutdown");
  ASSERT_FALSE(m);
  // System failures read as the error's description followed by "(os error N)"; EBADF is 9.
  EXPECT_EQ(m.error().message(),
            "[ipc:worker:shutdown] read len failed: Bad file descriptor (os error 9)");
}

// Frames of every size class back to back on one pipe: small ones share the
// reader's buffer, large ones bypass it, and the largest body is mapped.
TEST(ProtocolRead, FramesInSequence) {
  Preprocess big;
  for (int i = 0; i < 3000; ++i) big.lines.push_back(std::string(500, static_cast<char>('a' + i % 26)));
  Stats stats;
  // 5000 distinct keys, since i and i + 1 differ for every i, put the Stats body well above 8192
  // bytes.
  for (TokenId i = 0; i < 5000; ++i) stats.stats.insert_or_assign(NgramKey{i, i + 1, i % 7}, Stat{i, 2ull * i});
  const std::vector<WorkerResponse> replies = {Ack{}, ApplyResult{7}, std::move(stats),
                                               ErrorReply{"x"}, Ack{}};
  const std::vector<WorkerRequest> requests = {Dump{}, std::move(big), worked_apply(), Shutdown{}};
  // 3000 lines of 500 bytes, each with an 8-byte length, take the Preprocess body past 1 MiB.
  ASSERT_GT(body_size(requests[1]), std::uint64_t{1} << 20);
  ASSERT_GT(body_size(replies[2]), 8192u);

  Pipe p;
  // The writer needs its own thread, because these frames exceed a pipe's capacity and must be
  // drained while they are written.
  std::thread writer([&] {
    FdWriter w(p.w);
    for (const auto& m : requests) EXPECT_TRUE(write_msg(w, m));
    for (const auto& m : replies) EXPECT_TRUE(write_msg(w, m));
    p.close_write();
  });
  FdReader r(p.r);
  // One FdReader reads every frame, so bytes it buffered past the end of one frame must carry over
  // to the next.
  for (const auto& want : requests) {
    auto got = read_msg_tagged<WorkerRequest>(r, "worker:req");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(same(*got, want));
  }
  for (const auto& want : replies) {
    auto got = read_msg_tagged<WorkerResponse>(r, "worker:0:stats");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(same(*got, want));
  }
  // After the last frame, the write end is closed, so the next read ends at the length with the
  // end-of-file text.
  auto end = read_msg_tagged<WorkerResponse>(r, "worker:0:stats");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "[ipc:worker:0:stats] read len failed: failed to fill whole buffer");
  writer.join();
}

// An empty handler. Installed without SA_RESTART, it makes a blocked read return EINTR instead of
// restarting.
void on_usr1(int) {}

// A signal that interrupts a blocked read does not end it.
TEST(ProtocolRead, RetriesInterruptedReads) {
  struct sigaction sa {}, old {};
  sa.sa_handler = on_usr1;  // no SA_RESTART: read() returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Pipe p;
  // The test thread is the one that blocks in the read, so the signals are sent to it.
  const pthread_t reader = pthread_self();
  std::thread peer([&] {
    // Five interruptions 20 ms apart come before any byte is written. The read succeeds only if
    // every EINTR is retried.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(reader, SIGUSR1);
    }
    p.put(frame_of(WorkerResponse{ApplyResult{3}}));
  });
  FdReader r(p.r);
  auto m = read_msg_tagged<WorkerResponse>(r, "worker:0:apply");
  peer.join();
  // The old disposition is restored before the asserts, so a failing assert does not leave the
  // handler installed.
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(std::get<ApplyResult>(*m).entry_count, 3u);
}

// --- writing to a peer that has gone

bool sigpipe_pending() {
  // sigpending reports signals that are pending while blocked. A SIGPIPE raised by a write while
  // blocked would stay in this set.
  sigset_t s;
  sigemptyset(&s);
  sigpending(&s);
  return sigismember(&s, SIGPIPE) == 1;
}

TEST(ProtocolWrite, BrokenPipeIsAnErrorWhateverTheDisposition) {
  Preprocess big{{std::string(20000, 'x')}};  // larger than the writer's buffer
  // A small message and one larger than the writer's buffer, so both write paths meet the closed
  // pipe.
  const WorkerRequest msgs[] = {Shutdown{}, big};
  // SIG_DFL would end the process if a write raised an unblocked SIGPIPE. SIG_IGN would turn it
  // into a plain EPIPE.
  for (auto disposition : {SIG_DFL, SIG_IGN}) {
    struct sigaction sa {}, old {};
    sa.sa_handler = disposition;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &sa, &old), 0);
    for (const auto& m : msgs) {
      Pipe p;
      // With no read end left, every write to this pipe fails with EPIPE.
      p.close_read();
      FdWriter w(p.w);
      Status st = write_msg(w, m);  // with SIG_DFL a raised SIGPIPE would end the test binary
      ASSERT_FALSE(st);
      // EPIPE is 32, rendered as its description followed by "(os error 32)".
      EXPECT_EQ(st.error().message(), "Broken pipe (os error 32)");
      EXPECT_FALSE(sigpipe_pending());
    }
    sigaction(SIGPIPE, &old, nullptr);
  }
}

// --- debug rendering

TEST(ProtocolDebug, Rendering) {
  struct Case {
    WorkerResponse msg;
    std::string text;
  };
  // Structs render as "Name { field: value }", sequences as [..], maps as {key: value}, pairs as
  // (a, b), and Error as a quoted tuple.
  const Case cases[] = {
      {Ack{}, "Ack"},
      {ApplyResult{5}, "ApplyResult { entry_count: 5 }"},
      {Stats{stats_of({{{3, 7}, {2, 5}}})},
       "Stats { stats: {[3, 7]: Stat { freq: 2, score: 5 }} }"},
      {Stats{}, "Stats { stats: {} }"},
      {PreStats{{{{"a", "\xc4\xa0"}, 3}, {{}, 1}}},
       "PreStats { stats: [([\"a\", \"\xc4\xa0\"], 3), ([], 1)] }"},
      {PreStats{}, "PreStats { stats: [] }"},
      {Entries{{SeqEntry{{1, 2}, 3}, SeqEntry{{}, 1}}},
       "Entries { entries: [SeqEntry { tokens: [1, 2], freq: 3 }, SeqEntry { tokens: [], freq: 1 "
       "}] }"},
      {ErrorReply{"worker not initialized"}, "Error(\"worker not initialized\")"},
      {ErrorReply{""}, "Error(\"\")"},
      {StepCounts{},
       "StepCounts { occurrences: 0, pairs_removed: [], pairs_added: [], watched_removed: [], "
       "around: [], index_stale: false }"},
      {WindowCounts{{{NgramKey{1, 2}, 3}}}, "WindowCounts { counts: [([1, 2], 3)] }"},
  };
  // Every case is rendered through debug_string on the whole WorkerResponse.
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.msg), c.text);
}

TEST(ProtocolDebug, StringQuoting) {
  struct Case {
    std::string raw;
    std::string shown;  // between the quotes
    const char* why;
  };
  // Literals such as "a\xff" "b" are split so that a hex escape cannot take the next letter as
  // another hex digit.
  const Case cases[] = {
      {"a\"b\\c", R"(a\"b\\c)", "quote and backslash get a backslash"},
      {"\t\r\n", R"(\t\r\n)", "the three short escapes"},
      {std::string("\0\x01\x1b\x7f", 4), R"(\u{0}\u{1}\u{1b}\u{7f})", "other controls in hex"},
      {"\xc2\x85", R"(\u{85})", "a C1 control"},
      {"\xe2\x80\x8b\xc2\xad", R"(\u{200b}\u{ad})", "format characters"},
      {"a b\xc2\xa0" "c\xe2\x80\xa8", R"(a b\u{a0}c\u{2028})", "only the ASCII space is shown"},
      {"\xee\x80\x80\xcd\xb8", R"(\u{e000}\u{378})", "private use and unassigned"},
      {"\xc3\xa9\xe6\x97\xa5\xc4\xa0\xf0\x9f\x98\x80'", "\xc3\xa9\xe6\x97\xa5\xc4\xa0\xf0\x9f\x98\x80'",
       "printable non-ASCII and the single quote stay"},
      {"a\xff" "b", R"(a\xffb)", "a byte that is not UTF-8 (only in a message built in memory)"},
  };
  // The expected text is wrapped in Error("...") here, so each case lists only what appears
  // between the quotes.
  for (const auto& c : cases)
    EXPECT_EQ(debug_string(ErrorReply{c.raw}), "Error(\"" + c.shown + "\")") << c.why;
}

}  // namespace
}  // namespace vt::mp
