// The value walker: one dispatcher over the transfer modes, for callers that choose the
// mode at run time. Each mode lives with its subsystem and walks the value's shape:
// memory get and set (core/values), print and parse (text/print, text/parse), file store
// and load (store/transfer). Callers that know their mode call it
// directly.
#ifndef QUARB_WALKER_H
#define QUARB_WALKER_H

#include <stdint.h>

#include "types.h"
#include "values.h"

// Moves a value between its stored form and the outside in the given mode: GET copies
// stored to outside, SET outside to stored, PRINT appends the text of record stored to
// the heap text *outside, PARSE fills the buffer stored from the text outside, STORE and
// LOAD move the element data between stored and the stream outside. 0, or -1 (null
// arguments, an unknown mode, or the mode's own failure).
int32_t tt_walk_attr_value(void *stored, void *outside, qb_proto *p, int32_t *counts, int32_t mode);

#endif
