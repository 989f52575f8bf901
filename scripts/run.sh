#!/usr/bin/env bash
# Builds quarb and runs the quarb command (default: list the registered types).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quarb_cli >/dev/null
if [ $# -eq 0 ]; then set -- types; fi
exec ./build/default/bin/quarb "$@"
