// Attribute lists, the value walker and its transfer modes, and the argument cursor.
#ifndef QUARB_VALUES_H
#define QUARB_VALUES_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core.h"

// Transfer modes of the value walker; bit 0 set means into the stored value.
enum : int32_t {
  QB_MODE_GET = 0,
  QB_MODE_SET = 1,
  QB_MODE_STORE = 2,
  QB_MODE_LOAD = 3,
  QB_MODE_PRINT = 4,
  QB_MODE_PARSE = 5,
};

// Argument cursor: the variadic arguments of the value accessors, read in order by kind,
// whether they come from a C argument list, an array of 8-byte value slots or a peer.
class tt_args {
public:
  virtual ~tt_args() = default;
  virtual int32_t next_int() = 0;   // an int: the low 32 bits of its slot
  virtual double next_double() = 0; // a double (a float passed by value arrives as one)
  virtual void *next_ptr() = 0;     // a pointer
};

// Cursor over a started C argument list (copied, so the caller's list is not consumed).
class tt_va_args final : public tt_args {
public:
  explicit tt_va_args(va_list src) { va_copy(ap_, src); }
  ~tt_va_args() override { va_end(ap_); }
  tt_va_args(const tt_va_args &) = delete;
  tt_va_args &operator=(const tt_va_args &) = delete;
  int32_t next_int() override { return va_arg(ap_, int32_t); }
  double next_double() override { return va_arg(ap_, double); }
  void *next_ptr() override { return va_arg(ap_, void *); }

private:
  va_list ap_;
};

// Cursor over an array of 8-byte value slots; past its end it yields zeros.
class tt_slot_args final : public tt_args {
public:
  tt_slot_args(const qb_value_slot *slots, size_t n) : slots_(slots), n_(n) {}
  int32_t next_int() override { return i_ < n_ ? slots_[i_++].i : 0; }
  double next_double() override { return i_ < n_ ? slots_[i_++].d : 0.0; }
  void *next_ptr() override { return i_ < n_ ? const_cast<void *>(slots_[i_++].p) : nullptr; }

private:
  const qb_value_slot *slots_;
  size_t n_;
  size_t i_ = 0;
};

// Pending count vector: set by the remote package, consumed by the next count-vector build.
// g_pending_slots is the number of slots it holds (-1: trusted to hold the prototype's
// count-slot number); a vector of another length is resized to the prototype's, zero-filled.
extern int32_t *g_pending_counts;
extern int32_t g_pending_slots;
// Adopts a heap vector of n slots as the pending count vector (a previous one is freed).
void tt_set_pending_counts(int32_t *counts, int32_t n);

// ---- value walker ----
int32_t tt_walk_attr_value(void *stored, void *outside, qb_proto *p, int32_t *counts, int32_t mode);
int32_t tt_copy_attr_value(void *dst, const void *src, qb_proto *p, const int32_t *counts,
                           uint32_t kind, int32_t mode);
// Print mode: appends the text of record rec to *text.
int32_t tt_print_attr_value(qb_attr *rec, char **text, qb_proto *p, int32_t *counts, uint32_t kind);
// Parse mode: fills the zeroed buffer buf from the tokens of text.
int32_t tt_parse_attr_value(void *buf, char *text, qb_proto *p, int32_t *counts, uint32_t kind);

// A heap copy of s (not null), or null when out of memory.
inline char *tt_strdup(const char *s) {
  size_t n = strlen(s) + 1;
  auto *c = static_cast<char *>(malloc(n));
  if (c != nullptr) memcpy(c, s, n);
  return c;
}

