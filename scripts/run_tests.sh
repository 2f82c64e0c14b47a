#!/usr/bin/env bash
# Sets up everything, then runs the C++ units and the Python test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh test
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/tests -G Ninja -DVANTRI_BUILD_TESTS=ON -DVANTRI_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/tests
LOG_LEVEL=warn LOG_FILE= ./build/tests/vantri_core_tests --gtest_brief=1

python -m pytest -q tests "$@"
