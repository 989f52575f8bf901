// Comparison of stored definitions with today's, by the casting rules: the cast's own
// lookup, layout test, working lists and element conversions decide, so that what is
// told agrees with what loading does.
#include "defs_diff.h"

#include <stdlib.h>
#include <string.h>

#include "registry.h"
#include "report.h"
#include "shape.h"
#include "state.h"
#include "store.h"

namespace {

// Levels beyond any prototype: the cast refuses such a value.
constexpr int32_t kMaxLevels = 256;

int64_t magnitude(int32_t e) { return e < 0 ? -int64_t(e) : int64_t(e); }

// The most elements the stored variable level (the first) can hold: a bounded list's
// bound, else any count.
int32_t stored_max_extent(const qb_proto *s) {
  for (int32_t i = 0; i < s->n_dims; ++i)
    if (s->dims[i] <= 0)
      return s->dims[i] == 0 || s->dims[i] == INT32_MIN ? INT32_MAX : -s->dims[i];
  return INT32_MAX;
}

// The cast's working lists for a stored value whose variable level holds x elements.
// 0, -1 beyond its levels, -2 out of memory.
int32_t plan_for(const qb_proto *s, const qb_proto *d, int32_t x, qb_cast_plan *plan) {
  const int32_t slots = proto_count_slots(s);
  int32_t counts[2] = {x, x}; // at most one slot is read: keyed lists are not converted
  return store_cast_plan(s, slots <= 2 ? counts : nullptr, d, plan);
}

// Whether some stored element lies beyond today's extents: a level where the stored
// extent can be larger than today's. The difference grows with the stored count, so the
// largest count tells. -2 out of memory.
int32_t elements_cut(const qb_proto *s, const qb_proto *d) {
  qb_cast_plan plan;
  int32_t rc = plan_for(s, d, stored_max_extent(s), &plan);
  if (rc == 0)
    for (int32_t j = 0; j < plan.n; ++j)
      if (magnitude(plan.sv[j]) > magnitude(plan.cv[j])) rc = 1;
  store_free_cast_plan(&plan);
  return rc;
}

// Bytes of the stored value and of today's buffer for a stored count x, by the cast's
// plan (as reals: no product overflows). False when the plan cannot be made.
bool byte_sizes(const qb_proto *s, const qb_proto *d, int32_t x, double *src, double *dst,
                int32_t *rc) {
  qb_cast_plan plan;
  *rc = plan_for(s, d, x, &plan);
  if (*rc != 0) {
    store_free_cast_plan(&plan);
    return false;
  }
  // Elements of one working list: fixed levels as themselves, the first variable one by
  // its extent, later ones as 1.
  auto elems = [&](const int32_t *v) {
    double n = 1;
    bool first_var = true;
    for (int32_t j = 0; j < plan.n; ++j)
      if (v[j] > 0)
        n *= v[j];
      else if (first_var) {
        first_var = false;
        n *= double(magnitude(v[j]));
      }
    return n;
  };
  *src = elems(plan.sv) * kind_elem_size(proto_kind(s));
  const int32_t des = kind_elem_size(proto_kind(d));
  *dst = proto_is_multi(d) ? elems(plan.cv) * des : double(shape_bytes(d, nullptr));
  store_free_cast_plan(&plan);
  return true;
}

// Whether an opaque value's bytes can be more than today's buffer takes. Both sizes are
// linear in the stored count but for today's bound, so its ends and the bound tell.
// -2 out of memory.
int32_t bytes_cut(const qb_proto *s, const qb_proto *d) {
  const int32_t most = stored_max_extent(s);
  int32_t samples[4] = {1, most, 0, 0};
  int32_t n = 2;
  for (int32_t i = 0; i < d->n_dims; ++i)
    if (d->dims[i] < 0 && d->dims[i] != INT32_MIN && -d->dims[i] < most) {
      samples[n++] = -d->dims[i];
      samples[n++] = -d->dims[i] + 1;
      break;
    }
  for (int32_t i = 0; i < n; ++i) {
    double src = 0, dst = 0;
    int32_t rc = 0;
    if (!byte_sizes(s, d, samples[i], &src, &dst, &rc)) {
      if (rc == -2) return -2;
      continue;
    }
    if (src > dst) return 1;
  }
  return 0;
}

// Marks in *how whether the kind and whether the dimensions (or the list form) change.
void mark_changes(const qb_proto *d, const qb_proto *s, uint32_t *how) {
  if (proto_kind(d) != proto_kind(s)) *how |= DD_KIND;
  const int32_t n = d->n_dims > s->n_dims ? d->n_dims : s->n_dims;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t a = i < d->n_dims ? d->dims[i] : 1, b = i < s->n_dims ? s->dims[i] : 1;
    if (a != b) {
      *how |= DD_DIMS;
      break;
    }
  }
  if (proto_is_multi(d) != proto_is_multi(s) || proto_count_slots(d) != proto_count_slots(s))
    *how |= DD_DIMS;
}

