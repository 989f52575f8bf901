"""quarb from Python: the attribute types of the library's registry, data files read into
Python values and written from them, values as text, and what changed definitions do to
stored values. docs/python.md tells how values look in Python.

    import quarb
    quarb.init()                                  # optional: the settings, or files
    for obj in quarb.load("parts.qb"):            # each object a dict: type name -> value
        print(obj.get("tWeight"))
    quarb.save("copy.qb", [{"tWeight": 2.5, "tTags": ["a", "b"]}])

Failures raise quarb.Error, whose reports are the library's own (docs/errors.md).
"""

from ._error import Error, NotSaved, NotSavedWarning, Report, StartupWarning
from ._api import (Code, DefsDiff, Loaded, TypeDiff, TypeInfo, codes, define, define_lines,
                   diff_defs, from_text, init, load, load_definitions, old_types, save,
                   to_text, type_info, types)

__all__ = [
    "Code", "DefsDiff", "Error", "Loaded", "NotSaved", "NotSavedWarning", "Report",
    "StartupWarning", "TypeDiff", "TypeInfo", "codes", "define", "define_lines", "diff_defs", "from_text",
    "init", "load", "load_definitions", "old_types", "save", "to_text", "type_info", "types",
]
