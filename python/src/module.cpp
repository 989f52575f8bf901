// quarb._quarb: the library and its default services for the package quarb. Start-up, the
// registry's types, definitions, data files read and written (through quarb.hpp's load
// and its safe save), values as text, and the comparison of definitions. The Python side
// (quarb/_api.py) wraps these functions; values come in through quarb/_values.py in a raw
// form whose every size this side checks again.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "attlist.h"
#include "defs_text.h"
#include "init.h"
#include "qb_codes.h"
#include "qh_env.h"
#include "qh_err.h"
#include "qpy.h"
#include "registry.h"
#include "state.h"
#include "values.h"

namespace qpy {

namespace {

// Whether a start-up has run since the module was loaded (the library is then up with what
// it could register, also after a failed one that the caller was told of).
bool g_up = false;

// Frees a list built within a call on every path.
struct list_guard {
  qb_attr *head = nullptr;
  list_guard() = default;
  list_guard(const list_guard &) = delete;
  list_guard &operator=(const list_guard &) = delete;
  ~list_guard() { t_clr_rem_attrs(&head); }
};

// A fresh start of the error stack for a call: reports of earlier calls are not collected
// again, and the stack never fills up over a session.
int64_t begin_call() {
  qh_err_clear();
  return mark();
}

std::string bytes_arg(const py::bytes &b) { return std::string(b); }

// Starts the library from a fresh state with these settings overriding the environment's
// (a null value: the setting reads as not set). Raises when start-up fails; the library is
// then up with what it registered.
py::list start(const std::vector<std::pair<std::string, std::optional<std::string>>> &settings) {
  int64_t m = begin_call();
  state_reset();
  qh_env_clear_overrides();
  for (const auto &[name, value] : settings)
    qh_env_override(name.c_str(), value ? value->c_str() : nullptr);
  const int32_t rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
  // The module keeps no undo history: a set replaces values in place.
  t_set_attributes_undo(0);
  g_up = true;
  py::list reports = reports_since(m);
  if (rc != 0) raise("start-up could not read every definitions file", reports);
  return reports;
}

py::list list_types() {
  ensure_up();
  py::list out;
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id)) out.append(describe(p, false));
  return out;
}

py::list list_old_types() {
  ensure_up();
  int32_t n = 0;
  const qb_proto *old = init_old_defs(&n);
  py::list out;
  for (int32_t i = 0; i < n; ++i)
    out.append(describe(&old[i], true));
  return out;
}

py::dict type_of(const py::bytes &name) {
  ensure_up();
  return describe(proto_named(bytes_arg(name)), false);
}

// t_create_attribute_def (dim none) or t_create_attribute_array_def (dim: a fixed array of
// dim, 0 a list).
py::dict define(const py::bytes &name_b, const py::bytes &base_b, std::optional<int32_t> dim,
                int32_t cls, int32_t want_id) {
  ensure_up();
  const std::string name = bytes_arg(name_b), base = bytes_arg(base_b);
  if (name.find('\0') != std::string::npos || base.find('\0') != std::string::npos)
    throw py::value_error("a type name holds no zero byte");
  int64_t m = begin_call();
  // An id pointer only for a fixed id: one holding 0 would make an identical definition of
  // an existing type a conflict (E_QUARB_MYLTIPLY_DEF) rather than that type.
  int32_t id = want_id;
  int32_t *idp = want_id > 0 ? &id : nullptr;
  int32_t got = dim ? t_create_attribute_array_def(name.c_str(), base.c_str(), *dim, cls, idp)
                    : t_create_attribute_def(name.c_str(), base.c_str(), cls, idp);
  const qb_proto *p = got > 0 ? reg_proto_at(got) : nullptr;
  if (p == nullptr) {
    py::dict d;
    d["type"] = name_of(name.c_str());
    raise_since(m, "cannot define '" + name + "'", d);
  }
  return describe(p, false);
}

// A definitions file read into today's registry, as start-up reads one: every line that
// can be registered is. The types it registered; raises when the file cannot be read or a
// line was refused (the other lines' types stay registered).
py::list load_definitions(const py::bytes &path_b) {
  ensure_up();
  const std::string path = bytes_arg(path_b);
  std::vector<bool> before(size_t(reg_slot_count()), false);
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    before[size_t(id)] = reg_proto_at(id) != nullptr;
  begin_call();
  defs_reports st{path.c_str(), {}};
  const int32_t rc = defs_load_file_cb(path.c_str(), collect_piece, &st);
  py::list refused = located(st);
  py::list file_reports = reports_since(0, path.c_str());
  py::list added;
  for (int32_t id = 1; id < reg_slot_count(); ++id) {
    const qb_proto *p = reg_proto_at(id);
    if (p != nullptr && (size_t(id) >= before.size() || !before[size_t(id)]))
      added.append(describe(p, false));
  }
  py::dict d;
  d["path"] = py::bytes(path);
  d["registered"] = added;
  if (rc != 0)
    raise("cannot read the definitions file '" + path + "'", concat(refused, file_reports), d);
  const size_t lines = st.lines.size();
  if (lines > 0)
    raise(std::to_string(lines) + " line" + (lines == 1 ? "" : "s") + " of '" + path +
              "' refused: " + (lines == 1 ? "its type is" : "their types are") + " left out",
          concat(refused, file_reports), d);
  return added;
}

