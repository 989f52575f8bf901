// quarb: command-line tool for the people who write attribute definitions.
#include <stdio.h>
#include <string.h>

#include "core.h"

namespace {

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
  default: return "?";
  }
}

// Lists the registry in id order: id, name, kind, dimensions, flags, vesk code.
void list_types(FILE *out) {
  fprintf(out, "%-6s %-24s %-7s %-16s %-8s %s\n", "id", "name", "kind", "dims", "flags", "vesk");
  for (int32_t id = 1; id < g_reg.n_slots; ++id) {
    const qb_proto *p = g_reg.table[id];
    if (p == nullptr) continue;
    char dims[64] = "";
    size_t used = 0;
    for (int32_t i = 0; i < p->n_dims && used < sizeof dims - 12; ++i)
      used += size_t(snprintf(dims + used, sizeof dims - used, i ? ",%d" : "%d", p->dims[i]));
    fprintf(out, "%-6d %-24s %-7s %-16s 0x%-6x %d\n", p->id, p->name, kind_name(tt_kind(p)), dims,
            p->flags, p->vesk_code);
  }
}

void usage(FILE *out) {
  fputs("usage: quarb COMMAND\n"
        "\n"
        "commands:\n"
        "  types     list the registered attribute types\n"
        "  --help    show this help\n",
        out);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    usage(stdout);
    return 0;
  }
  if (strcmp(argv[1], "types") == 0) {
    if (!tt_registry_create()) return 1;
    list_types(stdout);
    tt_registry_destroy();
    return 0;
  }
  fprintf(stderr, "quarb: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
