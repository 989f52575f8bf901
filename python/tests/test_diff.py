"""What changed definitions do to stored values, as data: the verdicts agree with the quarb
command's and with what a load then does, and the session's own types stay as they were."""

import pytest

import quarb
from conftest import program, run

OLD = """\
tScore  i  -1
tLabel  s  -1
tRatio  r  -1
tGone   i  4600
tHidden s  -1  t
tA      i  4601
tAB     r  -1
"""
NEW = """\
tScore  r  -1
tLabel  i  -1
tRatio  r  -1
tNote   s  -1
tAB     r  4601
"""
PHRASES = {"unchanged": "unchanged", "lossless": "converts without loss",
           "lossy": "converts with possible loss", "dropped": "values dropped",
           "local": "becomes a local type"}


@pytest.fixture()
def defs(tmp_path):
    (tmp_path / "old").write_text(OLD)
    (tmp_path / "new").write_text(NEW)
    (tmp_path / "empty").write_text("")
    return tmp_path


def session():
    return [(t.id, t.name, t.flags) for t in quarb.types()]


def test_two_definitions_files(up, defs):
    quarb.define("tMine", "tName", 0)
    before = session()
    d = quarb.diff_defs(defs / "old", defs / "new")
    assert session() == before  # the session's registry is its own again
    got = {t.name: (t.verdict, sorted(t.how), t.code) for t in d.types}
    assert got == {
        "tScore": ("lossy", ["kind", "round"], None),
        "tLabel": ("dropped", ["kind"], "E_QUARB_CAST_ERROR"),
        "tRatio": ("unchanged", [], None),
        "tGone": ("local", [], "E_QUARB_TEMP_PROTO"),
        "tA": ("lossy", ["kind", "renamed", "round"], None),
        "tAB": ("unchanged", [], None),
    }
    # tA's fixed id and tAB's name both find today's tAB: one value takes the other's place.
    assert d["tA"].meets == ("tAB",) and d["tAB"].meets == ("tA",) and d["tAB"].lossy
    assert [r.code for r in d["tGone"].reports] == ["E_QUARB_TEMP_PROTO"]
    assert [t.name for t in d.added] == ["tNote"] and d.not_told == ("tHidden",)
    assert d.lossy and d.complete and not d.older_layout
    # The command tells the same.
    cmd = program("QUARB_PY_TEST_QUARB")
    r = run([cmd, "diff-defs", str(defs / "old"), str(defs / "new")], up)
    assert r.returncode == 1
    told = dict(line.split(": ", 1) for line in r.stdout.splitlines() if not line.startswith(" "))
    for t in d.types:
        assert told[t.name].startswith(PHRASES[t.verdict]), t.name
    quarb.save(defs / "mine.qb", [{"tMine": ["a"]}])
    assert quarb.load(defs / "mine.qb")[0] == {"tMine": ["a"]}


def test_a_data_file_against_today_and_against_a_definitions_file(defs):
    quarb.init(attributes=defs / "old", old_attributes=defs / "empty", user_attributes=False)
    path = defs / "scores.qb"
    quarb.save(path, [{"tScore": 3, "tLabel": "x", "tRatio": 0.5}])
    before = session()
    d = quarb.diff_defs(path, against=defs / "new")
    assert session() == before
    want = {"tScore": "lossy", "tLabel": "dropped", "tRatio": "unchanged"}
    assert {t.name: t.verdict for t in d.types if t.name in want} == want
    assert quarb.diff_defs(path).counts()["unchanged"] == len(quarb.diff_defs(path).types)
    # Today's types are the new ones: the file's verdicts, and the load that follows them.
    quarb.init(attributes=defs / "new", old_attributes=defs / "empty", user_attributes=False)
    d = quarb.diff_defs(path)
    assert {t.name: t.verdict for t in d.types if t.name in want} == want
    back = quarb.load(path)
    assert back.objects == [{"tScore": 3.0, "tRatio": 0.5}]
    assert {"E_QUARB_CAST_ERROR", "E_QUARB_DATA_INCONSISTANT"} <= {r.code for r in back.reports}


def test_a_file_of_an_older_layout(defs):
    (defs / "old_ids").write_text("tOldScore  i  300\n")
    (defs / "today").write_text("tOldScore  r  300\n")
    quarb.init(attributes=defs / "today", old_attributes=defs / "old_ids", user_attributes=False)
    path = defs / "legacy.qb"
    # Headerless: one record of the old definition 300, the int 7.
    path.write_bytes(b"\x01" + (300).to_bytes(4, "little") + (7).to_bytes(4, "little"))
    assert quarb.load(path).objects == [{"tOldScore": 7.0}]
    d = quarb.diff_defs(path)
    assert d.older_layout
    assert d["tOldScore"].verdict == "lossy" and "round" in d["tOldScore"].how


def test_files_that_cannot_be_read(up, defs):
    with pytest.raises(quarb.Error, match="cannot read the definitions file"):
        quarb.diff_defs(defs / "old", defs / "absent")
    with pytest.raises(quarb.Error, match="cannot open"):
        quarb.diff_defs(defs / "absent.qb")
    (defs / "bad").write_text("tOk  i  -1\ntBad  x  1\n")
    d = quarb.diff_defs(defs / "old", defs / "bad")
    assert not d.complete and {r.location for r in d.refused} == {f"{defs / 'bad'}:2"}
    with pytest.raises(ValueError):
        quarb.diff_defs(defs / "old", defs / "new", against=defs / "new")
