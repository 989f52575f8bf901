#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them all at once, each for SECONDS (default 60)
# from its seed corpus, one process per target with a log of its own
# (build/fuzz/<target>.log). New inputs go to build/fuzz/corpus-<target>, crash inputs to
# build/fuzz/artifacts. Fails when any target found a fault, after showing its log's end.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
targets=(defs text file bus init ops roundtrip)
bash scripts/setup.sh
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARB_FUZZ=ON -DQUARB_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j 8 >/dev/null
mkdir -p build/fuzz/artifacts
declare -A pids
for t in "${targets[@]}"; do
  work="build/fuzz/corpus-$t"
  mkdir -p "$work"
  build/fuzz/bin/quarb_fuzz_$t -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$t-" "$work" "fuzz/corpus/$t" \
    >"build/fuzz/$t.log" 2>&1 &
  pids[$t]=$!
done
echo "fuzz: ${targets[*]} for ${seconds}s each, in parallel"
failed=()
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    echo "fuzz: $t: $(grep -h '^Done' "build/fuzz/$t.log" || echo 'no summary')"
  else
    failed+=("$t")
  fi
done
for t in "${failed[@]}"; do
  echo "fuzz: $t FAILED (build/fuzz/$t.log):"
  tail -n 40 "build/fuzz/$t.log"
done
[ ${#failed[@]} -eq 0 ]