// ---- count vectors and values ----
// The prototype of an accessor's id (made absolute): null without a report for a null cell
// or an id outside the table, null after "E_QUARB_NOT_FOUND_ID" (function func) for an
// empty slot or a prototype without name. *abs_id receives the absolute id.
qb_proto *tt_accessor_proto(qb_attr **cell, int32_t id, const char *func, int32_t *abs_id);
int32_t *tt_get_attr_counts(qb_proto *p, tt_args *args, int32_t include_slot0);
int32_t tt_check_attr_counts(const qb_proto *p, const int32_t *counts);
int32_t tt_set_plain_value(qb_proto *p, void *buf, tt_args *args);
// The buffer and vector pass into the list; on failure (-1: out of memory, a multi-entry
// value without vector) they are freed, the list is unchanged.
int32_t tt_replace_attr_value(qb_attr **cell, qb_proto *p, void *buf, int32_t *counts);

// ---- attribute lists ----
// The entry and value stores below take over buf and counts on every path: 0 on success;
// -1 (out of memory, null cell, a multi-entry value without count vector) after freeing
// them with their strings.
qb_attr *tt_find_attr(qb_attr **cell, int32_t id);
qb_entry *tt_find_attr_entry(qb_attr *rec, const int32_t *counts, int32_t n_counts);
int32_t tt_put_attr_entry(qb_proto *p, qb_attr *rec, void *buf, int32_t *counts);
int32_t tt_insert_attr_entry(qb_proto *p, qb_attr *rec, void *buf, int32_t *counts);
int32_t tt_add_attr_value(qb_attr **cell, qb_proto *p, void *buf, int32_t *counts,
                          int32_t expected);
void tt_free_attr_value(void *buf, qb_proto *p, const int32_t *counts);
int32_t tt_release_attr(qb_attr *rec, qb_attr **cell, int32_t *kept);

// Undo switch: non-zero while recording is on.
extern int32_t g_undo_on;

// ---- additions: sizes, the internal twins of the value accessors, merging, recording ----
// Count slots of a multi-entry prototype's vectors: its count-slot number, and 1 for the
// opaque base type (count-slot number 0), whose values are treated like its derived types'.
inline int32_t tt_attr_count_slots(const qb_proto *p) { return p->n_counts > 0 ? p->n_counts : 1; }
// Largest buffer a value or entry may have, in bytes.
constexpr int64_t QB_MAX_VALUE_BYTES = INT32_MAX;
// Element count with the vector, computed without wrapping: -1 when slot 0 is negative,
// QB_MAX_VALUE_BYTES + 1 when it exceeds the bound.
int64_t tt_attr_elem_count64(const qb_proto *p, const int32_t *counts);
// Bytes of a value (single-valued, counts null) or entry: -1 for a kind without layout
// (record), a negative element count or a size above QB_MAX_VALUE_BYTES. Check before
// every allocation of a value or entry buffer.
int64_t tt_attr_value_bytes(const qb_proto *p, const int32_t *counts);
// Zero-filled heap buffer of bytes (at least one byte, so that an empty value has an
// address); null for a negative size or when out of memory.
void *tt_alloc_value(int64_t bytes);
// Internal twins of dt_get_val / dt_set_val over an argument cursor (reports name the
// dt_ functions).
int32_t tt_get_val(qb_attr **cell, int32_t id, tt_args *args);
int32_t tt_set_val(qb_attr **cell, int32_t id, tt_args *args);
// Merges one source record into the list of dst (appending or replacing); 0 or non-zero.
int32_t tt_merge_attr(qb_attr *src, qb_attr **dst);
// Makes room in rec's entry table for `more` entries beyond its n_entries; 0 or -1.
int32_t tt_grow_attr_entries(qb_attr *rec, int64_t more);
// Entry comparison (memcmp of the key slots, entry key length bytes from slot 1), for
// qsort/bsearch over qb_entry; tt_find_attr_entry sets the key length.
int32_t tt_cmp_attr_entry(const void *a, const void *b);
extern int32_t g_entry_key_len;
// Frees an entry table block (not its entries) and forgets its spare room. Every entry
// table is released through this (or t_clear_attr_data), never with a bare free().
void tt_free_attr_table(void *table);
// Records "attribute added" (frame 138) when recording is on and the service opens a frame.
void tt_undo_record_added(qb_attr **cell, int32_t id);

#endif
