#!/usr/bin/env bash
# Builds and tests quarb as a user's plain Release build: no developer flags, warnings
# stay warnings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --workflow --preset release
