#!/usr/bin/env bash
# Builds quarb and runs its test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --workflow --preset test
