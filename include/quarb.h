/*
 * quarb: typed, named attributes for host objects.
 *
 * Results: one convention per group.
 *   0 / -1        0 success, -1 failure: t_init_attr (0 also on every later call),
 *                 t_del_attr (0 also when absent), t_clr_rem_attrs, t_rem_attrs,
 *                 t_clear_attr_data, t_dupl_attlist, t_get_attlist, t_pr_attlist,
 *                 t_store_attrs_definition, t_load_attrs_definition
 *   1 / 0         1 success, 0 failure: t_get_val, t_set_val, dt_get_val, dt_set_val,
 *                 t_get_val_list, t_set_val_list (all n, also n <= 0), t_set_attr_value,
 *                 t_get_attr, t_set_attr, t_write_attrs
 *   1 / 0 answer  yes or no, never a failure: t_is_in_attlist, t_with_attr
 *   id or 0       t_create_attribute_def, t_create_attribute_array_def, t_tratt_name_to_id
 *   count or -1   t_read_attrs, t_read_attrs_summary (the records loaded)
 *   pointer/null  t_tratt_id_to_name (borrowed)
 *   code          t_att_type (a kind letter, 0 for double or unknown), t_vesk_att_type
 *                 (41 when none applies or unknown)
 *   exceptions    t_get_attr_def: 0, -120 unknown name, -1 out of memory;
 *                 t_merge_attrs, t_merge_proto_attrs: 0, or the first failing copy's
 *                 non-zero result; start_pack_attr: the bus's result, non-zero on success;
 *                 always the same: t_free_attr_def 0, t_free_attlist 0,
 *                 t_free_attrs_definition 1, t_clear_local_attrs 0;
 *                 t_load_counts_lossy: 1 or 0;
 *                 no result: t_insert_all_attptr, t_set_attributes_undo, t_free_load_summary
 * Reasons: a failure pushes its reasons onto the host's error stack (err_push,
 * services/err_stack.h), innermost first; a few report nothing (for instance reading
 * an absent attribute, a null list cell, an id out of range). With quarb's default services
 * (quarb_host), read them back with qh_err_count, qh_err_get and qh_err_format
 * (qh_err.h), or set QUARB_REPORTS=stderr to have each printed to stderr as it arrives.
 *
 * Conventions
 * - Every function has C linkage and reports failures through its result and the
 *   host's error stack; none throws.
 * - Ids: most operations accept a negated id and use its absolute value; the
 *   exceptions are named below.
 * - A "list cell" is the address of an object's list head (qb_attr *); an empty list
 *   is a null head. The library never allocates or frees the cell itself.
 * - Memory is the standard malloc/free heap. Values and texts handed out are fresh
 *   copies that the caller frees with free() unless stated otherwise.
 * - One thread at a time: the library keeps process-wide state and takes no locks.
 */
#ifndef QUARB_H
#define QUARB_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#if defined(QUARB_BUILD)
#define QUARB_API __declspec(dllexport)
#elif defined(QUARB_STATIC)
#define QUARB_API
#else
#define QUARB_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QUARB_API __attribute__((visibility("default")))
#else
#define QUARB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Attribute record: one attribute of an object (24 bytes). */
typedef struct qb_attr {
  struct qb_attr *next; /* next record of the object's list */
  int32_t id;           /* the prototype's (positive) id */
  int32_t n_entries;    /* entries in data, for list-valued and opaque prototypes */
  void *data;           /* value buffer, or the entry table (qb_entry[]) */
} qb_attr;

/* Value entry of a list-valued or opaque attribute (16 bytes). */
typedef struct qb_entry {
  void *data;      /* element buffer */
  int32_t *counts; /* count vector: slot 0 the element count input, slots 1.. the key */
} qb_entry;

/* Text-list node: one attribute as name and text (24 bytes). */
typedef struct qb_text_node {
  struct qb_text_node *next;
  char *name; /* copy of the prototype's name */
  char *text; /* the value's text */
} qb_text_node;

/* Attribute definition block of t_get_attr_def (24 bytes, zero-filled). */
typedef struct qb_attr_def {
  int32_t cls; /* 1 p mark, 2 t mark, 0 neither */
  int32_t id;
  int32_t reserved[4];
} qb_attr_def;

