"""Fixtures of the Python module's tests.

The tests run against the package on the import path (the build tree's, or an installed
one). QUARB_PY_TEST_QUARB and QUARB_PY_TEST_HOST name the quarb command and the C++ host
program of the round trips; tests that need one are skipped without it."""

import os
import shutil
import subprocess

import pytest

import quarb

# Today's types of most tests: the shipped ones, and a few of the tests' own.
SITE = """\
tScores    i[0]          -1
tTable     tScores[0]    -1
tGrid      tTable[0]     -1
tFlags     b[3]          -1
tRatio     double        -1
tBlob      o             -1
tBlobs     tBlob[0]      -1
tLetter    c             -1
tCode      c[0]          -1
tMixed     { a i  b tName }  -1
tSecret    s             -1    t
tKept      s             -1
"""


@pytest.fixture(scope="session")
def data_dir():
    """The shipped definitions: the source tree's, or the installed package's."""
    d = os.environ.get("QUARB_PY_TEST_DATA")
    if d:
        return d
    return os.path.join(os.path.dirname(quarb.__file__), "data")


@pytest.fixture(scope="session")
def defs_dir(tmp_path_factory, data_dir):
    """A data directory of the shipped old definitions and a site file: the shipped types
    and the tests' own."""
    d = tmp_path_factory.mktemp("defs")
    with open(os.path.join(data_dir, "attributes")) as f:
        shipped = f.read()
    (d / "attributes").write_text(shipped + SITE)
    shutil.copy(os.path.join(data_dir, "old_attributes"), d / "old_attributes")
    return d


@pytest.fixture()
def up(defs_dir):
    """The library brought up afresh from the tests' definitions (no user file)."""
    quarb.init(data_dir=defs_dir, user_attributes=False)
    return defs_dir


def program(var):
    path = os.environ.get(var)
    if not path or not os.path.exists(path):
        pytest.skip(f"{var} names no program")
    return path


def run(args, defs_dir, **kw):
    """Runs a program with the tests' data directory and no user file."""
    env = dict(os.environ, QUARB_DATA_DIR=str(defs_dir))
    # LD_PRELOAD: the sanitizers' runtime the interpreter of a sanitizer build is given;
    # the programs bring their own.
    for name in ("USER_ATTRIBUTES", "QUARB_REPORTS", "LD_PRELOAD"):
        env.pop(name, None)
    return subprocess.run(args, env=env, capture_output=True, text=True, **kw)
