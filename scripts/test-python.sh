#!/usr/bin/env bash
# The Python module as a user installs it: built by the default preset (its tests in the
# build tree run with the rest of ctest), installed with the component python into a
# scratch root, moved elsewhere, started from there with its own definitions, and its
# tests run against that copy from outside the source and build trees, with the
# interpreter the build chose (the Debian /usr/bin/python3 unless python3 on PATH has
# numpy and pybind11).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build build/default -j8
cache=build/default/CMakeCache.txt
py=$(sed -n 's/^QUARB_PYTHON_INTERPRETER:INTERNAL=//p' "$cache")
site=$(sed -n 's/^QUARB_PYTHON_SITE:PATH=//p' "$cache")
if [ -z "$py" ]; then
  echo "test-python: the build found no interpreter with numpy and pybind11" >&2
  exit 1
fi
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" cmake --install build/default --component python >/dev/null
mkdir "$stage/moved"
mv "$stage/root$site/quarb" "$stage/moved/"
cd "$stage"
clean_env=(env -u QUARB_DATA_DIR -u QUARB_USER_DIR -u ATTRIBUTES -u OLD_ATTRIBUTES -u USER_ATTRIBUTES
           -u QUARB_REPORTS PYTHONPATH="$stage/moved" PYTHONDONTWRITEBYTECODE=1)
# The installed package starts up from the definitions it carries.
"${clean_env[@]}" "$py" -c "
import quarb
quarb.init(user_attributes=False)
assert quarb.type_info('tPart').kind == 'record', quarb.type_info('tPart')
assert quarb.__file__.startswith('$stage/moved/'), quarb.__file__
"
"${clean_env[@]}" QUARB_PY_TEST_QUARB="$src/build/default/bin/quarb" \
  QUARB_PY_TEST_HOST="$src/build/default/bin/quarb_py_host_program" \
  "$py" -m pytest -q -p no:cacheprovider "$src/python/tests"
