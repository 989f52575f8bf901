// quarb types: brings the library up from the settings and lists the registered types,
// or the old definitions.
#include <stdio.h>

#include "cli.h"
#include "init.h"
#include "qh_err.h"
#include "quarb_cmd.h"
#include "registry.h"
#include "state.h"
#include "tool_files.h"

namespace {

constexpr cli_text kText = {
    "types", "[--old]", "bring the library up from the settings and list the types",
    "Start-up reads the old, site and user definitions files named by the settings\n"
    "and lists the registered types: id, name, kind, dimensions, flags, vesk code.\n"
    "Reports go to the standard error stream.\n",
    "Exit status: 0 on success, 1 when a definitions file could not be read, 2 for a\n"
    "usage error.\n"};

// One row of a type listing: id, name, kind, dimensions, flags, vesk code.
void print_type(FILE *out, const qb_proto *p) {
  char dims[64] = "";
  size_t used = 0;
  for (int32_t i = 0; i < p->n_dims && used < sizeof dims - 12; ++i)
    used += size_t(snprintf(dims + used, sizeof dims - used, i ? ",%d" : "%d", int(p->dims[i])));
  fprintf(out, "%-6d %-24s %-7s %-16s 0x%-6x %d\n", int(p->id), p->name != nullptr ? p->name : "",
          kind_name(proto_kind(p)), dims, unsigned(p->flags), int(p->vesk_code));
}

int run_types(int argc, char **argv) {
  cli_command cli(kText);
  bool old = false;
  cli.flag("--old", old, "list the old definitions (the old file's types) instead");
  if (int rc = cli.parse(stdout, stderr, argc, argv); rc >= 0) return rc;

  qh_err_set_quiet(1);
  qh_err_clear();
  int32_t rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
  if (quarb_print_reports(stderr, 0, "quarb") != 0)
    fputs("quarb: 'quarb check FILE' shows the line of each report\n", stderr);
  qh_err_clear();
  if (rc != 0) quarb_explain_settings(stderr);
  fprintf(stdout, "%-6s %-24s %-7s %-16s %-8s %s\n", "id", "name", "kind", "dims", "flags", "vesk");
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

QUARB_COMMAND_CLI(types, kText, run_types);
