// Internal types and process-wide state shared by every area of the library.
#ifndef QUARB_CORE_H
#define QUARB_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "err_stack.h"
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
};

static_assert(sizeof(qb_attr) == 24, "attribute record layout");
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

// Pushes a report; the parameters (const char * or int32_t) follow only when the
// service recorded it.
#define QB_REPORT(code, src, func) (void)err_push(code, __LINE__, src, func)
#define QB_REPORT_P(code, src, func, ...)                                                          \
  do {                                                                                             \
    if (err_push(code, __LINE__, src, func) != 0) err_push_parm(__VA_ARGS__);                      \
  } while (0)

inline bool tt_is_multi(const qb_proto *p) { return (p->flags & QB_F_MULTI) != 0; }
inline uint32_t tt_kind(const qb_proto *p) { return p->flags & QB_KIND_MASK; }
// Element size of a kind; -1 for the record kind (and any bits that name no kind).
inline int32_t tt_kind_elem_size(uint32_t kind) {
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

// ---- registry state ----
struct tt_registry {
  qb_proto **table = nullptr; // indexed by id; slot 0 unused
  int32_t n_slots = 0;
  qb_proto **hash = nullptr; // QB_HASH_BUCKETS chains
  int32_t free_hint = 0;     // every slot above it is taken
};
extern tt_registry g_reg;

// Absolute value of an id as a table index; -1 for the most negative int32.
inline int32_t tt_abs_id(int32_t id) { return id == INT32_MIN ? -1 : (id < 0 ? -id : id); }
// The prototype in slot id (taken as given), or null for an empty or out-of-range slot.
inline qb_proto *tt_proto_at(int32_t id) {
  if (g_reg.table == nullptr || id <= 0 || id >= g_reg.n_slots) return nullptr;
  return g_reg.table[id];
}

// ---- linked lists: every node's first field is the link ----
using tt_list_cb = int32_t (*)(void *node, void *arg);
void *tt_list_append(void *head, size_t node_size);
void *tt_list_last(void *head);
int32_t tt_list_count(void *head);
void *tt_list_find_prev(void *head, void *node);
int32_t tt_list_scan(void *head, void **stopped, tt_list_cb cb, void *arg);
int32_t tt_list_free(void *head, tt_list_cb cb, void *arg);
int32_t tt_list_unlink(void *head, void *node, tt_list_cb cb, void *arg);

// ---- registry ----
// Creates a fresh, empty table and hash and then the built-in types; the arrays held
// before are forgotten (not their prototypes).
bool tt_registry_create();
// Releases the table, hash and every prototype in them.
void tt_registry_destroy();
// Forgets the table and hash arrays without touching the prototypes.
void tt_registry_forget();
int32_t t_create_attr_proto(const char *name, const char *base, int32_t dim, int32_t cls,
                            int32_t *id, uint32_t extra_flags);
int32_t tt_create_attr_proto(qb_proto *tmpl, int32_t dim);
qb_proto **tt_find_unused_attr_proto(int32_t *id);
qb_proto *tt_find_attr_proto(const char *name);
int32_t tt_compare_attr_proto(const qb_proto *tmpl, int32_t dim, const qb_proto *existing);
int32_t tt_attr_elem_count(const qb_proto *p, const int32_t *counts);
int32_t tt_attr_elem_size(const qb_proto *p);
int32_t tt_vesk_type_code(const char *name);
int32_t tt_free_attr_proto(qb_proto *p, int32_t unlink);
void tt_create_builtin_protos();
// Empties a table slot (its prototype already released) so that the id may be reused.
void tt_release_slot(int32_t id);
// Frees a field list with its names.
void tt_free_fields(qb_field **head);

#endif
