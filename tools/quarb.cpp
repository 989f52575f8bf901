// quarb: command-line tool for the people who write attribute definitions.
#include <stdio.h>
#include <string.h>

#include <exception>
#include <new>

#include "commands.h"
#include "tool_files.h"
#include "defs_text.h"
#include "init.h"
#include "registry.h"
#include "state.h"
#include "qh_err.h"
#include "quarb_cmd.h"

namespace {

// The subcommands in name order, linked through their entries.
quarb_command *&command_list() {
  static quarb_command *head = nullptr;
  return head;
}

const quarb_command *find_command(const char *name) {
  for (const quarb_command *c = command_list(); c != nullptr; c = c->next)
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

void usage(FILE *out) {
  fputs("usage: quarb COMMAND [ARGS]\n"
        "       quarb help [COMMAND]\n"
        "\n"
        "commands:\n",
        out);
  for (const quarb_command *c = command_list(); c != nullptr; c = c->next)
    fprintf(out, "  %-8s %s\n", c->name, c->summary);
  fputs("\n"
        "Start-up reads the settings OLD_ATTRIBUTES (default old_attributes), ATTRIBUTES\n"
        "(default attributes) and USER_ATTRIBUTES (no default) from the environment.\n"
        "QUARB_DATA_DIR sets the data directory (default: the shipped definitions),\n"
        "QUARB_USER_DIR the user directory (default: the home directory).\n"
        "\n"
        "Exit status: 0 success, 1 failure, 2 usage error.\n",
        out);
}

void command_usage(FILE *out, const quarb_command *c) {
  fprintf(out, "usage: quarb %s%s%s\n\n%s.\n", c->name, c->args[0] != '\0' ? " " : "", c->args,
          c->summary);
  if (c->help != nullptr) fprintf(out, "\n%s", c->help);
}

// One row of a type listing: id, name, kind, dimensions, flags, vesk code.
void print_type(FILE *out, const qb_proto *p) {
  char dims[64] = "";
  size_t used = 0;
  for (int32_t i = 0; i < p->n_dims && used < sizeof dims - 12; ++i)
    used += size_t(snprintf(dims + used, sizeof dims - used, i ? ",%d" : "%d", int(p->dims[i])));
  fprintf(out, "%-6d %-24s %-7s %-16s 0x%-6x %d\n", int(p->id), p->name != nullptr ? p->name : "",
          kind_name(proto_kind(p)), dims, unsigned(p->flags), int(p->vesk_code));
}

void print_header(FILE *out) {
  fprintf(out, "%-6s %-24s %-7s %-16s %-8s %s\n", "id", "name", "kind", "dims", "flags", "vesk");
}

int32_t count_types() {
  int32_t n = 0;
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (reg_proto_at(id) != nullptr) ++n;
  return n;
}

// ---- quarb check ----

struct check_state {
  const char *path = nullptr;
  int32_t refused = 0;      // lines with at least one report
  int32_t last_refused = 0; // the line counted last
};

void after_piece(int32_t line, int32_t piece, void *arg) {
  auto *st = static_cast<check_state *>(arg);
  char where[64];
  if (piece == 2)
    printf("%s:%d: note: the line is longer than %d bytes: each piece of it is read as a "
           "line of its own\n",
           st->path, int(line), int(QB_PIECE_MAX));
  snprintf(where, sizeof where, ":%d", int(line));
  int32_t n = qh_err_count();
  if (n == 0) return;
  for (int32_t i = 0; i < n; ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) != 0) printf("%s%s: %s: %s\n", st->path, where, r.code, r.message);
  }
  qh_err_clear(); // printed: the stack never fills, however many lines are refused
  if (st->last_refused != line) {
    ++st->refused;
    st->last_refused = line;
  }
}

int run_check(int argc, char **argv) {
  int first = 1;
  if (first < argc && strcmp(argv[first], "--") == 0)
    ++first;
  else if (first < argc && argv[first][0] == '-' && argv[first][1] != '\0') {
    char what[160];
    snprintf(what, sizeof what,
             "unknown option '%.60s' (use -- before a file name beginning with -)", argv[first]);
    return quarb_usage_error("check", what);
  }
  if (first >= argc) return quarb_usage_error("check", "no definitions file given");

  qh_err_set_quiet(1);
  qh_err_clear();
  state_reset();
  if (reg_create() != 0) {
    quarb_print_reports(stderr, 0, "quarb");
    return 1;
  }
  const int32_t builtins = count_types();
  int32_t refused = 0, unreadable = 0;
  for (int i = first; i < argc; ++i) {
    check_state st;
    st.path = argv[i];
    int32_t rc = defs_load_file_cb(argv[i], after_piece, &st);
    // Open and read failures come outside any line.
    quarb_print_reports(stdout, 0, argv[i]);
    if (rc != 0) ++unreadable;
    refused += st.refused;
    qh_err_clear();
  }
  printf("quarb check: %d file%s, %d type%s defined, %d line%s refused", argc - first,
         argc - first == 1 ? "" : "s", int(count_types() - builtins),
         count_types() - builtins == 1 ? "" : "s", int(refused), refused == 1 ? "" : "s");
  if (unreadable != 0)
    printf(", %d file%s unreadable", int(unreadable), unreadable == 1 ? "" : "s");
  printf("\n");
  state_reset();
  return refused != 0 || unreadable != 0 ? 1 : 0;
}

