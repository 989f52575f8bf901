// quarb dump --json: reads a data file as quarb dump does and builds one JSON document of
// it: the layout, the stored definitions, and each section's attributes with their
// values; reading that stops leaves an error object beside what was read. Numbers are
// written exactly, in the shortest form that reads back as the stored value.
//
// The document is a tree of its own (node), whose release never allocates; nlohmann-json
// escapes its strings. (A tree of nlohmann-json values allocates while it is freed, so a
// failed allocation there would end the process.)
#include "dump_json.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "init.h"
#include "qh_err.h"
#include "registry.h"
#include "shape.h"
#include "tool_files.h"
#include "types.h"
#include "utf8_file.h"

namespace {

// ---- the document ----

// A JSON value. An object keeps its keys in the order they were added.
struct node {
  enum class type { null, boolean, integer, real, text, array, object };
  type t = type::null;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;                 // a text
  std::vector<std::string> keys; // an object's keys, beside its values in items
  std::vector<node> items;       // an array's items, or an object's values

  static node boolean(bool v) {
    node n;
    n.t = type::boolean;
    n.b = v;
    return n;
  }
  static node integer(int64_t v) {
    node n;
    n.t = type::integer;
    n.i = v;
    return n;
  }
  static node real(double v) {
    node n;
    n.t = type::real;
    n.d = v;
    return n;
  }
  static node text(std::string v) {
    node n;
    n.t = type::text;
    n.s = std::move(v);
    return n;
  }
  static node array() {
    node n;
    n.t = type::array;
    return n;
  }
  static node object() {
    node n;
    n.t = type::object;
    return n;
  }
  // Adds a member to an object; the value added.
  node &add(const char *key, node v) {
    keys.emplace_back(key);
    try {
      items.push_back(std::move(v));
    } catch (...) { // keys and values stay side by side
      keys.pop_back();
      throw;
    }
    return items.back();
  }
  void push(node v) { items.push_back(std::move(v)); }
  bool is_scalar() const { return t != type::array && t != type::object; }
};

// ---- text and numbers ----

// Whether [s, s + n) is well-formed UTF-8 (no overlong forms, surrogates or code points
// beyond U+10FFFF).
bool valid_utf8(const unsigned char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string hex(const char *s, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

node hex_object(const char *s, size_t n) {
  node o = node::object();
  o.add("hex", node::text(hex(s, n)));
  return o;
}

// Stored text: a string when it is UTF-8, else {"hex": its bytes}.
node text(const char *s, size_t n) {
  if (valid_utf8(reinterpret_cast<const unsigned char *>(s), n))
    return node::text(std::string(s, n));
  return hex_object(s, n);
}

// A name or message for people: its bytes that are not UTF-8 become U+FFFD when written.
node label(const char *s) { return s != nullptr ? node::text(s) : node(); }

// The bytes of a char array: a string up to its trailing zero bytes; {"hex": every
// byte} when a zero byte comes before other bytes or the bytes are not UTF-8.
node char_array(const char *s, size_t n) {
  size_t len = n;
  while (len > 0 && s[len - 1] == '\0')
    --len;
  if (memchr(s, '\0', len) != nullptr ||
      !valid_utf8(reinterpret_cast<const unsigned char *>(s), len))
    return hex_object(s, n);
  return node::text(std::string(s, len));
}

// A real: the number, or a string for what JSON has no number of.
node real(double d) {
  if (isnan(d)) return node::text("NaN");
  if (isinf(d)) return node::text(d > 0 ? "Infinity" : "-Infinity");
  return node::real(d);
}

// A single-precision real as the double its shortest text reads as, so that the
// document shows 0.4 for the stored 0.4f (read back as single precision, the stored
// value).
node real(float f) {
  if (isnan(f) || isinf(f)) return real(double(f));
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
  *r.ptr = '\0';
  return node::real(strtod(buf, nullptr));
}

// ---- values ----

// The levels of a value or entry that the document nests: each fixed level above 1 and
// the first variable one (by slot 0); the later variable levels are the keys.
std::vector<int64_t> levels(const qb_proto *p, const int32_t *counts) {
  std::vector<int64_t> out;
  bool first_var = true;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    const int32_t e = p->dims[i];
    if (e > 1) {
      out.push_back(e);
    } else if (e < 1 && first_var) {
      first_var = false;
      out.push_back(counts != nullptr && counts[0] > 0 ? counts[0] : 0);
    }
  }
  return out;
}

node element(uint32_t kind, const char *e) {
  switch (kind) {
  case QB_K_INT: {
    int32_t v;
    memcpy(&v, e, 4);
    return node::integer(v);
  }
  case QB_K_BOOL: {
    int32_t v;
    memcpy(&v, e, 4);
    return node::boolean(v != 0);
  }
  case QB_K_FLOAT: {
    float v;
    memcpy(&v, e, 4);
    return real(v);
  }
  case QB_K_DOUBLE: {
    double v;
    memcpy(&v, e, 8);
    return real(v);
  }
  case QB_K_STRING: {
    const char *s;
    memcpy(&s, e, sizeof s);
    return s != nullptr ? text(s, strlen(s)) : node();
  }
  default: return char_array(e, 1); // a lone char
  }
}

// Levels from l on, the elements at *cursor (moved past them).
node nest(uint32_t kind, int32_t esize, const std::vector<int64_t> &lv, size_t l,
          const char **cursor) {
  if (l == lv.size()) {
    node v = element(kind, *cursor);
    *cursor += esize;
    return v;
  }
  if (kind == QB_K_CHAR && l + 1 == lv.size()) { // the innermost level of chars: a string
    node v = char_array(*cursor, size_t(lv[l]));
    *cursor += lv[l];
    return v;
  }
  node a = node::array();
  for (int64_t i = 0; i < lv[l]; ++i)
    a.push(nest(kind, esize, lv, l + 1, cursor));
  return a;
}

// One value or entry of p: null when its buffer does not fit its shape (nothing is read
// beyond a buffer) or p's kind has no layout.
node value(const qb_proto *p, const void *data, const int32_t *counts) {
  const uint32_t kind = proto_kind(p);
  const int32_t esize = kind_elem_size(kind);
  const qb_shape s = shape_of(p, counts);
  if (esize < 1) return node();
  if (proto_is_multi(p)) {
    if (counts == nullptr || counts[0] < 0 || s.bytes < 0 || (data == nullptr && s.bytes > 0))
      return node();
  } else if (data == nullptr || s.var_level >= 0 || s.bytes != p->size) {
    return node();
  }
  const auto *bytes = static_cast<const char *>(data);
  if (kind == QB_K_OPAQUE) return node::text(hex(bytes, size_t(s.bytes)));
  return nest(kind, esize, levels(p, counts), 0, &bytes);
}

// An attribute record: its type's name, id and kind, and its value; a keyed list's
// entries in the numeric order of their keys.
node attribute(const qb_attr *rec) {
  node a = node::object();
  const qb_proto *p = reg_proto_at(rec->id);
  a.add("name", p != nullptr && p->name != nullptr ? text(p->name, strlen(p->name)) : node());
  a.add("id", node::integer(rec->id));
  if (p == nullptr) {
    a.add("kind", node());
    a.add("value", node());
    return a;
  }
  a.add("kind", node::text(kind_name(proto_kind(p))));
  if (!proto_is_multi(p)) {
    a.add("value", value(p, rec->data, nullptr));
    return a;
  }
  const int32_t slots = proto_count_slots(p);
  const qb_entry_range entries = shape_entries(rec);
  if (slots <= 1) { // one entry
    a.add("value", entries.size() > 0 ? value(p, entries.first->data, entries.first->counts)
                                      : node::array());
    return a;
  }
  // The keys as they print: the highest count slot first.
  std::vector<std::pair<std::vector<int32_t>, const qb_entry *>> keyed;
  for (const qb_entry &e : entries) {
    std::vector<int32_t> key;
    for (int32_t k = slots - 1; k >= 1 && e.counts != nullptr; --k)
      key.push_back(e.counts[k]);
    keyed.emplace_back(std::move(key), &e);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  node list = node::array();
  for (const auto &[key, e] : keyed) {
    node entry = node::object();
    node &k = entry.add("key", node::array());
    for (int32_t v : key)
      k.push(node::integer(v));
    entry.add("value", e->counts != nullptr ? value(p, e->data, e->counts) : node());
    list.push(std::move(entry));
  }
  a.add("value", std::move(list));
  return a;
}

// ---- reading ----

// The error stack's reports as {code, message} and forgotten; *counted receives their
// number less the notices (a type registered as a local one loses nothing).
node take_reports(int32_t *counted) {
  node list = node::array();
  int32_t n = 0;
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) == 0) continue;
    node one = node::object();
    one.add("code", label(r.code));
    one.add("message", label(r.message));
    list.push(std::move(one));
    if (strcmp(r.code, "E_QUARB_TEMP_PROTO") != 0) ++n;
  }
  if (const int32_t dropped = qh_err_dropped(); dropped > 0) {
    node one = node::object();
    one.add("code", node());
    one.add("message", node::text(std::to_string(dropped) + " further report" +
                                  (dropped == 1 ? "" : "s") + " could not be recorded"));
    list.push(std::move(one));
    ++n;
  }
  qh_err_clear();
  if (counted != nullptr) *counted = n;
  return list;
}