/* Prototype (attribute type); also the element type of a stored definitions table. */
typedef struct qb_proto qb_proto;

/* Load context of t_read_attrs: its address is the list cell of the object. */
typedef struct qb_load_ctx {
  qb_attr *head;
  qb_proto *defs;
  int32_t n_defs;
} qb_load_ctx;

/* One 8-byte value slot of t_set_val_list: the value itself or a pointer to it. */
typedef union qb_value_slot {
  char c;
  int32_t i;
  double d;
  const char *s;
  const void *p;
  int64_t raw;
} qb_value_slot;

/* ---- start-up ---- */

/* Brings the library up once; the arguments go to the environment service unchanged.
   0 on success and on every later call, -1 when a definitions file could not be read. */
QUARB_API int32_t t_init_attr(void *a1, void *a2, void *a3, void *a4);

/* ---- definitions ---- */

/* class: 1 p mark, 2 t mark, else neither. id: in, the requested id (> 0 exactly
   that id, <= 0 any free id), out, the registered id (0 on failure); may be null.
   Result: the prototype's id, or 0. */
QUARB_API int32_t t_create_attribute_def(const char *name, const char *base, int32_t cls,
                                         int32_t *id);
/* dim != 0: a fixed array of |dim|; 0: a list. */
QUARB_API int32_t t_create_attribute_array_def(const char *name, const char *base, int32_t dim,
                                               int32_t cls, int32_t *id);
/* The id of the named prototype, or 0. */
QUARB_API int32_t t_tratt_name_to_id(const char *name);
/* The prototype's own name (borrowed: do not free), or null. */
QUARB_API const char *t_tratt_id_to_name(int32_t id);
/* Letter code of the kind: 'R' 'c' 'i' 'r' 'b' 's' 'o'; 0 for double or unknown. */
QUARB_API int32_t t_att_type(int32_t id);
/* The vesk type code, 41 when none applies or the id is unknown. */
QUARB_API int32_t t_vesk_att_type(int32_t id);
/* 0 with *def set to a new block (free it with t_free_attr_def); -120 unknown name;
   -1 when the block cannot be allocated. */
QUARB_API int32_t t_get_attr_def(const char *name, qb_attr_def **def);
/* Frees *def and sets it to null; 0. */
QUARB_API int32_t t_free_attr_def(qb_attr_def **def);
/* Releases a stored definitions table read from a file (the caller's pointer keeps its
   value), or forgets the library's old definitions (the pointer is set to null); 1. */
QUARB_API int32_t t_free_attrs_definition(qb_proto **defs, int32_t n_defs);

/* ---- attribute lists ---- */

/* 1 when a record of exactly this id (not made absolute) is in the list. */
QUARB_API int32_t t_is_in_attlist(qb_attr **cell, int32_t id);
/* 1 when the cell is not null and the list is not empty. */
QUARB_API int32_t t_with_attr(qb_attr **cell);
/* Deletes the attribute; 0 when deleted or absent, -1 when it could not be released. */
QUARB_API int32_t t_del_attr(qb_attr **cell, int32_t id);
/* Frees every record and empties the list; 0, or -1. */
QUARB_API int32_t t_clr_rem_attrs(qb_attr **cell);
/* Removes all attributes of the object (recorded for undo when recording is on); 0 or -1. */
QUARB_API int32_t t_rem_attrs(qb_attr **cell);
/* Frees the record's data (not the record); 0, or -1 when its prototype is gone. */
QUARB_API int32_t t_clear_attr_data(qb_attr *rec);
/* Appends a record taking over rec's data, replacing any record of rec->id; sets the
   prototype's usage count to n_users, raised to the number of records of it that exist
   when it is lower (0 asks for exactly that number). The id is not made absolute.
   1, or 0. */
QUARB_API int32_t t_set_attr_value(qb_attr **cell, int32_t id, int32_t n_users, qb_attr *rec);
/* Sets the list head to the given chain. */
QUARB_API void t_insert_all_attptr(qb_attr **cell, qb_attr *chain);

