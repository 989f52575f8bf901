"""Values between Python and data files: every form a type's values take, written and read
back, through text and back, and the values a type cannot take refused before anything is
written."""

import numpy as np
import pytest

import quarb

SAME = object()
f32 = np.float32

# (type, value given, value read back; SAME: as given)
CASES = [
    ("int", -(2**31), SAME),
    ("int", np.int64(7), 7),
    ("float", 0.4, SAME),  # the shortest text of the float read back
    ("float", 16777217, 16777216.0),  # the type's precision
    ("double", 1 / 3, SAME),
    ("tBool", True, SAME),
    ("char", "a", SAME),
    ("tLetter", b"\xe9", SAME),  # a char that is not UTF-8 comes as bytes
    ("string", "héllo wörld", SAME),
    ("string", None, SAME),
    ("string", b"\xff\xfe", SAME),
    ("string", "", SAME),
    ("tRatio", -2.5e300, SAME),
    ("tVec3", [1, 2, 3.5, 0], np.array([1, 2, 3.5, 0], f32)),
    ("tFrame", np.arange(16).reshape(4, 4), np.arange(16, dtype=f32).reshape(4, 4)),
    ("tBox", [[0, 0, 0, 1], [1, 2, 3, 4]], np.array([[0, 0, 0, 1], [1, 2, 3, 4]], f32)),
    ("tColour", (200, 120, 40), np.array([200, 120, 40], np.int32)),
    ("tFlags", [True, False, 1], np.array([True, False, True])),
    ("tName", "hello", SAME),
    ("tName", "x" * 256, SAME),
    ("tName", b"\xffab", SAME),  # not UTF-8: bytes, without the trailing zeros
    ("tName", "a\0b", SAME),
    ("tTags", ["a", "bé"], SAME),
    ("tTags", [], SAME),
    ("tStringList", ["a", None, "b c"], SAME),
    ("tStringList", [], SAME),
    ("tScores", [1, -2, 3], np.array([1, -2, 3], np.int32)),
    ("tScores", [], np.array([], np.int32)),
    ("tPath", [[1, 2, 3, 1], [4, 5, 6, 1]], np.array([[1, 2, 3, 1], [4, 5, 6, 1]], f32)),
    ("tCode", "ab\0c", SAME),  # a char list keeps every char it holds
    ("tTable", {4: [7, 8], -1: [1]}, {-1: np.array([1], np.int32), 4: np.array([7, 8], np.int32)}),
    ("tTable", {256: [1], 1: [2], -(2**31): [3], 2**31 - 1: [4]},  # numeric order back
     {-(2**31): np.array([3], np.int32), 1: np.array([2], np.int32),
      256: np.array([1], np.int32), 2**31 - 1: np.array([4], np.int32)}),
    ("tGrid", {(1, 2): [3], (0, 5): [1, 2]},
     {(0, 5): np.array([1, 2], np.int32), (1, 2): np.array([3], np.int32)}),
    ("tBlob", b"\0\1\xff", SAME),
    ("tBlobs", {3: b"ab", 1: bytearray()}, {1: b"", 3: b"ab"}),
    ("tPart", None, SAME),
    ("tMixed", None, SAME),
]


