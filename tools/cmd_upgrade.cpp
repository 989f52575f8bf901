// quarb upgrade: reads a data file of any layout as a host loads it and writes it again in
// the current layout under today's definitions, reporting what each stored value went
// through on the way: a conversion and the elements it changed or cut, a value dropped,
// a legacy value of a lost type passed over, a value kept under a local type.
#include <errno.h>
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
#include "summary.h"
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

// ---- section headers ----

// ---- layouts as the cast sees them ----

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

// ---- telling the casts ----

// What is printed as the reader goes: the section being read. The counts are the load
// summary's (t_read_attrs_summary's, summary.h), which every value goes through.
struct watch {
  FILE *out = nullptr;
  int32_t section = 0;
  long long section_at = 0;
  header_peek header;
  bool heading_shown = false;
  qb_load_summary summary{};
  int64_t reports_lost = 0; // reports the error stack could not record
  watch() = default;
  watch(const watch &) = delete;
  watch &operator=(const watch &) = delete;
  ~watch() { t_free_load_summary(&summary); }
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
      fprintf(w.out, "  skipped a legacy value of a lost type: %s: %s\n", r.code, r.message);
    } else { // a skipped value's notes under it, the section's own reports beside it
      const bool note = lost_type || strcmp(r.file, QB_SRC_SKIP) == 0;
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

const char *stored_name(const store_value_seen &v) {
  return v.stored != nullptr && v.stored->name != nullptr ? v.stored->name : "?";
}

// Prints each value as the cast decides it: a conversion with the elements it changed or
// cut, a value dropped, a value kept under a local type or under today's type of its id;
// each with the reports of its cast.
class printer final : public store_listener {
public:
  explicit printer(watch &w) : w_(w) {}

  void value(const store_value_seen &v) override {
    section_reports(w_, true); // what the reader reported before this value comes first
    if (!v.converted) return;
    heading(w_);
    char from[96], to[96];
    describe(from, sizeof from, v.stored);
    describe(to, sizeof to, v.current);
    fprintf(w_.out, "  %s: converted from %s to %s", stored_name(v), from, to);
    if (v.compared == store_compared::elements) fputs("\n", w_.out);
  }

  void element(const store_value_seen &v, const store_elem_seen &e) override {
    if (e.nth >= kShownElems) return;
    char from[96], to[96];
    format_elem(from, sizeof from, e.from_kind, e.from);
    if (e.to != nullptr)
      format_elem(to, sizeof to, e.to_kind, e.to);
    else
      snprintf(to, sizeof to, "(cut)");
    fprintf(w_.out, "    %s", stored_name(v));
    for (int32_t l = 0; l < e.levels; ++l)
      if (e.shown[l]) fprintf(w_.out, "[%d]", int(e.index[l]));
    fprintf(w_.out, ": %s -> %s\n", from, to);
  }

  void done(const store_value_seen &v) override {
    const char *name = stored_name(v);
    if (v.converted) {
      conversion_end(v);
    } else if (v.fate == store_fate::dropped) {
      heading(w_);
      fprintf(w_.out, "  %s: dropped\n", name);
      cast_reports(w_, "    ");
    } else if (v.local) {
      heading(w_);
      fprintf(w_.out, "  %s: kept under a local type, registered from the stored definitions\n",
              name);
      cast_reports(w_, "    ");
    } else if (v.current != nullptr && v.current->name != nullptr &&
               strcmp(v.current->name, name) != 0) {
      heading(w_);
      fprintf(w_.out, "  %s: kept as today's '%s', the type of its id\n", name, v.current->name);
    }
    w_.reports_lost += qh_err_dropped();
    qh_err_clear();
  }

private:
  // The rest of a conversion's lines: what was kept of it, then its reports.
  void conversion_end(const store_value_seen &v) {
    if (v.compared == store_compared::bytes) {
      fprintf(w_.out, ": %lld of %lld bytes kept\n", (long long)(v.stored_n - v.cut),
              (long long)v.stored_n);
    } else if (v.compared == store_compared::none) {
      if (v.stored_n > 0)
        fprintf(w_.out, ": its %lld element%s not kept (%s has no elements)\n",
                (long long)v.stored_n, v.stored_n == 1 ? " is" : "s are",
                kind_name(proto_kind(v.current)));
      else
        fputs(": no element to convert\n", w_.out);
    } else {
      const int64_t told = v.changed + v.cut;
      if (told > kShownElems)
        fprintf(w_.out, "    ... and %lld more\n", (long long)(told - kShownElems));
      if (told == 0)
        fputs("    every element kept\n", w_.out);
      else
        fprintf(w_.out, "    %lld element%s changed, %lld cut\n", (long long)v.changed,
                v.changed == 1 ? "" : "s", (long long)v.cut);
    }
    cast_reports(w_, "    ");
  }

  watch &w_;
};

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
  if (store_never_saved(p)) return "today's type carries the t mark and is never saved";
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
  printer shown(w);
  store_watch sw;
  sw.summary = &w.summary;
  sw.listener = &shown;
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
    const int32_t n = store_read_attrs(f, &ctx, defs, n_defs, &sw);
    if (n < 0) {
      print_reports(err);
      fprintf(err, "%s: %s: section %d could not be read (stopped at byte %lld)\n", kCmd, path,
              int(w.section), tell(f));
      ok = false;
      break;
    }
    section_reports(w, false);
    // Records lost without a word (counted as replaced by the summary).
    if (sw.unexplained > 0) {
      heading(w);
      fprintf(w.out, "  %lld stored record%s lost: %d stored, %d loaded\n",
              (long long)sw.unexplained, sw.unexplained == 1 ? "" : "s", int(h.records), int(n));
    }
    if (!ls.add(ctx.head)) {
      t_clr_rem_attrs(&ctx.head);
      fprintf(err, "%s: out of memory\n", kCmd);
      ok = false;
      break;
    }
  }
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
  FILE *f = open_data_file(in_path);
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
  // The summary's counts: a conversion with a loss is one that changed or cut elements.
  const qb_load_counts &c = w.summary.total;
  const int64_t lossy = c.lossy + c.cut;
  const bool lost = t_load_counts_lossy(&c) != 0 || unsaved > 0 || w.reports_lost > 0;
  fprintf(out,
          "%s: %s layout, %d attribute list section%s: %lld value%s kept as %s (%lld under "
          "local types), %lld converted without loss, %lld converted with a loss, %lld "
          "dropped, %lld skipped",
          in_path, kind == layout::current ? "current" : "older", int(w.section),
          w.section == 1 ? "" : "s", (long long)c.kept, c.kept == 1 ? "" : "s",
          c.kept == 1 ? "it was" : "they were", (long long)c.local, (long long)c.exact,
          (long long)lossy, (long long)c.dropped, (long long)c.skipped);
  if (c.replaced > 0) fprintf(out, ", %lld replaced", (long long)c.replaced);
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
    quarb_explain_settings(err);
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
    cli.positional("IN", in, "the data file to read, of any layout (- for the standard input)");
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
