#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default 20) from its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
bash scripts/setup.sh
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARB_FUZZ=ON -DQUARB_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j 8 >/dev/null
for t in defs text file bus; do
  work="build/fuzz/corpus-$t"
  mkdir -p "$work"
  echo "fuzz: $t for ${seconds}s"
  build/fuzz/bin/quarb_fuzz_$t -max_total_time="$seconds" -max_len=4096 "$work" "fuzz/corpus/$t" \
    >"build/fuzz/$t.log" 2>&1 || { tail -n 40 "build/fuzz/$t.log"; exit 1; }
  grep -h '^Done' "build/fuzz/$t.log"
done
