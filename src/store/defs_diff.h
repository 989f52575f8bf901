// Comparison of stored definitions with today's, by the casting rules: for one stored
// definition, what a stored value of it goes through when a data file is read under
// today's registry, told without a value: the path the cast (cast.cpp) takes and what
// may be lost on it, with the report loading gives.
#ifndef QUARB_STORE_DEFS_DIFF_H
#define QUARB_STORE_DEFS_DIFF_H

#include <stdint.h>

#include "types.h"

// What becomes of a stored type's values.
enum class defs_verdict : int32_t {
  unchanged, // taken as they are
  lossless,  // converted to today's layout, every stored element kept as it was
  lossy,     // converted, but values may change or elements be cut (how says which)
  dropped,   // dropped (code says with which report); an empty list may still pass
  local,     // kept as they are under a local type built from the stored definitions
};

// What a stored value goes through, as bits of defs_diff::how.
enum : uint32_t {
  DD_RENAMED = 1u << 0,   // its fixed id finds today's type of another name
  DD_BY_NAME = 1u << 1,   // its fixed id finds no type today; its name finds one
  DD_KIND = 1u << 2,      // the kind changes
  DD_DIMS = 1u << 3,      // the dimensions change
  DD_WARN = 1u << 4,      // an element conversion may lose information (E_QUARB_CAST_WARN)
  DD_BOOL = 1u << 5,      // integers or chars become tBool: non-zero values become 1, unreported
  DD_ROUND = 1u << 6,     // int to float: beyond 2^24 in magnitude rounded, unreported
  DD_CUT = 1u << 7,       // stored elements beyond today's extents are cut, unreported
  DD_BYTES_CUT = 1u << 8, // opaque bytes beyond today's value size are cut, unreported
  DD_ZEROED = 1u << 9,    // a record kind on either side: nothing converts, today's value is 0
  DD_TMARK = 1u << 10,    // today's type carries the t mark: loaded values are never saved
};

struct defs_diff {
  const qb_proto *stored = nullptr; // the stored definition
  const qb_proto *today = nullptr;  // today's prototype its values meet, or null for none
  defs_verdict verdict = defs_verdict::unchanged;
  uint32_t how = 0;
  // The code of the report loading gives for such a value: E_QUARB_CAST_WARN for a lossy
  // conversion that warns, the dropping report for a dropped one, E_QUARB_TEMP_PROTO for
  // a local type; null for none.
  const char *code = nullptr;
};

// What a value of stored definition s (an entry of ctx's table of stored definitions)
// goes through when loaded under today's registry, into *out. Like loading, it registers
// local prototypes along s's stored base chain when today's registry lacks s (reporting
// E_QUARB_TEMP_PROTO for each, or E_QUARB_CAST_FAILED), so that a later comparison finds
// them as a later value would. 0, or -1 when out of memory (reported).
int32_t defs_diff_one(qb_proto *s, qb_load_ctx *ctx, defs_diff *out);

// A stored definitions table of every prototype of today's registry, as a data file
// written now would hold them (sorted by id, as t_load_attrs_definition gives it; free
// it with t_free_attrs_definition): each one's name, id, flags without the local mark,
// base id, value size, dimensions and count slots. 0, or -1 when out of memory
// (reported; *defs null).
int32_t defs_diff_table(qb_proto **defs, int32_t *n_defs);

// ---- defined with the cast (cast.cpp) ----
// Today's prototype the cast gives a value of stored definition s: the one of its id for
// a fixed id, else the one of its name; null when there is none or it has no name.
qb_proto *store_cast_target(const qb_proto *s, qb_load_ctx *ctx);
// How one element of kind `from` converts to kind `to`: 0 as it is or without loss
// reported, 1 with the warning (E_QUARB_CAST_WARN), -1 not at all (E_QUARB_CAST_ERROR),
// -2 out of memory (reported). The record kind on either side converts nothing (0).
int32_t store_cast_elem_rule(uint32_t to, uint32_t from);

#endif
