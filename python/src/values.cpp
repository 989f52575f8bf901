// Values between the library's records and Python.
//
// Out: a value or entry nests its levels as the text form does: each fixed level above 1
// and the first variable level (its extent slot 0 of the count vector); the later variable
// levels are the keys of a keyed list. Numbers of int, float, double and tBool kinds come
// as numpy arrays of those levels (int32, float32, float64, bool), a value without levels
// as a Python number; chars as text at the innermost level (a fixed char array without its
// trailing zero bytes); strings as nested lists of str (None for the null string); opaque
// bytes as bytes. Text that is not UTF-8 comes as bytes. A keyed list is a dict from its
// keys (an int, or a tuple of ints for several, highest count slot first) to its entries,
// in the numeric order of the keys.
//
// In: the raw form quarb/_values.py makes. A single value is its payload; a multi-entry
// value a list of (count vector, payload); a record kind None. A payload is the value's
// bytes as the library lays them out (numbers, chars, opaque bytes: a contiguous buffer)
// or, for strings, a list of bytes or None per element. Every count vector and size is
// checked here against the type before any buffer is made.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "attlist.h"
#include "mem.h"
#include "qpy.h"
#include "registry.h"
#include "shape.h"
#include "store.h"
#include "values.h"

namespace qpy {

namespace {

// ---- out ----

// The levels of a value or entry: fixed extents above 1 and the first variable level's
// extent from slot 0. inner_fixed: whether the innermost of them is fixed.
struct levels {
  std::vector<py::ssize_t> ext;
  bool inner_fixed = false;
};

levels levels_of(const qb_proto *p, const int32_t *counts) {
  levels lv;
  bool first_var = true;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    const int32_t e = p->dims[i];
    if (e > 1) {
      lv.ext.push_back(e);
      lv.inner_fixed = true;
    } else if (e < 1 && first_var) {
      first_var = false;
      lv.ext.push_back(counts != nullptr && counts[0] > 0 ? counts[0] : 0);
      lv.inner_fixed = false;
    }
  }
  return lv;
}

// A single-precision real as the double its shortest text reads as (0.4 for 0.4f, which
// reads back as the same float).
double shortest(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (r.ec == std::errc()) std::from_chars(buf, r.ptr, d);
  return d;
}

py::object nest_strings(char *const *&cur, const levels &lv, size_t l) {
  if (l == lv.ext.size()) {
    const char *s = *cur++;
    return s != nullptr ? text_or_bytes(s, strlen(s)) : py::none();
  }
  py::list out(lv.ext[l]);
  for (py::ssize_t i = 0; i < lv.ext[l]; ++i)
    out[size_t(i)] = nest_strings(cur, lv, l + 1);
  return out;
}

py::object nest_chars(const char *&cur, const levels &lv, size_t l) {
  if (l + 1 >= lv.ext.size()) {
    const size_t n = lv.ext.empty() ? 1 : size_t(lv.ext[l]);
    size_t len = n;
    if (lv.inner_fixed)
      while (len > 0 && cur[len - 1] == '\0')
        --len;
    py::object v = text_or_bytes(cur, len);
    cur += n;
    return v;
  }
  py::list out(lv.ext[l]);
  for (py::ssize_t i = 0; i < lv.ext[l]; ++i)
    out[size_t(i)] = nest_chars(cur, lv, l + 1);
  return out;
}

template <class T> py::object numbers(const void *data, const levels &lv) {
  if (lv.ext.empty()) {
    T v;
    memcpy(&v, data, sizeof v);
    if constexpr (std::is_same_v<T, float>)
      return py::float_(shortest(v));
    else if constexpr (std::is_same_v<T, double>)
      return py::float_(v);
    else
      return py::int_(v);
  }
  py::array_t<T> a(lv.ext);
  if (a.size() > 0) memcpy(a.mutable_data(), data, size_t(a.size()) * sizeof(T));
  return a;
}

py::object bools(const void *data, const levels &lv) {
  const auto *w = static_cast<const int32_t *>(data);
  if (lv.ext.empty()) return py::bool_(w[0] != 0);
  py::array_t<bool> a(lv.ext);
  bool *out = a.mutable_data();
  for (py::ssize_t i = 0; i < a.size(); ++i)
    out[i] = w[i] != 0;
  return a;
}

[[noreturn]] void no_form(const qb_proto *p) {
  py::dict d;
  d["type"] = name_of(p->name);
  raise("a value of '" + std::string(p->name) +
            "' (dimensions of a kind no value has) cannot be given",
        py::list(), d);
}

// One value or entry of p.
py::object value_of(const qb_proto *p, const void *data, const int32_t *counts) {
  const uint32_t kind = proto_kind(p);
  const qb_shape s = shape_of(p, counts);
  if (s.elem_size < 1) return py::none(); // record kinds have no value form
  if (proto_is_multi(p)) {
    if (counts == nullptr || counts[0] < 0 || s.bytes < 0 || (data == nullptr && s.bytes > 0))
      no_form(p);
  } else if (data == nullptr || s.var_level >= 0 || s.bytes < 0) {
    no_form(p);
  }
  static const int64_t none = 0;
  if (data == nullptr) data = &none; // an empty entry
  const levels lv = levels_of(p, counts);
  switch (kind) {
  case QB_K_OPAQUE: return py::bytes(static_cast<const char *>(data), size_t(s.bytes));
  case QB_K_CHAR: {
    const char *cur = static_cast<const char *>(data);
    return nest_chars(cur, lv, 0);
  }
  case QB_K_STRING: {
    char *const *cur = static_cast<char *const *>(data);
    return nest_strings(cur, lv, 0);
  }
  case QB_K_INT: return numbers<int32_t>(data, lv);
  case QB_K_FLOAT: return numbers<float>(data, lv);
  case QB_K_DOUBLE: return numbers<double>(data, lv);
  case QB_K_BOOL: return bools(data, lv);
  }
  no_form(p);
}

// ---- in ----

[[noreturn]] void refuse(const qb_proto *p, const std::string &why) {
  py::dict d;
  d["type"] = name_of(p->name);
  raise("value for '" + std::string(p->name) + "': " + why, py::list(), d);
}

// The library could not add a value (it took the buffer over and reported why: out of
// memory); every report of the call so far goes with the failure.
[[noreturn]] void add_failed(const qb_proto *p) {
  py::dict d;
  d["type"] = name_of(p->name);
  raise_since(0, "cannot add a value of '" + std::string(p->name) + "'", d);
}

// A value or entry buffer and its count vector until the list takes them over.
struct pending {
  qb_proto *p;
  void *buf = nullptr;
  int32_t *counts = nullptr;
  explicit pending(qb_proto *proto) : p(proto) {}
  pending(const pending &) = delete;
  pending &operator=(const pending &) = delete;
  ~pending() {
    if (buf != nullptr) tt_free_attr_value(buf, p, counts);
    free(counts);
  }
};

// The payload into a fresh buffer of the shape's bytes.
void fill(pending &v, const qb_shape &s, py::handle payload) {
  v.buf = mem_alloc_value(s.bytes);
  if (v.buf == nullptr) throw std::bad_alloc();
  if (s.kind == QB_K_STRING) {
    if (!py::isinstance<py::list>(payload)) refuse(v.p, "strings come as a list");
    auto items = py::reinterpret_borrow<py::list>(payload);
    if (int64_t(items.size()) != s.n_elems)
      refuse(v.p, std::to_string(items.size()) + " strings for " + std::to_string(s.n_elems) +
                      " elements");
    auto **out = static_cast<char **>(v.buf);
    for (size_t i = 0; i < items.size(); ++i) {
      py::handle e = items[i];
      if (e.is_none()) continue;
      char *b = nullptr;
      py::ssize_t n = 0;
      if (!PyBytes_Check(e.ptr()) || PyBytes_AsStringAndSize(e.ptr(), &b, &n) != 0)
        refuse(v.p, "a string element is not text");
      if (memchr(b, '\0', size_t(n)) != nullptr) refuse(v.p, "a string holds a zero byte");
      out[i] = static_cast<char *>(malloc(size_t(n) + 1));
      if (out[i] == nullptr) throw std::bad_alloc();
      memcpy(out[i], b, size_t(n));
      out[i][n] = '\0';
    }
    return;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    refuse(v.p, "the elements are not a contiguous buffer");
  }
  struct release {
    Py_buffer *b;
    ~release() { PyBuffer_Release(b); }
  } rel{&view};
  if (int64_t(view.len) != s.bytes)
    refuse(v.p, std::to_string(view.len) + " bytes of elements for " + std::to_string(s.bytes));
  if (s.bytes > 0) memcpy(v.buf, view.buf, size_t(s.bytes));
}

// The count vector of an entry, checked against the type's slots and bounds.
int32_t *counts_of(qb_proto *p, py::handle vec) {
  const int32_t slots = proto_count_slots(p);
  auto t = py::reinterpret_borrow<py::sequence>(vec);
  if (int32_t(t.size()) != slots)
    refuse(p,
           "a count vector of " + std::to_string(t.size()) + " slots for " + std::to_string(slots));
  auto *v = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
  if (v == nullptr) throw std::bad_alloc();
  for (int32_t i = 0; i < slots; ++i) {
    try {
      v[i] = t[size_t(i)].cast<int32_t>();
    } catch (...) {
      free(v);
      throw;
    }
  }
  return v;
}

// One entry made whole and checked, not yet in a list.
void make_entry(pending &v, py::handle vec, py::handle payload) {
  qb_proto *p = v.p;
  v.counts = counts_of(p, vec);
  if (v.counts[0] < 0) refuse(p, "a negative count");
  if (tt_check_attr_counts(p, v.counts) == 0) {
    std::string c;
    for (int32_t i = 0; i < proto_count_slots(p); ++i)
      c += (i ? ", " : "") + std::to_string(v.counts[i]);
    refuse(p, "the count vector (" + c + ") is over a bound of the type's dimensions");
  }
  const qb_shape s = shape_of(p, v.counts);
  if (s.bytes < 0) refuse(p, "an entry of more than 2^31 - 1 bytes");
  fill(v, s, payload);
}

} // namespace

