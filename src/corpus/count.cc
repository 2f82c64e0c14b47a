#include "corpus/count.h"

#include <algorithm>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include "diag/log.h"
#include "lib/cpu.h"
#include "lib/interrupt.h"
#include "lib/saturate.h"
#include "text/normalize.h"

namespace vt {
namespace {}  // namespace

void merge_counts_into(SeqCountMap& global, SeqCountMap&& chunk) {
  if (global.empty()) {
    global = std::move(chunk);
    return;
  }
  global.reserve(global.size() + chunk.size() / 2);
  for (auto& [seq, n] : chunk) {
    auto [it, inserted] = global.try_emplace(std::move(seq), n);
    if (!inserted) it->second = sat_add(it->second, n);
  }
  chunk.clear();
}

SeqCountMap build_counts_chunk(std::span<const std::string> texts, Pool& pool, TextForm form) {
  return pool.run([&] {
    oneapi::tbb::enumerable_thread_specific<SeqCountMap> locals;
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, texts.size(), 256),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                throw_if_stop_requested();
                                auto& map = locals.local();
                                std::string buf;  // reused for every text of the task
                                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                  for_each_counted_piece(
                                      texts[i], form, buf, [&](std::string_view seq) {
                                        auto [it, inserted] = map.try_emplace(seq, 1);
                                        if (!inserted) it->second = sat_add(it->second, 1);
                                      });
                                }
                              });
    // Fold into the largest partial map: fewest re-insertions.
    SeqCountMap out;
    for (auto& m : locals) {
      if (m.size() > out.size()) std::swap(m, out);
      merge_counts_into(out, std::move(m));
    }
    return out;
  });
}

bool words_are_independent(const TrainerOptions& o, std::uint64_t v0) {
  if (!o.forbid_incomplete_cross_word) return false;
  if (o.max_token_words == 1) return true;
  // A token with two markers needs V >= cross_word_start_vocab when it is
  // chosen; V grows by at most one per step and training stops once it
  // reaches aim_token_num (checked after each merge).
  if (o.num_merges == 0) return true;
  std::uint64_t last = v0 + (o.num_merges - 1);
  if (last < v0) last = UINT64_MAX;
  if (o.aim_token_num > 0) last = std::min(last, std::max(v0, o.aim_token_num - 1));
  return o.cross_word_start_vocab > last;
}

SeqCountMap split_into_words(SeqCountMap&& lines) {
  SeqCountMap words;
  for (const auto& [key, n] : lines) {
    const std::string_view line = key;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find(END_TOKEN, start)) != std::string::npos; start = end) {
      end += END_TOKEN.size();
      auto [it, inserted] = words.try_emplace(line.substr(start, end - start), n);
      if (!inserted) it->second = sat_add(it->second, n);
    }
  }
  lines = SeqCountMap();
  return words;
}

void entries_from_counts(SeqCountMap&& counts, Interner& interner, std::vector<SeqEntry>& entries,
                         const TrainerOptions* options) {
  // Distinct characters; byte order of UTF-8 strings is code-point order.
  absl::flat_hash_map<char32_t, TokenId> ids;
  for (const auto& kv : counts) {
    const std::string& seq = kv.first.str();
    const char* p = seq.data();
    const char* end = p + seq.size();
    while (p < end) ids.try_emplace(decode_utf8(p), 0);
  }
  std::vector<char32_t> chars;
  chars.reserve(ids.size());
  for (const auto& kv : ids) chars.push_back(kv.first);
  std::sort(chars.begin(), chars.end());
  for (char32_t c : chars) {
    std::string s;
    append_utf8(s, c);
    ids[c] = interner.intern(s);
  }

  // When no token can span two words, the words with their counts train
  // exactly as the lines do (every n-gram that can be chosen lies inside a
  // word), with far fewer entries and windows.
  if (options &&
      words_are_independent(*options, projected_vocab_size(interner, options->byte_fallback)))
    counts = split_into_words(std::move(counts));

  // Sequences in byte order: entries come out sorted whatever the hashing.
  using Item = SeqCountMap::value_type;
  std::vector<const Item*> seqs;
  seqs.reserve(counts.size());
  for (const auto& kv : counts) seqs.push_back(&kv);
  oneapi::tbb::parallel_sort(seqs.begin(), seqs.end(),
                             [](const Item* a, const Item* b) { return a->first < b->first; });

  entries.clear();
  entries.resize(seqs.size());
  oneapi::tbb::parallel_for(std::size_t{0}, seqs.size(), [&](std::size_t i) {
    const std::string& seq = seqs[i]->first.str();
    auto& e = entries[i];
    e.freq = seqs[i]->second;
    e.tokens.reserve(count_chars(seq));
    const char* p = seq.data();
    const char* end = p + seq.size();
    while (p < end) e.tokens.push_back(ids.find(decode_utf8(p))->second);
  });
  counts = SeqCountMap();
}

std::vector<std::uint64_t> n_values_between(std::uint64_t n_min, std::uint64_t n_max,
                                            std::uint64_t longest_sequence) {
  std::uint64_t hi = n_max;
  if (n_max - n_min >= N_RANGE_UNCAPPED)
    hi = std::min(n_max, std::max(longest_sequence, n_min + (N_RANGE_UNCAPPED - 1)));
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(hi - n_min + 1));
  for (std::uint64_t n = n_min;; ++n) {  // ends at hi without wrapping past 2^64-1
    out.push_back(n);
    if (n == hi) break;
  }
  return out;
}

}  // namespace vt
