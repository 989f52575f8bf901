#!/usr/bin/env bash
# Cross-builds the library and its tests for Windows x86-64 and runs them under Wine, then
# uses the Windows package as a user would: installed, moved into a folder whose name is
# not ASCII (and partly outside the ANSI code page 1252 that Wine runs with here), started
# from there, given Unicode settings and file names, and built against by host programs
# (CMake's find_package and pkg-config, shared and static). A data file the command writes
# is compared byte for byte with the one the Linux build writes from the same arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows
src="$PWD"
cmake --preset mingw
cmake --build --preset mingw
export WINEPREFIX="$PWD/build/mingw/wineprefix" WINEDEBUG=-all
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
mkdir -p "$WINEPREFIX"
# Start the Wine services with their own I/O first, or ctest may wait on an inherited pipe.
wineserver -p </dev/null >/dev/null 2>&1 || true # already running: fine
"$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
work="$(mktemp -d "${TMPDIR:-/tmp}/quarb-windows.XXXXXX")"
trap 'rm -rf "$work"; wineserver -k >/dev/null 2>&1 || true' EXIT
fail() {
  echo "test-windows: $*" >&2
  exit 1
}
# The Windows name of a path (Wine's drive Z: is the root directory).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# A Windows program under Wine, its output in $out (stdout and stderr), its status in $rc.
run() {
  rc=0
  out="$("$wine" "$@" 2>&1 </dev/null)" || rc=$?
}

# A test process under Wine now and then fails to start (no output at all, 0.00 s); the
# preset runs a failed test once more, so only a test that fails twice fails the run.
status=0
ctest --preset mingw || status=$?

# The package: every binary imports only the system's KERNEL32 and msvcrt (and quarb's own
# DLLs): the C and C++ runtimes are linked in, so no runtime DLL is shipped or needed.
cmake --install build/mingw --prefix "$work/installed" >/dev/null
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'; }
only_system_dlls() { # FILE...
  local f d
  for f in "$@"; do
    for d in $(imports "$f"); do
      case "$d" in
      kernel32.dll | msvcrt.dll | libquarb.dll | libquarb_host.dll) ;;
      *) fail "$(basename "$f") needs $d" ;;
      esac
    done
  done
}
only_system_dlls "$work/installed/bin/"*.exe "$work/installed/bin/"*.dll
[ -f "$work/installed/bin/libquarb.dll" ] && [ -f "$work/installed/bin/libquarb_host.dll" ] ||
  fail "the DLLs are not bin/libquarb.dll and bin/libquarb_host.dll"
imports "$work/installed/bin/quarb.exe" | grep -qx libquarb_host.dll ||
  fail "quarb.exe does not load libquarb_host.dll"

# Moved into a folder with Latin letters of code page 1252 and Cyrillic ones outside it.
home="$work/Ünïcödé dir файл"
mkdir -p "$home"
mv "$work/installed" "$home/quarb"
prefix="$home/quarb"
# Started from a directory whose data/ holds other definitions: they are never read.
mkdir -p "$work/cwd/data"
printf 'tFromCwd int 4800\n' | tee "$work/cwd/data/attributes" >"$work/cwd/data/old_attributes"
cd "$work/cwd"
run "$prefix/bin/quarb.exe" types
[ "$rc" -eq 0 ] && grep -q tColour <<<"$out" || fail "quarb types from the moved install: $rc: $out"
if grep -q tFromCwd <<<"$out"; then fail "quarb types read .\\data: $out"; fi
echo "test-windows: the install moved into '$home' starts up"

# Settings with Unicode folder and file names: a data directory and a user's own file.
data="$work/Ünïcödé data"
user="$work/users/Jörg Дмитрий"
mkdir -p "$data" "$user"
cp "$prefix/share/quarb/"* "$data/"
printf 'tMine int 4801\n' >"$user/mine.defs"
printf 'tMineToo int 4802\n' >"$user/мои.defs"
for f in mine.defs мои.defs; do
  QUARB_DATA_DIR="$data" QUARB_USER_DIR="$user" USER_ATTRIBUTES="$f" run "$prefix/bin/quarb.exe" types
  [ "$rc" -eq 0 ] && grep -q 'tMine' <<<"$out" && grep -q tColour <<<"$out" ||
    fail "QUARB_DATA_DIR, QUARB_USER_DIR and USER_ATTRIBUTES=$f: $rc: $out"
