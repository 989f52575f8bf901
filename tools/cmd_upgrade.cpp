// quarb upgrade: reads a data file of any layout as a host loads it and writes it again in
// the current layout under today's definitions, reporting what each stored value went
// through on the way: a conversion and the elements it changed or cut, a value dropped,
// a legacy value of a lost type passed over, a value kept under a local type.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "quarb_cmd.h"
#include "quarb_safe_file.hpp"
#include "store.h"
#include "tool_files.h"
#include "upgrade_proof.h"
#include "init.h"
#include "qh_err.h"
#include "registry.h"
#include "shape.h"
#include "state.h"
#include "types.h"
#include "utf8_file.h"

namespace {

constexpr const char kAbout[] =
    "Brings the library up from the settings (as 'quarb types' does), reads IN as a\n"
    "host loads it (a file of any layout, up to its end), then writes every attribute\n"
    "list section again to OUT in the current layout under today's types: a\n"
    "definitions section of the types in use, then the sections in their order.\n"
    "\n"
    "Every change is reported on the standard output, by section and attribute:\n"
    "  a conversion to today's layout, with each element it changed or cut, from what\n"
    "    value to what value (NAME[2]: 2.75 -> 2);\n"
    "  a value dropped, with the report that says why;\n"
    "  a legacy value of a lost type passed over, with its reports;\n"
    "  a value kept under a local type, registered from the stored definitions;\n"
    "  a value today's types do not save (a type with the t mark);\n"
    "  a record replaced: two stored types landing on one of today's, a key stored\n"
    "    twice (the later value is kept).\n"
    "OUT is written to a new file beside it, read back as a host reads it and compared\n"
    "with every list it was written from, and put in place only when it gives them all\n"
    "back: a failure leaves no partial file and an existing OUT as it was (OUT may be\n"
    "IN).\n"
    "'quarb diff-defs IN' tells beforehand what today's types do to each stored type.\n";

constexpr const char kClosing[] =
    "Exit status: 0 when nothing was lost, 1 when a value was dropped, skipped,\n"
    "replaced, changed or cut by its conversion, or not saved (OUT is written all the\n"
    "same), or when start-up was incomplete, IN could not be read or OUT not proved or\n"
    "written (nothing is written then), 2 for a usage error.\n";

constexpr cli_text kText = {"upgrade", "[--dry-run] IN OUT\n--dry-run IN",
                            "write a data file again in the current layout under today's types",
                            kAbout, kClosing};

constexpr const char *kCmd = "quarb upgrade";
// Element lines printed for one value; the rest are counted.
constexpr int64_t kShownElems = 20;
// Levels beyond any prototype: the cast refuses such a stored list too.
constexpr int32_t kMaxLevels = 256;

// ---- section headers ----

// ---- layouts as the cast sees them ----

int64_t magnitude(int32_t e) { return e < 0 ? -int64_t(e) : int64_t(e); }

// "int 3,1": a kind and its dimension list.
void describe(char *buf, size_t size, const qb_proto *p) {
  size_t used = size_t(snprintf(buf, size, "%s ", kind_name(proto_kind(p))));
  int32_t i = 0;
  for (; i < p->n_dims && used + 16 < size; ++i)
    used += size_t(snprintf(buf + used, size - used, i ? ",%d" : "%d", int(p->dims[i])));
  if (i < p->n_dims && used < size) snprintf(buf + used, size - used, ",...");
}

// ---- elements ----

// The shortest text of d that reads back as d.
void format_real(char *buf, size_t size, double d) {
  for (int prec = 1; prec <= 17; ++prec) {
    snprintf(buf, size, "%.*g", prec, d);
    if (strtod(buf, nullptr) == d) return;
  }
}

// One element as text: a char quoted, a string quoted (cut when long), numbers as they
// are (a float by its exact value).
void format_elem(char *buf, size_t size, uint32_t kind, const char *e) {
  switch (kind) {
  case QB_K_CHAR: {
    const auto c = static_cast<unsigned char>(*e);
    if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\')
      snprintf(buf, size, "'%c'", c);
    else
      snprintf(buf, size, "'\\x%02X'", unsigned(c));
    return;
  }
  case QB_K_INT:
  case QB_K_BOOL: {
    int32_t v;
    memcpy(&v, e, 4);
    snprintf(buf, size, "%d", int(v));
    return;
  }
  case QB_K_FLOAT: {
    float v;
    memcpy(&v, e, 4);
    format_real(buf, size, double(v));
    return;
  }
  case QB_K_DOUBLE: {
    double v;
    memcpy(&v, e, 8);
    format_real(buf, size, v);
    return;
  }
  case QB_K_STRING: {
    const char *s;
    memcpy(&s, e, sizeof s);
    if (s == nullptr) {
      snprintf(buf, size, "(null)");
      return;
    }
    size_t used = 0;
    buf[used++] = '"';
    for (; *s != '\0' && used + 8 < size; ++s) {
      const auto c = static_cast<unsigned char>(*s);
      if (c == '"' || c == '\\')
        used += size_t(snprintf(buf + used, size - used, "\\%c", c));
      else if (c < 0x20 || c == 0x7F)
        used += size_t(snprintf(buf + used, size - used, "\\x%02X", unsigned(c)));
      else
        buf[used++] = char(c);
    }
    snprintf(buf + used, size - used, *s != '\0' ? "\"..." : "\"");
    return;
  }
  default: snprintf(buf, size, "?"); return;
  }
}

// A number element as a double (char as its signed value).
double number_of(uint32_t kind, const char *e) {
  switch (kind) {
  case QB_K_CHAR: return double(static_cast<signed char>(*e));
  case QB_K_INT:
  case QB_K_BOOL: {
    int32_t v;
    memcpy(&v, e, 4);
    return double(v);
  }
  case QB_K_FLOAT: {
    float v;
    memcpy(&v, e, 4);
    return double(v);
  }
  default: {
    double v;
    memcpy(&v, e, 8);
    return v;
  }
  }
}

// Whether today's element holds what the stored one held.
bool same_elem(uint32_t from, const char *src, uint32_t to, const char *dst) {
  if (to == QB_K_STRING) {
    const char *d;
    memcpy(&d, dst, sizeof d);
    if (from == QB_K_CHAR) return d != nullptr && d[0] == *src && (d[0] == '\0' || d[1] == '\0');
    const char *s;
    memcpy(&s, src, sizeof s);
    return (s == nullptr) == (d == nullptr) && (s == nullptr || strcmp(s, d) == 0);
  }
  const double a = number_of(from, src), b = number_of(to, dst);
  if (isnan(a) || isnan(b)) return isnan(a) && isnan(b);
  return a == b && signbit(a) == signbit(b);
}

// ---- watching the casts ----

// The value being cast, from the observer's before call to its after call.
struct pending {
  const qb_proto *stored = nullptr;
  const qb_proto *current = nullptr;
  const void *in = nullptr; // the stored buffer: the same one back means no change
  bool convert = false;     // the layouts differ: a copy of the stored value was taken
  bool no_copy = false;     // they differ, but the copy could not be made
  char *copy = nullptr;     // the stored elements (strings copied too)
  int64_t src_bytes = 0, dst_bytes = 0;
  int32_t *sv = nullptr, *cv = nullptr; // working lists, filled as the cast fills them
  int32_t n = 0;
};

void free_pending(pending &p) {
  if (p.copy != nullptr && proto_kind(p.stored) == QB_K_STRING) {
    const int64_t n = p.src_bytes / int64_t(sizeof(char *));
    for (int64_t i = 0; i < n; ++i) {
      char *s;
      memcpy(&s, p.copy + i * int64_t(sizeof(char *)), sizeof s);
      free(s);
    }
  }
  free(p.copy);
  free(p.sv);
  free(p.cv);
  p = pending{};
}

struct watch {
  FILE *out = nullptr;
  // The section being read.
  int32_t section = 0;
  long long section_at = 0;
  header_peek header;
  bool heading_shown = false;
  pending cast;
  // What was seen: values kept as they were (under a local type among them), converted
  // with every element kept, converted with a loss, dropped, passed over.
  int64_t kept = 0, local = 0, converted = 0, lossy = 0, dropped = 0, skipped = 0;
  // Values that collapsed: stored records that did not load (another record of today's
  // type took their place) and entries of a keyed list stored under a key already seen.
  int64_t replaced = 0;
  int64_t reports_lost = 0; // reports the error stack could not record
};

void heading(watch &w) {
  if (w.heading_shown) return;
  w.heading_shown = true;
  fprintf(w.out, "section %d at byte %lld, %s layout", int(w.section), w.section_at,
          layout_name(w.header.kind));
  if (w.header.records >= 0)
    fprintf(w.out, ", %d record%s", int(w.header.records), w.header.records == 1 ? "" : "s");
  fputs(":\n", w.out);
}

bool is_cast_report(const qh_err_report &r) { return strcmp(r.file, QB_SRC_CAST) == 0; }

bool is_code(const qh_err_report &r, const char *name) {
  return strncmp(r.code, "E_QUARB_", 8) == 0 && strcmp(r.code + 8, name) == 0;
}

// The reports the reader pushed outside the casts since the last call (the loader's and
// the legacy skipper's), in order; then the error stack is emptied unless cast reports
// are still to be read (keep_cast). A lost type's UNDEFINED report is a value passed
// over; the reports that follow it are its notes.
void section_reports(watch &w, bool keep_cast) {
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) == 0 || is_cast_report(r)) continue;
    heading(w);
    const bool lost_type = (is_code(r, "UNDEFINED_ID") || is_code(r, "UNDEFINED_NAME")) &&
                           strcmp(r.file, QB_SRC_LOAD) == 0;
    // tt_load_attr repeats the short id of a record whose lookup failed below it.
    if (lost_type && strcmp(r.func, "tt_load_attr") != 0) {
      ++w.skipped;
      fprintf(w.out, "  skipped a legacy value of a lost type: %s: %s\n", r.code, r.message);
    } else { // a skipped value's notes under it, the section's own reports beside it
      const bool note = lost_type || strcmp(r.file, QB_SRC_SKIP) == 0;
      if (is_code(r, "DUPLICATE_KEY") || is_code(r, "ATTR_REPLACED")) ++w.replaced;
      fprintf(w.out, "%s%s: %s\n", note ? "    " : "  ", r.code, r.message);
    }
  }
  if (keep_cast) return;
  w.reports_lost += qh_err_dropped();
  qh_err_clear();
}

