// Value casting: a value loaded in the layout of its stored definition becomes a value of
// today's prototype of the same name. In this release a value passes when the two
// layouts are the same (kind, dimensions, count slots); any other value is dropped with
// a report, and loading goes on.
#include <stdlib.h>
#include <string.h>

#include "attlist.h"
#include "registry.h"
#include "report.h"
#include "store.h"

namespace {

bool same_layout(const qb_proto *d, const qb_proto *p) {
  if (proto_kind(d) != proto_kind(p) || proto_is_multi(d) != proto_is_multi(p)) return false;
  if (d->n_dims != p->n_dims) return false;
  if (d->n_dims > 0 && memcmp(d->dims, p->dims, sizeof(int32_t) * size_t(d->n_dims)) != 0)
    return false;
  return !proto_is_multi(d) || proto_count_slots(d) == proto_count_slots(p);
}

void drop(void *buf, qb_proto *d, int32_t **counts) {
  tt_free_attr_value(buf, d, *counts);
  free(*counts);
  *counts = nullptr;
}

} // namespace

void *tt_cast_attr_value(void *buf, qb_proto *d, qb_load_ctx *, int32_t **counts,
                         qb_proto **proto) {
  *proto = nullptr;
  qb_proto *p = d->name != nullptr ? tt_find_attr_proto(d->name) : nullptr;
  if (p == nullptr) {
    QB_REPORT_P(UNDEFINED_NAME, QB_SRC_CAST, "tt_cast_attr_value", 1,
                static_cast<const char *>(d->name));
    drop(buf, d, counts);
    return nullptr;
  }
  if (!same_layout(d, p)) {
    QB_REPORT_P(CAST_FAILED, QB_SRC_CAST, "tt_cast_attr_value", 2,
                static_cast<const char *>(d->name), static_cast<const char *>(p->name));
    drop(buf, d, counts);
    return nullptr;
  }
  *proto = p;
  return buf;
}