py::object record_value(const qb_attr *rec, const qb_proto *p) {
  if (!proto_is_multi(p)) return value_of(p, rec->data, nullptr);
  const int32_t slots = proto_count_slots(p);
  const qb_entry_range entries = shape_entries(rec);
  if (slots <= 1) {
    if (entries.size() > 0) return value_of(p, entries.first->data, entries.first->counts);
    const int32_t empty[1] = {0};
    return value_of(p, nullptr, empty);
  }
  // The keys as the text form prints them, highest count slot first, in numeric order.
  std::vector<std::pair<std::vector<int32_t>, const qb_entry *>> keyed;
  keyed.reserve(size_t(entries.size()));
  for (const qb_entry &e : entries) {
    if (e.counts == nullptr) no_form(p);
    std::vector<int32_t> key;
    for (int32_t k = slots - 1; k >= 1; --k)
      key.push_back(e.counts[k]);
    keyed.emplace_back(std::move(key), &e);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  py::dict out;
  for (const auto &[key, e] : keyed) {
    py::object k;
    if (key.size() == 1) {
      k = py::int_(key[0]);
    } else {
      py::tuple t(key.size());
      for (size_t i = 0; i < key.size(); ++i)
        t[i] = py::int_(key[i]);
      k = std::move(t);
    }
    out[k] = value_of(p, e->data, e->counts);
  }
  return out;
}

bool add_raw(qb_attr **head, qb_proto *p, py::handle raw) {
  // Each type once per object: a second value would replace or join the first.
  if (tt_find_attr(head, p->id) != nullptr) refuse(p, "the type is given twice");
  if (proto_kind(p) == QB_K_RECORD) {
    if (!raw.is_none()) refuse(p, "record types have no value form: give None");
    if (proto_is_multi(p)) refuse(p, "a list of a record type has no value form");
    if (tt_add_attr_value(head, p, nullptr, nullptr, 0) != 0) add_failed(p);
    return true;
  }
  if (!proto_is_multi(p)) {
    const qb_shape s = shape_of(p, nullptr);
    if (s.var_level >= 0 || s.bytes < 0) no_form(p);
    pending v(p);
    fill(v, s, raw);
    void *buf = std::exchange(v.buf, nullptr);
    if (tt_add_attr_value(head, p, buf, nullptr, 0) != 0) add_failed(p);
    return true;
  }
  if (!py::isinstance<py::list>(raw)) refuse(p, "entries come as a list");
  auto entries = py::reinterpret_borrow<py::list>(raw);
  if (proto_count_slots(p) <= 1 && entries.size() != 1)
    refuse(p, "a list without keys holds one entry");
  // Every entry is made first, then they go in in the table's own key order (memcmp of
  // the key slots), so that each one is appended to the table rather than inserted.
  std::vector<std::unique_ptr<pending>> made;
  made.reserve(entries.size());
  for (py::handle e : entries) {
    auto t = py::reinterpret_borrow<py::tuple>(e);
    if (t.size() != 2) refuse(p, "an entry is a pair of count vector and elements");
    made.push_back(std::make_unique<pending>(p));
    make_entry(*made.back(), t[0], t[1]);
  }
  const size_t key_bytes = size_t(proto_count_slots(p) - 1) * sizeof(int32_t);
  std::stable_sort(made.begin(), made.end(), [key_bytes](const auto &a, const auto &b) {
    return memcmp(a->counts + 1, b->counts + 1, key_bytes) < 0;
  });
  const int32_t expected = int32_t(std::min<size_t>(made.size(), INT32_MAX - 1));
  for (auto &v : made) {
    void *buf = std::exchange(v->buf, nullptr);
    int32_t *counts = std::exchange(v->counts, nullptr);
    att_added how = att_added::created;
    if (tt_add_attr_value(head, p, buf, counts, expected, &how) != 0) add_failed(p);
    if (how == att_added::replaced) refuse(p, "two entries of one key");
  }
  return !made.empty();
}

const char *const kNoEntries = "a list without entries has no form in a data file";

const char *not_saved_reason(const qb_attr *rec, bool only_p) {
  const qb_proto *p = reg_proto_at(rec->id);
  if (p == nullptr) return "its type is gone";
  if (store_never_saved(p)) return "its type carries the t mark: it is never saved";
  if (only_p && (p->flags & (QB_F_PMARK | QB_F_TMARK)) != QB_F_PMARK)
    return "a save of p-marked types only: its type does not carry the p mark alone";
  if (proto_is_multi(p) && shape_entries(rec).size() == 0) return kNoEntries;
  return nullptr;
}

} // namespace qpy
