// Values in memory: the transfer modes, the memory modes of the value walker (copy in and
// out through the value's shape), count vectors and the pending vector, the get and set
// accessors over an argument cursor, and merging.
#ifndef QUARB_CORE_VALUES_H
#define QUARB_CORE_VALUES_H

#include <stdint.h>

#include "args.h"
#include "types.h"

// Transfer modes of the value walker; bit 0 set means into the stored value.
enum : int32_t {
  QB_MODE_GET = 0,
  QB_MODE_SET = 1,
  QB_MODE_STORE = 2,
  QB_MODE_LOAD = 3,
  QB_MODE_PRINT = 4,
  QB_MODE_PARSE = 5,
};

// Memory transfer of a value or entry from src to dst (mode GET normalises tBool words
// to 0 or 1). A kind without layout, a size beyond the bound or a string that cannot be
// copied gives -1; dst then holds no string of this call.
int32_t tt_copy_attr_value(void *dst, const void *src, qb_proto *p, const int32_t *counts,
                           uint32_t kind, int32_t mode);

// Adopts a heap vector of n slots as the pending count vector (a previous one is freed).
// A vector of another length than the prototype's is resized when consumed, zero-filled.
void val_set_pending_counts(int32_t *counts, int32_t n);

// The pending count vector, null when none is set.
const int32_t *val_pending_counts();

// The prototype of an accessor's id (made absolute): null without a report for a null cell
// or an id outside the table, null after NOT_FOUND_ID (function func) for an empty slot or
// a prototype without name. *abs_id receives the absolute id.
qb_proto *val_accessor_proto(qb_attr **cell, int32_t id, const char *func, int32_t *abs_id);
// A count vector for p: the pending one, or the key ints (and slot 0 when include_slot0)
// from args, highest slot first. Null (reported) when out of memory or over a bound.
int32_t *tt_get_attr_counts(qb_proto *p, tt_args *args, int32_t include_slot0);
// 1 when counts respects every bound of p's bounded levels, 0 otherwise.
int32_t tt_check_attr_counts(const qb_proto *p, const int32_t *counts);
// Sets a single value of a plain kind from the cursor into the zeroed buffer; 0 or -1.
int32_t tt_set_plain_value(qb_proto *p, void *buf, tt_args *args);
// The buffer and vector pass into the list, replacing the attribute's value; on failure
// (-1: out of memory, a multi-entry value without vector) they are freed and the list is
// as it was.
int32_t tt_replace_attr_value(qb_attr **cell, qb_proto *p, void *buf, int32_t *counts);
// Internal twins of dt_get_val / dt_set_val over an argument cursor (reports name the
// dt_ functions); 1 or 0.
int32_t val_get(qb_attr **cell, int32_t id, tt_args *args);
int32_t val_set(qb_attr **cell, int32_t id, tt_args *args);
// Merges one source record into the list of dst (appending or replacing); 0, or -1 with
// dst as it was.
int32_t tt_merge_attr(qb_attr *src, qb_attr **dst);

#endif
