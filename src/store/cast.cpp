// Value casting: a value loaded in the layout of its stored definition becomes a value of
// today's prototype. Equal layouts pass unchanged; other kinds and dimensions are
// converted element by element, the leading elements kept; a type the registry lacks is
// registered as a local prototype from the stored base chain. A value that cannot be
// converted is dropped with a report and loading goes on.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "attlist.h"
#include "defs_diff.h"
#include "mem.h"
#include "registry.h"
#include "report.h"
#include "shape.h"
#include "state.h"
#include "store.h"
#include "summary.h"

namespace {

constexpr const char *kCast = "tt_cast_attr_value";
constexpr const char *kLocal = "tt_register_local_attr";
// Levels beyond any prototype the registry can make: a stored list this long is refused.
constexpr int32_t kMaxLevels = 256;

int64_t magnitude(int32_t e) { return e < 0 ? -int64_t(e) : int64_t(e); }

// A 32-bit integer from a real, truncated toward zero; out of range or not a number
// gives 0x80000000.
int32_t to_int32(double d) {
  if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
  return int32_t(d);
}

// One element of kind `to` from one of kind `from`, the destination zero-filled. 0, or
// -1 for a pair that cannot be converted.
int32_t cast_elem(char *dst, uint32_t to, char *src, uint32_t from, int32_t *warn) {
  if (kind_elem_size(to) < 0 || kind_elem_size(from) < 0) return 0; // record kind: nothing
  if (to == QB_K_OPAQUE || from == QB_K_OPAQUE) return -1;
  if (to == QB_K_STRING || from == QB_K_STRING) {
    if (to == QB_K_STRING && from == QB_K_STRING) { // the string moves over
      char *moved;
      memcpy(&moved, src, sizeof moved);
      memcpy(dst, &moved, sizeof moved);
      moved = nullptr;
      memcpy(src, &moved, sizeof moved);
      return 0;
    }
    if (to == QB_K_STRING && from == QB_K_CHAR) {
      char *s = static_cast<char *>(malloc(2));
      if (s == nullptr) {
        QB_REPORT(NO_MEMORY, QB_SRC_CAST, kCast);
        return -1;
      }
      s[0] = *src;
      s[1] = '\0';
      memcpy(dst, &s, sizeof s);
      return 0;
    }
    return -1;
  }
  // Numbers: read the source as an integer or a real.
  bool real = from == QB_K_FLOAT || from == QB_K_DOUBLE;
  int32_t iv = 0;
  double dv = 0;
  switch (from) {
  case QB_K_CHAR: iv = int32_t(static_cast<signed char>(*src)); break;
  case QB_K_INT:
  case QB_K_BOOL: memcpy(&iv, src, 4); break;
  case QB_K_FLOAT: {
    float fv;
    memcpy(&fv, src, 4);
    dv = double(fv);
    break;
  }
  default: memcpy(&dv, src, 8); break; // double
  }
  switch (to) {
  case QB_K_CHAR: {
    if (from != QB_K_CHAR) *warn = 1;
    int32_t v = real ? to_int32(dv) : iv;
    *dst = char(static_cast<unsigned char>(uint32_t(v) & 0xFF));
    break;
  }
  case QB_K_INT:
  case QB_K_BOOL: {
    if (real) *warn = 1;
    int32_t v = real ? to_int32(dv) : iv;
    if (to == QB_K_BOOL) v = v != 0 ? 1 : 0;
    memcpy(dst, &v, 4);
    break;
  }
  case QB_K_FLOAT: {
    if (from == QB_K_DOUBLE) *warn = 1;
    float v = real ? float(dv) : float(iv);
    memcpy(dst, &v, 4);
    break;
  }
  default: { // double
    double v = real ? dv : double(iv);
    memcpy(dst, &v, 8);
    break;
  }
  }
  return 0;
}

// A buffer and its bytes, for the bounds of every element touched.
struct span {
  char *p;
  int64_t bytes;
};

// Converts n levels from src (working list sv) to dst (working list dv), aligned at the
// first level; every element touched lies inside its buffer.
int32_t cast_dims(span src, const int32_t *sv, int32_t ses, uint32_t skind, span dst,
                  const int32_t *dv, int32_t des, uint32_t dkind, int32_t n, int32_t *warn) {
  // A kind without element size (the record kind, or kind bits a stored definition got
  // wrong) has no elements to convert: the value stays zero, and no stride can go
  // negative.
  if (ses <= 0 || des <= 0) return 0;
  int64_t sstride = store_sub_count(sv + 1, n - 1) * ses;
  int64_t dstride = store_sub_count(dv + 1, n - 1) * des;
  int64_t steps = magnitude(sv[0]) < magnitude(dv[0]) ? magnitude(sv[0]) : magnitude(dv[0]);
  for (int64_t i = 0; i < steps; ++i) {
    int64_t so = i * sstride, doff = i * dstride;
    if (n > 2) {
      if (so >= src.bytes || doff >= dst.bytes) break;
      int32_t rc = cast_dims(span{src.p + so, src.bytes - so}, sv + 1, ses, skind,
                             span{dst.p + doff, dst.bytes - doff}, dv + 1, des, dkind, n - 1, warn);
      if (rc != 0) return rc;
    } else {
      if (so + ses > src.bytes || doff + des > dst.bytes) break;
      int32_t rc = cast_elem(dst.p + doff, dkind, src.p + so, skind, warn);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Kinds equal and padded lists equal entry for entry.
bool same_layout(const qb_proto *cur, const qb_proto *st) {
  if (proto_kind(cur) != proto_kind(st)) return false;
  int32_t n = cur->n_dims > st->n_dims ? cur->n_dims : st->n_dims;
  for (int32_t i = 0; i < n; ++i) {
    int32_t a = i < cur->n_dims ? cur->dims[i] : 1;
    int32_t b = i < st->n_dims ? st->dims[i] : 1;
    if (a != b) return false;
  }
  return true;
}

// Frees a value the cast does not hand on: its buffer with its strings, and its count
// vector.
void drop(void *buf, qb_proto *d, int32_t **counts) {
  tt_free_attr_value(buf, d, *counts);
  free(*counts);
  *counts = nullptr;
}

// The dimension a chain entry is registered with: its own level (its list is its base's
// with one more level in front), or 1 for an alias of its base. A bounded level's bound.
int32_t own_dim(const qb_proto *e, const qb_proto *base) {
  if (base != nullptr && e->n_dims != base->n_dims + 1) return 1;
  if (e->n_dims <= 0) return 1;
  return int32_t(magnitude(e->dims[0]) > INT32_MAX ? 1 : magnitude(e->dims[0]));
}

// Frees a new buffer of the cast with the strings it took (by its own byte size: a
// list's element count is not known without its vector).
void free_new(void *nb, const qb_proto *d, int64_t bytes) {
  if (nb != nullptr && proto_kind(d) == QB_K_STRING) {
    auto **str = static_cast<char **>(nb);
    for (int64_t i = 0; i < bytes / int64_t(sizeof(char *)); ++i)
      free(str[i]);
  }
  free(nb);
}

} // namespace

qb_proto *store_cast_target(const qb_proto *s, qb_load_ctx *ctx) {
  qb_proto *d = nullptr;
  if ((s->flags & QB_F_FIXED_ID) != 0)
    d = reg_proto_at(s->id);
  else if (s->name != nullptr)
    d = store_current_proto(s, ctx);
  return d != nullptr && d->name != nullptr ? d : nullptr;
}

int32_t store_cast_elem_rule(uint32_t to, uint32_t from) {
  // The element conversion itself, on a zero element: whether it fails or warns depends
  // on the two kinds alone.
  alignas(8) char src[8] = {}, dst[8] = {};
  int32_t warn = 0;
  const uint32_t oom = g_qb.n_no_memory;
  const int32_t rc = cast_elem(dst, to, src, from, &warn);
  if (to == QB_K_STRING) { // a string the conversion made
    char *made;
    memcpy(&made, dst, sizeof made);
    free(made);
  }
  if (g_qb.n_no_memory != oom) return -2;
  return rc != 0 ? -1 : warn;
}

int64_t store_sub_count(const int32_t *v, int32_t n) {
  // Above QB_MAX_VALUE_BYTES the count is held at one more: no buffer is that large, and
  // a stride made of it times an element size must not overflow.
  constexpr int64_t over = QB_MAX_VALUE_BYTES + 1;
  int64_t c = 1;
  bool first_var = true;
  for (int32_t i = 0; i < n && c < over; ++i) {
    if (v[i] > 0) {
      c *= v[i];
    } else if (first_var) {
      first_var = false;
      c *= magnitude(v[i]);
    }
    if (c > over) c = over;
  }
  return c;
}

bool store_same_layout(const qb_proto *d, const qb_proto *s) {
  return same_layout(d, s) && proto_is_multi(d) == proto_is_multi(s) &&
         (!proto_is_multi(d) || proto_count_slots(d) == proto_count_slots(s));
}

void store_free_cast_plan(qb_cast_plan *plan) {
  free(plan->sv);
  free(plan->cv);
  *plan = qb_cast_plan{};
}

int32_t store_cast_plan(const qb_proto *s, const int32_t *counts, const qb_proto *d,
                        qb_cast_plan *plan) {
  *plan = qb_cast_plan{};
  int32_t n = d->n_dims > s->n_dims ? d->n_dims : s->n_dims;
  if (n > kMaxLevels || n < 0) return -1;
  plan->sv = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(n > 0 ? n : 1)));
  plan->cv = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(n > 0 ? n : 1)));
  if (plan->sv == nullptr || plan->cv == nullptr) return -2;
  plan->n = n;
  const int32_t slots = proto_is_multi(s) ? proto_count_slots(s) : 0;
  int32_t slot = 0;
  for (int32_t i = 0; i < n; ++i) { // a stored variable level: the next count slot
    int32_t e = i < s->n_dims ? s->dims[i] : 1;
    if (e <= 0) {
      int32_t c = counts != nullptr && slot < slots ? counts[slot] : 0;
      ++slot;
      e = c > 0 ? -c : 0;
    }
    plan->sv[i] = e;
  }
  for (int32_t i = 0; i < n; ++i) { // today's: the stored extent, within its bound
    int32_t e = i < d->n_dims ? d->dims[i] : 1;
    if (e <= 0) {
      int64_t x = magnitude(plan->sv[i]);
      if (e < 0 && x > magnitude(e)) x = magnitude(e);
      e = int32_t(-x);
    }
    plan->cv[i] = e;
  }
  const int32_t des = kind_elem_size(proto_kind(d));
  plan->dst_bytes = proto_is_multi(d) ? shape_bytes_of(des, store_sub_count(plan->cv, n))
                                      : shape_bytes(d, nullptr);
  plan->src_bytes = shape_bytes(s, counts);
  return 0;
}