const char *layout_key(layout l) {
  switch (l) {
  case layout::end: return "empty";
  case layout::truncated: return "truncated";
  default: return layout_name(l);
  }
}

node definition(const qb_proto &d) {
  node o = node::object();
  o.add("id", node::integer(d.id));
  o.add("name", d.name != nullptr ? text(d.name, strlen(d.name)) : node());
  o.add("kind", node::text(kind_name(d.flags & QB_KIND_MASK)));
  node &dims = o.add("dims", node::array());
  for (int32_t i = 0; i < d.n_dims; ++i)
    dims.push(node::integer(d.dims[i]));
  o.add("flags", node::integer(d.flags));
  o.add("base", node::integer(d.base_id));
  o.add("slots", node::integer(d.n_counts));
  return o;
}

// Where reading stopped and why, with the reports.
node error(FILE *f, std::string message) {
  node e = node::object();
  const long long at = f != nullptr ? tell(f) : -1;
  e.add("offset", at >= 0 ? node::integer(at) : node());
  e.add("message", node::text(std::move(message)));
  e.add("reports", take_reports(nullptr));
  return e;
}

// Releases what the reading holds on every path.
struct held {
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  qb_load_ctx ctx{};
  FILE *f = nullptr;
  held() = default;
  held(const held &) = delete;
  held &operator=(const held &) = delete;
  ~held() {
    t_clr_rem_attrs(&ctx.head);
    t_free_attrs_definition(&defs, n_defs);
    if (f != nullptr) fclose(f); // read only: nothing to lose at the close
  }
};

