"""Start-up from the settings or given files, the registry's types, and types defined by
calls and by definitions lines."""

import os
import subprocess
import sys

import pytest

import quarb


def write(path, text):
    path.write_text(text)
    return path


def test_start_up_from_given_files_starts_afresh(tmp_path):
    old = write(tmp_path / "old", "tOld  i  300\n")
    site = write(tmp_path / "site", "tSite  i  400\ntShared  r  401  p\n")
    user = write(tmp_path / "mine", "tMine  s  -1\n")
    assert quarb.init(old_attributes=old, attributes=site, user_attributes=user) == []
    quarb.define("tTemp", "int")
    names = {t.name: t for t in quarb.types()}
    assert names["tSite"].id == 400 and names["tShared"].mark == "p" and "tMine" in names
    assert names["tVec3"].shape == (4,) and names["tNameList"].shape == (None, 256)
    assert [t.name for t in quarb.old_types() if t.id == 300] == ["tOld"]
    # A start-up again forgets what was defined since.
    quarb.init(old_attributes=old, attributes=site, user_attributes=False)
    with pytest.raises(quarb.Error, match="no attribute type 'tTemp'"):
        quarb.type_info("tTemp")
    with pytest.raises(quarb.Error):
        quarb.type_info("tMine")


def test_start_up_tells_refused_lines_and_raises_for_a_file_it_cannot_read(tmp_path):
    old = write(tmp_path / "old", "")
    site = write(tmp_path / "site", "tBad  x  1\ntGood  i  410\n")
    reports = quarb.init(old_attributes=old, attributes=site, user_attributes=False)
    assert "E_QUARB_WRONG_OLD_NAME" in [r.code for r in reports]
    assert quarb.type_info("tGood").id == 410
    with pytest.raises(quarb.Error) as e:
        quarb.init(data_dir=tmp_path / "absent", user_attributes=False)
    assert "E_QUARB_OLD_ATTR_FAILED" in e.value.codes


def test_types_defined_by_calls(up):
    a = quarb.define("tMass", "float", mark="p")
    assert (a.kind, a.dims, a.mark, a.base) == ("float", (1,), "p", "float")
    assert quarb.define("tMass", "float", mark="p").id == a.id  # the same definition again
    arr = quarb.define("tTriple", "int", 3, id=4500)
    assert (arr.id, arr.dims, arr.multi) == (4500, (3, 1), False)
    lst = quarb.define("tMasses", "tMass", 0)
    assert (lst.multi, lst.keys, lst.shape) == (True, 0, (None,))
    assert quarb.define("tMassTable", "tMasses", 0).keys == 1
    for args, code in [(("tMass", "int"), "E_QUARB_MYLTIPLY_DEF"),
                       (("tOther", "int", 2), "E_QUARB_MULTIPLY_FIXED_ID"),
                       (("tLost", "tNoBase"), "E_QUARB_BASE_NOT_FOUND")]:
        with pytest.raises(quarb.Error) as e:
            quarb.define(*args, id=4500 if code == "E_QUARB_MULTIPLY_FIXED_ID" else None)
        assert code in e.value.codes, args
        assert set(e.value.codes) <= {c.code for c in quarb.codes()}
    with pytest.raises(ValueError):
        quarb.define("tNeg", "int", -2)
    with pytest.raises(ValueError):
        quarb.define("tMarked", "int", mark="x")


def test_definitions_lines_refused_are_located_and_the_rest_registered(up, tmp_path):
    with pytest.raises(quarb.Error) as e:
        quarb.define_lines("# a comment\ntLineA  i  -1\ntLineB  x  1\ntLineC  tLineA[2]  -1  p\n")
    assert {r.location for r in e.value.reports} == {"<text>:3"}
    assert sorted(t.name for t in e.value.details["registered"]) == ["tLineA", "tLineC"]
    assert quarb.type_info("tLineC").dims == (2, 1)
    assert [t.name for t in quarb.define_lines("tLineD  s[0]  -1\n")] == ["tLineD"]
    path = tmp_path / "defs"
    path.write_text("tFileA  { x i  y tName }  -1\n")
    rec = quarb.load_definitions(path)[0]
    assert (rec.kind, [f[:2] for f in rec.fields]) == ("record", [("x", "int"), ("y", "tName")])
    with pytest.raises(quarb.Error) as e:
        quarb.load_definitions(tmp_path / "absent")
    assert "E_QUARB_OPEN_4_RD" in e.value.codes


def test_a_call_before_any_start_up_brings_the_library_up_and_warns_of_its_reports(tmp_path, data_dir):
    site = write(tmp_path / "site", "tBad  x  1\ntGood  i  410\n")
    env = dict(os.environ, QUARB_DATA_DIR=data_dir, ATTRIBUTES=str(site))
    env.pop("USER_ATTRIBUTES", None)
    code = ("import warnings, quarb\n"
            "with warnings.catch_warnings(record=True) as w:\n"
            "    warnings.simplefilter('always')\n"
            "    print(quarb.type_info('tGood').id)\n"
            "print([str(x.message) for x in w if x.category is quarb.StartupWarning])\n")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    ident, warned = r.stdout.splitlines()
    assert ident == "410" and "E_QUARB_WRONG_OLD_NAME" in warned
