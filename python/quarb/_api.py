"""The functions of the package quarb over its extension quarb._quarb."""

from __future__ import annotations

import os
import tempfile
import warnings
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field

from . import _quarb
from ._error import Error, NotSaved, NotSavedWarning, Report
from ._values import Layout, key_slots, raw

_P_MARK, _T_MARK = 0x1000, 0x2000


# ---- types ----


@dataclass(frozen=True)
class TypeInfo:
    """An attribute type as the registry holds it (or a stored definition of a data file):
    its id, name, kind ("char", "int", "float", "tBool", "string", "opaque", "double",
    "record"), dimension list (outermost first: above 0 a fixed level, 0 a list level,
    below 0 a bounded list level), flags word, base, vesk code, count slots (0 for a
    single-valued type) and, for a record type, its fields (name, type name, type id,
    dimension)."""

    id: int
    name: str | None
    kind: str
    dims: tuple[int, ...]
    flags: int
    base_id: int
    base: str | None
    vesk: int
    count_slots: int
    fields: tuple = ()

    @classmethod
    def _of(cls, d: dict) -> "TypeInfo":
        return cls(d["id"], d["name"], d["kind"], tuple(d["dims"]), d["flags"], d["base_id"],
                   d["base"], d["vesk"], d["count_slots"], tuple(tuple(f) for f in d["fields"]))

    @property
    def multi(self) -> bool:
        """Values are entries keyed by count vectors (lists and opaque types)."""
        return self.count_slots > 0

    @property
    def keys(self) -> int:
        """Key ints of a keyed list's entries (0: the value is one entry, no dict)."""
        return self.count_slots - 1 if self.count_slots > 1 else 0

    @property
    def fixed_id(self) -> bool:
        return bool(self.flags & 0x800)

    @property
    def mark(self) -> str | None:
        """"p", "t", "pt" or None: the class marks."""
        m = ("p" if self.flags & _P_MARK else "") + ("t" if self.flags & _T_MARK else "")
        return m or None

    @property
    def never_saved(self) -> bool:
        """The t mark alone: values of the type are never written to a data file."""
        return self.flags & (_P_MARK | _T_MARK) == _T_MARK

    @property
    def local(self) -> bool:
        """Registered from a data file's stored definitions."""
        return bool(self.flags & 0x400000)

    @property
    def shape(self) -> tuple:
        """The levels a value nests, outermost first (None: a list level, whose extent each
        value or entry gives); () for a single element."""
        return tuple(Layout({"name": self.name, "kind": self.kind, "dims": self.dims,
                             "count_slots": self.count_slots}).levels)


def _enc(path) -> bytes:
    b = os.fsencode(path)
    if b"\0" in b:  # the library takes C strings: the name would be cut there
        raise ValueError("embedded null byte in a path")
    return b


def _name(name) -> bytes:
    if isinstance(name, bytes):
        return name
    if isinstance(name, str):
        return name.encode("utf-8", "surrogateescape")
    raise TypeError(f"a type name is a str, not {type(name).__name__}")


def init(*, attributes=None, old_attributes=None, user_attributes=None, data_dir=None,
         user_dir=None) -> list[Report]:
    """Brings the library up (again), from a fresh state: the registry, the old definitions
    and every local type are built anew, and the types defined since the last start-up are
    gone. Settings left None come from the environment as they do for any host
    (ATTRIBUTES, OLD_ATTRIBUTES, USER_ATTRIBUTES, QUARB_DATA_DIR, QUARB_USER_DIR); a path
    given is made absolute, so that it is read where it lies; False makes a setting read
    as not set (user_attributes=False: no user file). Returns the reports of start-up:
    those of definitions lines refused (their types are left out), for instance. Raises
    Error when a definitions file could not be read: the library is then up with what it
    could register.

    Every other call brings the library up from the environment first when no start-up has
    run yet; the reports of that start-up come as a StartupWarning."""
    settings = []
    for name, value in (("ATTRIBUTES", attributes), ("OLD_ATTRIBUTES", old_attributes),
                        ("USER_ATTRIBUTES", user_attributes), ("QUARB_DATA_DIR", data_dir),
                        ("QUARB_USER_DIR", user_dir)):
        if value is None:
            continue
        settings.append((name, None if value is False else _enc(os.path.abspath(value))))
    return _quarb.start(settings)


def types() -> list[TypeInfo]:
    """Every type of today's registry, by id."""
    return [TypeInfo._of(d) for d in _quarb.types()]


def old_types() -> list[TypeInfo]:
    """The old definitions (the types data files of older layouts name by id)."""
    return [TypeInfo._of(d) for d in _quarb.old_types()]


def type_info(name) -> TypeInfo:
    """Today's type of that name; Error when there is none."""
    return TypeInfo._of(_quarb.type(_name(name)))


