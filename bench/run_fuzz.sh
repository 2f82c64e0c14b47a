#!/usr/bin/env bash
# Builds the two libFuzzer targets with clang in their own build directory and
# runs them one after the other, each for the given number of seconds
# (default 600) in one process. Corpora and findings (crash-*, leak-*,
# timeout-*, oom-* files) go to bench/out/fuzz/<target>/; each target's log is
# log.txt there. Ends with the executions, coverage and findings of each run.
#
#   bench/run_fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-600}"
[ -d .venv/bin ] && export PATH="$PWD/.venv/bin:$PATH"

if ! command -v clang++ >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y clang
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTRI_BUILD_FUZZ=ON -DVANTRI_BUILD_MODULE=OFF -DVANTRI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target frame_fuzz vocab_json_fuzz -j2

out=bench/out/fuzz
mkdir -p "$out/frame/corpus" "$out/vocab_json/corpus"

# Seeds: message bodies (the frame target decodes bodies, without the
# length), and a small vocab.json as the export writes it.
seed() { printf "$2" >"$1"; }
c="$out/frame/corpus"
seed "$c/seed_ack" '\x00\x00\x00\x00'
seed "$c/seed_apply_result" '\x03\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00'
seed "$c/seed_preprocess" '\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00ab'
seed "$c/seed_apply_merge" '\x03\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x09\x00\x00\x00\x2c\x01\x00\x00\x00\x01\x00\x04\x00\x00\x00\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00/tmp/x'
seed "$c/seed_stats" '\x02\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x07\x00\x00\x00\x02\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00'
seed "$c/seed_prestats" '\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00a\x02\x00\x00\x00\x00\x00\x00\x00\xc4\xa0\x03\x00\x00\x00'
seed "$c/seed_error" '\x05\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\xc4\xa0\n'
seed "$c/seed_merge_counted" '\x06\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x09\x00\x00\x00'
seed "$c/seed_count_windows" '\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x01\x03\x00\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00'
seed "$c/seed_step_counts" '\x06\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00'
seed "$c/seed_window_counts" '\x07\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00'
cat >"$out/vocab_json/corpus/seed_vocab.json" <<'JSON'
{
  "</s>": 3,
  "<mask>": 4,
  "<pad>": 1,
  "<s>": 2,
  "<unk>": 0,
  "a": 5,
  "b\"\\\u00e9\n": 8,
  "Ġ": 6,
  "aĠ": 7
}
JSON

status=0
declare -A exit_code
for t in frame vocab_json; do
  dir="$out/$t"
  echo "== ${t}_fuzz: ${secs}s"
  set +e
  "$build/fuzz/${t}_fuzz" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$dir/" \
    "$dir/corpus" >"$dir/log.txt" 2>&1
  rc=$?
  set -e
  exit_code[$t]=$rc
  [ $rc -ne 0 ] && status=1
done

echo
echo "== summary"
for t in frame vocab_json; do
  dir="$out/$t"
  log="$dir/log.txt"
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  findings=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' \
    -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)
  echo "${t}_fuzz: execs=${execs:-?} exec/s=${rate:-?} new_units=${added:-?} peak_rss_mb=${rss:-?}" \
    "corpus_files=$(ls "$dir/corpus" | wc -l) findings=$findings exit=${exit_code[$t]}"
  echo "  last status: $last"
done
exit $status