// The reports of the cast just done, one line each under its value.
void cast_reports(watch &w, const char *indent) {
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) != 0 && is_cast_report(r))
      fprintf(w.out, "%s%s: %s\n", indent, r.code, r.message);
  }
}

void before_cast(void *arg, const qb_proto *stored, const void *buf, const int32_t *counts,
                 const qb_proto *current) noexcept {
  watch &w = *static_cast<watch *>(arg);
  free_pending(w.cast);
  pending &p = w.cast;
  p.stored = stored;
  p.current = current;
  p.in = buf;
  // Nothing to compare: dropped, kept as it is, or dropped for its list layout.
  if (current == nullptr || buf == nullptr || store_same_layout(current, stored) ||
      stored->n_counts > 1 || current->n_counts > 1)
    return;
  p.convert = true;
  // The working lists and sizes as the cast itself plans them.
  qb_cast_plan plan;
  if (store_cast_plan(stored, counts, current, &plan) != 0 || plan.n <= 0 || plan.n > kMaxLevels) {
    store_free_cast_plan(&plan);
    p.no_copy = true;
    return;
  }
  p.n = plan.n;
  p.sv = plan.sv;
  p.cv = plan.cv;
  p.dst_bytes = plan.dst_bytes > 0 ? plan.dst_bytes : 0;
  p.src_bytes = plan.src_bytes > 0 ? plan.src_bytes : 0;
  if (p.src_bytes == 0) return;
  p.copy = static_cast<char *>(malloc(size_t(p.src_bytes)));
  if (p.copy == nullptr) {
    p.no_copy = true;
    return;
  }
  memcpy(p.copy, buf, size_t(p.src_bytes));
  if (proto_kind(stored) != QB_K_STRING) return;
  // The cast moves the strings over and frees the ones it cuts: keep copies.
  const int64_t strings = p.src_bytes / int64_t(sizeof(char *));
  for (int64_t i = 0; i < strings; ++i) {
    char *s;
    memcpy(&s, p.copy + i * int64_t(sizeof(char *)), sizeof s);
    char *c = nullptr;
    if (s != nullptr && (c = static_cast<char *>(malloc(strlen(s) + 1))) != nullptr)
      memcpy(c, s, strlen(s) + 1);
    memcpy(p.copy + i * int64_t(sizeof(char *)), &c, sizeof c);
    if (s != nullptr && c == nullptr) { // the rest stay null: free_pending frees the copies
      memset(p.copy + (i + 1) * int64_t(sizeof(char *)), 0,
             size_t(p.src_bytes - (i + 1) * int64_t(sizeof(char *))));
      p.no_copy = true;
      return;
    }
  }
}