def define(name, base, dim: int | None = None, *, mark: str | None = None,
           id: int | None = None) -> TypeInfo:
    """Registers a type: an alias of base (dim None), a fixed array of dim elements of base
    (dim above 0) or a list of base (dim 0); mark "p" or "t" sets a class mark; id a fixed
    id (else any free id). An identical definition gives the existing type; a name defined
    otherwise, or a taken id, raises Error."""
    if dim is not None and (not isinstance(dim, int) or dim < 0):
        raise ValueError("dim is None (an alias), above 0 (a fixed array) or 0 (a list)")
    cls = {None: 0, "p": 1, "t": 2}.get(mark)
    if cls is None:
        raise ValueError("mark is None, 'p' or 't'")
    if id is not None and (not isinstance(id, int) or id <= 0):
        raise ValueError("id is None (any free id) or above 0")
    return TypeInfo._of(_quarb.define(_name(name), _name(base), dim, cls, id or 0))


def load_definitions(path) -> list[TypeInfo]:
    """Reads a definitions file into today's registry, as start-up reads one, and returns
    the types it registered. Raises Error when the file cannot be read, or when a line was
    refused (with each report located at its line): the other lines' types stay
    registered (Error.details["registered"])."""
    try:
        return [TypeInfo._of(d) for d in _quarb.load_definitions(_enc(path))]
    except Error as e:
        e.details["registered"] = [TypeInfo._of(d) for d in e.details.get("registered", ())]
        raise


def define_lines(text: str) -> list[TypeInfo]:
    """Registers the types of definitions-file lines (NAME TYPE[N] ID [CLASS], records in
    braces), read exactly as a definitions file is; reports are located at "<text>:LINE"."""
    fd, path = tempfile.mkstemp(prefix="quarb-defs-", suffix=".txt")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(text.encode("utf-8", "surrogateescape"))
        try:
            return load_definitions(path)
        except Error as e:
            e.reports = [_relocated(r, path) for r in e.reports]
            e.message = e.message.replace(path, "<text>")
            e.args = (e.message,)
            e.details.pop("path", None)
            raise
    finally:
        os.unlink(path)


def _relocated(r: Report, path: str) -> Report:
    loc = r.location.replace(path, "<text>") if r.location else r.location
    return Report(r.code, r.message.replace(path, "<text>"), r.func, r.file, r.line,
                  tuple(p.replace(path, "<text>") for p in r.params), loc)


# ---- data files ----


@dataclass
class Loaded:
    """What a load gives: the objects of the file in order, each a dict from type name to
    value, and the reports of the load (values converted to today's types, local types
    registered, values dropped). Indexing and iterating go over the objects."""

    objects: list[dict]
    reports: list[Report] = field(default_factory=list)
    path: str = ""
    # The per-type summary of a load (values kept, converted, dropped) and whether it lost
    # anything will join these once the library's load result carries them.

    def __len__(self) -> int:
        return len(self.objects)

    def __iter__(self):
        return iter(self.objects)

    def __getitem__(self, i):
        return self.objects[i]


def load(path) -> Loaded:
    """Reads a data file of any layout: every attribute list section, one object each, with
    values cast to today's types. Raises Error when the file cannot be opened or a section
    cannot be read (a truncated or corrupted file), with the library's reports."""
    objects, reports = _quarb.load(_enc(path))
    return Loaded(objects, reports, os.fspath(path))


def _layouts():
    cache: dict[bytes, Layout] = {}

    def get(name: bytes) -> Layout:
        lay = cache.get(name)
        if lay is None:
            lay = cache[name] = Layout(_quarb.type(name))
        return lay

    return get


def _raw_objects(objects: Iterable[Mapping]):
    layout = _layouts()
    out = []
    for i, obj in enumerate(objects):
        if not isinstance(obj, Mapping):
            raise TypeError(f"object {i} is not a mapping from type names to values")
        items = []
        for name, value in obj.items():
            n = _name(name)
            try:
                lay = layout(n)
                items.append((n, raw(lay, value)))
            except Error as e:
                e.details.setdefault("index", i)
                raise
        out.append(items)
    return out


def save(path, objects: Iterable[Mapping], *, only_p: bool = False,
         strict: bool = False) -> list[NotSaved]:
    """Writes the objects (mappings from type name to value) to a data file: a definitions
    section, then one attribute list section per object. The file is written to a new file
    beside path, checked, flushed to the device and put in its place; on any failure path
    is left as it was and Error is raised. Every value is converted first, so a value that
    does not fit its type raises before anything is written.

    A data file cannot hold some values: those of types that carry the t mark alone, those
    of types without the p mark alone when only_p is set, and keyed lists without entries.
    They are returned (and warned of with NotSavedWarning); with strict they raise Error
    before anything is written."""
    objs = _raw_objects(objects)
    not_saved, _reports = _quarb.save(_enc(path), objs, only_p, strict)
    skipped = [NotSaved(i, name, why) for i, name, why in not_saved]
    if skipped:
        warnings.warn(NotSavedWarning("; ".join(str(s) for s in skipped)), stacklevel=2)
    return skipped


