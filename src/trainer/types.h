// The types a training run is made of: its options, the counted sequences,
// the statistics of an n-gram, candidates and their order, learned merges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "lib/alloc.h"
#include "text/interner.h"
#include "text/normalize.h"
#include "text/tokens.h"
#include "trainer/ngram_key.h"

namespace vt {

struct TrainerOptions {
  std::vector<std::uint64_t> n_values{2, 3, 4, 5, 6};  // counted n-gram lengths, ascending
  std::uint64_t num_merges = 50000;                    // step limit
  std::uint64_t aim_token_num = 20000;                 // stop at this projected vocabulary; 0 = off
  std::uint64_t max_token_chars = 0;                   // character limit of a token; 0 = off
  std::uint64_t cross_word_start_vocab = 0;            // multi-word tokens only from this vocabulary size
  std::uint64_t max_token_words = 0;                   // end-marker limit of a token; 0 = off
  std::uint64_t num_workers = 0;                       // threads; 0 = the default pool
  bool forbid_punct_word_mix = false;
  bool forbid_punct_tokens = false;
  bool allow_space_punct_tokens = false;
  bool allow_abbrev_tokens = false;
  bool allow_hyphen_tokens = false;
  bool allow_word_final_punct_tokens = false;
  bool allow_apostrophe_tokens = false;
  bool allow_cross_word_punct_word_mix_tokens = false;
  bool forbid_incomplete_cross_word = false;
  bool recompute_each_step = false;  // no Python argument; recount every step
  bool use_heap = false;             // lazy max-heap instead of the indexed scan
  bool multi_process = false;        // worker processes instead of threads
  bool keep_whitespace = false;      // count the keep_whitespace form (text/normalize.h)
  bool byte_fallback = false;        // the 256 byte tokens are exported and counted in the size
  bool generalise = false;           // rank for text not trained on (Eligibility, rare characters)

  TextForm text_form() const { return TextForm{keep_whitespace}; }
};

struct SeqEntry {
  std::vector<TokenId> tokens;  // one normalized line, current tokens in order
  std::uint32_t freq = 0;       // lines that produced exactly this sequence
};

struct Stat {
  std::uint32_t freq = 0;   // occurrences, each weighted by its entry's count
  std::uint64_t score = 0;  // tokens saved if every occurrence became one token
  friend bool operator==(const Stat&, const Stat&) = default;
};
static_assert(sizeof(Stat) == 16, "one per n-gram in the largest map");

// Measured and rejected: backing this map with transparent huge pages (its
// probes are random over hundreds of MB) cut no CPU time on 4 MB of English
// and added seconds of wall time in page-fault compaction.
using StatsMap = absl::flat_hash_map<NgramKey, Stat, NgramKeyHash, NgramKeyEq,
                                     FailSafeAlloc<std::pair<const NgramKey, Stat>>>;

// An element of the candidate heap: the key and its score when pushed.
struct Candidate {
  NgramKey key;        // the n-gram
  std::uint64_t score; // Stat.score at push time (may be stale)
  std::size_t len() const { return key.size(); }
};

// The candidate order: score, then length, then ids (greater wins).
inline bool candidate_less(std::uint64_t sa, const NgramKey& a, std::uint64_t sb,
                           const NgramKey& b) {
  if (sa != sb) return sa < sb;
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}
inline bool operator<(const Candidate& a, const Candidate& b) {
  return candidate_less(a.score, a.key, b.score, b.key);
}

// Whether a key may compete: seen min_freq times, plus `slope` more per
// token beyond two. By default twice, whatever its length; generalise's
// rule (trainer/generalise.h) asks more of the rare and the long. Monotone
// in the statistics, so a lazily checked heap stays exact.
struct Eligibility {
  std::uint32_t min_freq = 2;
  std::uint32_t slope = 0;
  bool operator()(const Stat& s, std::size_t len) const {
    return s.freq >= min_freq + static_cast<std::uint64_t>(slope) * (len - 2);
  }
};
// The options' rule: the default, or generalise's.
Eligibility eligibility_of(const TrainerOptions& o);

struct MergeRule {
  std::vector<std::string> parts;  // token strings of the merged n-gram
  std::string merged;              // their concatenation
  std::uint64_t score = 0;         // Stat.score when chosen
  std::uint32_t freq = 0;          // Stat.freq when chosen
};

}  // namespace vt