// Compares one converted value with the stored copy, level by level as the cast walks
// it: a stored element the cast reached is compared with today's element it became;
// one it did not reach (beyond today's extent or buffer) is cut.
struct comparison {
  watch &w;
  const char *dst;
  const char *name;
  uint32_t skind, dkind;
  int32_t ses, des;
  int64_t changed = 0, cut = 0;
  int32_t idx[kMaxLevels];
  bool show[kMaxLevels]; // levels that take part in an element's index

  void element(int64_t so, int64_t doff, int32_t levels) {
    const pending &p = w.cast;
    const bool reached = doff >= 0;
    if (reached && same_elem(skind, p.copy + so, dkind, dst + doff)) return;
    if (reached)
      ++changed;
    else
      ++cut;
    if (changed + cut > kShownElems) return;
    char from[96], to[96];
    format_elem(from, sizeof from, skind, p.copy + so);
    if (reached)
      format_elem(to, sizeof to, dkind, dst + doff);
    else
      snprintf(to, sizeof to, "(cut)");
    fprintf(w.out, "    %s", name);
    for (int32_t l = 0; l < levels; ++l)
      if (show[l]) fprintf(w.out, "[%d]", int(idx[l]));
    fprintf(w.out, ": %s -> %s\n", from, to);
  }