/* ---- values ---- */

/* Reads a value. Single-valued: one pointer to a buffer of the value size. List-valued:
   the key ints (highest slot first), an int32_t * for the element count, and a void **
   that receives a fresh copy of the elements (null when no entry has the key).
   1 on success, 0 on failure. */
QUARB_API int32_t t_get_val(qb_attr **cell, int32_t id, ...);
/* Sets a value. List-valued: the count ints of the free (0) levels (highest slot first,
   slot 0 last), then a pointer to the elements; fixed array: a pointer to the value;
   otherwise the value itself (char, int, tBool as int, float as double, string pointer,
   double). A type whose outer level is fixed or bounded over a variable one takes no
   count here and is refused (E_QUARB_OUTER_BOUND): set it as text. 1 or 0. */
QUARB_API int32_t t_set_val(qb_attr **cell, int32_t id, ...);
QUARB_API int32_t dt_get_val(qb_attr **cell, int32_t id, va_list args);
QUARB_API int32_t dt_set_val(qb_attr **cell, int32_t id, va_list args);
/* t_get_val for n objects, single-valued prototypes only; id not made absolute. */
QUARB_API int32_t t_get_val_list(qb_attr ***cells, int32_t n, int32_t id, void **dests);
/* t_set_val for n objects, single-valued prototypes only; id not made absolute. */
QUARB_API int32_t t_set_val_list(qb_attr ***cells, int32_t n, int32_t id,
                                 const qb_value_slot *values);
/* Copies every attribute of src into dst; 0, or the first failing copy's result. */
QUARB_API int32_t t_merge_attrs(qb_attr **dst, qb_attr **src);
/* As t_merge_attrs, for prototypes with the p mark and without the t mark only. */
QUARB_API int32_t t_merge_proto_attrs(qb_attr **dst, qb_attr **src);
/* Replaces dst's attributes by copies of src's; 0, or -1. */
QUARB_API int32_t t_dupl_attlist(qb_attr **src, qb_attr **dst);

/* ---- undo ---- */

/* Non-zero switches undo recording on (the default), 0 off. */
QUARB_API void t_set_attributes_undo(int32_t on);

/* ---- text ---- */

/* *text receives a fresh text of the attribute's value (free it, also on failure). */
QUARB_API int32_t t_get_attr(qb_attr **cell, int32_t id, char **text);
/* Sets an attribute from text: the key ints for a list-valued prototype, then the text. */
QUARB_API int32_t t_set_attr(qb_attr **cell, int32_t id, ...);
/* *head receives a fresh text list (free it with t_free_attlist); 0, or -1. */
QUARB_API int32_t t_get_attlist(qb_attr **cell, qb_text_node **head);
QUARB_API int32_t t_free_attlist(qb_text_node *first);
/* Writes "name :\ntext\n" for every attribute; 0, or -1. */
QUARB_API int32_t t_pr_attlist(FILE *out, qb_attr **cell);

/* ---- binary save and load ----
   The host opens the data file (binary mode), positions it and closes it; the library
   reads and writes sections at the stream's position and never opens, closes, flushes
   or names a file. Writes go through the stream's buffer: an error that shows only when
   the buffer is written out (a full disk) is seen at the host's fflush or fclose, whose
   results the host must check before it trusts the file. */

/* Writes the definitions section: every prototype in use (without the t mark) and what
   it refers to. Call once, at the file's start. 0, or -1 (the items written before
   the failure stay in the file: discard it). */
QUARB_API int32_t t_store_attrs_definition(FILE *f);
/* Writes the attribute list section of one object; only_p non-zero: only attributes
   whose prototype carries the p mark alone. Attributes of t-marked prototypes and
   list attributes without entries are never written. 1, or 0. */
QUARB_API int32_t t_write_attrs(FILE *f, qb_attr **cell, int32_t only_p);
/* Reads the definitions section at the file's start into *defs (a table of *n_defs
   stored definitions sorted by id; the caller releases it with t_free_attrs_definition).
   A file without a definitions section (an older layout) gives the library's old
   definitions (borrowed: t_free_attrs_definition only forgets them) and the stream
   back at the file's first byte. 0, or -1 with *defs null and *n_defs 0. */