// Every object of a data file, each a dict from type name to value, and the reports of the
// load (values cast, local types, values dropped). A file that cannot be read raises.
py::tuple load(const py::bytes &path_b) {
  ensure_up();
  const std::string path = bytes_arg(path_b);
  begin_call();
  auto r = quarb::load(std::filesystem::path(path));
  if (!r) {
    py::dict d;
    d["path"] = py::bytes(path);
    raise(std::string(r.status().message()), reports_of(r.status().reports()), d);
  }
  py::list objects;
  for (const quarb::object &o : *r) {
    py::dict obj;
    for (const qb_attr *rec = o.head(); rec != nullptr; rec = rec->next) {
      const qb_proto *p = reg_proto_at(rec->id);
      if (p == nullptr) { // the reader adds records of today's types only
        py::dict d;
        d["path"] = py::bytes(path);
        raise("a record of id " + std::to_string(rec->id) + " has no type",
              reports_of(r.status().reports()), d);
      }
      obj[name_of(p->name)] = record_value(rec, p);
    }
    objects.append(obj);
  }
  // The place of the per-type summary of a load (kept, converted, dropped) once the
  // C++ interface's load result carries it.
  return py::make_tuple(objects, reports_of(r.status().reports()));
}

// The objects (each a list of (type name, raw value)) written to path by the safe save.
// Returns what was not written (object index, type name, why) and the reports; with strict,
// an attribute that would not be written raises before anything is written.
py::tuple save(const py::bytes &path_b, const py::list &objects, bool only_p, bool strict) {
  ensure_up();
  const std::string path = bytes_arg(path_b);
  int64_t m = begin_call();
  std::vector<quarb::object> objs;
  objs.reserve(objects.size());
  py::list not_saved;
  size_t index = 0;
  for (py::handle obj : objects) {
    list_guard list;
    for (py::handle item : obj) {
      auto pair = item.cast<py::tuple>();
      try {
        qb_proto *p = proto_named(pair[0].cast<std::string>());
        // What the writer leaves out, in the object's order.
        const char *why = add_raw(&list.head, p, pair[1])
                              ? not_saved_reason(tt_find_attr(&list.head, p->id), only_p)
                              : kNoEntries;
        if (why != nullptr) not_saved.append(py::make_tuple(index, name_of(p->name), why));
      } catch (py::error_already_set &e) {
        // The object's index joins the failure's details.
        if (e.matches(py::module_::import("quarb._error").attr("Error"))) {
          py::object details = e.value().attr("details");
          details[py::str("index")] = index;
        }
        throw;
      }
    }
    auto o = quarb::object::adopt(list.head);
    if (!o) throw std::bad_alloc();
    list.head = nullptr;
    objs.push_back(std::move(*o));
    ++index;
  }
  if (strict && !not_saved.empty()) {
    py::dict d;
    d["path"] = py::bytes(path);
    d["not_saved"] = not_saved;
    raise("some values would not be saved: nothing was written", reports_since(m), d);
  }
  quarb::status s = quarb::save(std::filesystem::path(path), std::span<const quarb::object>(objs),
                                only_p ? quarb::which::p_only : quarb::which::all);
  if (!s) {
    py::dict d;
    d["path"] = py::bytes(path);
    raise(std::string(s.message()), reports_of(s.reports()), d);
  }
  return py::make_tuple(not_saved, reports_of(s.reports()));
}

// The text form of one value (raw form), as t_get_attr prints it.
py::bytes to_text(const py::bytes &name, py::handle raw) {
  ensure_up();
  qb_proto *p = proto_named(bytes_arg(name));
  int64_t m = begin_call();
  list_guard list;
  if (!add_raw(&list.head, p, raw)) return py::bytes(""); // a keyed list without entries
  char *text = nullptr;
  const int32_t rc = t_get_attr(&list.head, p->id, &text);
  struct freer {
    char *t;
    ~freer() { free(t); }
  } own{text};
  if (rc != 1) {
    py::dict d;
    d["type"] = name_of(p->name);
    raise_since(m, std::string("cannot print a value of '") + p->name + "'", d);
  }
  return py::bytes(text != nullptr ? text : "");
}

