#!/usr/bin/env bash
# Installs quarb as a user does and uses it as a host program would: a Release build
# installed into a temporary prefix, the prefix then moved elsewhere (a relocated
# install), and the examples built against it from a copy outside the source tree, with
# CMake's find_package and with a plain compiler line over pkg-config, then run.
# Usage: scripts/test-install.sh [BUILD_DIR] (default build/install-test).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
src="$PWD"
build="$(realpath -m "${1:-$src/build/install-test}")"
work="$(mktemp -d "${TMPDIR:-/tmp}/quarb-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "test-install: $*" >&2
  exit 1
}

# Configured for one prefix, installed into a second, used from a third.
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARB_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$work/configured" >/dev/null
cmake --build "$build" -j 8 >/dev/null
cmake --install "$build" --prefix "$work/installed" >/dev/null
mkdir -p "$work/moved"
mv "$work/installed" "$work/moved/quarb"
prefix="$work/moved/quarb"
[ ! -e "$work/configured" ] || fail "the install wrote into the configured prefix"

# Nothing installed refers to the source tree, the build tree or either earlier prefix,
# and the build tree's marker of the source data directory is not installed.
for p in "$src" "$build" "$work/configured" "$work/installed"; do
  if grep -rlF "$p" "$prefix"; then fail "installed files above name $p"; fi
done
if find "$prefix" -name quarb-source-data | grep .; then fail "the build-tree marker was installed"; fi
lib="$(dirname "$(find "$prefix" -name libquarb.so | head -n 1)")"
[ -f "$lib/libquarb.so.0" ] || fail "no libquarb.so.0 (SOVERSION) in $lib"
readelf -d "$lib/libquarb.so.0" | grep -q 'SONAME.*libquarb\.so\.0' || fail "libquarb's SONAME"
readelf -d "$lib/libquarb.so.0" | grep -q 'R.*PATH.*\$ORIGIN' || fail "libquarb has no \$ORIGIN runpath"
for h in quarb.h qh_err.h qh_undo.h qh_env.h err_stack.h qb_service_api.h; do
  [ -f "$prefix/include/quarb/$h" ] || fail "header $h not installed"
done
# The installed libraries export their interfaces and nothing else (no test seam).
cmake -DLIB="$lib/libquarb.so" -DNM=nm -P "$src/tests/check_exports.cmake" >/dev/null ||
  fail "libquarb.so exports names outside its interface"
headers="$(find "$prefix/include/quarb" -name '*.h' ! -name quarb.h | sort | paste -sd '|')"
cmake -DLIB="$lib/libquarb_host.so" -DNM=nm -DHEADERS="$headers" -P "$src/tests/check_exports.cmake" \
  >/dev/null || fail "libquarb_host.so exports names its installed headers do not declare"

check_run() { # NAME, then the command: exit 0 and the example's output
  local name="$1" out
  shift
  out="$("$@" "$work/$name.dat" 2>"$work/$name.err")" || fail "$name failed: $out $(cat "$work/$name.err")"
  grep -q "loaded 2 attributes: mass 12.5" <<<"$out" || fail "$name: unexpected output: $out"
  grep -q "  quarb: E_QUARB_BASE_NOT_FOUND" <<<"$out" || fail "$name: no reasons shown: $out"
  [ ! -s "$work/$name.err" ] || fail "$name wrote to stderr: $(cat "$work/$name.err")"
  echo "test-install: $name ok"
}
unset QUARB_DATA_DIR QUARB_REPORTS

# find_package: the examples' CMake project.
cp -r "$src/examples" "$work/examples"
cmake -S "$work/examples" -B "$work/examples-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$work/examples-build" -j 8 >/dev/null
check_run cmake_c_host "$work/examples-build/c_host"
# The static forms find the definitions by QUARB_DATA_DIR, or from the program's place.
check_run cmake_c_host_static env QUARB_DATA_DIR="$prefix/share/quarb" "$work/examples-build/c_host_static"
cp "$work/examples-build/c_host_static" "$prefix/bin/"
check_run installed_c_host_static "$prefix/bin/c_host_static"
rm "$prefix/bin/c_host_static"
if [ -f "$work/examples/cpp_host.cpp" ]; then
  "$work/examples-build/cpp_host" >/dev/null || fail "cpp_host failed"
  echo "test-install: cmake_cpp_host ok"
