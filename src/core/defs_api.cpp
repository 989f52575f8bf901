// Exported operations on prototypes, and the library's version.
#include <stdlib.h>

#include "registry.h"
#include "report.h"

namespace {
// The prototype of an id given to a query (its absolute value), or null.
qb_proto *query_proto(int32_t id) {
  qb_proto *p = reg_proto_at(id_abs(id));
  // A nameless prototype counts as absent, so both type queries treat its id as unknown.
  return (p != nullptr && p->name != nullptr) ? p : nullptr;
}
} // namespace

extern "C" {

QUARB_API int32_t t_create_attribute_def(const char *name, const char *base, int32_t cls,
                                         int32_t *id) {
  return reg_create_named(name, base, 1, cls, id, 0);
}

QUARB_API int32_t t_create_attribute_array_def(const char *name, const char *base, int32_t dim,
                                               int32_t cls, int32_t *id) {
  // Must precede the negation below, which would overflow for this value.
  if (dim == INT32_MIN) { // no fixed extent of that size can be represented
    QB_REPORT_P(WRONG_DIM, QB_SRC_ATTR, "t_create_attribute_array_def", 1, name);
    if (id != nullptr) *id = 0;
    return 0;
  }
  // The sign of dim is dropped: -5 and 5 both ask for a fixed extent of 5, while 0 asks for a
  // list.
  return reg_create_named(name, base, dim < 0 ? -dim : dim, cls, id,
                          dim != 0 ? QB_F_FIXED : QB_F_LIST);
}

QUARB_API int32_t t_tratt_name_to_id(const char *name) {
  qb_proto *p = tt_find_attr_proto(name);
  // 0 can mean "not found" because table slot 0 is unused.
  return p != nullptr ? p->id : 0;
}

QUARB_API const char *t_tratt_id_to_name(int32_t id) {
  qb_proto *p = reg_proto_at(id_abs(id));
  // This is the prototype's own string, not a copy: callers must not free it or use it after the
  // prototype is gone.
  return p != nullptr ? p->name : nullptr;
}

QUARB_API int32_t t_att_type(int32_t id) {
  qb_proto *p = query_proto(id);
  if (p == nullptr) return 0;
  // A result of 0 is ambiguous: an unknown id and a double both give it.
  switch (proto_kind(p)) {
  case QB_K_RECORD: return 'R';
  case QB_K_CHAR: return 'c';
  case QB_K_INT: return 'i';
  case QB_K_FLOAT: return 'r';
  case QB_K_BOOL: return 'b';
  case QB_K_STRING: return 's';
  case QB_K_OPAQUE: return 'o';
  default: return 0; // double, and kinds that name no base type
  }
}

QUARB_API int32_t t_vesk_att_type(int32_t id) {
  qb_proto *p = query_proto(id);
  return p != nullptr ? p->vesk_code : QB_VESK_NONE;
}

QUARB_API int32_t t_get_attr_def(const char *name, qb_attr_def **def) {
  qb_proto *p = tt_find_attr_proto(name);
  if (p == nullptr) {
    QB_REPORT_P(NOT_FOUND, QB_SRC_PUB, "t_get_attr_def", 1, name);
    // -120 is kept for an unknown name; a null def or failed allocation gives -1. No failure path
    // writes *def.
    return -120;
  }
  if (def == nullptr) return -1;
  auto *b = static_cast<qb_attr_def *>(calloc(1, sizeof(qb_attr_def)));
  if (b == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, "t_get_attr_def");
    return -1;
  }
  // With both marks set, QB_F_PMARK wins and cls is 1.
  b->cls = (p->flags & QB_F_PMARK) != 0 ? 1 : (p->flags & QB_F_TMARK) != 0 ? 2 : 0;
  b->id = p->id;
  *def = b;
  return 0;
}

QUARB_API int32_t t_free_attr_def(qb_attr_def **def) {
  if (def != nullptr) {
    // Clearing the caller's pointer after this makes a repeated call harmless, since free accepts
    // null.
    free(*def);
    *def = nullptr;
  }
  return 0;
}

QUARB_API int32_t t_get_type_layout(int32_t id, qb_type_layout *layout, int32_t *dims,
                                    int32_t cap) {
  const qb_proto *p = query_proto(id);
  if (p == nullptr || layout == nullptr) return 0;
  layout->kind = int32_t(proto_kind(p));
  layout->fixed = (p->flags & QB_F_FIXED) != 0 ? 1 : 0;
  layout->list = (p->flags & QB_F_LIST) != 0 ? 1 : 0;
  layout->multi = proto_is_multi(p) ? 1 : 0;
  layout->n_counts = p->n_counts;
  layout->n_dims = p->n_dims;
  for (int32_t i = 0; dims != nullptr && i < cap && i < p->n_dims; ++i)
    dims[i] = p->dims[i];
  return 1;
}

QUARB_API int32_t t_version(void) { return QUARB_VERSION; }

QUARB_API const char *t_version_string(void) { return QUARB_VERSION_STRING; }

} // extern "C"
