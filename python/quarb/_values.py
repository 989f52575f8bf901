"""Python values into the raw form the extension takes (see src/values.cpp).

A value nests the levels of its type as the text form does: each fixed level above 1 and
the first variable level (a list's items), outermost first; further variable levels are
the keys of a keyed list. The raw form of one value or entry is its count-vector slot 0
(the extent of the variable level) and its payload: the elements as the library lays them
out (a contiguous buffer of int32, float32, float64, tBool words, chars or opaque bytes) or
a flat list of bytes and None for strings. Nothing is converted silently: a number out of
the type's range, a fraction for an integer type, a shape other than the type's, text too
long for a char array, or a zero byte in a string is refused with quarb.Error.
"""

from __future__ import annotations

import operator
from collections.abc import Mapping

import numpy as np

from ._error import Error

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
_SEQUENCES = (list, tuple, np.ndarray)
_BYTES = (bytes, bytearray, memoryview)


class Layout:
    """A type's levels as its values nest them, from the extension's description."""

    __slots__ = ("name", "kind", "multi", "slots", "levels", "var", "inner_fixed")

    def __init__(self, info: dict):
        self.name = info["name"]
        self.kind = info["kind"]
        self.slots = info["count_slots"]
        self.multi = self.slots > 0
        self.levels: list[int | None] = []  # None: the variable level
        self.var: int | None = None
        self.inner_fixed = False
        first = True
        for e in info["dims"]:
            if e > 1:
                self.levels.append(e)
                self.inner_fixed = True
            elif e < 1 and first:
                first = False
                self.var = len(self.levels)
                self.levels.append(None)
                self.inner_fixed = False

    @property
    def keys(self) -> int:
        return self.slots - 1 if self.slots > 1 else 0

    def shape_text(self) -> str:
        return "(" + ", ".join("n" if e is None else str(e) for e in self.levels) + ")"


def _fail(lay: Layout, why: str) -> Error:
    return Error(f"value for '{lay.name}': {why}", type=lay.name)


def _text_bytes(lay: Layout, v) -> bytes:
    if isinstance(v, str):
        return v.encode("utf-8", "surrogateescape")
    if isinstance(v, _BYTES):
        return bytes(v)
    raise _fail(lay, f"text expected, not {type(v).__name__}")


class _Extent:
    """The extent of the variable level, the same wherever the level occurs."""

    def __init__(self, lay: Layout):
        self.lay = lay
        self.n: int | None = None

    def take(self, n: int) -> None:
        if self.n is None:
            self.n = n
        elif self.n != n:
            raise _fail(self.lay, f"items of {self.n} and of {n} elements on one level: "
                                  "every item of a list level holds as many")

    @property
    def slot0(self) -> int:
        return self.n if self.n is not None else 0


def _level(lay: Layout, ext: _Extent, v, want: int | None, depth: int):
    if not isinstance(v, _SEQUENCES):
        raise _fail(lay, f"a sequence expected on level {depth + 1} of {lay.shape_text()}, "
                         f"not {type(v).__name__}")
    n = len(v)
    if want is None:
        ext.take(n)
    elif n != want:
        raise _fail(lay, f"{n} items on level {depth + 1} of {lay.shape_text()}")
    return v


def _strings(lay: Layout, value):
    ext = _Extent(lay)
    out: list = []

    def leaf(v):
        if v is None:
            out.append(None)
            return
        b = _text_bytes(lay, v)
        if b"\0" in b:
            raise _fail(lay, "a string holds a zero byte")
        out.append(b)

    def walk(v, depth):
        if depth == len(lay.levels):
            leaf(v)
            return
        for item in _level(lay, ext, v, lay.levels[depth], depth):
            walk(item, depth + 1)

    walk(value, 0)
    return ext.slot0, out


def _chars(lay: Layout, value):
    ext = _Extent(lay)
    parts: list[bytes] = []
    if not lay.levels:
        b = _text_bytes(lay, value)
        if len(b) > 1:
            raise _fail(lay, f"one char, not {len(b)} bytes")
        return 0, b or b"\0"
    inner = len(lay.levels) - 1

    def walk(v, depth):
        if depth == inner:
            b = _text_bytes(lay, v)
            want = lay.levels[inner]
            if want is None:
                ext.take(len(b))
            elif len(b) > want:
                raise _fail(lay, f"{len(b)} bytes of text for {want} chars")
            else:
                b = b.ljust(want, b"\0")
            parts.append(b)
            return
        for item in _level(lay, ext, v, lay.levels[depth], depth):
            walk(item, depth + 1)

    walk(value, 0)
    return ext.slot0, b"".join(parts)