qb_proto *tt_register_local_attr(qb_proto *s, qb_load_ctx *ctx) {
  if (s->base_id <= 0) return tt_find_attr_proto(s->name);
  // The chain S, its stored base, that one's base, ...: at most as long as the table, so
  // a chain that loops is refused.
  int32_t limit = ctx->n_defs > 0 ? ctx->n_defs : 1;
  auto *chain = static_cast<qb_proto **>(malloc(sizeof(qb_proto *) * size_t(limit)));
  if (chain == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_CAST, kLocal);
    return nullptr;
  }
  int32_t len = 0;
  bool broken = false; // the deepest entry's base id names no stored definition
  for (qb_proto *e = s; e != nullptr;) {
    if (len == limit) {
      QB_REPORT_P(CAST_FAILED, QB_SRC_CAST, kLocal, 2, static_cast<const char *>(s->name),
                  static_cast<const char *>(e->name));
      free(chain);
      return nullptr;
    }
    chain[len++] = e;
    qb_proto *next =
        e->base_id > 0 && ctx->n_defs > 0 ? tt_find_stored_def(e->base_id, ctx) : nullptr;
    broken = e->base_id > 0 && next == nullptr;
    e = next;
  }
  if (broken) {
    // Registered from here, the deepest entry would be a type without base that no
    // definitions file gives, and a file written with it could not be read back. The
    // chain stands only down to the first entry the registry has a type of the same name
    // for; without one the value is dropped.
    int32_t known = 0;
    while (known < len &&
           (chain[known]->name == nullptr || tt_find_attr_proto(chain[known]->name) == nullptr))
      ++known;
    if (known == len) {
      QB_REPORT_P(UNDEFINED_NAME, QB_SRC_CAST, kLocal, 1, static_cast<const char *>(s->name));
      free(chain);
      return nullptr;
    }
    len = known + 1;
  }
  int32_t base_id = -1; // the id the entry one deeper took
  bool ok = true;
  for (int32_t j = len - 1; j >= 0 && ok; --j) {
    qb_proto *l = chain[j];
    if (l->name == nullptr) {
      QB_REPORT_P(CAST_FAILED, QB_SRC_CAST, kLocal, 2, static_cast<const char *>(s->name),
                  "(no name)");
      ok = false;
      break;
    }
    if (qb_proto *e = tt_find_attr_proto(l->name)) {
      if (!same_layout(e, l)) {
        QB_REPORT_P(CAST_FAILED, QB_SRC_CAST, kLocal, 2, static_cast<const char *>(s->name),
                    static_cast<const char *>(l->name));
        ok = false;
      }
      base_id = e->id;
      continue;
    }
    qb_proto t{};
    t.name = mem_strdup(l->name);
    if (t.name == nullptr) {
      QB_REPORT(NO_MEMORY, QB_SRC_CAST, kLocal);
      ok = false;
      break;
    }
    t.id = -1;
    t.base_id = base_id;
    // The class marks and the local mark; a level of its own is a list (0) or a fixed
    // array (a bounded list too); the kind and inherited bits come from the base, as for
    // any template. A type without base keeps its kind.
    int32_t d = own_dim(l, j + 1 < len ? chain[j + 1] : nullptr);
    t.flags = (l->flags & (QB_F_PMARK | QB_F_TMARK)) | QB_F_LOCAL;
    if (base_id <= 0) t.flags |= l->flags & QB_KIND_MASK;
    if (d != 1) t.flags |= l->n_dims > 0 && l->dims[0] == 0 ? QB_F_LIST : QB_F_FIXED;
    int32_t id = tt_create_attr_proto(&t, d);
    if (id == 0) {
      ok = false;
      break;
    }
    base_id = id;
    QB_REPORT_P(TEMP_PROTO, QB_SRC_CAST, kLocal, 1, static_cast<const char *>(l->name));
  }
  free(chain);
  return ok ? tt_find_attr_proto(s->name) : nullptr;
}

