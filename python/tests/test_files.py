"""Data files: written in Python and read by a C++ host, written by the quarb command and
read in Python, damaged files refused, values a file cannot hold told, and a failed save
that leaves the file as it was."""

import os

import numpy as np
import pytest

import quarb
from conftest import program, run
from test_values import same

OBJECTS = [
    {"int": 5, "tVec3": [1, 2, 3.5, 0], "tStringList": ["a", None, "b c"], "tName": "hi",
     "tTable": {4: [7, 8], -1: [1]}, "tGrid": {(1, 2): [3]}, "tBlob": b"\0\xff",
     "tPart": None, "tRatio": 0.1},
    {},
    {"tTags": ["x", "y"], "tBool": False, "string": None, "tCode": "a\0b", "float": 0.4},
]


def equal(got, want):
    assert list(got) == list(want)
    for name in want:
        w = want[name]
        g = got[name]
        if isinstance(g, np.ndarray):
            assert np.array_equal(g, np.asarray(w)), name
        elif isinstance(g, dict):
            assert list(g) == sorted(w), name
            for k in w:
                assert np.array_equal(g[k], np.asarray(w[k])), (name, k)
        else:
            assert same(g, w), (name, g, w)


def test_round_trip_through_a_cpp_host(up, tmp_path):
    host = program("QUARB_PY_TEST_HOST")
    a, b = tmp_path / "from_python.qb", tmp_path / "from_host.qb"
    assert quarb.save(a, OBJECTS) == []
    r = run([host, str(a), str(b)], up)
    assert r.returncode == 0, r.stderr
    # The host prints each object's attributes with the library's own text of each value.
    printed = "".join(
        f"object {i}\n" + "".join(f"{name} :\n{quarb.to_text(name, v)}\n" for name, v in obj.items())
        for i, obj in enumerate(OBJECTS))
    assert r.stdout == printed
    back = quarb.load(b)
    # The host's own type comes back as a local type of the file's definitions.
    assert [x.code for x in back.reports] == ["E_QUARB_TEMP_PROTO"]
    assert quarb.type_info("tSeenByHost").local
    assert len(back) == len(OBJECTS)
    for i, (want, got) in enumerate(zip(OBJECTS, back)):
        assert got.pop("tSeenByHost") == f"object {i}"
        equal(got, want)


def test_a_file_of_the_quarb_command(up, tmp_path):
    cmd = program("QUARB_PY_TEST_QUARB")
    path = tmp_path / "sample.qb"
    r = run([cmd, "object", "--lenient", "-d", "tS=int:0", "-d", "tT=tS:0", "tVec3=1, 2, 3, 0",
             "tStringList=alpha\\nbeta gamma", "tT[4]=7 8", "tT[2]=1", "tName=h i", "int=-3",
             "tColour=1 2 3", "-o", str(path)], up)
    assert r.returncode == 0, r.stderr
    back = quarb.load(path)
    assert len(back) == 1
    equal(back[0], {"tVec3": [1, 2, 3, 0], "tStringList": ["alpha", "beta gamma"],
                    "tT": {2: [1], 4: [7, 8]}, "tName": "hi", "int": -3, "tColour": [1, 2, 3]})
    assert back[0]["tColour"].dtype == np.int32
    # The command's own types are local types here, registered from the file.
    assert sorted(x.params[0] for x in back.reports if x.code == "E_QUARB_TEMP_PROTO") == ["tS", "tT"]


@pytest.fixture()
def sample(up, tmp_path):
    path = tmp_path / "sample.qb"
    quarb.save(path, OBJECTS)
    return path.read_bytes()


def load_bytes(tmp_path, data, name="damaged.qb"):
    path = tmp_path / name
    path.write_bytes(data)
    return quarb.load(path)


def test_a_file_cut_anywhere_raises_or_reads_whole_sections(sample, tmp_path):
    whole = load_bytes(tmp_path, sample, "whole.qb")
    read = 0
    for n in range(len(sample)):
        try:
            got = load_bytes(tmp_path, sample[:n])
        except quarb.Error as e:
            assert e.reports or e.message, n
            assert os.fsencode(e.details["path"]).endswith(b"damaged.qb")
            continue
        # A cut between two sections is a shorter whole file.
        read += 1
        assert [list(o) for o in got] == [list(o) for o in whole][:len(got)], n
    assert read <= len(OBJECTS) + 1


def test_corrupted_bytes_raise_or_read_never_crash(sample, tmp_path):
    outcomes = set()
    for i in range(0, len(sample), 3):
        for b in (0x00, 0xFF, sample[i] ^ 0x40):
            data = sample[:i] + bytes([b]) + sample[i + 1:]
            try:
                load_bytes(tmp_path, data)
                outcomes.add("read")
            except quarb.Error as e:
                assert e.reports, (i, b)
                outcomes.add("raised")
    assert outcomes == {"read", "raised"}


def test_no_file_and_no_data_file_raise(up, tmp_path):
    with pytest.raises(quarb.Error, match="cannot open"):
        quarb.load(tmp_path / "absent.qb")
    quarb.save(tmp_path / "a", [{"int": 1}])
    with pytest.raises(ValueError, match="null byte"):  # never the file "a"
        quarb.load(str(tmp_path / "a") + "\0.qb")
    with pytest.raises(quarb.Error) as e:
        load_bytes(tmp_path, b"\xff\xee\xfe\xff\xff" + b"\x7f\xff\xff\xff")
    assert "E_QUARB_READ_ERROR" in e.value.codes


def test_values_a_file_cannot_hold_are_told(up, tmp_path):
    path = tmp_path / "told.qb"
    objs = [{"tSecret": "x", "tKept": "y", "tTable": {}, "tWeight": 1.5}, {"tSecret": "z"}]
    with pytest.warns(quarb.NotSavedWarning, match="tSecret"):
        told = quarb.save(path, objs)
    assert [(t.index, t.type) for t in told] == [(0, "tSecret"), (0, "tTable"), (1, "tSecret")]
    assert "t mark" in told[0].reason and "without entries" in told[1].reason
    assert quarb.load(path).objects == [{"tKept": "y", "tWeight": 1.5}, {}]
    before = path.read_bytes()
    with pytest.raises(quarb.Error, match="nothing was written") as e:
        quarb.save(path, [{"int": 1}, {"tSecret": "x"}], strict=True)
    assert [t[1] for t in e.value.details["not_saved"]] == ["tSecret"]
    assert path.read_bytes() == before
    # Only the types with the p mark alone: tWeight; tKept has no class.
    with pytest.warns(quarb.NotSavedWarning):
        told = quarb.save(path, [{"tKept": "y", "tWeight": 2.0, "int": 3}], only_p=True)
    assert [t.type for t in told] == ["tKept", "int"]
    assert quarb.load(path).objects == [{"tWeight": 2.0}]


def test_a_save_that_fails_leaves_the_file_as_it_was(up, tmp_path):
    path = tmp_path / "kept.qb"
    quarb.save(path, [{"int": 1}])
    before = path.read_bytes()
    with pytest.raises(quarb.Error):
        quarb.save(tmp_path / "no_dir" / "x.qb", [{"int": 2}])
    blocker = tmp_path / "a_dir"
    blocker.mkdir()
    with pytest.raises(quarb.Error):
        quarb.save(blocker, [{"int": 2}])
    assert blocker.is_dir()
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a_dir", "kept.qb"]
