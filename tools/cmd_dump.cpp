// quarb dump: reads a data file as a host loads it and prints what it holds: its layout,
// the stored definitions, and each attribute list section's attributes as text, or the
// whole of it as one JSON document (dump_json.h).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "dump_json.h"
#include "init.h"
#include "qh_err.h"
#include "quarb_cmd.h"
#include "registry.h"
#include "state.h"
#include "tool_files.h"
#include "types.h"
#include "utf8_file.h"

namespace {

constexpr const char kAbout[] =
    "Brings the library up from the settings (as 'quarb types' does), then reads FILE\n"
    "as a host loads it and prints its layout, the stored definitions (id, name,\n"
    "kind, dimensions, flags, base id, count slots) and, for each attribute list\n"
    "section, where it begins and its attributes as 'quarb object' prints them.\n"
    "A file of an older layout has no definitions section: its types come from the\n"
    "old definitions ('quarb types --old' lists them).\n";

constexpr const char kClosing[] =
    "With --json the same goes to the standard output as one JSON document (the\n"
    "layout, the stored definitions, each section with its offset and its\n"
    "attributes' names, ids, kinds and values; docs/commands.md gives the form),\n"
    "also when reading stops: the document then ends with an error object that says\n"
    "where and why. Only a start-up that was incomplete gets a line on the standard\n"
    "error stream then.\n"
    "\n"
    "Exit status: 0 when start-up was complete, the whole file was read and every\n"
    "stored value loaded as stored; 1 when start-up was incomplete (the file is\n"
    "still read, with the types that were registered), when the file could not be\n"
    "opened or read to its end (the reports and the byte at which reading stopped go\n"
    "to the standard error stream), or when loading reported a loss (a value\n"
    "dropped, a key stored twice, two records on one type, a stored definition whose\n"
    "base is missing); 2 for a usage error.\n";

constexpr cli_text kText = {"dump", "[--json] FILE", "print what a data file holds", kAbout,
                            kClosing};

// Prints the error stack's reports as the other subcommands do and forgets them, so
// that a long file cannot fill the stack; the number printed, less the notices (a type
// registered as a local one loses nothing).
int32_t print_reports(FILE *err) {
  int32_t n = 0;
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) == 0) continue;
    fprintf(err, "quarb dump: %s: %s\n", r.code, r.message);
    if (strcmp(r.code, "E_QUARB_TEMP_PROTO") != 0) ++n;
  }
  if (int32_t dropped = qh_err_dropped(); dropped > 0)
    fprintf(err, "quarb dump: %d further report%s could not be recorded\n", int(dropped),
            dropped == 1 ? "" : "s");
  qh_err_clear();
  return n;
}

// The reports, then where reading stopped; status 1.
int stopped(FILE *err, FILE *f, const char *path) {
  print_reports(err);
  fprintf(err, "quarb dump: %s: reading stopped at byte %lld\n", path, tell(f));
  return 1;
}

// One stored definition, in the columns of 'quarb types' with the base id and the
// count slots in place of the vesk code (a file stores none).
void print_def(FILE *out, const qb_proto &d) {
  char dims[64] = "";
  size_t used = 0;
  int32_t i = 0;
  for (; i < d.n_dims && used < sizeof dims - 16; ++i)
    used += size_t(snprintf(dims + used, sizeof dims - used, i ? ",%d" : "%d", int(d.dims[i])));
  if (i < d.n_dims) snprintf(dims + used, sizeof dims - used, ",..."); // a file's long list
  fprintf(out, "%-6d %-24s %-7s %-16s 0x%-6x %-6d %d\n", int(d.id), d.name != nullptr ? d.name : "",
          kind_name(d.flags & QB_KIND_MASK), dims, unsigned(d.flags), int(d.base_id),
          int(d.n_counts));
}

