// The extension quarb._quarb: what its parts share. The module's functions run with the
// interpreter's lock held, so one call at a time reaches the library, as it requires.
// Every failure raises quarb.Error (quarb/_error.py) with the reports pushed during the
// call; a failed allocation raises MemoryError. Nothing of the library outlives a call:
// lists are built, used and freed within it, so the Python side holds only its own values.
#ifndef QUARB_PY_QPY_H
#define QUARB_PY_QPY_H

#include <stdint.h>

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "quarb.hpp"
#include "types.h"

namespace py = pybind11;

namespace qpy {

// The error stack's position, to collect the reports of one call from.
int64_t mark();
// The reports pushed since m, as quarb.Report objects (location: "FILE:LINE" or none).
py::list reports_since(int64_t m, const char *location = nullptr);
// quarb.Report objects of reports the C++ interface collected.
py::list reports_of(std::span<const quarb::report> reports, const char *location = nullptr);
// Appends the items of b to a; a new list of a's items then b's.
void extend(py::list &a, const py::list &b);
py::list concat(const py::list &a, const py::list &b);
// Reports of a definitions file's lines, gathered while the library reads it (in C++
// only: nothing may throw through the reader's callback) and turned into quarb.Report
// objects afterwards.
struct defs_reports {
  const char *path;
  std::vector<std::pair<int32_t, std::vector<quarb::report>>> lines; // by line
  bool incomplete = false; // a report could not be kept (out of memory)
};
// The callback of defs_load_file_cb that fills a defs_reports (arg) after each piece.
void collect_piece(int32_t line, int32_t piece, void *arg) noexcept;
// The reports gathered, located at "PATH:LINE".
py::list located(const defs_reports &r);
// Raises quarb.Error(message, reports, **details).
[[noreturn]] void raise(const std::string &message, py::list reports, py::dict details = {});
// Raises quarb.Error with the reports pushed since m.
[[noreturn]] void raise_since(int64_t m, const std::string &message, py::dict details = {});

// Brings the library up from the settings when no call has yet (raises when start-up
// fails).
void ensure_up();
// Today's type of that name (a removed local type is none); raises quarb.Error naming it.
qb_proto *proto_named(const std::string &name);
// Bytes as text: a str when they are UTF-8, else bytes.
py::object text_or_bytes(const char *s, size_t n);
// A name as the module gives it: UTF-8, bytes that are not kept as surrogates.
py::str name_of(const char *s);
// The description of a type or stored definition (a dict; see quarb/_api.py TypeInfo).
py::dict describe(const qb_proto *p, bool stored);
const char *kind_name(uint32_t kind);

// ---- values (values.cpp) ----

// The value of an attribute record of p as the module gives it (see docs/python.md).
py::object record_value(const qb_attr *rec, const qb_proto *p);
// Adds an attribute of p to the list at *head from its raw form (quarb/_values.py); false
// when the form holds no entry (a keyed list without entries: no record). On a failure it
// raises; the list may then hold part of the attribute (the caller frees it).
bool add_raw(qb_attr **head, qb_proto *p, py::handle raw);
// The reason a save gives for a keyed list without entries.
extern const char *const kNoEntries;
// Why a record is not written by a save (null: it is written), by the writer's rule.
const char *not_saved_reason(const qb_attr *rec, bool only_p);

// ---- diff-defs (diff.cpp) ----

py::dict diff_files(const std::string &old_path, const std::string &new_path);
py::dict diff_data_file(const std::string &path, const std::string *against);

} // namespace qpy

#endif
