// Binary save and load of definitions and attribute lists: the file modes of the value
// walker, the writer, the reader of the current and the three older layouts, and the two
// seams the reader calls for stored values that do not fit today's types (value casting)
// and for stored values whose type is lost (legacy skipping).
//
// Every item goes through the host's record I/O service (services/rec_io.h), except the
// single bytes and raw fields of section headers and the byte blocks of char and opaque
// data, which are plain stream calls. docs/file-format.md describes the format.
#ifndef QUARB_STORE_STORE_H
#define QUARB_STORE_STORE_H

#include <stdint.h>
#include <stdio.h>

#include "types.h"

// Layout markers of section headers.
constexpr int32_t QB_MARK_CURRENT = -274;
constexpr int32_t QB_MARK_EXTENDED = -256070349;

// ---- file modes of the value walker ----
// Moves the element data of one value or entry between buf and the stream: mode 3 loads
// into the zeroed buf, any other mode stores. 0, or -1 after a report (READ_ERROR or
// WRITE_ERROR). Clears the short-name mode on every path.
int32_t tt_load_store_attr_ptr(void *buf, FILE *f, qb_proto *p, const int32_t *counts,
                               uint32_t kind, int32_t mode);
// Sets the short-name mode for the next transfer (older layouts: 2 extended, 4 other).
void store_set_short_names(int32_t mode);

// ---- writing ----
// Whether p's attributes are never saved: it carries the t mark alone. The writer leaves
// such a type's records out of every list section and its definition out of the
// definitions section (unless another type written refers to it); a type with both
// marks is saved.
inline bool store_never_saved(const qb_proto *p) {
  return (p->flags & (QB_F_PMARK | QB_F_TMARK)) == QB_F_TMARK;
}
// The section header; 0, or -1 without a report.
int32_t tt_store_attr_header(FILE *f);
// One prototype record (with its field entries and base chain) unless already written.
int32_t tt_store_attr_proto(FILE *f, qb_proto *p, int32_t *counter);
// One attribute record: its prototype's name and its value.
int32_t tt_store_attr(FILE *f, qb_attr *rec);

// ---- reading ----
// A section header: the marker, or for a headerless section the byte that is its
// record count. 0, or -1 with the marker -1 (at the end of the file without a report).
int32_t tt_load_attr_header(FILE *f, int32_t *marker);
// The stored definition with the id, or null (an empty table is reported).
qb_proto *tt_find_stored_def(int32_t id, qb_load_ctx *ctx);
// The first stored definition of that name, or null.
qb_proto *store_find_stored_name(const char *name, qb_load_ctx *ctx);
// Today's prototype of stored definition d's name (d an entry of ctx's table, or any
// stored definition), or null.
qb_proto *store_current_proto(const qb_proto *d, qb_load_ctx *ctx);
// The stored definition each record of the list section being read came from, in list
// order (read.cpp).
struct store_origins;
// The watch of a load (summary.h).
struct store_watch;
// One attribute of a list section: 0, -120 (skipped) or -1. origins, when given, learns
// the stored definition of each record made, and names it when a later record lands on
// the same prototype; watch, when given, is told what became of the value.
int32_t tt_load_attr(FILE *f, qb_load_ctx *ctx, int32_t current, int32_t extended,
                     store_origins *origins = nullptr, store_watch *watch = nullptr);

// ---- seams for values that do not fit today's types ----
// Turns a value loaded in the layout of stored definition d into a value of today's
// prototype of that name (*proto set to it); *counts may be replaced. The buffer to
// store (buf itself when nothing changes), or null when the value is dropped (reported;
// buf and *counts are freed). A value dropped for lack of memory is reported as
// NO_MEMORY, which the reader takes as a failure of the section, not as a drop.
// watch, when given, is told the value's fate (summary.h).
void *tt_cast_attr_value(void *buf, qb_proto *d, qb_load_ctx *ctx, int32_t **counts,
                         qb_proto **proto, store_watch *watch = nullptr);
// The plan of a cast of a value of stored definition s (with its entry's count vector)
// to today's prototype d: the two working dimension lists, padded to one length, their
// variable levels filled in (a stored one from the next count slot, today's from the
// stored extent within its bound), and the bytes of the stored value and of today's.
struct qb_cast_plan {
  int32_t n = 0;
  int32_t *sv = nullptr; // stored list
  int32_t *cv = nullptr; // today's list
  int64_t src_bytes = -1;
  int64_t dst_bytes = -1;
};
// 0; -1 beyond any prototype's levels; -2 out of memory. Free with store_free_cast_plan
// (also after a failure).
int32_t store_cast_plan(const qb_proto *s, const int32_t *counts, const qb_proto *d,
                        qb_cast_plan *plan);
void store_free_cast_plan(qb_cast_plan *plan);
// Whether a value of s is a value of d as it is: the same kind, the same dimensions (the
// shorter list padded with 1), both multi-entry or neither, the same count slots.
bool store_same_layout(const qb_proto *d, const qb_proto *s);
// Elements of one step of a working list: fixed entries as themselves, the first
// variable one as its extent, later ones as 1; QB_MAX_VALUE_BYTES + 1 for any count
// beyond QB_MAX_VALUE_BYTES.
int64_t store_sub_count(const int32_t *v, int32_t n);

// Registers local prototypes (marked local) along the stored base chain of s, from its
// deepest entry up, so that a value of a type the registry lacks keeps its stored
// layout; today's prototype of s's name, or null (reported: a chain entry the registry
// defines otherwise, a chain that loops).
qb_proto *tt_register_local_attr(qb_proto *s, qb_load_ctx *ctx);
// Passes over the value of a record whose stored prototype is unknown, the stream behind
// its id or name; 0, or non-zero when it could not.
int32_t tt_skip_bad_attr(FILE *f, int32_t current);
// Passes over a legacy value of vesk type code `type` (1 to 6) and element count k; 0 or
// -1. A stored count other than k is reported (E_QUARB_DIM_INCONSISTANT) and followed.
int32_t old_AV_load(FILE *f, int32_t type, int32_t k);
// Plain little-endian reads of the legacy skipper: 1 when the bytes were read, else 0.
int32_t old_read_int(FILE *f, void *v);
int32_t old_read_real(FILE *f, void *v);
int32_t old_read_short(FILE *f, int16_t *v);
// A string of a 2-byte length into a new buffer (*s), or 0.
int32_t old_read_str(FILE *f, char **s);

#endif
