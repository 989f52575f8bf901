#!/usr/bin/env bash
# Runs the test suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# with clang and with gcc.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --workflow --preset asan
cmake --workflow --preset asan-gcc
