// Value shapes.
#include "shape.h"

qb_shape shape_of(const qb_proto *p, const int32_t *counts) {
  constexpr int64_t over = QB_MAX_VALUE_BYTES + 1;
  qb_shape s{};
  s.kind = proto_kind(p);
  s.elem_size = kind_elem_size(s.kind);
  s.multi = proto_is_multi(p);
  s.n_slots = s.multi ? proto_count_slots(p) : 0;
  s.n_keys = s.n_slots > 1 ? s.n_slots - 1 : 0;
  s.n_levels = p->n_dims;
  s.fixed = 1;
  s.var_level = -1;
  int64_t n = 1;
  uint32_t n32 = 1;
  bool negative = false;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    int64_t e = p->dims[i];
    if (e >= 1) {
      if (e > 1) {
        ++s.n_fixed;
        if (s.fixed >= 0) s.fixed = s.fixed * e > INT32_MAX ? -1 : s.fixed * e;
      }
      n32 *= uint32_t(e);
    } else if (s.var_level < 0) {
      s.var_level = i;
      e = counts != nullptr ? counts[0] : 0;
      s.var_extent = e;
      n32 *= uint32_t(int32_t(e));
      if (e < 0) negative = true;
    } else {
      continue;
    }
    n *= e < 0 ? 0 : e;
    if (n > over) n = over; // both factors stay below 2^31: no overflow
  }
  s.n_elems = negative ? -1 : n;
  s.n_elems32 = n32;
  s.bytes = -1;
  if (s.elem_size > 0 && s.n_elems >= 0 && s.n_elems <= QB_MAX_VALUE_BYTES / s.elem_size)
    s.bytes = s.n_elems * s.elem_size;
  return s;
}

int32_t shape_fixed_levels(const qb_proto *p, int32_t *out) {
  int32_t n = 0;
  int64_t prod = 1;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    if (p->dims[i] <= 1) continue;
    prod *= p->dims[i];
    if (prod > INT32_MAX || n == QB_MAX_FIXED_LEVELS) return -1;
    out[n++] = p->dims[i];
  }
  return n;
}
