// The value walker's dispatcher.
#include "walker.h"
#include "parse.h"
#include "print.h"
#include "store.h"

// Routes a mode chosen at run time to the routine that carries it out. Get and set share one copy
// routine with its operands swapped, while store and load share one that is told the mode; outside
// is cast by mode alone, so its type must match.
int32_t tt_walk_attr_value(void *stored, void *outside, qb_proto *p, int32_t *counts,
                           int32_t mode) {
  if (stored == nullptr || outside == nullptr || p == nullptr) return -1;
  uint32_t kind = proto_kind(p);
  switch (mode) {
  case QB_MODE_GET: return tt_copy_attr_value(outside, stored, p, counts, kind, mode);
  case QB_MODE_SET: return tt_copy_attr_value(stored, outside, p, counts, kind, mode);
  case QB_MODE_PRINT:
    return tt_print_attr_value(static_cast<qb_attr *>(stored), static_cast<char **>(outside), p,
                               counts, kind);
  case QB_MODE_PARSE:
    return tt_parse_attr_value(stored, static_cast<char *>(outside), p, counts, kind);
  case QB_MODE_STORE:
  case QB_MODE_LOAD:
    return tt_load_store_attr_ptr(stored, static_cast<FILE *>(outside), p, counts, kind, mode);
  default: return -1;
  }
}
