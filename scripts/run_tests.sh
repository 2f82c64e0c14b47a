#!/usr/bin/env bash
# Sets up everything, then runs the C++ units and a short training under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Python test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh test
export PATH="$PWD/.venv/bin:$PATH"

# One sanitized build: the units and a module for the smoke run. Any report
# ends the process with an error.
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build/sanitize -G Ninja -DVANTRI_BUILD_TESTS=ON -DVANTRI_BUILD_MODULE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$san" >/dev/null
cmake --build build/sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
LOG_LEVEL=warn LOG_FILE= ./build/sanitize/vantri_core_tests --gtest_brief=1

# The interpreter is not built with the sanitizer: preload its runtime, and
# leave leak checking off (the interpreter keeps its objects at exit).
LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
  PYTHONPATH=build/sanitize LOG_LEVEL=warn LOG_FILE= python scripts/sanitizer_smoke.py
unset ASAN_OPTIONS UBSAN_OPTIONS

python -m pytest -q tests "$@"
