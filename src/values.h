// Attribute lists, the value walker and its transfer modes, and the argument cursor.
#ifndef QUARB_VALUES_H
#define QUARB_VALUES_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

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
extern int32_t *g_pending_counts;

// ---- value walker ----
int32_t tt_walk_attr_value(void *stored, void *outside, qb_proto *p, int32_t *counts, int32_t mode);
int32_t tt_copy_attr_value(void *dst, const void *src, qb_proto *p, const int32_t *counts,
                           uint32_t kind, int32_t mode);
// Print mode: appends the text of record rec to *text.
int32_t tt_print_attr_value(qb_attr *rec, char **text, qb_proto *p, int32_t *counts, uint32_t kind);
// Parse mode: fills the zeroed buffer buf from the tokens of text.
int32_t tt_parse_attr_value(void *buf, char *text, qb_proto *p, int32_t *counts, uint32_t kind);

// ---- count vectors and values ----
int32_t *tt_get_attr_counts(qb_proto *p, tt_args *args, int32_t include_slot0);
int32_t tt_check_attr_counts(const qb_proto *p, const int32_t *counts);
int32_t tt_set_plain_value(qb_proto *p, void *buf, tt_args *args);
int32_t tt_replace_attr_value(qb_attr **cell, qb_proto *p, void *buf, int32_t *counts);

// ---- attribute lists ----
qb_attr *tt_find_attr(qb_attr **cell, int32_t id);
qb_entry *tt_find_attr_entry(qb_attr *rec, const int32_t *counts, int32_t n_counts);
int32_t tt_put_attr_entry(qb_proto *p, qb_attr *rec, void *buf, int32_t *counts);
int32_t tt_insert_attr_entry(qb_proto *p, qb_attr *rec, void *buf, int32_t *counts);
int32_t tt_add_attr_value(qb_attr **cell, qb_proto *p, void *buf, int32_t *counts, int32_t expected);
void tt_free_attr_value(void *buf, qb_proto *p, const int32_t *counts);
int32_t tt_release_attr(qb_attr *rec, qb_attr **cell, int32_t *kept);

// Undo switch: non-zero while recording is on.
extern int32_t g_undo_on;

#endif
