#!/usr/bin/env bash
# Installs what building and testing quarb needs, when it is missing (Debian).
# The Python module's packages are Debian's, for the Debian interpreter /usr/bin/python3.
# With --windows also the mingw-w64 cross compilers and Wine.
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in cmake g++ clang libclang-rt-dev libgtest-dev libbenchmark-dev pkg-config libcli11-dev nlohmann-json3-dev \
         python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest locales; do have_pkg "$p" || need+=("$p"); done
if [ "${1:-}" = "--windows" ]; then
  for p in g++-mingw-w64-x86-64 wine64 googletest; do have_pkg "$p" || need+=("$p"); done
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need[@]}" >/dev/null
fi