  void walk(int32_t l, int64_t so_base, int64_t do_base, bool reached) {
    const pending &p = w.cast;
    const int32_t rest = p.n - l;
    const int64_t sstride = store_sub_count(p.sv + l + 1, rest - 1) * ses;
    const int64_t dstride = store_sub_count(p.cv + l + 1, rest - 1) * des;
    const int64_t extent = magnitude(p.sv[l]), today = magnitude(p.cv[l]);
    for (int64_t i = 0; i < extent; ++i) {
      // The source offset ends the walk once it leaves its buffer; the destination's may
      // leave its own first and go on growing, so it is held at the buffer's end there.
      const bool d_inside = dstride == 0 || i <= p.dst_bytes / dstride;
      const int64_t so = so_base + i * sstride;
      const int64_t doff = d_inside ? do_base + i * dstride : p.dst_bytes;
      idx[l] = int32_t(i);
      bool r = reached && i < today && d_inside;
      if (rest > 2) {
        if (so >= p.src_bytes) break;
        if (doff >= p.dst_bytes) r = false;
        walk(l + 1, so, doff, r);
      } else {
        if (so + ses > p.src_bytes) break;
        if (doff + des > p.dst_bytes) r = false;
        element(so, r ? doff : -1, l + 1);
      }
    }
  }
};