// Reads the file into doc; the exit status.
int read_file(node &doc, held &h, const char *path) {
  errno = 0;
  h.f = open_data_file(path);
  if (h.f == nullptr) {
    doc.add("error", error(nullptr, std::string("cannot open the file: ") + strerror(errno)));
    return 1;
  }
  static char io_buf[65536]; // 64 KiB reads (one stream at a time)
  setvbuf(h.f, io_buf, _IOFBF, sizeof io_buf);
  header_peek first;
  if (!peek_header(h.f, &first)) {
    doc.add("error", error(h.f, strerror(errno)));
    return 1;
  }
  doc.add("layout", node::text(layout_key(first.kind)));
  if (t_load_attrs_definition(h.f, &h.defs, &h.n_defs) != 0) {
    doc.add("error", error(h.f, "the definitions could not be read"));
    return 1;
  }
  if (first.kind == layout::current) {
    node &defs = doc.add("definitions", node::array());
    for (int32_t i = 0; i < h.n_defs; ++i)
      defs.push(definition(h.defs[i]));
  } else {
    doc.add("definitions", node());
    doc.add("old_definitions", node::integer(h.n_defs));
  }
  int status = 0;
  // A stored definition the reader reported (a base id that names no stored definition).
  int32_t counted = 0;
  if (node reports = take_reports(&counted); !reports.items.empty())
    doc.add("definitions_reports", std::move(reports));
  if (counted != 0) status = 1;
  node sections = node::array();
  for (int32_t section = 1;; ++section) {
    header_peek hp;
    const long long at = tell(h.f);
    if (!peek_header(h.f, &hp)) {
      doc.add("sections", std::move(sections));
      doc.add("error", error(h.f, strerror(errno)));
      return 1;
    }
    if (hp.kind == layout::end) { // the end of the file after a whole section
      doc.add("sections", std::move(sections));
      doc.add("end", node::integer(at));
      return status;
    }
    h.ctx = qb_load_ctx{};
    const int32_t n = t_read_attrs(h.f, &h.ctx, h.defs, h.n_defs);
    if (n < 0) {
      node e = error(h.f, "section " + std::to_string(section) + " could not be read");
      e.add("section_offset", node::integer(at));
      doc.add("sections", std::move(sections));
      doc.add("error", std::move(e));
      return 1;
    }
    node s = node::object();
    s.add("offset", node::integer(at));
    s.add("layout", node::text(layout_name(hp.kind)));
    if (hp.records >= 0) s.add("records", node::integer(hp.records));
    s.add("loaded", node::integer(n));
    node &attrs = s.add("attributes", node::array());
    for (const qb_attr *rec = h.ctx.head; rec != nullptr; rec = rec->next)
      attrs.push(attribute(rec));
    t_clr_rem_attrs(&h.ctx.head);
    int32_t counted = 0;
    node reports = take_reports(&counted);
    if (!reports.items.empty()) s.add("reports", std::move(reports));
    // A value dropped: the file was read, but not all of it is in the document.
    if (counted != 0 || (hp.records >= 0 && n != hp.records)) status = 1;
    sections.push(std::move(s));
  }
}

