#!/usr/bin/env bash
# Sets up everything, trains a tokenizer on the bundled sample corpus and
# encodes a few texts with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
.venv/bin/python scripts/demo.py "$@"