def _opaque(lay: Layout, value):
    if isinstance(value, np.ndarray) and value.dtype.itemsize == 1 and value.dtype.kind in "iu":
        b = value.tobytes()
    elif isinstance(value, _BYTES):
        b = bytes(value)
    else:
        raise _fail(lay, f"bytes expected, not {type(value).__name__}")
    per = 1
    for e in lay.levels:
        if e is not None:
            per *= e
    if lay.var is None:
        if len(b) != per:
            raise _fail(lay, f"{len(b)} bytes for {per}")
        return 0, b
    if len(b) % per:
        raise _fail(lay, f"{len(b)} bytes: not a whole number of items of {per} bytes")
    return len(b) // per, b


def _numbers(lay: Layout, value):
    try:
        arr = np.asarray(value)
    except ValueError as e:  # ragged nesting
        raise _fail(lay, f"not an array of {lay.shape_text()}: {e}") from None
    if arr.ndim != len(lay.levels):
        what = "a single number" if not lay.levels else f"an array of {lay.shape_text()}"
        raise _fail(lay, f"{what} expected, not an array of shape {arr.shape}")
    slot0 = 0
    for want, got in zip(lay.levels, arr.shape):
        if want is None:
            slot0 = got
        elif want != got:
            raise _fail(lay, f"an array of {lay.shape_text()} expected, not of shape {arr.shape}")
    k = arr.dtype.kind
    if arr.size == 0:
        k = "i"  # an empty list of any element type
    if lay.kind == "int":
        if k not in "biu":
            raise _fail(lay, f"integers expected, not {arr.dtype}")
        if arr.size and k != "b" and (arr.min() < _INT32_MIN or arr.max() > _INT32_MAX):
            raise _fail(lay, "an integer beyond the int range (32 bits)")
        out = arr.astype(np.int32)
    elif lay.kind == "tBool":
        if k in "iu" and arr.size and not np.isin(arr, (0, 1)).all():
            raise _fail(lay, "tBool values are True, False, 1 or 0")
        if k not in "biu":
            raise _fail(lay, f"truth values expected, not {arr.dtype}")
        out = arr.astype(np.int32)
    elif lay.kind == "float":
        if k not in "biuf":
            raise _fail(lay, f"numbers expected, not {arr.dtype}")
        with np.errstate(over="ignore"):
            out = arr.astype(np.float32)
        if k == "f" and arr.size and (np.isfinite(arr) & ~np.isfinite(out)).any():
            raise _fail(lay, "a number beyond the float range (single precision)")
    else:  # double
        if k not in "biuf":
            raise _fail(lay, f"numbers expected, not {arr.dtype}")
        out = arr.astype(np.float64)
    return slot0, np.ascontiguousarray(out)


_BY_KIND = {
    "int": _numbers, "tBool": _numbers, "float": _numbers, "double": _numbers,
    "char": _chars, "string": _strings, "opaque": _opaque,
}


def entry(lay: Layout, value):
    """(slot 0, payload) of one value or entry."""
    return _BY_KIND[lay.kind](lay, value)


def key_slots(lay: Layout, key) -> tuple[int, ...]:
    """A keyed list's key (an int, or a tuple highest count slot first) as its count-vector
    slots from slot 1 up."""
    n = lay.keys
    if isinstance(key, (tuple, list)):
        parts = list(key)
    elif n == 1:
        parts = [key]
    else:
        raise _fail(lay, f"a key of {n} ints, highest count slot first, not {key!r}")
    if len(parts) != n:
        raise _fail(lay, f"a key of {n} int{'s' if n != 1 else ''}, not {len(parts)}")
    try:
        ints = [operator.index(k) for k in parts]
    except TypeError:
        raise _fail(lay, f"a key of ints, not {key!r}") from None
    if any(k < _INT32_MIN or k > _INT32_MAX for k in ints):
        raise _fail(lay, f"key {key!r} beyond the int range")
    return tuple(reversed(ints))


def raw(lay: Layout, value):
    """The raw form of a whole value of the type."""
    if lay.kind == "record":
        if value is not None:
            raise _fail(lay, "values of record types have no form: give None")
        return None
    if value is None and (lay.kind != "string" or lay.levels):
        raise _fail(lay, "None is the value of record types and the null string only")
    if not lay.multi:
        if lay.var is not None:
            raise _fail(lay, "a single-valued type with a list level has no value form")
        return entry(lay, value)[1]
    if lay.keys == 0:
        slot0, payload = entry(lay, value)
        return [((slot0,), payload)]
    if not isinstance(value, Mapping):
        raise _fail(lay, f"a keyed list is a dict from keys to entries, not {type(value).__name__}")
    out = []
    seen = set()
    for key, v in value.items():
        slots = key_slots(lay, key)
        if slots in seen:
            raise _fail(lay, f"key {key!r} given twice")
        seen.add(slots)
        slot0, payload = entry(lay, v)
        out.append(((slot0,) + slots, payload))
    return out