// ---- quarb types ----

int run_types(int argc, char **argv) {
  bool old = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--old") == 0) {
      old = true;
    } else {
      char what[80];
      snprintf(what, sizeof what, "unknown argument '%.50s'", argv[i]);
      return quarb_usage_error("types", what);
    }
  }
  qh_err_set_quiet(1);
  qh_err_clear();
  int32_t rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
  if (quarb_print_reports(stderr, 0, "quarb") != 0)
    fputs("quarb: 'quarb check FILE' shows the line of each report\n", stderr);
  qh_err_clear();
  print_header(stdout);
  if (old) {
    int32_t n_old = 0;
    const qb_proto *old_defs = init_old_defs(&n_old);
    for (int32_t i = 0; i < n_old; ++i)
      print_type(stdout, &old_defs[i]);
  } else {
    for (int32_t id = 1; id < reg_slot_count(); ++id)
      if (const qb_proto *p = reg_proto_at(id)) print_type(stdout, p);
  }
  state_reset();
  return rc == 0 ? 0 : 1;
}

} // namespace

QUARB_COMMAND_HELP(
    check, "FILE...", "check definitions files line by line", run_check,
    "The files are parsed as start-up parses them: the built-in types first, then\n"
    "each file in the order given, so a later file may use the types of an earlier\n"
    "one. Every report is printed as FILE:LINE: CODE: message, followed by a summary.\n"
    "\n"
    "Exit status: 0 when every line was accepted, 1 when a line was refused or a\n"
    "file could not be read, 2 for a usage error.\n");
QUARB_COMMAND_HELP(
    types, "[--old]", "bring the library up from the settings and list the types", run_types,
    "Start-up reads the old, site and user definitions files named by the settings\n"
    "and lists the registered types: id, name, kind, dimensions, flags, vesk code.\n"
    "Reports go to the standard error stream.\n"
    "\n"
    "  --old   list the old definitions (the old file's types) instead\n"
    "\n"
    "Exit status: 0 on success, 1 when a definitions file could not be read, 2 for a\n"
    "usage error.\n");

QUARB_COMMAND_HELP(dump, "FILE", "print what a data file holds", quarb_cmd_dump,
                   quarb_cmd_dump_help);
QUARB_COMMAND_HELP(upgrade, "[--dry-run] IN [OUT]",
                   "write a data file again in the current layout under today's types",
                   quarb_cmd_upgrade, quarb_cmd_upgrade_help);
QUARB_COMMAND(object, "[-d NAME=BASE[:DIM]]... [-o FILE] ATTR=TEXT...",
              "set attributes of a sample object from text and print its attribute list",
              quarb_cmd_object);

quarb_command_reg::quarb_command_reg(quarb_command *c) noexcept {
  quarb_command **at = &command_list();
  while (*at != nullptr && strcmp((*at)->name, c->name) < 0)
    at = &(*at)->next;
  c->next = *at;
  *at = c;
}

int quarb_usage_error(const char *cmd, const char *what) {
  fprintf(stderr, "quarb %s: %s\n", cmd, what);
  if (const quarb_command *c = find_command(cmd))
    fprintf(stderr, "usage: quarb %s%s%s\n(quarb help %s shows more)\n", c->name,
            c->args[0] != '\0' ? " " : "", c->args, c->name);
  return 2;
}

bool quarb_wants_help(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      if (const quarb_command *c = find_command(argv[0])) command_usage(stdout, c);
      return true;
    }
  }
  return false;
}

int32_t quarb_print_reports(FILE *out, int32_t first, const char *prefix) {
  int32_t n = 0;
  for (int32_t i = first < 0 ? 0 : first; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) == 0) continue;
    if (prefix != nullptr)
      fprintf(out, "%s: %s: %s\n", prefix, r.code, r.message);
    else
      fprintf(out, "%s: %s\n", r.code, r.message);
    ++n;
  }
  return n;
}

namespace {

int run_main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const char *name = argv[1];
  if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
    usage(stdout);
    return 0;
  }
  if (strcmp(name, "help") == 0) {
    if (argc < 3) {
      usage(stdout);
      return 0;
    }
    const quarb_command *c = find_command(argv[2]);
    if (c == nullptr) {
      fprintf(stderr, "quarb: unknown command '%s'\n", argv[2]);
      return 2;
    }
    command_usage(stdout, c);
    return 0;
  }
  const quarb_command *c = find_command(name);
  if (c == nullptr) {
    fprintf(stderr, "quarb: unknown command '%s'\n", name);
    usage(stderr);
    return 2;
  }
  if (quarb_wants_help(argc - 1, argv + 1)) return 0;
  return c->run(argc - 1, argv + 1);
}

} // namespace

// Nothing the command throws ends the process: a failed allocation is a failure.
int main(int argc, char **argv) {
  try {
    return run_main(argc, argv);
  } catch (const std::bad_alloc &) {
    fputs("quarb: out of memory\n", stderr);
  } catch (const std::exception &e) {
    fprintf(stderr, "quarb: %s\n", e.what());
  } catch (...) {
    fputs("quarb: unexpected failure\n", stderr);
  }
  return 1;
}