// Reports a converted value: how its layout changed and each element changed or cut.
// True when something was lost.
bool report_conversion(watch &w, const void *buf) {
  const pending &p = w.cast;
  const char *name = p.stored->name;
  char from[96], to[96];
  describe(from, sizeof from, p.stored);
  describe(to, sizeof to, p.current);
  fprintf(w.out, "  %s: converted from %s to %s", name, from, to);
  const uint32_t skind = proto_kind(p.stored), dkind = proto_kind(p.current);
  if (p.no_copy) { // out of memory for the copy: what was kept is not known
    fputs("; its elements could not be compared (out of memory)\n", w.out);
    cast_reports(w, "    ");
    return true;
  }
  if (skind == QB_K_OPAQUE) { // copied byte by byte
    const int64_t kept = p.src_bytes < p.dst_bytes ? p.src_bytes : p.dst_bytes;
    fprintf(w.out, ": %lld of %lld bytes kept\n", (long long)kept, (long long)p.src_bytes);
    cast_reports(w, "    ");
    return kept < p.src_bytes;
  }
  const int32_t ses = kind_elem_size(skind), des = kind_elem_size(dkind);
  if (ses <= 0 || des <= 0 || p.src_bytes == 0) { // a record kind: nothing is converted
    const int64_t n = ses > 0 ? p.src_bytes / ses : 0;
    if (n > 0)
      fprintf(w.out, ": its %lld element%s not kept (%s has no elements)\n", (long long)n,
              n == 1 ? " is" : "s are", kind_name(dkind));
    else
      fputs(": no element to convert\n", w.out);
    cast_reports(w, "    ");
    return n > 0;
  }
  fputs("\n", w.out);
  // An element's index shows the levels where either list has more than one element.
  comparison c{w, static_cast<const char *>(buf), name, skind, dkind, ses, des, 0, 0, {}, {}};
  for (int32_t l = 0; l < p.n; ++l)
    c.show[l] = magnitude(p.sv[l]) != 1 || magnitude(p.cv[l]) != 1;
  c.walk(0, 0, 0, true);
  if (c.changed + c.cut > kShownElems)
    fprintf(w.out, "    ... and %lld more\n", (long long)(c.changed + c.cut - kShownElems));
  if (c.changed + c.cut == 0)
    fputs("    every element kept\n", w.out);
  else
    fprintf(w.out, "    %lld element%s changed, %lld cut\n", (long long)c.changed,
            c.changed == 1 ? "" : "s", (long long)c.cut);
  cast_reports(w, "    ");
  return c.changed + c.cut > 0;
}

void after_cast(void *arg, const qb_proto *current, const void *buf, const int32_t *counts,
                int32_t warned) noexcept {
  (void)counts; // the elements are compared by the working lists, as the cast walked them
  (void)warned; // E_QUARB_CAST_WARN is on the error stack; what was lost is compared
  watch &w = *static_cast<watch *>(arg);
  section_reports(w, true); // what the reader reported before this value comes first
  pending &p = w.cast;
  const char *name = p.stored != nullptr && p.stored->name != nullptr ? p.stored->name : "?";
  if (buf == nullptr) {
    heading(w);
    ++w.dropped;
    fprintf(w.out, "  %s: dropped\n", name);
    cast_reports(w, "    ");
  } else if (buf == p.in) {
    ++w.kept;
    const bool renamed =
        current != nullptr && current->name != nullptr && strcmp(current->name, name) != 0;
    if (current != nullptr && (current->flags & QB_F_LOCAL) != 0) {
      heading(w);
      ++w.local;
      fprintf(w.out, "  %s: kept under a local type, registered from the stored definitions\n",
              name);
      cast_reports(w, "    ");
    } else if (renamed) {
      heading(w);
      fprintf(w.out, "  %s: kept as today's '%s', the type of its id\n", name, current->name);
    }
  } else {
    heading(w);
    if (p.current == nullptr || p.current != current || !p.convert) { // not as announced
      ++w.lossy;
      fprintf(w.out, "  %s: converted; not compared\n", name);
      cast_reports(w, "    ");
    } else if (report_conversion(w, buf)) {
      ++w.lossy;
    } else {
      ++w.converted;
    }
  }
  free_pending(p);
  w.reports_lost += qh_err_dropped();
  qh_err_clear();
}

// ---- the lists ----

struct lists {
  qb_attr **head = nullptr; // one list per section, in file order
  int32_t n = 0, room = 0;
  lists() = default;
  lists(const lists &) = delete;
  lists &operator=(const lists &) = delete;
  ~lists() {
    for (int32_t i = 0; i < n; ++i)
      t_clr_rem_attrs(&head[i]);
    free(head);
  }
  bool add(qb_attr *list) {
    if (n == room) {
      const int32_t grown = room < 16 ? 16 : room * 2;
      auto *h = static_cast<qb_attr **>(realloc(head, sizeof(qb_attr *) * size_t(grown)));
      if (h == nullptr) return false;
      head = h;
      room = grown;
    }
    head[n++] = list;
    return true;
  }
};

