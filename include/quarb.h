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
 *                 t_get_attr, t_set_attr, t_set_attr_text, t_write_attrs; the typed
 *                 accessors (t_set_int, t_get_ints, ...), t_get_type_layout
 *   1 / 0 answer  yes or no, never a failure: t_is_in_attlist, t_with_attr
 *   id or 0       t_create_attribute_def, t_create_attribute_array_def, t_tratt_name_to_id
 *   count or -1   t_read_attrs, t_read_attrs_summary (the records loaded)
 *   pointer/null  t_tratt_id_to_name (borrowed)
 *   version       t_version (encoded as QUARB_VERSION), t_version_string (static)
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
 * - Paths are UTF-8 on every system: the definitions files the settings name and every
 *   path the environment service gives. On Windows the library opens them by their wide
 *   names, so any file name works; a host converts its paths to UTF-8, not to the ANSI
 *   code page. Type names and value texts are bytes, kept and stored as given.
 */
#ifndef QUARB_H
#define QUARB_H

/* The version of this header (the project's version). t_version() gives the version of the
   library loaded at run time, which may be another one. */
#define QUARB_VERSION_MAJOR 0
#define QUARB_VERSION_MINOR 1
#define QUARB_VERSION_PATCH 0
#define QUARB_VERSION_STRING "0.1.0"
/* MAJOR * 1000000 + MINOR * 1000 + PATCH, as t_version() encodes it. */
#define QUARB_VERSION                                                                              \
  (QUARB_VERSION_MAJOR * 1000000 + QUARB_VERSION_MINOR * 1000 + QUARB_VERSION_PATCH)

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

/* ---- undo: the switch as it stands ---- */

/* The undo switch as last set (non-zero: recording is on). A load that is not the user's
   edit saves it, switches recording off and puts it back afterwards. */
QUARB_API int32_t t_get_attributes_undo(void);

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

/* ---- text, strict ---- */

/* Sets an attribute from text, by default in the strict reading: the text as t_get_attr
   prints it (or with braces left out, other blanks, or one ',' or ';' between numbers)
   reads back to the same value. Every token must scan whole as its element (a tBool is 0
   or 1, a char 'c' or one byte); a token missing or too many, or a stray separator, is
   refused with E_QUARB_BAD_TOKEN (the type's name, the token) and E_QUARB_TOKEN_POSITION
   (its line and column, why). Numbers read and print with the decimal point '.'
   whatever the locale. keys: n_keys key ints for a list-valued type, highest slot first as
   for t_set_attr; a keyed type given no keys (n_keys 0) takes them from the text, whose
   entries then each begin with their keys as they print ("[4] =") and replace all the
   attribute's entries. lenient non-zero: t_set_attr's reading instead (keys from the
   call). The pending count vector is not used. 1 on success, 0 on failure (the
   attribute as it was). */
QUARB_API int32_t t_set_attr_text(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                                  const char *text, int32_t lenient);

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

/* ---- typed values ----
   Accessors with fixed argument types, beside the variadic ones. Each checks the element
   type against the type's kind (E_QUARB_VALUE_KIND) and the keys and elements against its
   layout (E_QUARB_VALUE_SHAPE), and refuses a mismatch with 0 and a report; a refused or
   failed call leaves the object as it was. A set replaces the value (one entry of a
   list) and is recorded for undo as t_set_val is. 1 on success, 0 on failure. Not
   reported: a null cell or pointer, an id outside the table, and a get of an attribute or
   entry the object does not have (0, as t_get_val). The id is made absolute.

   Single values (a type of one element that is no list):
     int     the int kind.
     bool    the tBool kind, stored and read as 0 or 1.
     real    the float or double kind; a float type refuses a finite value beyond its range
             (E_QUARB_VALUE_RANGE) and rounds others to the nearest float; a get widens.
     string  the string kind (null is the null string, a get hands out a fresh copy or
             null), or a char type that is no list: its characters, at most its length,
             the rest zero-filled (a get copies them up to the first zero).
   Elements (any value with a layout: a single value, a fixed array, one entry of a list):
     keys, n_keys  the key ints of a keyed list, highest count slot first, as t_set_val
                   takes them; n_keys must be the type's number of them (0 for a type
                   without keys).
     n (sets)      the number of elements at elems: exactly the value's elements, or for a
                   list entry whole items (slot 0 of its count vector becomes n divided by
                   the elements of one item), within the type's bounds. The count is
                   explicit, so lists under a fixed or bounded level are set too.
     cap, n (gets) elems has room for cap elements; *n receives the number of elements
                   (0 when the call fails before it knows it). elems null with cap 0 asks
                   for the number only. Less room than the value has: 0 and
                   E_QUARB_VALUE_SHAPE, with *n the number needed.
   Element types: char, int32_t, tBool words (int32_t; stored and read as 0 or 1), float,
   double, strings (copied: a get's strings are fresh copies, null for a null string, that
   the caller frees; from C an array of char * needs a cast to const char *const *), and
   opaque bytes. */

