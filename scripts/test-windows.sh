#!/usr/bin/env bash
# Cross-builds the library and its tests for Windows x86-64 and runs them under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows
cmake --preset mingw
cmake --build --preset mingw
export WINEPREFIX="$PWD/build/mingw/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# Start the Wine services with their own I/O first, or ctest may wait on an inherited pipe.
wineserver -p </dev/null >/dev/null 2>&1
"$(command -v wine64 || echo /usr/lib/wine/wine64)" wineboot -i </dev/null >/dev/null 2>&1 || true
status=0
# A test process under Wine now and then fails to start (no output at all, 0.00 s); the
# preset runs a failed test once more, so only a test that fails twice fails the run.
ctest --preset mingw || status=$?
wineserver -k || true
exit $status
