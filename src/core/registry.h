// Prototype registry: the prototype table (indexed by id, QB_INITIAL_SLOTS slots growing
// by QB_SLOT_STEP) and the name hash (QB_HASH_BUCKETS chains), creation from templates,
// comparison, id allocation, element sizes and counts, vesk codes and the built-in types.
// Prototypes live until the registry is destroyed; lookups are null-safe when no
// registry exists (before start-up, or after a failed first pass).
#ifndef QUARB_CORE_REGISTRY_H
#define QUARB_CORE_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#include "state.h"
#include "types.h"

// Creates a fresh, empty table and hash and then the built-in types; the arrays held
// before are forgotten (not their prototypes). 0, or -1 after a report.
int32_t reg_create();
// Releases the table, hash and every prototype in them.
void reg_destroy();
// Forgets the table and hash arrays without touching the prototypes allocated apart; the
// pool goes with the registry, so no pooled block may be in use any more.
void reg_forget();
// Non-zero while a registry exists.
inline bool reg_ready() { return g_qb.reg.table != nullptr; }
// Slots of the prototype table (0 without a registry); ids below it can be looked up.
inline int32_t reg_slot_count() { return g_qb.reg.n_slots; }
// The prototype in slot id (taken as given) including a removed one, or null for an
// empty or out-of-range slot. Only what frees records (and the checks that tell a
// removed type from an unknown one) looks past reg_proto_at.
inline qb_proto *reg_slot_at(int32_t id) {
  const qb_registry &r = g_qb.reg;
  if (r.table == nullptr || id <= 0 || id >= r.n_slots) return nullptr;
  return r.table[id];
}
// The prototype in slot id (taken as given), or null for an empty or out-of-range slot
// and for a removed local type.
inline qb_proto *reg_proto_at(int32_t id) {
  qb_proto *p = reg_slot_at(id);
  return p != nullptr && (p->flags & QB_F_RETIRED) == 0 ? p : nullptr;
}
// Whether slot id holds a removed local type (records of it may still exist).
inline bool reg_retired(int32_t id) {
  const qb_proto *p = reg_slot_at(id);
  return p != nullptr && (p->flags & QB_F_RETIRED) != 0;
}
// Whether p is a removed local type of the registry (not a stored definition that a file
// gave the same flag).
inline bool reg_is_retired(const qb_proto *p) {
  return p != nullptr && (p->flags & QB_F_RETIRED) != 0 && reg_slot_at(p->id) == p;
}
// Registers a prototype named name over the base named base (null: none) with
// dimension dim and class cls (1 p mark, 2 t mark); *id in: the requested id, out: the
// registered one (0 on failure). The prototype's id, or 0 after a report.
int32_t reg_create_named(const char *name, const char *base, int32_t dim, int32_t cls, int32_t *id,
                         uint32_t extra_flags);
// Registers the template (taking over its name and fields on every path) with its own
// dimension d; the id, or 0.
int32_t tt_create_attr_proto(qb_proto *tmpl, int32_t dim);
// The registry's hash of the n bytes at name (not necessarily NUL-terminated).
uint32_t reg_name_hash(const char *name, size_t n);
// The hash in the name index of the n bytes at name. It also asks the processor to fetch
// the slot a lookup of the name meets first, so that a caller that hashes early and
// registers later (a definitions line, cut off after its name) overlaps that read from
// memory with its own work.
uint32_t reg_index_hash(const char *name, size_t n);
// As tt_create_attr_proto for a template whose name (name_len bytes) is already hashed
// (hash is reg_index_hash(tmpl->name, name_len)) and stays the caller's: it is copied,
// never freed. The fields are taken over as there. With pooled set (definitions files)
// the prototype's block comes from the registry's pool.
int32_t reg_create_hashed(qb_proto *tmpl, int32_t dim, uint32_t hash, size_t name_len, bool pooled);
// The name hash's bucket of a name (the string service's hash, kept in range).
int32_t reg_bucket_of(const char *name);
// The slot for *id (> 0: exactly that id; else the highest free id, stored in *id).
qb_proto **tt_find_unused_attr_proto(int32_t *id);
qb_proto *tt_find_attr_proto(const char *name);
// 0 when tmpl with its dimension describes the existing prototype, -1 otherwise.
int32_t tt_compare_attr_proto(const qb_proto *tmpl, int32_t dim, const qb_proto *existing);
// Element count in the 32-bit arithmetic of stored sizes (wrapping).
int32_t tt_attr_elem_count(const qb_proto *p, const int32_t *counts);
int32_t tt_attr_elem_size(const qb_proto *p);
int32_t tt_vesk_type_code(const char *name);
// True when p's dimension list and name lie in p's own heap block, right after it, as
// registration allocates them: they are freed with p, and a copy of *p that outlives p
// needs lists of its own. Tables of stored definitions hold their lists apart (an entry's
// lists never begin right after it and after each other).
bool reg_parts_inline(const qb_proto *p);
// Frees what p owns (name, dimensions, fields), unlinking it from its bucket first when
// unlink is non-zero; not p itself (nor the name and dimensions in its block). 0.
int32_t tt_free_attr_proto(qb_proto *p, int32_t unlink);
// Frees the block of a registered prototype after tt_free_attr_proto; a pooled block
// stays in the pool until the registry goes.
void reg_free_block(qb_proto *p);
// Whether s lies in the registry's pool (blocks of prototypes and fields of definitions
// files): such memory is never freed by itself, and goes with the registry.
bool reg_pooled(const void *s);
// The 22 built-in types; 0, or -1 when any could not be created (each failure reported).
int32_t tt_create_builtin_protos();
// Empties a table slot (its prototype already released) so that the id may be reused.
void reg_release_slot(int32_t id);
// Removes the registered prototype p from the registry's view while keeping what frees
// its values: it leaves the name hash, gives up its fields and is marked QB_F_RETIRED,
// but keeps its slot, flags, dimensions and name until the registry goes. Its id is
// never given to another type, so a record of it that a list or an undo frame still
// holds is never read or freed as a value of another type.
void reg_retire(qb_proto *p);
// A field's name as the n bytes at name (not NUL-terminated), with its type and dimension.
struct reg_field_text {
  const char *name;
  size_t n;
  int32_t type_id;
  int32_t dim;
};
// The n (>= 1) fields of in as a list linked in order (the last one's next null), or null
// when out of memory. Where the allocator tells a block's size, the fields and their
// names share one block; reg_free_fields frees them. With pooled set they share a block
// of the registry's pool.
qb_field *reg_new_fields(const reg_field_text *in, size_t n, bool pooled);
// A copy of the list head with its names, allocated apart from the pool; null when out
// of memory or head is null.
qb_field *reg_copy_fields(const qb_field *head);
// Frees a field list with its names (those of reg_new_fields and names allocated apart);
// pooled ones stay in the pool.
void reg_free_fields(qb_field **head);

#endif
