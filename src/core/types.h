// Types every module shares: the prototype and field records, the flags word, the kinds
// and their element sizes, the registry's fixed sizes and the source names of reports.
// No state and no functions beyond inline accessors of a prototype's own fields.
#ifndef QUARB_CORE_TYPES_H
#define QUARB_CORE_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "quarb.h"

// Field of a record type (a list node).
struct qb_field {
  qb_field *next;
  char *name;
  int32_t type_id;
  int32_t dim; // as written in the definitions text, 1 when none
};

// Attribute prototype. `next` chains a name-hash bucket.
struct qb_proto {
  qb_proto *next;
  char *name;
  int32_t id;
  uint32_t flags;
  int32_t base_id; // -1 or 0: no base
  int32_t n_fields;
  qb_field *fields;
  int32_t vesk_code;
  int32_t size;  // value size in bytes (see tt_attr_elem_size)
  int32_t *dims; // outermost first; never empty
  int32_t n_dims;
  int32_t n_counts; // count slots of this prototype's count vectors
  uint32_t n_users; // attribute records that use this prototype
  // Records of this prototype that exist (in lists, or in chains an undo history still
  // counts): the floor t_set_attr_value keeps n_users at. Lives in the padding.
  uint32_t n_records;
};

static_assert(sizeof(qb_attr) == 24, "attribute record layout");
static_assert(sizeof(qb_proto) == 72, "prototype layout");
static_assert(sizeof(qb_entry) == 16, "value entry layout");
static_assert(sizeof(qb_text_node) == 24, "text-list node layout");
static_assert(sizeof(qb_attr_def) == 24, "definition block layout");
static_assert(sizeof(qb_value_slot) == 8, "value slot layout");

// Flags word.
enum : uint32_t {
  QB_KIND_MASK = 0x7F,
  QB_K_RECORD = 0,
  QB_K_CHAR = 1,
  QB_K_INT = 2,
  QB_K_FLOAT = 4,
  QB_K_BOOL = 8,
  QB_K_STRING = 16,
  QB_K_OPAQUE = 32,
  QB_K_DOUBLE = 64,
  QB_F_FIXED = 0x200,
  QB_F_LIST = 0x400,
  QB_F_FIXED_ID = 0x800,
  QB_F_PMARK = 0x1000,
  QB_F_TMARK = 0x2000,
  QB_F_LOCAL = 0x400000,
  QB_F_WRITTEN = 0x800000,
  // A removed local type, kept in its slot for the records of it that lists and undo
  // frames still hold (see reg_retire); never set by a creation.
  QB_F_RETIRED = 0x1000000,
  QB_F_MULTI = 0x420,   // multi-entry: list flag or opaque kind
  QB_F_INHERIT = 0x620, // bits taken over from the base
};

constexpr int32_t QB_INITIAL_SLOTS = 10020;
constexpr int32_t QB_SLOT_STEP = 100;
constexpr int32_t QB_HASH_BUCKETS = 3019;
// Fixed ids must stay below this bound: a requested id at or above the slot count grows
// the table up to it, but no id from a file or a peer may make the table unbounded.
constexpr int32_t QB_MAX_ID = 1000000;
constexpr int32_t QB_VESK_NONE = 41;

// Source names passed to the error stack.
#define QB_SRC_ATTR "src\\attr"
#define QB_SRC_PUB "src\\attr_pub"
#define QB_SRC_LOAD "src\\attr_load"
#define QB_SRC_STORE "src\\attr_store"
#define QB_SRC_CAST "src\\attr_cast"
#define QB_SRC_SKIP "src\\skip_bad_id"

inline bool proto_is_multi(const qb_proto *p) { return (p->flags & QB_F_MULTI) != 0; }
inline uint32_t proto_kind(const qb_proto *p) { return p->flags & QB_KIND_MASK; }
// Element size of a kind; -1 for the record kind (and any bits that name no kind).
inline int32_t kind_elem_size(uint32_t kind) {
  switch (kind) {
  case QB_K_CHAR:
  case QB_K_OPAQUE: return 1;
  case QB_K_INT:
  case QB_K_FLOAT:
  case QB_K_BOOL: return 4;
  case QB_K_STRING: return int32_t(sizeof(char *));
  case QB_K_DOUBLE: return 8;
  default: return -1;
  }
}

// Count slots of a multi-entry prototype's vectors: its count-slot number, and 1 for the
// opaque base type (count-slot number 0), whose values are treated like its derived types'.
inline int32_t proto_count_slots(const qb_proto *p) { return p->n_counts > 0 ? p->n_counts : 1; }

// Absolute value of an id as a table index; -1 for the most negative int32.
inline int32_t id_abs(int32_t id) { return id == INT32_MIN ? -1 : (id < 0 ? -id : id); }

#endif