// A loaded record the writer leaves out: today's type carries the t mark alone, or a
// list value has no entry. Its reason, or null.
const char *not_saved(const qb_attr *rec) {
  const qb_proto *p = reg_proto_at(rec->id);
  if (p == nullptr) return "its type is gone";
  if ((p->flags & (QB_F_PMARK | QB_F_TMARK)) == QB_F_TMARK)
    return "today's type carries the t mark and is never saved";
  if (proto_is_multi(p) && shape_entries(rec).size() == 0) return "it has no entry";
  return nullptr;
}

// The reports still on the error stack, to err, and forgotten.
void print_reports(FILE *err) {
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) != 0) fprintf(err, "%s: %s: %s\n", kCmd, r.code, r.message);
  }
  if (const int32_t dropped = qh_err_dropped(); dropped > 0)
    fprintf(err, "%s: %d further report%s could not be recorded\n", kCmd, int(dropped),
            dropped == 1 ? "" : "s");
  qh_err_clear();
}

// Reads every section of IN into ls under the watch; false when IN could not be read to
// its end (reported to err).
bool read_all(FILE *err, FILE *f, const char *path, watch &w, lists &ls, layout *first_kind) {
  header_peek first;
  if (!peek_header(f, &first)) {
    fprintf(err, "%s: %s: %s\n", kCmd, path, strerror(errno));
    return false;
  }
  *first_kind = first.kind;
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  if (t_load_attrs_definition(f, &defs, &n_defs) != 0) {
    print_reports(err);
    fprintf(err, "%s: %s: the definitions could not be read (stopped at byte %lld)\n", kCmd, path,
            tell(f));
    return false;
  }
  print_reports(err); // nothing is expected here
  bool ok = true;
  g_qb.cast_observer = qb_cast_observer{before_cast, after_cast, &w};
  for (;;) {
    header_peek h;
    const long long at = tell(f);
    if (!peek_header(f, &h)) {
      fprintf(err, "%s: %s: %s\n", kCmd, path, strerror(errno));
      ok = false;
      break;
    }
    if (h.kind == layout::end) break;
    ++w.section;
    w.section_at = at;
    w.header = h;
    w.heading_shown = false;
    qb_load_ctx ctx{};
    const int64_t gone_before = w.dropped + w.skipped + w.replaced;
    const int32_t n = t_read_attrs(f, &ctx, defs, n_defs);
    if (n < 0) {
      print_reports(err);
      fprintf(err, "%s: %s: section %d could not be read (stopped at byte %lld)\n", kCmd, path,
              int(w.section), tell(f));
      ok = false;
      break;
    }
    section_reports(w, false);
    // Every stored record the list lacks was dropped, skipped or replaced, and said so
    // above; should the reader have lost records without a word, they are counted here.
    const int64_t missing = int64_t(h.records) - n;
    if (h.records >= 0 && missing > 0 && w.dropped + w.skipped + w.replaced == gone_before) {
      heading(w);
      w.replaced += missing;
      fprintf(w.out, "  %lld stored record%s lost: %d stored, %d loaded\n", (long long)missing,
              missing == 1 ? "" : "s", int(h.records), int(n));
    }
    if (!ls.add(ctx.head)) {
      t_clr_rem_attrs(&ctx.head);
      fprintf(err, "%s: out of memory\n", kCmd);
      ok = false;
      break;
    }
  }
  g_qb.cast_observer = qb_cast_observer{};
  free_pending(w.cast);
  t_free_attrs_definition(&defs, n_defs);
  return ok;
}

// Writes the definitions and every list to f; true when the library wrote all of it (the
// stream's own errors show when it is finished).
bool write_lists(FILE *f, lists &ls) {
  if (t_store_attrs_definition(f) != 0) return false;
  for (int32_t i = 0; i < ls.n; ++i)
    if (t_write_attrs(f, &ls.head[i], 0) != 1) return false;
  return true;
}

bool is_saved_rec(const qb_attr *rec) { return not_saved(rec) == nullptr; }

