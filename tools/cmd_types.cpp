// quarb types: brings the library up from the settings and lists the registered types,
// or the old definitions.
#include <stdio.h>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "init.h"
#include "qh_err.h"
#include "quarb_cmd.h"
#include "registry.h"
#include "state.h"
#include "tool_files.h"

namespace {

// Starts the library from the settings, then writes the registered types or, with --old, the old
// definitions, as a table or as one JSON document. Both forms take their rows from the same two
// sources and differ only in how they format a row. A failed start-up does not stop the listing:
// it shows in the reports and the exit status. The error stack must be read before it is cleared,
// and the types before state_reset.
constexpr cli_text kText = {
    "types", "[--old]", "bring the library up from the settings and list the types",
    "Start-up reads the old, site and user definitions files named by the settings\n"
    "and lists the registered types: id, name, kind, dimensions, flags, vesk code.\n"
    "Reports go to the standard error stream. With --json the listing goes to the\n"
    "standard output as one JSON document (see docs/commands.md): command, status,\n"
    "startup (complete, reports) and types (id, name, kind, dims, flags, base, vesk).\n",
    "Exit status: 0 on success, 1 when a definitions file could not be read, 2 for a\n"
    "usage error.\n"};

// One row of a type listing: id, name, kind, dimensions, flags, vesk code.
void print_type(FILE *out, const qb_proto *p) {
  char dims[64] = "";
  size_t used = 0;
  // An item takes at most 12 characters, a comma and an 11-character number such as -2147483648.
  // The last one allowed starts at 51 and ends at 63, which leaves the 64th byte for the
  // terminator. Further dimensions are left out of the row; the JSON form has them all.
  for (int32_t i = 0; i < p->n_dims && used < sizeof dims - 12; ++i)
    used += size_t(snprintf(dims + used, sizeof dims - used, i ? ",%d" : "%d", int(p->dims[i])));
  fprintf(out, "%-6d %-24s %-7s %-16s 0x%-6x %d\n", int(p->id), p->name != nullptr ? p->name : "",
          kind_name(proto_kind(p)), dims, unsigned(p->flags), int(p->vesk_code));
}

using json = nlohmann::ordered_json;

json type_of(const qb_proto *p) {
  json dims = json::array();
  for (int32_t i = 0; i < p->n_dims; ++i)
    dims.push_back(p->dims[i]);
  return {{"id", p->id},
          {"name", p->name != nullptr ? p->name : ""},
          {"kind", kind_name(proto_kind(p))},
          {"dims", dims},
          {"flags", p->flags},
          {"base", p->base_id},
          {"vesk", p->vesk_code}};
}

// The listing as one JSON document.
void print_json(int32_t rc, bool old) {
  json doc;
  doc["command"] = "types";
  // The same 0 or 1 that run_types returns, whatever nonzero value start-up gave.
  doc["status"] = rc == 0 ? 0 : 1;
  json reports = json::array();
  // Reads the reports still on the error stack, so the caller clears it only afterwards.
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) != 0) reports.push_back({{"code", r.code}, {"message", r.message}});
  }
  doc["startup"] = {{"complete", rc == 0}, {"reports", reports}};
  json types = json::array();
  if (old) {
    int32_t n_old = 0;
    const qb_proto *old_defs = init_old_defs(&n_old);
    for (int32_t i = 0; i < n_old; ++i)
      types.push_back(type_of(&old_defs[i]));
  } else {
    // Ids start at 1, and a slot without a type gives null and no entry, so the listed ids can
    // have gaps.
    for (int32_t id = 1; id < reg_slot_count(); ++id)
      if (const qb_proto *p = reg_proto_at(id)) types.push_back(type_of(p));
  }
  doc["types"] = std::move(types);
  // Text that is not UTF-8 (a name in a file of another encoding) is written with U+FFFD.
  fputs(doc.dump(2, ' ', false, json::error_handler_t::replace).c_str(), stdout);
  fputs("\n", stdout);
}

int run_types(int argc, char **argv) {
  cli_command cli(kText);
  bool old = false;
  bool as_json = false;
  cli.flag("--old", old, "list the old definitions (the old file's types) instead");
  cli.flag("--json", as_json, "write one JSON document in place of the listing");
  // A result of 0 or more is the exit status after the help or a usage error; the library is not
  // up yet, so there is nothing to reset.
  if (int rc = cli.parse(stdout, stderr, argc, argv); rc >= 0) return rc;

  // Set before start-up so that its reports stay on the stack and are printed once, below or in
  // the JSON.
  qh_err_set_quiet(1);
  qh_err_clear();
  int32_t rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
  if (as_json) {
    print_json(rc, old);
    qh_err_clear();
    if (rc != 0) quarb_explain_settings(stderr);
    state_reset();
    return rc == 0 ? 0 : 1;
  }
  if (quarb_print_reports(stderr, 0, "quarb") != 0)
    fputs("quarb: 'quarb check FILE' shows the line of each report\n", stderr);
  qh_err_clear();
  if (rc != 0) quarb_explain_settings(stderr);
  // The widths match print_type's: its flags are 0x and six places, hence 8 here.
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