// The value a text gives, as t_set_attr reads it; key: the key slots of a keyed list's
// entry, slot 1 first (slot 0 comes from the text).
py::object from_text(const py::bytes &name, const py::bytes &text_b,
                     const std::vector<int32_t> &key) {
  ensure_up();
  qb_proto *p = proto_named(bytes_arg(name));
  const std::string text = bytes_arg(text_b);
  int64_t m = begin_call();
  list_guard list;
  py::dict d;
  d["type"] = name_of(p->name);
  if (text.find('\0') != std::string::npos)
    raise("text for '" + std::string(p->name) + "' holds a zero byte", py::list(), d);
  const int32_t slots = proto_is_multi(p) ? proto_count_slots(p) : 0;
  if (slots > 1) {
    if (int32_t(key.size()) != slots - 1)
      raise("type '" + std::string(p->name) + "' takes " + std::to_string(slots - 1) + " key(s)",
            py::list(), d);
    // The keys as a pending count vector: every key slot as given, bounded ones too.
    auto *v = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
    if (v == nullptr) throw std::bad_alloc();
    for (int32_t s = 1; s < slots; ++s)
      v[s] = key[size_t(s - 1)];
    val_set_pending_counts(v, slots);
  } else if (!key.empty()) {
    raise("type '" + std::string(p->name) + "' takes no key", py::list(), d);
  }
  const int32_t rc = t_set_attr(&list.head, p->id, text.c_str());
  val_set_pending_counts(nullptr, 0); // consumed, or dropped when the set stopped before it
  if (rc != 1) {
    py::list reports = reports_since(m);
    raise(reports.empty() ? "text for '" + std::string(p->name) +
                                "' cannot be read: a count is over a bound of its type"
                          : "text for '" + std::string(p->name) + "' cannot be read",
          reports, d);
  }
  return record_value(list.head, p);
}

py::list codes() {
  py::list out;
#define QPY_CODE_ROW(name, types, text)                                                            \
  out.append(py::make_tuple(QB_CODE_PREFIX #name, types, text));
  QB_REPORT_CODES(QPY_CODE_ROW)
#undef QPY_CODE_ROW
  return out;
}

} // namespace

int64_t mark() { return quarb::default_report_hook().mark(); }

py::list reports_of(std::span<const quarb::report> reports, const char *location) {
  py::object report = py::module_::import("quarb._error").attr("Report");
  py::list out;
  for (const quarb::report &r : reports) {
    py::list params;
    for (const std::string &s : r.params)
      params.append(py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(s.data(), py::ssize_t(s.size()), "replace")));
    out.append(report(
        py::arg("code") = r.code,
        py::arg("message") = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(r.message.data(), py::ssize_t(r.message.size()), "replace")),
        py::arg("func") = r.func, py::arg("file") = r.file, py::arg("line") = r.line,
        py::arg("params") = py::tuple(params),
        py::arg("location") = location != nullptr ? py::object(py::str(location)) : py::none()));
  }
  return out;
}

py::list reports_since(int64_t m, const char *location) {
  std::vector<quarb::report> got;
  quarb::default_report_hook().collect(m, got);
  py::list out = reports_of(got, location);
  if (const int32_t dropped = qh_err_dropped(); dropped > 0) {
    py::object report = py::module_::import("quarb._error").attr("Report");
    out.append(report(py::arg("code") = "",
                      py::arg("message") = std::to_string(dropped) + " further report" +
                                           (dropped == 1 ? "" : "s") + " could not be recorded"));
  }
  return out;
}

void collect_piece(int32_t line, int32_t, void *arg) noexcept {
  auto *st = static_cast<defs_reports *>(arg);
  if (qh_err_count() == 0) return;
  try {
    std::vector<quarb::report> got;
    quarb::default_report_hook().collect(0, got);
    if (st->lines.empty() || st->lines.back().first != line)
      st->lines.emplace_back(line, std::vector<quarb::report>());
    auto &at = st->lines.back().second;
    at.insert(at.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  } catch (...) {
    st->incomplete = true;
  }
  qh_err_clear();
}

py::list located(const defs_reports &r) {
  py::list out;
  for (const auto &[line, reports] : r.lines) {
    const std::string where = std::string(r.path) + ":" + std::to_string(line);
    extend(out, reports_of(reports, where.c_str()));
  }
  if (r.incomplete) {
    py::object report = py::module_::import("quarb._error").attr("Report");
    out.append(report(py::arg("code") = "",
                      py::arg("message") = "further reports could not be kept (out of memory)"));
  }
  return out;
}

void extend(py::list &a, const py::list &b) {
  for (py::handle x : b)
    a.append(x);
}

py::list concat(const py::list &a, const py::list &b) {
  py::list out;
  extend(out, a);
  extend(out, b);
  return out;
}

void raise(const std::string &message, py::list reports, py::dict details) {
  py::object error = py::module_::import("quarb._error").attr("Error");
  py::str msg = py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(message.data(), py::ssize_t(message.size()), "replace"));
  py::object e = error(msg, reports, **details);
  PyErr_SetObject(error.ptr(), e.ptr());
  throw py::error_already_set();
}