// Reads the complete new file at path back as a host loads it and compares it with the
// lists; false (differences said on err) when it does not give every one back.
bool proved(FILE *err, const std::filesystem::path &path, lists &ls) {
  errno = 0;
#if defined(_WIN32)
  FILE *f = _wfopen(path.c_str(), L"rb");
#else
  FILE *f = fopen(path.c_str(), "rb");
#endif
  if (f == nullptr) {
    fprintf(err, "%s: the new file cannot be read back: %s\n", kCmd, strerror(errno));
    return false;
  }
  static char io_buf[65536]; // 64 KiB reads; the new file is closed by now
  setvbuf(f, io_buf, _IOFBF, sizeof io_buf);
  const bool same = upgrade_prove(err, kCmd, f, ls.head, ls.n, is_saved_rec);
  fclose(f); // read only: nothing to lose at the close
  return same;
}

// Copies every byte of from (at its start) to to; false on a read or write error.
bool copy_stream(FILE *from, FILE *to) {
  if (seek(from, 0) != 0) return false;
  char buf[65536];
  for (size_t got; (got = fread(buf, 1, sizeof buf, from)) > 0;)
    if (fwrite(buf, 1, got, to) != got) return false;
  return ferror(from) == 0;
}

// Writes OUT: into a new file beside it (quarb_safe_file.hpp), read back and compared with
// the lists, and put in its place only when it gives every list back, so that a failure
// leaves neither a partial file nor a damaged OUT (which may be IN). A device or a pipe
// is written directly, from a scratch file that was proved the same way.
bool write_out(FILE *err, const char *path, lists &ls) {
  quarb::safe_file out(u8_path(path));
  bool ok = out.open();
  static char out_buf[65536], scratch_buf[65536]; // 64 KiB writes, and reads of the scratch
  if (ok) setvbuf(out.stream(), out_buf, _IOFBF, sizeof out_buf);
  if (ok && out.direct()) {
    FILE *scratch = tmpfile();
    if (scratch == nullptr) {
      fprintf(err, "%s: no scratch file to prove the output in: %s\n", kCmd, strerror(errno));
      ok = false;
    } else {
      setvbuf(scratch, scratch_buf, _IOFBF, sizeof scratch_buf);
      ok = write_lists(scratch, ls) && fflush(scratch) == 0 && ferror(scratch) == 0;
      if (!ok) print_reports(err);
      ok = ok && upgrade_prove(err, kCmd, scratch, ls.head, ls.n, is_saved_rec);
      ok = ok && copy_stream(scratch, out.stream());
      fclose(scratch);
    }
    ok = out.finish() && ok;
  } else if (ok) {
    ok = write_lists(out.stream(), ls);
    if (!ok) print_reports(err);
    // Flushed, checked, on the device and closed: the new file is complete from here on.
    ok = out.finish() && ok;
    if (ok && !proved(err, out.temp_path(), ls)) {
      fprintf(err, "%s: '%s' not replaced: the new file does not give back what was written%s\n",
              kCmd, path, out.replacing() ? "; it is untouched" : "");
      return false;
    }
    if (ok) ok = out.commit();
  }
  if (ok) return true;
  if (out.error() == ENOMEM)
    fprintf(err, "%s: out of memory\n", kCmd);
  else if (*out.message() != '\0')
    fprintf(err, "%s: %s\n", kCmd, out.message());
  if (!out.replaced())
    fprintf(err, "%s: '%s' could not be written%s\n", kCmd, path,
            out.replacing() && *out.message() == '\0' ? "; it is untouched" : "");
  return false;
}

