// Value shapes.
#include "shape.h"

// Collects a prototype's extents above 1, skipping variable levels (0 or negative).
int32_t shape_fixed_levels(const qb_proto *p, int32_t *out) {
  int32_t n = 0;
  int64_t prod = 1;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    if (p->dims[i] <= 1) continue;
    prod *= p->dims[i];
    // Checked after each factor, so prod stays below 2^62 and cannot overflow.
    if (prod > INT32_MAX || n == QB_MAX_FIXED_LEVELS) return -1;
    out[n++] = p->dims[i];
  }
  return n;
}