void *tt_cast_attr_value(void *buf, qb_proto *s, qb_load_ctx *ctx, int32_t **counts,
                         qb_proto **proto, store_watch *watch) {
  qb_proto *d = store_cast_target(s, ctx);
  if (d == nullptr) {
    d = s->name != nullptr ? tt_register_local_attr(s, ctx) : nullptr;
    if (d == nullptr && s->name != nullptr && (s->base_id <= 0))
      QB_REPORT_P(UNDEFINED_NAME, QB_SRC_CAST, kCast, 1, static_cast<const char *>(s->name));
    // A local prototype must hold the value in its stored layout.
    if (d != nullptr && !store_same_layout(d, s)) {
      QB_REPORT_P(CAST_FAILED, QB_SRC_CAST, kLocal, 2, static_cast<const char *>(s->name),
                  static_cast<const char *>(d->name));
      d = nullptr;
    }
    *proto = d;
    if (d == nullptr) {
      drop(buf, s, counts);
      store_watch_dropped(watch, s);
      return nullptr;
    }
    store_watch_kept(watch, s, d);
    return buf;
  }
  *proto = d;
  auto dropped = [&]() -> void * {
    drop(buf, s, counts);
    store_watch_dropped(watch, s);
    return nullptr;
  };
  if (store_same_layout(d, s)) {
    store_watch_kept(watch, s, d);
    return buf;
  }
  if (s->n_counts > 1 || d->n_counts > 1) {
    QB_REPORT_P(CAST_LIST, QB_SRC_CAST, kCast, 1, static_cast<const char *>(s->name));
    return dropped();
  }
  struct plan_holder {
    qb_cast_plan p;
    ~plan_holder() { store_free_cast_plan(&p); }
  } plan;
  const int32_t des = kind_elem_size(proto_kind(d));
  const int32_t planned = store_cast_plan(s, *counts, d, &plan.p);
  if (planned == -2) { // out of memory: the reader fails the section
    QB_REPORT(NO_MEMORY, QB_SRC_CAST, kCast);
    return dropped();
  }
  if (planned != 0 || (plan.p.dst_bytes < 0 && des > 0)) {
    QB_REPORT_P(CAST_ERROR, QB_SRC_CAST, kCast, 1, static_cast<const char *>(s->name));
    return dropped();
  }
  // The new buffer: today's list's elements for a multi-entry prototype, its value size
  // otherwise.
  const int64_t new_bytes = plan.p.dst_bytes;
  void *nb = mem_alloc_value(new_bytes > 0 ? new_bytes : 0);
  int32_t warn = 0;
  int32_t rc = nb != nullptr ? 0 : -1;
  if (nb == nullptr) QB_REPORT(NO_MEMORY, QB_SRC_CAST, kCast);
  const int64_t src_bytes = plan.p.src_bytes;
  if (rc == 0 && proto_kind(s) == QB_K_OPAQUE && proto_kind(d) == QB_K_STRING) {
    // Bytes cannot become string pointers: the value is dropped.
    rc = -1;
    QB_REPORT_P(CAST_ERROR, QB_SRC_CAST, kCast, 1, static_cast<const char *>(s->name));
  } else if (rc == 0 && proto_kind(s) == QB_K_OPAQUE) {
    int64_t n = src_bytes < new_bytes ? src_bytes : new_bytes;
    if (n > 0) memcpy(nb, buf, size_t(n));
  } else if (rc == 0) {
    rc = cast_dims(span{static_cast<char *>(buf), src_bytes > 0 ? src_bytes : 0}, plan.p.sv,
                   kind_elem_size(proto_kind(s)), proto_kind(s),
                   span{static_cast<char *>(nb), new_bytes > 0 ? new_bytes : 0}, plan.p.cv, des,
                   proto_kind(d), plan.p.n, &warn);
    if (rc != 0) QB_REPORT_P(CAST_ERROR, QB_SRC_CAST, kCast, 1, static_cast<const char *>(s->name));
  }
  if (warn != 0) QB_REPORT_P(CAST_WARN, QB_SRC_CAST, kCast, 1, static_cast<const char *>(s->name));
  if (rc != 0) {
    if (nb != nullptr) free_new(nb, d, new_bytes); // strings it took are its own
    return dropped();
  }
  // The new count vector: the current list's variable extents, slot by slot.
  int32_t *v = nullptr;
  if (proto_is_multi(d)) {
    int32_t slots = proto_count_slots(d);
    v = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
    if (v == nullptr) {
      QB_REPORT(NO_MEMORY, QB_SRC_CAST, kCast);
      free_new(nb, d, new_bytes);
      return dropped();
    }
    int32_t k = 0;
    for (int32_t i = 0; i < plan.p.n && k < slots; ++i)
      if (plan.p.cv[i] < 0) v[k++] = int32_t(magnitude(plan.p.cv[i]));
  }
  // Compared while the stored value is whole: the strings the cast did not move over are
  // still in it.
  store_watch_converted(watch, s, d, plan.p, buf, nb);
  if (v != nullptr) {
    drop(buf, s, counts);
    *counts = v;
    return nb;
  }
  tt_free_attr_value(buf, s, *counts); // the vector goes on with the value (freed there)
  return nb;
}