int upgrade(FILE *out, FILE *err, const char *in_path, const char *out_path) {
  errno = 0;
  FILE *f = u8_fopen(in_path, "rb");
  if (f == nullptr) {
    fprintf(err, "%s: cannot open '%s': %s\n", kCmd, in_path, strerror(errno));
    return 1;
  }
  static char in_buf[65536]; // 64 KiB reads; IN is closed before OUT is written
  setvbuf(f, in_buf, _IOFBF, sizeof in_buf);
  watch w;
  w.out = out;
  lists ls;
  layout kind = layout::end;
  const bool read = read_all(err, f, in_path, w, ls, &kind);
  fclose(f); // read only: nothing to lose at the close
  if (!read) {
    fprintf(err, "%s: %s: not upgraded%s\n", kCmd, in_path,
            out_path != nullptr ? ": nothing written" : "");
    return 1;
  }
  // The writer leaves out what today's types do not save.
  int64_t unsaved = 0;
  for (int32_t i = 0; i < ls.n; ++i)
    for (const qb_attr *rec = ls.head[i]; rec != nullptr; rec = rec->next)
      if (const char *why = not_saved(rec)) {
        const qb_proto *p = reg_proto_at(rec->id);
        fprintf(out, "section %d: %s: not written: %s\n", int(i + 1),
                p != nullptr && p->name != nullptr ? p->name : "?", why);
        ++unsaved;
      }
  if (w.reports_lost > 0)
    fprintf(out, "%lld report%s could not be recorded\n", (long long)w.reports_lost,
            w.reports_lost == 1 ? "" : "s");
  const bool lost =
      w.lossy + w.dropped + w.skipped + w.replaced + unsaved > 0 || w.reports_lost > 0;
  fprintf(out,
          "%s: %s layout, %d attribute list section%s: %lld value%s kept as %s (%lld under "
          "local types), %lld converted without loss, %lld converted with a loss, %lld "
          "dropped, %lld skipped",
          in_path, kind == layout::current ? "current" : "older", int(w.section),
          w.section == 1 ? "" : "s", (long long)w.kept, w.kept == 1 ? "" : "s",
          w.kept == 1 ? "it was" : "they were", (long long)w.local, (long long)w.converted,
          (long long)w.lossy, (long long)w.dropped, (long long)w.skipped);
  if (w.replaced > 0) fprintf(out, ", %lld replaced", (long long)w.replaced);
  if (unsaved > 0) fprintf(out, ", %lld not written", (long long)unsaved);
  fputs("\n", out);
  if (out_path == nullptr) {
    fputs("dry run: nothing written\n", out);
    return lost ? 1 : 0;
  }
  if (!write_out(err, out_path, ls)) return 1;
  fprintf(out, "written to %s%s\n", out_path, lost ? " (with the losses above)" : "");
  return lost ? 1 : 0;
}

// The command once its command line is read.
int upgrade_file(FILE *out, FILE *err, const char *in_path, const char *out_path) {
  // Reports are printed here, each once, not by the error stack on its prompts.
  qh_err_set_quiet(1);
  qh_err_clear();
  // Today's types, as a host would have them, are the ones stored values are cast to.
  const int32_t init_rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
  if (!reg_ready()) {
    fprintf(err, "%s: the library could not be brought up\n", kCmd);
    print_reports(err);
    state_reset();
    return 1;
  }
  if (init_rc != 0) { // going on with the types that were registered would upgrade wrongly
    fprintf(err, "%s: start-up was incomplete: types of the definitions files may be missing\n",
            kCmd);
    print_reports(err);
    state_reset();
    return 1;
  }
  qh_err_clear();
  t_set_attributes_undo(0); // loaded lists need no undo history
  const int status = upgrade(out, err, in_path, out_path);
  state_reset();
  return status;
}

} // namespace

int quarb_cmd_upgrade_to(FILE *out, FILE *err, int argc, char **argv) {
  try {
    cli_command cli(kText);
    bool dry_run = false;
    std::string in, out_file;
    cli.flag("--dry-run", dry_run, "report only; nothing is written (OUT may be left out)");
    cli.positional("IN", in, "the data file to read, of any layout");
    cli.positional("OUT", out_file, "the data file to write (may be IN itself)");
    if (int rc = cli.parse(out, err, argc, argv); rc >= 0) return rc;
    if (in.empty()) return cli.usage_error(err, "no data file given");
    if (out_file.empty() && !dry_run) return cli.usage_error(err, "no OUT file given");
    return upgrade_file(out, err, in.c_str(), dry_run ? nullptr : out_file.c_str());
  } catch (const std::bad_alloc &) {
    fprintf(err, "%s: out of memory\n", kCmd);
  } catch (const std::exception &e) {
    fprintf(err, "%s: %s\n", kCmd, e.what());
  } catch (...) {
    fprintf(err, "%s: unexpected failure\n", kCmd);
  }
  state_reset();
  return 1;
}

int quarb_cmd_upgrade(int argc, char **argv) {
  return quarb_cmd_upgrade_to(stdout, stderr, argc, argv);
}

QUARB_COMMAND_CLI(upgrade, kText, quarb_cmd_upgrade);