done
echo "test-windows: Unicode data and user directories and file names ok"

# The same command writes the same bytes on Windows and on Linux.
native="$src/build/default/bin/quarb"
if [ ! -x "$native" ]; then
  (cd "$src" && cmake --preset default >/dev/null && cmake --build build/default --target quarb_cli -j 8 >/dev/null)
fi
args=(object -d tText=string 'tText=Ünïcödé файл' 'tStringList=Ünïcödé файл\nβ')
env -u QUARB_DATA_DIR "$native" "${args[@]}" -o "$work/linux.qb" >/dev/null ||
  fail "the Linux build did not write its data file"
run "$prefix/bin/quarb.exe" "${args[@]}" -o "$work/windows.qb"
[ "$rc" -eq 0 ] || fail "quarb.exe object: $rc: $out"
cmp "$work/linux.qb" "$work/windows.qb" || fail "the data files of Linux and Windows differ"
cp "$work/windows.qb" "$home/данные Ü.qb"
run "$prefix/bin/quarb.exe" dump "$home/данные Ü.qb"
[ "$rc" -eq 0 ] && grep -q 'Ünïcödé файл' <<<"$out" || fail "quarb dump of a Unicode file name: $rc: $out"
echo "test-windows: the same data file on both systems; a Unicode data file name ok"

# Host programs built against the moved install, as a user builds them.
check_run() { # NAME, then the program and its environment: exit 0 and the example's output
  local name="$1"
  shift
  run "$@" "$work/$name.dat"
  [ "$rc" -eq 0 ] || fail "$name failed: $rc: $out"
  grep -q "loaded 2 attributes: mass 12.5" <<<"$out" || fail "$name: unexpected output: $out"
  echo "test-windows: $name ok"
}
cp -r "$src/examples" "$work/examples"
cmake -S "$work/examples" -B "$work/examples-build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-Werror \
  -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$work/examples-build" -j 8 >/dev/null
exe="$work/examples-build"
only_system_dlls "$exe/c_host.exe" "$exe/c_host_static.exe" "$exe/cpp_host.exe"
# The shared forms find quarb's DLLs on PATH, and the definitions from the DLLs' place.
export WINEPATH="$(winpath "$prefix/bin")"
check_run cmake_c_host "$exe/c_host.exe"
run "$exe/cpp_host.exe" "$work/cpp_host.dat"
[ "$rc" -eq 0 ] || fail "cpp_host failed: $rc: $out"
echo "test-windows: cmake_cpp_host ok"
unset WINEPATH
QUARB_DATA_DIR="$prefix/share/quarb" check_run cmake_c_host_static "$exe/c_host_static.exe"

# pkg-config, static: the archives and the static runtime, no DLL at all. The install's
# path has blanks, which pkg-config escapes for a shell: its words are read as one reads them.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
pc() { eval "pc_words=($(pkg-config "$@"))"; }
pc --variable=libdir quarb
pclib="${pc_words[0]}"
pc --static --libs quarb quarb_host
static_libs=()
for w in "${pc_words[@]}"; do
  case "$w" in
  -lquarb) static_libs+=("$pclib/libquarb.a") ;;
  -lquarb_host) static_libs+=("$pclib/libquarb_host.a") ;;
  *) static_libs+=("$w") ;;
  esac
done
pc --static --cflags quarb quarb_host
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror "$work/examples/c_host.c" \
  -o "$work/pc_c_host_static.exe" "${pc_words[@]}" "${static_libs[@]}"
[ -z "$(imports "$work/pc_c_host_static.exe" | grep -vx -e kernel32.dll -e msvcrt.dll)" ] ||
  fail "pc_c_host_static needs $(imports "$work/pc_c_host_static.exe" | tr '\n' ' ')"
QUARB_DATA_DIR="$prefix/share/quarb" check_run pc_c_host_static "$work/pc_c_host_static.exe"
pc --cflags --libs quarb quarb_host
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror "$work/examples/c_host.c" \
  -o "$work/pc_c_host.exe" "${pc_words[@]}"
only_system_dlls "$work/pc_c_host.exe"
WINEPATH="$(winpath "$prefix/bin")" check_run pc_c_host "$work/pc_c_host.exe"

cd "$src"
[ "$status" -eq 0 ] || fail "the test suite failed under Wine"
echo "test-windows: all passed"