def same(a, b):
    if isinstance(b, np.ndarray):
        return isinstance(a, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(b, dict):
        return (isinstance(a, dict) and list(a) == list(b)
                and all(same(a[k], b[k]) for k in b))
    if isinstance(b, list):
        return isinstance(a, list) and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and a == b


def expected(case):
    ty, given, back = case
    return given if back is SAME else back


def test_every_form_round_trips_through_a_file(up, tmp_path):
    objs = [{ty: given} for ty, given, _ in CASES] + [{}]
    objs.append({ty: given for ty, given, _ in CASES if ty not in ("int", "tName", "string")})
    path = tmp_path / "all.qb"
    assert quarb.save(path, objs) == []
    back = quarb.load(path)
    assert back.reports == []
    assert len(back) == len(objs)
    for case, obj in zip(CASES, back):
        ty = case[0]
        assert list(obj) == [ty]
        assert same(obj[ty], expected(case)), (ty, obj[ty])
    assert back[len(CASES)] == {}
    assert list(back[-1]) == list(objs[-1])


# (type, text, key, value read)
TEXTS = [
    ("tColour", "1 2 3", None, np.array([1, 2, 3], np.int32)),
    ("tVec3", "1, 2.5", None, np.array([1, 2.5, 0, 0], f32)),  # missing elements stay zero
    ("tWeight", "2.5", None, 2.5),
    ("string", "x y", None, "x y"),
    ("tStringList", "p\nq r", None, ["p", "q r"]),
    ("tScores", "4 5 6", None, np.array([4, 5, 6], np.int32)),
    ("tTable", "7, 8", 4, np.array([7, 8], np.int32)),
    ("tGrid", "1", (2, 3), np.array([1], np.int32)),
    ("tBlob", "0a ff", None, b"\n\xff"),
]


@pytest.mark.parametrize("ty,text,key,value", TEXTS, ids=[t[0] for t in TEXTS])
def test_a_text_reads_as_the_library_reads_it(up, ty, text, key, value):
    assert same(quarb.from_text(ty, text, key=key), value)


def test_texts_the_library_refuses(up):
    assert quarb.to_text("tGrid", {(1, 2): [3]}).startswith("[1][2]")  # highest slot first
    for ty, text, key, code in [("int", "99999999999", None, "E_QUARB_BAD_TOKEN"),
                                ("tScores", "", None, "E_QUARB_NO_TOKENS"),
                                ("tBlob", "zz", None, "E_QUARB_BAD_TOKEN"),
                                ("tPart", "1", None, "E_QUARB_NO_TEXT_FORM")]:
        with pytest.raises(quarb.Error) as e:
            quarb.from_text(ty, text, key=key)
        assert code in e.value.codes
    with pytest.raises(quarb.Error, match="key"):
        quarb.from_text("tTable", "1", key=(1, 2))
    with pytest.raises(quarb.Error, match="takes no key"):
        quarb.from_text("tScores", "1", key=1)
    with pytest.raises(quarb.Error, match="zero byte"):
        quarb.from_text("string", "a\0b")


# (type, value, what the refusal says)
REFUSED = [
    ("int", 2**31, "beyond the int range"),
    ("int", 1.5, "integers expected"),
    ("int", [1], "a single number"),
    ("int", "7", "integers expected"),
    ("float", 1e39, "beyond the float range"),
    ("tBool", 2, "True, False, 1 or 0"),
    ("tVec3", [1, 2, 3], r"\(4\)"),
    ("tBox", [[1, 2, 3, 4]], r"\(2, 4\)"),
    ("tPath", [[1, 2, 3, 4], [1, 2]], "not an array"),
    ("tName", "x" * 257, "257 bytes of text for 256 chars"),
    ("char", "ab", "one char"),
    ("string", "a\0b", "zero byte"),
    ("string", 5, "text expected"),
    ("tStringList", "abc", "a sequence expected"),
    ("tTags", [["a"]], "text expected"),
    ("tTable", [1, 2], "a keyed list is a dict"),
    ("tTable", {"a": [1]}, "a key of ints"),
    ("tTable", {1: [1], (1,): [2]}, "given twice"),
    ("tGrid", {1: [1]}, "a key of 2 ints"),
    ("tTable", {2**31: [1]}, "beyond the int range"),
    ("tBlob", "text", "bytes expected"),
    ("tPart", 0, "give None"),
    ("int", None, "None is the value of record types and the null string only"),
    ("tNoSuchType", 1, "no attribute type 'tNoSuchType'"),
]


@pytest.mark.parametrize("ty,value,why", REFUSED, ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSED)])
def test_a_value_that_does_not_fit_is_refused_and_nothing_is_written(up, tmp_path, ty, value, why):
    path = tmp_path / "kept.qb"
    quarb.save(path, [{"int": 1}])
    before = path.read_bytes()
    with pytest.raises(quarb.Error, match=why) as e:
        quarb.save(path, [{"int": 2}, {"tRatio": 1.0, ty: value}])
    assert e.value.details["type"] == ty
    assert e.value.details["index"] == 1
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.qb"]
    with pytest.raises(quarb.Error, match=why):
        quarb.to_text(ty, value)