// ---- writing ----

// A string in JSON: escaped by nlohmann-json; bytes that are not UTF-8 become U+FFFD
// (values that are not UTF-8 went in as hex).
void put_text(std::string &out, const std::string &s) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool flat(const node &n) {
  return n.is_scalar() ||
         (n.t == node::type::array &&
          std::all_of(n.items.begin(), n.items.end(), [](const node &i) { return i.is_scalar(); }));
}

// The document indented by two blanks a level; an array of scalars, and an object of
// scalars and such arrays, on one line.
void put(std::string &out, const node &n, size_t indent) {
  switch (n.t) {
  case node::type::null: out += "null"; return;
  case node::type::boolean: out += n.b ? "true" : "false"; return;
  case node::type::integer: out += std::to_string(n.i); return;
  case node::type::real: { // the shortest form that reads back as the same double
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, n.d);
    out.append(buf, r.ptr);
    return;
  }
  case node::type::text: put_text(out, n.s); return;
  case node::type::array:
  case node::type::object: break;
  }
  const bool object = n.t == node::type::object;
  if (n.items.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  const bool one_line = object ? std::all_of(n.items.begin(), n.items.end(), flat)
                               : std::all_of(n.items.begin(), n.items.end(),
                                             [](const node &i) { return i.is_scalar(); });
  out += object ? "{" : "[";
  for (size_t i = 0; i < n.items.size(); ++i) {
    if (!one_line) {
      out += "\n";
      out.append(indent + 2, ' ');
    }
    if (object) {
      put_text(out, n.keys[i]);
      out += ": ";
    }
    put(out, n.items[i], indent + 2);
    if (i + 1 < n.items.size()) out += one_line ? ", " : ",";
  }
  if (!one_line) {
    out += "\n";
    out.append(indent, ' ');
  }
  out += object ? "}" : "]";
}

} // namespace

int dump_json(FILE *out, FILE *err, const char *path, bool complete) {
  node doc = node::object();
  doc.add("file", text(path, strlen(path)));
  int status = 1;
  if (!complete) // start-up's reports; the file is read with the types that were registered
    doc.add("startup", take_reports(nullptr));
  qh_err_clear();
  if (!reg_ready()) {
    doc.add("error", error(nullptr, "the library could not be brought up"));
  } else {
    status = 0;
    held h;
    if (read_file(doc, h, path) != 0) status = 1;
  }
  std::string text;
  put(text, doc, 0);
  text += "\n";
  errno = 0;
  if (fwrite(text.data(), 1, text.size(), out) != text.size() || fflush(out) != 0) {
    fprintf(err, "quarb dump: the document could not be written: %s\n",
            errno != 0 ? strerror(errno) : "write error");
    return 1;
  }
  return status;
}