// A value converted to today's layout (the layouts differ): dropped, or converted with
// or without a possible loss. 0, or -1 out of memory.
int32_t converted(const qb_proto *s, const qb_proto *d, defs_diff *out) {
  mark_changes(d, s, &out->how);
  const auto drop = [&](const qb_code &c) {
    out->verdict = defs_verdict::dropped;
    out->code = c.text;
    return 0;
  };
  if (s->n_counts > 1 || d->n_counts > 1) return drop(qb_codes::CAST_LIST);
  if (s->n_dims > kMaxLevels || d->n_dims > kMaxLevels) return drop(qb_codes::CAST_ERROR);
  const uint32_t sk = proto_kind(s), dk = proto_kind(d);
  const bool record = kind_elem_size(sk) < 0 || kind_elem_size(dk) < 0;
  if (sk == QB_K_OPAQUE && dk == QB_K_STRING) return drop(qb_codes::CAST_ERROR);
  if (record) {
    out->how |= DD_ZEROED;
  } else if (sk == QB_K_OPAQUE) { // copied byte by byte
    const int32_t cut = bytes_cut(s, d);
    if (cut == -2) return -1;
    if (cut == 1) out->how |= DD_BYTES_CUT;
  } else {
    const int32_t rule = store_cast_elem_rule(dk, sk);
    if (rule == -2) return -1;
    if (rule == -1) return drop(qb_codes::CAST_ERROR);
    if (rule == 1) {
      out->how |= DD_WARN;
      out->code = qb_codes::CAST_WARN.text;
    }
    // Conversions the cast takes as exact that are not.
    if (dk == QB_K_BOOL && (sk == QB_K_INT || sk == QB_K_CHAR)) out->how |= DD_BOOL;
    if (dk == QB_K_FLOAT && sk == QB_K_INT) out->how |= DD_ROUND;
    const int32_t cut = elements_cut(s, d);
    if (cut == -2) return -1;
    if (cut == -1) return drop(qb_codes::CAST_ERROR);
    if (cut == 1) out->how |= DD_CUT;
  }
  constexpr uint32_t kLoss = DD_WARN | DD_BOOL | DD_ROUND | DD_CUT | DD_BYTES_CUT | DD_ZEROED;
  out->verdict = (out->how & kLoss) != 0 ? defs_verdict::lossy : defs_verdict::lossless;
  return 0;
}

} // namespace

int32_t defs_diff_one(qb_proto *s, qb_load_ctx *ctx, defs_diff *out) {
  *out = defs_diff{};
  out->stored = s;
  const uint32_t oom = g_qb.n_no_memory;
  qb_proto *d = store_cast_target(s, ctx);
  if (d == nullptr) {
    // As the cast: a type the registry lacks is built along the stored base chain.
    d = s->name != nullptr ? tt_register_local_attr(s, ctx) : nullptr;
    if (g_qb.n_no_memory != oom) return -1;
    out->verdict = defs_verdict::dropped;
    if (d == nullptr) {
      out->code = s->name != nullptr && s->base_id <= 0 ? qb_codes::UNDEFINED_NAME.text
                                                        : qb_codes::CAST_FAILED.text;
      // A fixed id that finds nothing, and a type of its name with another layout.
      if (s->name != nullptr && (out->today = tt_find_attr_proto(s->name)) != nullptr)
        mark_changes(out->today, s, &out->how);
      return 0;
    }
    out->today = d;
    if (!store_same_layout(d, s)) { // a local type must hold the stored layout
      mark_changes(d, s, &out->how);
      out->code = qb_codes::CAST_FAILED.text;
      return 0;
    }
    if ((s->flags & QB_F_FIXED_ID) != 0 && (d->flags & QB_F_LOCAL) == 0) out->how |= DD_BY_NAME;
  } else {
    out->today = d;
    if (s->name != nullptr && d->name != nullptr && strcmp(s->name, d->name) != 0)
      out->how |= DD_RENAMED;
  }
  if (store_never_saved(d)) out->how |= DD_TMARK;
  if (store_same_layout(d, s)) {
    const bool local = (d->flags & QB_F_LOCAL) != 0;
    out->verdict = local ? defs_verdict::local : defs_verdict::unchanged;
    if (local) out->code = qb_codes::TEMP_PROTO.text;
    return 0;
  }
  return converted(s, d, out);
}

int32_t defs_diff_table(qb_proto **defs, int32_t *n_defs) {
  *defs = nullptr;
  *n_defs = 0;
  int32_t n = 0;
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (reg_proto_at(id) != nullptr) ++n;
  auto *table = static_cast<qb_proto *>(calloc(size_t(n > 0 ? n : 1), sizeof(qb_proto)));
  if (table == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_STORE, "defs_diff_table");
    return -1;
  }
  int32_t k = 0;
  bool ok = true;
  for (int32_t id = 1; ok && id < reg_slot_count(); ++id) {
    const qb_proto *p = reg_proto_at(id);
    if (p == nullptr) continue;
    qb_proto &e = table[k++];
    e.id = p->id;
    e.flags = p->flags & ~(QB_F_LOCAL | QB_F_WRITTEN);
    e.base_id = p->base_id;
    e.size = p->size;
    e.n_counts = p->n_counts;
    const char *name = p->name != nullptr ? p->name : "";
    e.name = static_cast<char *>(malloc(strlen(name) + 1));
    e.dims =
        static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(p->n_dims > 0 ? p->n_dims : 1)));
    ok = e.name != nullptr && e.dims != nullptr;
    if (e.name != nullptr) memcpy(e.name, name, strlen(name) + 1);
    if (e.dims != nullptr) {
      e.n_dims = p->n_dims;
      memcpy(e.dims, p->dims, sizeof(int32_t) * size_t(p->n_dims));
    }
  }
  if (!ok) {
    QB_REPORT(NO_MEMORY, QB_SRC_STORE, "defs_diff_table");
    for (int32_t i = 0; i < k; ++i)
      tt_free_attr_proto(&table[i], 0);
    free(table);
    return -1;
  }
  *defs = table;
  *n_defs = n;
  return 0;
}
