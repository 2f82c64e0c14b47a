#include "corpus/chunk_counter.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "lib/saturate.h"
#include "text/normalize.h"
#include "trainer/generalise.h"

namespace vt {
namespace {

// Largest slot kept for reuse after a chunk: one very long text must not pin
// its capacity for the rest of the run.
constexpr std::size_t KEEP_SLOT_BYTES = 4096;
// The buffer's first reservation, whatever chunk_size says.
constexpr std::uint64_t MAX_INITIAL_SLOTS = 1048576;

}  // namespace

ChunkCounter::ChunkCounter(std::size_t threads, std::uint64_t chunk_size, std::uint64_t max_docs,
                           const mp::WorkerCommand* workers, TextForm form, mp::Cluster* cluster)
    : pool_(std::make_unique<Pool>(std::max<std::size_t>(threads, 1))),
      chunk_size_(std::max<std::uint64_t>(chunk_size, 1)),
      max_docs_(max_docs),
      form_(form),
      cluster_(cluster) {
  if (workers != nullptr) {
    build_ = std::make_unique<mp::CorpusBuild>(std::max<std::size_t>(threads, 1), *workers, form);
    // Every worker process costs an interpreter start: a chunk feeds all W
    // workers with full chunks of lines.
    chunk_size_ = std::max(chunk_size_, build_->batch_lines());
  }
  slots_.reserve(static_cast<std::size_t>(std::min(chunk_size_, MAX_INITIAL_SLOTS)));
}

bool ChunkCounter::add(std::string_view text) {
  if (form_.keep_whitespace ? text.empty() : trim_white_space(text).empty()) return false;
  std::uint64_t n = count_chars(text);
  total_chars_ = sat_add64(total_chars_, n);
  if (pending_ < slots_.size()) {
    slots_[pending_].assign(text);  // reuses the slot's capacity
  } else {
    slots_.emplace_back(text);
  }
  ++pending_;
  ++docs_;
  return true;
}

SeqCountMap ChunkCounter::count_pending() {
  if (pending_ == 0) return {};
  SeqCountMap part =
      build_counts_chunk(std::span<const std::string>(slots_.data(), pending_), *pool_, form_);
  for (std::size_t i = 0; i < pending_; ++i) {
    if (slots_[i].capacity() > KEEP_SLOT_BYTES) std::string().swap(slots_[i]);
  }
  pending_ = 0;
  return part;
}

void ChunkCounter::merge(SeqCountMap&& part) { merge_counts_into(counts_, std::move(part)); }

Status ChunkCounter::flush() {
  if (cluster_ != nullptr) {
    if (pending_ == 0) return {};
    std::vector<std::string> texts(
        std::make_move_iterator(slots_.begin()),
        std::make_move_iterator(slots_.begin() + static_cast<std::ptrdiff_t>(pending_)));
    pending_ = 0;
    return cluster_->send_texts(std::move(texts));
  }
  if (!build_) {
    merge(count_pending());
    return {};
  }
  if (pending_ == 0) return {};
  // The texts move into the workers' requests; their slots start afresh.
  std::vector<std::string> texts(
      std::make_move_iterator(slots_.begin()),
      std::make_move_iterator(slots_.begin() + static_cast<std::ptrdiff_t>(pending_)));
  pending_ = 0;
  return build_->add_batch(std::move(texts), *pool_);
}

Status ChunkCounter::gather() {
  if (cluster_ == nullptr) return {};
  auto g = cluster_->gather();
  if (!g) return std::move(g).error();
  gathered_ = std::move(*g);
  docs_ = gathered_.docs;
  total_chars_ = gathered_.total_chars;
  return {};
}

Result<std::uint64_t> ChunkCounter::build(TrainerState& t) {
  std::vector<std::string>().swap(slots_);
  pending_ = 0;
  if (cluster_ != nullptr) {
    // Byte order, as entries_from_counts assigns them.
    const std::string& chars = gathered_.chars;
    const char* p = chars.data();
    const char* end = p + chars.size();
    while (p < end) {
      const char* start = p;
      decode_utf8(p);
      t.interner.intern(std::string(start, p));
    }
    // The entries stay in the workers: the rare characters come from their counts.
    if (t.options.generalise) leave_out_rare_characters(t, gathered_.char_counts);
    return gathered_.longest;
  }
  if (build_) return build_->finish(t);
  std::uint64_t longest = 0;
  for (const auto& kv : counts_) longest = std::max<std::uint64_t>(longest, count_chars(kv.first));
  entries_from_counts(std::move(counts_), t.interner, t.entries, &t.options);
  return longest;
}

SeqCountMap ChunkCounter::take_counts() {
  std::vector<std::string>().swap(slots_);
  pending_ = 0;
  return std::move(counts_);
}

}  // namespace vt