QUARB_API int32_t t_set_int(qb_attr **cell, int32_t id, int32_t v);
QUARB_API int32_t t_get_int(qb_attr **cell, int32_t id, int32_t *v);
QUARB_API int32_t t_set_bool(qb_attr **cell, int32_t id, int32_t v);
QUARB_API int32_t t_get_bool(qb_attr **cell, int32_t id, int32_t *v);
QUARB_API int32_t t_set_real(qb_attr **cell, int32_t id, double v);
QUARB_API int32_t t_get_real(qb_attr **cell, int32_t id, double *v);
QUARB_API int32_t t_set_string(qb_attr **cell, int32_t id, const char *s);
/* *s receives a fresh copy (free it) or null for the null string. */
QUARB_API int32_t t_get_string(qb_attr **cell, int32_t id, char **s);

QUARB_API int32_t t_set_chars(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                              const char *elems, int32_t n);
QUARB_API int32_t t_set_ints(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                             const int32_t *elems, int32_t n);
QUARB_API int32_t t_set_bools(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                              const int32_t *elems, int32_t n);
QUARB_API int32_t t_set_floats(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                               const float *elems, int32_t n);
QUARB_API int32_t t_set_doubles(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                                const double *elems, int32_t n);
QUARB_API int32_t t_set_strings(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                                const char *const *elems, int32_t n);
QUARB_API int32_t t_set_bytes(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                              const unsigned char *elems, int32_t n);

QUARB_API int32_t t_get_chars(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                              char *elems, int32_t cap, int32_t *n);
QUARB_API int32_t t_get_ints(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                             int32_t *elems, int32_t cap, int32_t *n);
QUARB_API int32_t t_get_bools(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                              int32_t *elems, int32_t cap, int32_t *n);
QUARB_API int32_t t_get_floats(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                               float *elems, int32_t cap, int32_t *n);
QUARB_API int32_t t_get_doubles(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                                double *elems, int32_t cap, int32_t *n);
QUARB_API int32_t t_get_strings(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                                char **elems, int32_t cap, int32_t *n);
QUARB_API int32_t t_get_bytes(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                              unsigned char *elems, int32_t cap, int32_t *n);

/* Layout of a type, as t_get_type_layout gives it. */
typedef struct qb_type_layout {
  int32_t kind;     /* 0 record, 1 char, 2 int, 4 float, 8 tBool, 16 string, 32 opaque, 64 double */
  int32_t fixed;    /* 1 when the type carries the fixed-array flag */
  int32_t list;     /* 1 when it carries the list flag */
  int32_t multi;    /* 1 for a multi-entry type (a list or an opaque type), else 0 */
  int32_t n_counts; /* the count-slot number (an entry's count vector has at least 1 slot) */
  int32_t n_dims;   /* levels of the dimension list */
} qb_type_layout;
/* The layout of the type of id (made absolute) into *layout, and the first cap levels of
   its dimension list into dims, outermost first (an extent of 1 or more is a fixed level,
   0 a list level, -N a list level bounded by N). 1, or 0 for an id that names no type (not
   reported, as t_att_type). */
QUARB_API int32_t t_get_type_layout(int32_t id, qb_type_layout *layout, int32_t *dims, int32_t cap);

/* ---- version ---- */

/* The version of the library loaded at run time, encoded as QUARB_VERSION is. */
QUARB_API int32_t t_version(void);
/* The same as text ("0.1.0"; static, do not free). */
QUARB_API const char *t_version_string(void);

#ifdef __cplusplus
}
#endif

#endif