void raise_since(int64_t m, const std::string &message, py::dict details) {
  raise(message, reports_since(m), details);
}

void ensure_up() {
  if (g_up) return;
  py::list reports = start({});
  if (reports.empty()) return;
  std::string text = "start-up reported:";
  for (py::handle r : reports)
    text += "\n  " + py::str(r).cast<std::string>();
  py::object category = py::module_::import("quarb._error").attr("StartupWarning");
  if (PyErr_WarnEx(category.ptr(), text.c_str(), 1) != 0) throw py::error_already_set();
}

qb_proto *proto_named(const std::string &name) {
  qb_proto *p = name.empty() || name.find('\0') != std::string::npos
                    ? nullptr
                    : tt_find_attr_proto(name.c_str());
  if (p == nullptr || reg_proto_at(p->id) != p) {
    py::dict d;
    d["type"] = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(name.data(), py::ssize_t(name.size()), "surrogateescape"));
    raise("no attribute type '" + name + "'", py::list(), d);
  }
  return p;
}

py::object text_or_bytes(const char *s, size_t n) {
  PyObject *u = PyUnicode_DecodeUTF8(s, py::ssize_t(n), "strict");
  if (u != nullptr) return py::reinterpret_steal<py::object>(u);
  PyErr_Clear();
  return py::bytes(s, n);
}

py::str name_of(const char *s) {
  PyObject *u = PyUnicode_DecodeUTF8(s, py::ssize_t(strlen(s)), "surrogateescape");
  if (u == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(u);
}

const char *kind_name(uint32_t kind) {
  switch (kind) {
  case QB_K_RECORD: return "record";
  case QB_K_CHAR: return "char";
  case QB_K_INT: return "int";
  case QB_K_FLOAT: return "float";
  case QB_K_BOOL: return "tBool";
  case QB_K_STRING: return "string";
  case QB_K_OPAQUE: return "opaque";
  case QB_K_DOUBLE: return "double";
  }
  return "?";
}

py::dict describe(const qb_proto *p, bool stored) {
  py::dict d;
  d["id"] = p->id;
  d["name"] = p->name != nullptr ? py::object(name_of(p->name)) : py::none();
  d["kind"] = kind_name(proto_kind(p));
  py::list dims;
  for (int32_t i = 0; i < p->n_dims; ++i)
    dims.append(p->dims[i]);
  d["dims"] = py::tuple(dims);
  d["flags"] = p->flags;
  d["base_id"] = p->base_id;
  const qb_proto *base = !stored && p->base_id > 0 ? reg_proto_at(p->base_id) : nullptr;
  d["base"] =
      base != nullptr && base->name != nullptr ? py::object(name_of(base->name)) : py::none();
  d["vesk"] = p->vesk_code;
  d["count_slots"] = proto_is_multi(p) ? proto_count_slots(p) : 0;
  py::list fields;
  for (const qb_field *f = p->fields; f != nullptr; f = f->next) {
    const qb_proto *ft = stored ? nullptr : reg_proto_at(f->type_id);
    fields.append(py::make_tuple(f->name != nullptr ? py::object(name_of(f->name)) : py::none(),
                                 ft != nullptr ? py::object(name_of(ft->name)) : py::none(),
                                 f->type_id, f->dim));
  }
  d["fields"] = fields;
  return d;
}

} // namespace qpy

PYBIND11_MODULE(_quarb, m) {
  m.doc() = "quarb's library and default services (use the package quarb)";
  // Reports reach Python as data; the error stack prints them only when QUARB_REPORTS=stderr
  // asks for it.
  if (qh_err_print_on_push() == 0) qh_err_set_quiet(1);
  m.def("start", &qpy::start);
  m.def("is_up", [] { return qpy::g_up; });
  m.def("types", &qpy::list_types);
  m.def("old_types", &qpy::list_old_types);
  m.def("type", &qpy::type_of);
  m.def("define", &qpy::define);
  m.def("load_definitions", &qpy::load_definitions);
  m.def("load", &qpy::load);
  m.def("save", &qpy::save);
  m.def("to_text", &qpy::to_text);
  m.def("from_text", &qpy::from_text);
  m.def("diff_files", [](const py::bytes &a, const py::bytes &b) {
    qpy::ensure_up();
    return qpy::diff_files(std::string(a), std::string(b));
  });
  m.def("diff_data_file", [](const py::bytes &path, std::optional<py::bytes> against) {
    qpy::ensure_up();
    std::string a = against ? std::string(*against) : std::string();
    return qpy::diff_data_file(std::string(path), against ? &a : nullptr);
  });
  m.def("codes", &qpy::codes);
}
