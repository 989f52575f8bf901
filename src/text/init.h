// Start-up: the old definitions (first pass) and the current registry (second pass) from
// the three definitions files the settings name, and the release of stored definitions
// tables. t_init_attr (in quarb.h) succeeds only when it did all it was asked: every
// built-in type, every file read and every line registered that could be.
#ifndef QUARB_TEXT_INIT_H
#define QUARB_TEXT_INIT_H

#include <stdint.h>

#include "state.h"
#include "types.h"

// Moves every prototype of table into the old definitions and empties its slots.
// 0, or -1 after a report (the prototypes are then freed).
int32_t tt_build_old_defs(qb_proto **table, int32_t n_slots);
// The old definitions (sorted by ascending id) and their number.
inline qb_proto *init_old_defs(int32_t *n) {
  *n = g_qb.n_old_defs;
  return g_qb.old_defs;
}

#endif
