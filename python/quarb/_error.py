"""The failure of a quarb call, and the reports of the library's error stack."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Report:
    """One report of the error stack: its code ("E_QUARB_..."), the message with its
    parameters filled in, where it was pushed (function, source file and line) and the
    parameters as text. `location` names the definitions file and line a report of a
    definitions text belongs to ("FILE:LINE"), else it is None."""

    code: str
    message: str
    func: str = ""
    file: str = ""
    line: int = 0
    params: tuple[str, ...] = ()
    location: str | None = None

    def __str__(self) -> str:
        where = f"{self.location}: " if self.location else ""
        return f"{where}{self.code}: {self.message}"


class Error(Exception):
    """A quarb call failed. `message` says what failed, `reports` holds the reports the
    library pushed during the call (oldest first), and `details` what the call adds (the
    path, the object's index, the type's name)."""

    def __init__(self, message: str, reports=(), **details):
        super().__init__(message)
        self.message = message
        self.reports: list[Report] = list(reports)
        self.details: dict = details

    @property
    def codes(self) -> list[str]:
        """The codes of the reports, in order."""
        return [r.code for r in self.reports]

    def __str__(self) -> str:
        lines = [self.message]
        lines.extend(f"  {r}" for r in self.reports)
        return "\n".join(lines)


class StartupWarning(UserWarning):
    """The start-up that a call ran first reported something (a definitions line refused,
    for instance); quarb.init() returns these reports instead."""


class NotSavedWarning(UserWarning):
    """A save left values out of the file that the file cannot hold (see NotSaved)."""


@dataclass(frozen=True)
class NotSaved:
    """An attribute a save did not write: the object's index, the type's name and why."""

    index: int
    type: str
    reason: str

    def __str__(self) -> str:
        return f"object {self.index}: '{self.type}' not saved: {self.reason}"


__all__ = ["Report", "Error", "StartupWarning", "NotSavedWarning", "NotSaved"]