QUARB_API int32_t t_load_attrs_definition(FILE *f, qb_proto **defs, int32_t *n_defs);
/* Reads one attribute list section into the empty list of ctx (ctx->head null), its
   values cast to today's types. ctx->defs and ctx->n_defs are put back as they were on
   every path. The number of records loaded, or -1 with the list empty. */
QUARB_API int32_t t_read_attrs(FILE *f, qb_load_ctx *ctx, qb_proto *defs, int32_t n_defs);

/* ---- what a load did to the stored values ----
   t_read_attrs_summary reads a section as t_read_attrs does and counts, per stored type,
   what each stored value went through on its way into today's types. The counts are
   those that 'quarb upgrade' prints. */

/* Stored values, by what became of them. kept, exact, lossy, cut, dropped and skipped
   take each stored value once; replaced counts on top of them. */
typedef struct qb_load_counts {
  int64_t kept;     /* kept as stored, under today's type of its name (or of its fixed id) */
  int64_t local;    /* of those, under a local type registered from the stored definitions */
  int64_t exact;    /* converted to today's layout, every element kept as it was */
  int64_t lossy;    /* converted, an element changed (a real made an int, a value made a
                       tBool, a double made a float...) or without a place (a record kind) */
  int64_t cut;      /* converted, elements or opaque bytes beyond today's extent cut off */
  int64_t dropped;  /* not loaded: it cannot be converted to today's type (reported) */
  int64_t skipped;  /* a legacy value of a lost type, passed over (reported) */
  int64_t replaced; /* a record that landed on the record of an earlier one of the section
                       (E_QUARB_ATTR_REPLACED), an entry stored under a key seen before
                       (E_QUARB_DUPLICATE_KEY); the later one is kept. The total also counts
                       records a section lost without any report */
} qb_load_counts;

/* The counts of one stored type. */
typedef struct qb_load_type_counts {
  const char *name; /* the stored type's name; null for a skipped value stored by id only */
  int32_t id;       /* its stored id (the first met under that name) */
  qb_load_counts counts;
} qb_load_type_counts;

/* A load's summary: zero it before its first use (qb_load_summary s = {0}), pass it to
   every t_read_attrs_summary of the load, free it with t_free_load_summary. */
typedef struct qb_load_summary {
  qb_load_counts total;       /* over every type */
  int32_t n_types;            /* rows in types */
  qb_load_type_counts *types; /* in the order first met; owned by the summary */
  void *internal;             /* the library's */
} qb_load_summary;

/* t_read_attrs, and adds what became of each stored value of the section to *summary.
   A null summary: t_read_attrs itself. On failure (-1, also when the summary cannot grow
   for lack of memory) the summary is as it was before the call. */
QUARB_API int32_t t_read_attrs_summary(FILE *f, qb_load_ctx *ctx, qb_proto *defs, int32_t n_defs,
                                       qb_load_summary *summary);
/* Frees what the summary holds and zeroes it; it may be used again. Null: nothing. */
QUARB_API void t_free_load_summary(qb_load_summary *summary);
/* 1 when the counts hold a loss (lossy, cut, dropped, skipped or replaced), else 0 (also
   for null). */
QUARB_API int32_t t_load_counts_lossy(const qb_load_counts *counts);

/* ---- the attribute package on the module bus ----
   Other modules call these operations over the host's module bus as package 10. */

/* Registers package 10 with the module bus; the bus's result (non-zero on success). */
QUARB_API int32_t start_pack_attr(void);
/* Removes every local prototype (one a data file's load registered), sets every other
   prototype's usage count to 0, and asks every other module on the bus to clear its
   own local prototypes (function 1 of package 73). A removed type's id is never given
   to another type: records of it that lists or undo frames still hold can only be
   freed (t_del_attr, t_clr_rem_attrs, ...); every other use fails with
   E_QUARB_RETIRED_TYPE. 0. */
QUARB_API int32_t t_clear_local_attrs(void);

#ifdef __cplusplus
}
#endif

#endif
