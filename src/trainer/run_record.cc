/*
 * Records each chosen merge with the score and frequency it was chosen at, decides whether the
 * projected vocabulary has reached aim_token_num, and logs tokens per character. Every line is
 * logged at level 2.
 */
#include "trainer/run_record.h"

#include <cstdio>
#include <string>

#include "diag/log.h"
#include "lib/timing.h"

namespace vt {

std::uint64_t total_tokens(const TrainerState& t) {
  std::uint64_t n = 0;
  // Each distinct sequence counts once per occurrence: 3 tokens with freq 5 add 15. The size is
  // widened to 64 bits before the multiply.
  for (const auto& e : t.entries) n += static_cast<std::uint64_t>(e.tokens.size()) * e.freq;
  return n;
}

void record_merge(TrainerState& t, MergeRule&& rule, const Stat& st, std::uint64_t step,
                  float select_secs, float apply_secs, float total_secs, const char* mode) {
  // The rule takes the statistics it was selected with, overwriting what it carried.
  rule.score = st.score;
  rule.freq = st.freq;
  t.merges.push_back(std::move(rule));
  char idx[32];
  // The step is right-aligned in six columns so merge lines line up.
  std::snprintf(idx, sizeof idx, "%6llu", static_cast<unsigned long long>(step));
  log_at(2, "merge",
         std::string(idx) + ": freq=" + std::to_string(st.freq) +
             " score=" + std::to_string(st.score) + " stats=" + fixed(select_secs, 3) + "s apply=" +
             fixed(apply_secs, 3) + "s total=" + fixed(total_secs, 1) + "s [" + mode + "]");
}

bool reached_aim(const TrainerState& t, std::uint64_t step, float total_secs, const char* tag) {
  const std::uint64_t aim = t.options.aim_token_num;
  const std::uint64_t v = t.projected_vocab_size();
  if (aim == 0 || v < aim) return false;
  log_at(2, tag,
         "reach aim_token_num=" + std::to_string(aim) + " (vocab_size=" + std::to_string(v) +
             "), stop at step " + std::to_string(step + 1) +
             " (elapsed_total=" + fixed(total_secs, 2) + "s)");
  return true;
}

void log_tpc(const TrainerState& t, float elapsed_secs, const char* mode) {
  log_tpc(t, total_tokens(t), elapsed_secs, mode);
}

void log_tpc(const TrainerState& t, std::uint64_t tokens, float elapsed_secs, const char* mode) {
  // With no characters, tpc is 0 rather than a division by zero.
  const float tpc =
      t.total_chars == 0 ? 0.0f : static_cast<float>(tokens) / static_cast<float>(t.total_chars);
  log_at(2, "tpc",
         "total_tokens=" + std::to_string(tokens) +
             " total_chars=" + std::to_string(t.total_chars) + " tpc=" + fixed(tpc, 6) +
             " tok/char elapsed=" + fixed(elapsed_secs, 3) + "s [" + mode + "]");
}

}  // namespace vt