# ---- text ----


def to_text(type, value) -> str:
    """The text form of a value of the type, as the library prints it (a keyed list with
    all its entries)."""
    n = _name(type)
    lay = Layout(_quarb.type(n))
    return _quarb.to_text(n, raw(lay, value)).decode("utf-8", "surrogateescape")


def from_text(type, text: str, key=None):
    """The value a text gives for the type, read as the library reads it; for a keyed list
    the entry of key (an int, or a tuple highest count slot first), whose value is
    returned. Raises Error with the library's reports for a text it cannot read."""
    n = _name(type)
    lay = Layout(_quarb.type(n))
    slots = key_slots(lay, key) if lay.keys else ()
    if key is not None and not lay.keys:
        raise Error(f"type '{lay.name}' takes no key", type=lay.name)
    b = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    value = _quarb.from_text(n, b, list(slots))
    if lay.keys:
        return next(iter(value.values()))
    return value


# ---- comparing definitions ----


@dataclass(frozen=True)
class TypeDiff:
    """What becomes of a stored type's values under today's types, by the rules that cast
    stored values: verdict "unchanged", "lossless" (converted, every element kept),
    "lossy" (values may change or elements be cut), "dropped" (not loaded) or "local"
    (kept under a local type). how names what its values go through ("renamed",
    "by_name", "kind", "dims", "warn", "bool", "round", "cut", "bytes_cut", "zeroed",
    "tmark"); code is the report loading gives (None for none); meets names other stored
    types whose values land on the same type of today."""

    name: str | None
    verdict: str
    how: frozenset
    code: str | None
    stored: TypeInfo
    today: TypeInfo | None
    reports: tuple = ()
    meets: tuple = ()

    @property
    def lossy(self) -> bool:
        """Values may be lost: changed, cut, dropped, or taking another type's place."""
        return self.verdict in ("lossy", "dropped") or bool(self.meets)


@dataclass(frozen=True)
class DefsDiff:
    """The comparison of stored definitions with today's: one TypeDiff per stored type,
    the types the new definitions add (two definitions files), the stored types not told
    because their values are never saved, the reports of definitions lines refused, and
    whether a data file was of an older layout (its old definitions stood in)."""

    types: tuple
    added: tuple = ()
    not_told: tuple = ()
    refused: tuple = ()
    older_layout: bool = False

    @property
    def lossy(self) -> bool:
        """Some type's values may be lost (the command's exit status 1)."""
        return any(t.lossy for t in self.types)

    @property
    def complete(self) -> bool:
        """Every definitions line was accepted."""
        return not self.refused

    def counts(self) -> dict[str, int]:
        out = {v: 0 for v in ("unchanged", "lossless", "lossy", "dropped", "local")}
        for t in self.types:
            out[t.verdict] += 1
        return out

    def __getitem__(self, name: str) -> TypeDiff:
        for t in self.types:
            if t.name == name:
                return t
        raise KeyError(name)


def _defs_diff(d: dict) -> DefsDiff:
    types = tuple(
        TypeDiff(t["name"], t["verdict"], frozenset(t["how"]), t["code"],
                 TypeInfo._of(t["stored"]),
                 TypeInfo._of(t["today"]) if t["today"] is not None else None,
                 tuple(t["reports"]), tuple(t["meets"]))
        for t in d["types"])
    return DefsDiff(types, tuple(TypeInfo._of(a) for a in d["added"]), tuple(d["not_told"]),
                    tuple(d["refused"]), d["older_layout"])


def diff_defs(a, b=None, *, against=None) -> DefsDiff:
    """What changed definitions do to stored values, as `quarb diff-defs` tells it.

    diff_defs(OLD, NEW): two definitions files; the stored types are those a file saved
    under OLD holds (the built-in types, then OLD), today's the built-in types and NEW.
    diff_defs(DATAFILE): a data file's stored definitions against the session's types, as
    a load would meet them (a stored type the session lacks is registered as a local type,
    as loading the file registers it). diff_defs(DATAFILE, against=DEFS): against the
    built-in types and DEFS. The session's own types are untouched by the two forms with
    definitions files. Raises Error when a file cannot be read."""
    if b is not None:
        if against is not None:
            raise ValueError("against goes with one data file, not two definitions files")
        return _defs_diff(_quarb.diff_files(_enc(a), _enc(b)))
    return _defs_diff(_quarb.diff_data_file(_enc(a), None if against is None else _enc(against)))


# ---- codes ----


@dataclass(frozen=True)
class Code:
    """A report code of the library: its text, its parameter types (one letter each, "s"
    a string, "i" an int) and its message (%1..%4 the parameters)."""

    code: str
    params: str
    message: str


def codes() -> list[Code]:
    """Every report code, in the error stack's catalogue order (docs/errors.md tells each
    one's meaning, usual cause and what to do)."""
    return [Code(*c) for c in _quarb.codes()]