fi

# pkg-config: plain compiler lines, shared and static.
export PKG_CONFIG_PATH="$lib/pkgconfig"
pkg-config --exists 'quarb >= 0.1' quarb_host || fail "pkg-config does not find quarb"
# The include form of earlier releases still compiles (for one release): the headers'
# directory itself is on the include path too.
printf '#include "quarb.h"\n#include "qh_err.h"\nint main(void) { return t_att_type(0) < 0; }\n' >"$work/old_form.c"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -c "$work/old_form.c" -o "$work/old_form.o" $(pkg-config --cflags quarb quarb_host) ||
  fail "#include \"quarb.h\" no longer compiles"
# The pkg-config line as docs/using.md gives it: the program finds the shared libraries
# from any directory.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$work/examples/c_host.c" -o "$work/pc_c_host" \
  $(pkg-config --cflags --libs quarb quarb_host)
(cd / && check_run pc_c_host "$work/pc_c_host")
pclib="$(pkg-config --variable=libdir quarb)"
static_libs=()
for w in $(pkg-config --static --libs quarb quarb_host); do
  case "$w" in
  -lquarb) static_libs+=("$pclib/libquarb.a") ;;
  -lquarb_host) static_libs+=("$pclib/libquarb_host.a") ;;
  *) static_libs+=("$w") ;;
  esac
done
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$work/examples/c_host.c" -o "$work/pc_c_host_static" \
  $(pkg-config --cflags quarb quarb_host) "${static_libs[@]}"
if readelf -d "$work/pc_c_host_static" | grep -q 'NEEDED.*libquarb'; then
  fail "pc_c_host_static needs a shared quarb library"
fi
check_run pc_c_host_static env QUARB_DATA_DIR="$prefix/share/quarb" "$work/pc_c_host_static"

# The shared library finds its host services by its runpath alone: a program that links
# only libquarb, with a runpath to it, starts up from the installed definitions.
cat >"$work/only_quarb.c" <<'EOF'
#include "quarb.h"
int main(void) { return t_init_attr(0, 0, 0, 0) == 0 && t_tratt_name_to_id("tColour") != 0 ? 0 : 1; }
EOF
cc "$work/only_quarb.c" -o "$work/only_quarb" -I"$prefix/include/quarb" -L"$lib" -lquarb -Wl,-rpath,"$lib"
"$work/only_quarb" || fail "a program linking only libquarb did not start up"
echo "test-install: only_quarb ok"

# The definitions are the installed ones: without tColour in them the example fails.
defs="$prefix/share/quarb/attributes"
cp "$defs" "$work/attributes.saved"
sed -i 's/^tColour /tColourGone /' "$defs"
if "$work/examples-build/c_host" "$work/gone.dat" >/dev/null 2>&1; then
  fail "c_host did not read the installed definitions"
fi
cp "$work/attributes.saved" "$defs"
echo "test-install: the installed definitions are the ones read"

# Reports on stderr as they are pushed, when asked.
QUARB_REPORTS=stderr "$work/examples-build/c_host" "$work/rep.dat" >/dev/null 2>"$work/rep.err" ||
  fail "c_host with QUARB_REPORTS=stderr failed"
grep -q '^quarb: E_QUARB_BASE_NOT_FOUND in ' "$work/rep.err" || fail "no report on stderr: $(cat "$work/rep.err")"
echo "test-install: QUARB_REPORTS=stderr ok"

# The installed quarb command finds its definitions from its own place.
"$prefix/bin/quarb" types | grep -q tColour || fail "the installed quarb command lists no shipped types"
echo "test-install: installed quarb command ok"
echo "test-install: all passed"