// Reads and prints the file; the exit status.
int dump(FILE *out, FILE *err, FILE *f, const char *path) {
  header_peek first;
  if (!peek_header(f, &first)) {
    fprintf(err, "quarb dump: %s: %s\n", path, strerror(errno));
    return stopped(err, f, path);
  }
  switch (first.kind) {
  case layout::end: fprintf(out, "%s: an empty file\n", path); break;
  case layout::truncated:
    fprintf(out, "%s: a file that ends inside its first header\n", path);
    break;
  case layout::current:
    fprintf(out, "%s: current layout: a definitions section, then attribute list sections\n", path);
    break;
  default:
    fprintf(out, "%s: older layout (%s): attribute list sections without definitions\n", path,
            layout_name(first.kind));
  }
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  if (t_load_attrs_definition(f, &defs, &n_defs) != 0) return stopped(err, f, path);
  // A stored definition the reader reported (a base id that names no stored definition):
  // the file holds what a load cannot carry whole.
  int status = print_reports(err) != 0 ? 1 : 0;
  if (first.kind == layout::current) {
    fprintf(out, "\nstored definitions: %d\n", int(n_defs));
    if (n_defs > 0)
      fprintf(out, "%-6s %-24s %-7s %-16s %-8s %-6s %s\n", "id", "name", "kind", "dims", "flags",
              "base", "slots");
    for (int32_t i = 0; i < n_defs; ++i)
      print_def(out, defs[i]);
  } else {
    fprintf(out, "\nstored definitions: none; the %d old definitions stand in\n", int(n_defs));
  }

  int32_t sections = 0;
  bool blank = false;  // the output ends with an empty line
  bool at_end = false; // read up to the end of the file
  for (;;) {
    header_peek h;
    const long long at = tell(f);
    if (!peek_header(f, &h)) {
      fprintf(err, "quarb dump: %s: %s\n", path, strerror(errno));
      status = stopped(err, f, path);
      break;
    }
    if (h.kind == layout::end) { // the end of the file after a whole section
      at_end = true;
      break;
    }
    ++sections;
    fprintf(out, "%ssection %d at byte %lld, %s layout", blank ? "" : "\n", int(sections), at,
            layout_name(h.kind));
    if (h.records >= 0) fprintf(out, ", %d record%s", int(h.records), h.records == 1 ? "" : "s");
    fputs(":\n", out);
    qb_load_ctx ctx{};
    const int32_t n = t_read_attrs(f, &ctx, defs, n_defs);
    if (n < 0) {
      fprintf(err, "quarb dump: %s: section %d could not be read\n", path, int(sections));
      status = stopped(err, f, path);
      break;
    }
    qb_text_node *texts = nullptr;
    bool printed = t_get_attlist(&ctx.head, &texts) == 0;
    blank = false;
    for (const qb_text_node *t = printed ? texts : nullptr; t != nullptr; t = t->next) {
      fprintf(out, "%s :\n%s\n", t->name, t->text); // the text ends in a newline
      blank = true;
    }
    t_free_attlist(texts);
    t_clr_rem_attrs(&ctx.head);
    if (!printed)
      fprintf(err, "quarb dump: %s: the attributes of section %d cannot be printed\n", path,
              int(sections));
    if (h.records >= 0 && n != h.records)
      fprintf(err, "quarb dump: %s: section %d: %d record%s stored, %d loaded\n", path,
              int(sections), int(h.records), h.records == 1 ? "" : "s", int(n));
    // Values dropped or not printed: the file was read, but not all of it is shown.
    if (print_reports(err) != 0 || !printed || (h.records >= 0 && n != h.records)) status = 1;
  }
  if (at_end)
    fprintf(out, "%send of file at byte %lld: %d attribute list section%s\n", blank ? "" : "\n",
            tell(f), int(sections), sections == 1 ? "" : "s");
  t_free_attrs_definition(&defs, n_defs);
  return status;
}

} // namespace

namespace {

// The command once its command line is read: FILE as text or as JSON.
int dump_file(FILE *out, FILE *err, const char *path, bool json) {
  // Reports are printed here, each once, not by the error stack on its prompts.
  qh_err_set_quiet(1);
  qh_err_clear();
  // Today's types, as a host would have them, are the ones stored values are cast to.
  const int32_t init_rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
  if (json) {
    t_set_attributes_undo(0); // loaded lists need no undo history
    int status = dump_json(out, err, path, init_rc == 0);
    if (init_rc != 0) { // the document holds start-up's reports
      fputs("quarb dump: start-up was incomplete: types of the definitions files may be "
            "missing\n",
            err);
      quarb_explain_settings(err);
      status = 1;
    }
    state_reset();
    return status;
  }
  if (!reg_ready()) {
    fputs("quarb dump: the library could not be brought up\n", err);
    print_reports(err);
    state_reset();
    return 1;
  }
  if (init_rc != 0) { // the command goes on with the types that were registered
    fputs("quarb dump: start-up was incomplete: types of the definitions files may be "
          "missing\n",
          err);
    print_reports(err);
    quarb_explain_settings(err);
  }
  qh_err_clear();
  t_set_attributes_undo(0); // loaded lists need no undo history

  int status;
  errno = 0;
  FILE *f = open_data_file(path);
  if (f == nullptr) {
    fprintf(err, "quarb dump: cannot open '%s': %s\n", path, strerror(errno));
    status = 1;
  } else {
    static char io_buf[65536]; // 64 KiB reads (one stream at a time)
    setvbuf(f, io_buf, _IOFBF, sizeof io_buf);
    status = dump(out, err, f, path);
    fclose(f); // read only: nothing to lose at the close
  }
  if (init_rc != 0) status = 1; // read with the types that were registered (said above)
  state_reset();
  return status;
}

} // namespace

int quarb_cmd_dump_to(FILE *out, FILE *err, int argc, char **argv) {
  try {
    cli_command cli(kText);
    bool json = false;
    std::vector<std::string> files;
    cli.flag("--json", json, "print the file as one JSON document");
    cli.positionals("FILE", files, "the data file, of any layout (- for the standard input)");
    if (int rc = cli.parse(out, err, argc, argv); rc >= 0) return rc;
    if (files.empty()) return cli.usage_error(err, "no data file given");
    if (files.size() > 1) return cli.usage_error(err, "one data file at a time");
    return dump_file(out, err, files.front().c_str(), json);
  } catch (const std::bad_alloc &) {
    fputs("quarb dump: out of memory\n", err);
  } catch (const std::exception &e) {
    fprintf(err, "quarb dump: %s\n", e.what());
  } catch (...) {
    fputs("quarb dump: unexpected failure\n", err);
  }
  state_reset();
  return 1;
}

int quarb_cmd_dump(int argc, char **argv) { return quarb_cmd_dump_to(stdout, stderr, argc, argv); }

QUARB_COMMAND_CLI(dump, kText, quarb_cmd_dump);
