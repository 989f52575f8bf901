// Values in memory: the value walker and its memory modes, count vectors, the get and
// set accessors for one object and for many, merges and duplicates of whole lists, and the
// typed accessors.
#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "attlist.h"
#include "list.h"
#include "mem.h"
#include "registry.h"
#include "report.h"
#include "shape.h"
#include "state.h"
#include "undo_rec.h"
#include "values.h"

namespace {

constexpr const char *kReplace = "tt_replace_attr_value";
constexpr const char *kMerge = "tt_merge_attr";

void report_no_memory(const char *func) { QB_REPORT(NO_MEMORY, QB_SRC_PUB, func); }

// Whether a set of the multi-entry p gets no count for its variable level: no pending
// vector, and an outer level that takes none from the arguments. Kept out of line, so
// that the set's common path stays small.
[[gnu::noinline]] bool no_count_given(const qb_proto *p) {
  return g_qb.pending_counts == nullptr && !shape_counts_from_args(p);
}

// A set that gets no count for p's variable level: reported, 0.
[[gnu::cold, gnu::noinline]] int32_t refuse_no_count(const qb_proto *p) {
  QB_REPORT_P(OUTER_BOUND, QB_SRC_PUB, "dt_set_val", 1, p->name);
  return 0;
}

// Reports id, which has no prototype: a removed local type's, or none.
void report_no_proto(int32_t id, const char *func) {
  if (reg_retired(id))
    QB_REPORT_P(RETIRED_TYPE, QB_SRC_PUB, func, 1, id);
  else
    QB_REPORT_P(NOT_FOUND_ID, QB_SRC_PUB, func, 1, id);
}

// Takes the pending count vector, resized to the prototype's slot count when its length
// is known and differs (a peer may send fewer or more slots than the type has).
int32_t *take_pending(const qb_proto *p) {
  int32_t *v = g_qb.pending_counts;
  int32_t n = g_qb.pending_slots;
  g_qb.pending_counts = nullptr;
  g_qb.pending_slots = -1;
  int32_t slots = proto_count_slots(p);
  if (v == nullptr || n < 0 || n == slots) return v;
  auto *r = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
  if (r != nullptr) memcpy(r, v, sizeof(int32_t) * size_t(n < slots ? n : slots));
  free(v);
  return r;
}

void free_entries(qb_proto *p, qb_entry *t, int32_t n) {
  for (int32_t i = 0; t != nullptr && i < n; ++i) {
    tt_free_attr_value(t[i].data, p, t[i].counts);
    free(t[i].counts);
  }
  att_free_table(t);
}

// A deep copy of one entry (its count vector and elements) in the given memory mode;
// false when out of memory or the entry has no vector.
bool copy_entry(qb_proto *p, const qb_entry &src, int32_t mode, qb_entry *out) {
  int32_t slots = proto_count_slots(p);
  if (src.counts == nullptr) return false;
  auto *c = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(slots)));
  if (c == nullptr) return false;
  memcpy(c, src.counts, sizeof(int32_t) * size_t(slots));
  void *b = mem_alloc_value(shape_bytes(p, c));
  if (b == nullptr || src.data == nullptr ||
      tt_copy_attr_value(b, src.data, p, c, proto_kind(p), mode) != 0) {
    tt_free_attr_value(b, p, c);
    free(c);
    return false;
  }
  *out = qb_entry{b, c};
  return true;
}

// Deep copies of every entry of rec, in a table of their own (*out null when rec has
// none); false when out of memory, with nothing left allocated.
bool copy_entries(qb_proto *p, const qb_attr *rec, int32_t mode, qb_entry **out, int32_t *n_out) {
  *out = nullptr;
  *n_out = 0;
  qb_entry_range src = shape_entries(rec);
  int32_t n = src.size();
  if (n == 0) return true;
  qb_attr tmp{};
  if (tt_grow_attr_entries(&tmp, n) != 0) return false;
  auto *t = static_cast<qb_entry *>(tmp.data);
  for (int32_t i = 0; i < n; ++i)
    if (!copy_entry(p, src.first[i], mode, &t[i])) {
      free_entries(p, t, i);
      return false;
    }
  *out = t;
  *n_out = n;
  return true;
}

// Moves rec to the end of its list (no allocation).
void move_to_end(qb_attr **cell, qb_attr *rec) {
  if (rec->next == nullptr) return;
  auto *prev = static_cast<qb_attr **>(tt_list_find_prev(cell, rec));
  if (prev == nullptr) return;
  *prev = rec->next; // the link field is the record's first member
  rec->next = nullptr;
  *static_cast<qb_attr **>(tt_list_last(cell)) = rec;
}

void count_user(qb_proto *p) { att_count_record(p); }

// Prototype of a many-object call (id as given), or null after the report.
qb_proto *list_op_proto(int32_t id, const char *func, bool report_unknown) {
  qb_proto *p = reg_proto_at(id);
  if (p == nullptr || p->name == nullptr) {
    if (report_unknown || reg_retired(id)) report_no_proto(id, func);
    return nullptr;
  }
  if (proto_is_multi(p)) {
    QB_REPORT_P(ILLEGAL_LIST_OP, QB_SRC_PUB, func, 1, p->name);
    return nullptr;
  }
  return p;
}

// ---- merging: every copy is prepared first, then committed without allocating ----

// One source record's merge: its copied value and the record it goes into.
struct merge_item {
  qb_proto *p;
  qb_attr *target; // the destination's record, or a new one not yet linked
  bool created;
  void *value;       // single-valued: the copy (null for a kind without layout)
  qb_entry *entries; // multi-entry: the copies, in a table of their own
  int32_t n_entries;
};

struct merge_plan {
  merge_item *items = nullptr;
  int32_t n = 0;
  merge_plan() = default;
  merge_plan(const merge_plan &) = delete;
  merge_plan &operator=(const merge_plan &) = delete;
  // Frees what was prepared and not committed.
  ~merge_plan() {
    for (int32_t i = 0; i < n; ++i) {
      merge_item &it = items[i];
      if (it.p != nullptr) {
        tt_free_attr_value(it.value, it.p, nullptr);
        free_entries(it.p, it.entries, it.n_entries);
      }
      if (it.created && it.target != nullptr) {
        att_free_table(it.target->data);
        free(it.target);
      }
    }
    free(items);
  }
};

// Copies src's value in merge mode (memory get) into it; false when out of memory.
bool prepare_value(const qb_attr *src, merge_item &it) {
  qb_proto *p = it.p;
  if (proto_is_multi(p)) return copy_entries(p, src, QB_MODE_GET, &it.entries, &it.n_entries);
  // A kind without layout (record) has no bytes: the attribute is copied without data.
  int64_t bytes = shape_bytes(p, nullptr);
  if (bytes < 0) return true;
  it.value = mem_alloc_value(bytes);
  if (it.value == nullptr) return false;
  // A source without data gives a zero-filled value.
  if (src->data != nullptr &&
      tt_copy_attr_value(it.value, src->data, p, nullptr, proto_kind(p), QB_MODE_GET) != 0) {
    free(it.value);
    it.value = nullptr;
    return false;
  }
  return true;
}

// Prepares the merge of the records of src that `want` accepts into dst (taken as empty
// when fresh): copies of every value, new records where dst has none, and room in every
// entry table for the entries to come. 0, or -1 after a report with dst as it was.
int32_t prepare_merge(qb_attr **src, qb_attr **dst, bool fresh, bool (*want)(const qb_proto *),
                      merge_plan &plan) {
  if (dst == nullptr) return -1;
  int32_t n = tt_list_count(src);
  if (n <= 0) return 0;
  plan.items = static_cast<merge_item *>(calloc(size_t(n), sizeof(merge_item)));
  if (plan.items == nullptr) {
    report_no_memory(kMerge);
    return -1;
  }
  // The values first: a later step may move an entry table that a source shares.
  int32_t k = 0;
  for (qb_attr *r = *src; r != nullptr && k < n; r = r->next) {
    qb_proto *p = reg_proto_at(r->id);
    if (p == nullptr) {
      // A removed local type's record cannot be copied: the merge fails where the filter
      // would take the record. A record of no type at all is skipped by a filter.
      const qb_proto *gone = reg_slot_at(r->id);
      if (want != nullptr && (gone == nullptr || !want(gone))) continue;
      report_no_proto(r->id, kMerge);
      return -1;
    }
    if (want != nullptr && !want(p)) continue;
    merge_item &it = plan.items[k];
    it.p = p;
    ++plan.n;
    ++k;
    if (!prepare_value(r, it)) {
      report_no_memory(kMerge);
      return -1;
    }
  }
  for (int32_t i = 0; i < plan.n; ++i) {
    merge_item &it = plan.items[i];
    it.target = fresh ? nullptr : tt_find_attr(dst, it.p->id);
    for (int32_t j = 0; j < i && it.target == nullptr; ++j)
      if (plan.items[j].created && plan.items[j].p == it.p) it.target = plan.items[j].target;
    if (it.target == nullptr) {
      it.target = static_cast<qb_attr *>(calloc(1, sizeof(qb_attr)));
      if (it.target == nullptr) {
        report_no_memory(kMerge);
        return -1;
      }
      it.created = true;
      it.target->id = it.p->id;
    }
    if (it.n_entries > 0 && tt_grow_attr_entries(it.target, it.n_entries) != 0) {
      report_no_memory(kMerge);
      return -1;
    }
  }
  return 0;
}

// Puts every prepared value in place; new records are appended and recorded as added.
void commit_merge(qb_attr **dst, merge_plan &plan) {
  for (int32_t i = 0; i < plan.n; ++i) {
    merge_item &it = plan.items[i];
    qb_proto *p = it.p;
    if (it.created) { // only the first item of a record that dst lacked creates it
      *static_cast<qb_attr **>(tt_list_last(dst)) = it.target;
      count_user(p);
      urec_added(dst, p->id);
    }
    if (proto_is_multi(p)) {
      for (int32_t e = 0; e < it.n_entries; ++e)
        tt_insert_attr_entry(p, it.target, it.entries[e].data, it.entries[e].counts);
      att_free_table(it.entries);
      it.entries = nullptr;
      it.n_entries = 0;
    } else {
      if (it.target->data != nullptr) tt_free_attr_value(it.target->data, p, nullptr);
      it.target->data = it.value;
      it.value = nullptr;
    }
  }
  // Everything now belongs to dst.
  for (int32_t i = 0; i < plan.n; ++i)
    plan.items[i].created = false;
}

bool proto_marked(const qb_proto *p) {
  return (p->flags & (QB_F_PMARK | QB_F_TMARK)) == QB_F_PMARK;
}

int32_t merge_lists(qb_attr **dst, qb_attr **src, bool (*want)(const qb_proto *)) {
  merge_plan plan;
  if (prepare_merge(src, dst, false, want, plan) != 0) return -1;
  commit_merge(dst, plan);
  return 0;
}

} // namespace

qb_proto *val_accessor_proto(qb_attr **cell, int32_t id, const char *func, int32_t *abs_id) {
  int32_t a = id_abs(id);
  *abs_id = a;
  if (cell == nullptr || a < 0 || a >= reg_slot_count()) return nullptr;
  qb_proto *p = reg_proto_at(a);
  if (p == nullptr || p->name == nullptr) {
    report_no_proto(a, func);
    return nullptr;
  }
  return p;
}

const int32_t *val_pending_counts() { return g_qb.pending_counts; }

void val_set_pending_counts(int32_t *counts, int32_t n) {
  free(g_qb.pending_counts);
  g_qb.pending_counts = counts;
  g_qb.pending_slots = counts != nullptr ? n : -1;
}

// Memory transfer through the value's shape: deep copies element by element for
// strings, one block for every other kind (tBool words normalised on the way out).
int32_t tt_copy_attr_value(void *dst, const void *src, qb_proto *p, const int32_t *counts,
                           uint32_t kind, int32_t mode) {
  const int64_t n_elems = shape_elems(p, counts);
  const int64_t bytes = shape_bytes_of(kind_elem_size(proto_kind(p)), n_elems);
  if (bytes < 0) return -1;
  return shape_visit_kind(kind, [&](auto tag) -> int32_t {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>) {
      return -1;
    } else if constexpr (std::is_same_v<T, char *>) {
      auto **d = static_cast<char **>(dst);
      auto *const *from = static_cast<char *const *>(src);
      for (int64_t i = 0; i < n_elems; ++i) {
        d[i] = from[i] != nullptr ? mem_strdup(from[i]) : nullptr;
        if (from[i] != nullptr && d[i] == nullptr) {
          for (int64_t k = 0; k < i; ++k) {
            free(d[k]);
            d[k] = nullptr;
          }
          return -1;
        }
      }
      return 0;
    } else {
      memcpy(dst, src, size_t(bytes));
      if constexpr (std::is_same_v<T, qb_bool_elem>) {
        if (mode == QB_MODE_GET) {
          auto *b = static_cast<unsigned char *>(dst);
          for (int64_t i = 0; i + 4 <= bytes; i += 4) {
            int32_t v;
            memcpy(&v, b + i, 4);
            v = v != 0 ? 1 : 0;
            memcpy(b + i, &v, 4);
          }
        }
      }
      return 0;
    }
  });
}

int32_t *tt_get_attr_counts(qb_proto *p, tt_args *args, int32_t include_slot0) {
  int32_t slots = proto_count_slots(p);
  int32_t *v = nullptr;
  if (g_qb.pending_counts != nullptr) {
    v = take_pending(p);
  } else {
    v = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
    if (v != nullptr)
      for (int32_t s = slots - 1; s >= (include_slot0 != 0 ? 0 : 1); --s)
        if (s < p->n_dims && p->dims[s] == 0) v[s] = args->next_int();
  }
  if (v == nullptr) {
    report_no_memory("tt_get_attr_counts");
    return nullptr;
  }
  // A vector for setting must also give an element count whose buffer can exist.
  if (tt_check_attr_counts(p, v) == 0 || (include_slot0 != 0 && shape_bytes(p, v) < 0)) {
    free(v);
    return nullptr;
  }
  return v;
}

int32_t tt_check_attr_counts(const qb_proto *p, const int32_t *counts) {
  int32_t slots = proto_count_slots(p);
  int32_t s = 0;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    int64_t d = p->dims[i];
    if (d >= 0) continue;
    if (s >= slots) return 0; // more bounds than slots: no vector can satisfy them
    if (counts != nullptr && int64_t(counts[s]) > -d) return 0;
    ++s;
  }
  return 1;
}

int32_t tt_set_plain_value(qb_proto *p, void *buf, tt_args *args) {
  switch (proto_kind(p)) {
  case QB_K_CHAR: *static_cast<char *>(buf) = char(args->next_int()); break;
  case QB_K_INT:
  case QB_K_BOOL: {
    int32_t v = args->next_int();
    memcpy(buf, &v, 4);
    break;
  }
  case QB_K_FLOAT: {
    float f = float(args->next_double());
    memcpy(buf, &f, 4);
    break;
  }
  case QB_K_STRING: {
    const char *s = static_cast<const char *>(args->next_ptr());
    char *c = s != nullptr ? mem_strdup(s) : nullptr;
    if (s != nullptr && c == nullptr) return -1;
    memcpy(buf, &c, sizeof c);
    break;
  }
  case QB_K_DOUBLE: {
    double d = args->next_double();
    memcpy(buf, &d, 8);
    break;
  }
  default: break; // no layout: the buffer stays zero-filled
  }
  return 0;
}

int32_t tt_replace_attr_value(qb_attr **cell, qb_proto *p, void *buf, int32_t *counts) {
  bool multi = proto_is_multi(p);
  auto fail = [&](bool no_memory) {
    if (no_memory) report_no_memory(kReplace);
    tt_free_attr_value(buf, p, counts);
    free(counts);
    return -1;
  };
  if (cell == nullptr || (multi && counts == nullptr)) return fail(false);
  qb_attr *old = tt_find_attr(cell, p->id);
  if (old != nullptr && !urec_on()) {
    // Unrecorded: the old record would be freed, so it takes the value in place and moves
    // to the end, exactly as a deleted and newly appended record would end up.
    if (multi) {
      if (tt_put_attr_entry(p, old, buf, counts) != 0) { // buf and counts are freed
        report_no_memory(kReplace);
        return -1;
      }
    } else {
      tt_free_attr_value(old->data, p, nullptr);
      old->data = buf;
      free(counts);
    }
    move_to_end(cell, old);
    att_uncount_record(p); // as the deletion and the append count it
    count_user(p);
    return 0;
  }
  // The new record is made whole first, so that a failure leaves the list as it was.
  auto *rec = static_cast<qb_attr *>(calloc(1, sizeof(qb_attr)));
  if (rec == nullptr) return fail(true);
  rec->id = p->id;
  if (multi) {
    qb_entry *t = nullptr;
    int32_t n = 0;
    // The old record may be kept for undo: its entries are copied.
    if (old != nullptr && !copy_entries(p, old, QB_MODE_SET, &t, &n)) {
      free(rec);
      return fail(true);
    }
    rec->data = t;
    rec->n_entries = n;
    if (tt_put_attr_entry(p, rec, buf, counts) != 0) { // buf and counts are freed
      free_entries(p, t, rec->n_entries);
      free(rec);
      report_no_memory(kReplace);
      return -1;
    }
  } else {
    rec->data = buf;
    free(counts);
  }
  if (old != nullptr && t_del_attr(cell, p->id) != 0) {
    t_clear_attr_data(rec);
    free(rec);
    return -1;
  }
  *static_cast<qb_attr **>(tt_list_last(cell)) = rec;
  count_user(p);
  if (old == nullptr) urec_added(cell, p->id);
  return 0;
}

int32_t val_get(qb_attr **cell, int32_t id, tt_args *args) {
  int32_t a = 0;
  qb_proto *p = val_accessor_proto(cell, id, "dt_get_val", &a);
  if (p == nullptr) return 0;
  qb_attr *rec = tt_find_attr(cell, a);
  if (rec == nullptr) return 0;
  if (!proto_is_multi(p)) {
    void *dst = args->next_ptr();
    if (rec->data == nullptr || dst == nullptr) return 0;
    if (tt_copy_attr_value(dst, rec->data, p, nullptr, proto_kind(p), QB_MODE_GET) == 0) return 1;
    if (shape_bytes(p, nullptr) >= 0) report_no_memory("dt_get_val"); // a string copy
    return 0;
  }
  int32_t *v = tt_get_attr_counts(p, args, 0);
  if (v == nullptr) return 0;
  auto *n_out = static_cast<int32_t *>(args->next_ptr());
  auto **buf_out = static_cast<void **>(args->next_ptr());
  if (n_out == nullptr || buf_out == nullptr) {
    free(v);
    return 0;
  }
  qb_entry *e = tt_find_attr_entry(rec, v, proto_count_slots(p));
  void *b = nullptr;
  if (e != nullptr && e->counts != nullptr) {
    v[0] = e->counts[0];
    // The copy is complete before the caller sees it; a failed one is freed here.
    b = mem_alloc_value(shape_bytes(p, v));
    if (b == nullptr || e->data == nullptr ||
        tt_copy_attr_value(b, e->data, p, v, proto_kind(p), QB_MODE_GET) != 0) {
      if (b == nullptr || e->data != nullptr) report_no_memory("dt_get_val");
      free(b);
      free(v);
      return 0;
    }
  } else {
    v[0] = 0;
  }
  *buf_out = b;
  *n_out = v[0];
  free(v);
  return 1;
}

namespace {

// The set over a cursor of type A: instantiated for the exported calls' own cursors
// (final classes, so their reads are direct calls) and for any cursor (val_set).
template <class A>
[[gnu::always_inline]] inline int32_t set_with(qb_attr **cell, int32_t id, A *args) {
  int32_t a = 0;
  qb_proto *p = val_accessor_proto(cell, id, "dt_set_val", &a);
  if (p == nullptr) return 0;
  bool multi = proto_is_multi(p);
  int32_t *v = nullptr;
  if (multi) {
    // Without a pending vector, slot 0 comes from the arguments only for a free outer
    // level: any other variable level would take an extent of 0, and the caller's value
    // would be stored as an empty one.
    if (no_count_given(p)) return refuse_no_count(p);
    v = tt_get_attr_counts(p, args, 1);
    if (v == nullptr) return 0;
  }
  // Record-kind values have no layout: refused, nothing stored.
  int64_t bytes = shape_bytes(p, v);
  // A single value has elements unless a variable level, which nothing counts, empties it.
  if (bytes == 0 && !multi) return refuse_no_count(p);
  void *buf = mem_alloc_value(bytes);
  if (buf == nullptr) {
    if (bytes >= 0) report_no_memory("dt_set_val");
    free(v);
    return 0;
  }
  int32_t rc = 0;
  if ((p->flags & QB_F_INHERIT) != 0) {
    const void *src = args->next_ptr();
    rc = src != nullptr ? tt_copy_attr_value(buf, src, p, v, proto_kind(p), QB_MODE_SET) : -1;
    if (rc != 0 && src != nullptr) report_no_memory("dt_set_val");
  } else {
    rc = tt_set_plain_value(p, buf, args);
    if (rc != 0) report_no_memory("dt_set_val");
  }
  if (rc != 0) {
    tt_free_attr_value(buf, p, v);
    free(v);
    return 0;
  }
  return tt_replace_attr_value(cell, p, buf, v) == 0 ? 1 : 0;
}

} // namespace

int32_t val_set(qb_attr **cell, int32_t id, tt_args *args) { return set_with(cell, id, args); }

int32_t tt_merge_attr(qb_attr *src, qb_attr **dst) {
  if (src == nullptr) return -1;
  qb_attr one = *src; // the record alone, as a list of one
  one.next = nullptr;
  qb_attr *head = &one;
  return merge_lists(dst, &head, nullptr);
}

extern "C" {

QUARB_API int32_t dt_get_val(qb_attr **cell, int32_t id, va_list args) {
  tt_va_args a(args);
  return val_get(cell, id, &a);
}

QUARB_API int32_t dt_set_val(qb_attr **cell, int32_t id, va_list args) {
  tt_va_args a(args);
  return set_with(cell, id, &a);
}

QUARB_API int32_t t_get_val(qb_attr **cell, int32_t id, ...) {
  va_list ap;
  va_start(ap, id);
  int32_t rc = dt_get_val(cell, id, ap);
  va_end(ap);
  return rc;
}

QUARB_API int32_t t_set_val(qb_attr **cell, int32_t id, ...) {
  va_list ap;
  va_start(ap, id);
  int32_t rc = dt_set_val(cell, id, ap);
  va_end(ap);
  return rc;
}

QUARB_API int32_t t_get_val_list(qb_attr ***cells, int32_t n, int32_t id, void **dests) {
  if (list_op_proto(id, "t_get_val_list", true) == nullptr) return 0;
  if (n <= 0) return 1;
  if (cells == nullptr || dests == nullptr) return 0;
  for (int32_t i = 0; i < n; ++i) {
    qb_value_slot slot{};
    slot.p = dests[i];
    tt_slot_args a(&slot, 1);
    if (val_get(cells[i], id, &a) == 0) return 0;
  }
  return 1;
}

QUARB_API int32_t t_set_val_list(qb_attr ***cells, int32_t n, int32_t id,
                                 const qb_value_slot *values) {
  if (list_op_proto(id, "t_set_val_list", false) == nullptr) return 0;
  if (n <= 0) return 1;
  if (cells == nullptr || values == nullptr) return 0;
  for (int32_t i = 0; i < n; ++i) {
    tt_slot_args a(values + i, 1);
    if (set_with(cells[i], id, &a) == 0) return 0;
  }
  return 1;
}

QUARB_API int32_t t_merge_attrs(qb_attr **dst, qb_attr **src) {
  if (src == nullptr || *src == nullptr) return 0;
  return merge_lists(dst, src, nullptr);
}

QUARB_API int32_t t_merge_proto_attrs(qb_attr **dst, qb_attr **src) {
  if (src == nullptr || *src == nullptr) return 0;
  return merge_lists(dst, src, proto_marked);
}

QUARB_API int32_t t_dupl_attlist(qb_attr **src, qb_attr **dst) {
  if (src == nullptr || dst == nullptr) return -1;
  if (src == dst) return 0;
  // The copies are made before dst's attributes go, so a failure leaves dst as it was.
  merge_plan plan;
  if (prepare_merge(src, dst, true, nullptr, plan) != 0) return -1;
  t_rem_attrs(dst);
  commit_merge(dst, plan);
  return 0;
}

} // extern "C"

// ---- typed accessors: fixed argument types, every mismatch refused with a report ----

namespace {

// The kind's word in reports.
const char *kind_word(uint32_t kind) {
  switch (kind) {
  case QB_K_CHAR: return "char";
  case QB_K_INT: return "int";
  case QB_K_FLOAT: return "float";
  case QB_K_BOOL: return "tBool";
  case QB_K_STRING: return "string";
  case QB_K_OPAQUE: return "opaque";
  case QB_K_DOUBLE: return "double";
  default: return "record";
  }
}

// An element count or extent for a report (they stay below 2^31 but for the capped count).
int int_of(int64_t v) { return v > INT32_MAX ? INT32_MAX : int(v); }

// Reports that a typed call does not fit p's layout; the detail is formatted.
[[gnu::cold, gnu::format(printf, 3, 4)]] void report_shape(const qb_proto *p, const char *func,
                                                           const char *fmt, ...) {
  char detail[200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(detail, sizeof detail, fmt, ap);
  va_end(ap);
  QB_REPORT_P(VALUE_SHAPE, QB_SRC_PUB, func, 2, p->name, detail);
}

// The prototype of a typed call whose elements are of kind `want` (or of kind `also`, when
// not 0), or null: after a report for an unknown id or another kind, without one for a null
// cell or an id outside the table.
qb_proto *typed_proto(qb_attr **cell, int32_t id, const char *func, uint32_t want, uint32_t also) {
  int32_t a = 0;
  qb_proto *p = val_accessor_proto(cell, id, func, &a);
  if (p == nullptr) return nullptr;
  const uint32_t k = proto_kind(p);
  if (k != want && (also == 0 || k != also)) {
    QB_REPORT_P(VALUE_KIND, QB_SRC_PUB, func, 3, p->name, kind_word(want), kind_word(k));
    return nullptr;
  }
  return p;
}

// Key ints the calls take for p: the count slots above 0 whose level is free, as the
// count-vector build reads them.
int32_t key_slots(const qb_proto *p) {
  int32_t n = 0;
  for (int32_t s = proto_count_slots(p) - 1; s >= 1; --s)
    if (s < p->n_dims && p->dims[s] == 0) ++n;
  return n;
}

// A count vector of the multi-entry p with the keys in its free slots (highest first) and
// slot 0 zero; null after a report when the number of keys does not fit or memory runs out,
// and without one for null keys.
int32_t *typed_counts(const qb_proto *p, const int32_t *keys, int32_t n_keys, const char *func) {
  const int32_t want = key_slots(p);
  if (n_keys != want) {
    report_shape(p, func, "the call gives %d key(s), the type takes %d", int(n_keys), int(want));
    return nullptr;
  }
  if (n_keys > 0 && keys == nullptr) return nullptr;
  const int32_t slots = proto_count_slots(p);
  auto *v = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
  if (v == nullptr) {
    report_no_memory(func);
    return nullptr;
  }
  int32_t k = 0;
  for (int32_t s = slots - 1; s >= 1; --s)
    if (s < p->n_dims && p->dims[s] == 0) v[s] = keys[k++];
  return v;
}

// Whether p has a variable level (its element count follows slot 0).
bool has_var_level(const qb_proto *p) {
  for (int32_t i = 0; i < p->n_dims; ++i)
    if (p->dims[i] < 1) return true;
  return false;
}

// Reports the first count slot of v over its bound (each negative dimension bounds the next
// slot, from slot 0, as tt_check_attr_counts checks them).
[[gnu::cold]] void report_bound(const qb_proto *p, const int32_t *v, const char *func) {
  int32_t s = 0;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    const int64_t d = p->dims[i];
    if (d >= 0) continue;
    if (s >= proto_count_slots(p)) break;
    if (int64_t(v[s]) > -d) {
      if (s == 0)
        report_shape(p, func, "%d items given, the type takes at most %d", int(v[0]), int_of(-d));
      else
        report_shape(p, func, "key %d of count slot %d is over its bound of %d", int(v[s]), int(s),
                     int_of(-d));
      return;
    }
    ++s;
  }
  report_shape(p, func, "the type has more bounded levels than count slots: it takes no value");
}

// Whether p holds single values of one element; otherwise reported.
bool single_value(const qb_proto *p, const char *func) {
  if (proto_is_multi(p)) {
    report_shape(p, func, "the type holds lists: use an element accessor with their count");
    return false;
  }
  const int64_t n = shape_elems(p, nullptr);
  if (n == 1) return true;
  report_shape(p, func, "the type holds %d elements, the call one: use an element accessor",
               int_of(n));
  return false;
}

// Copies n elements of kind into the zeroed buffer dst: strings as fresh copies (a null one
// stays null), tBool words as 0 or 1, others as they are. False when a string cannot be
// copied (dst then holds none of them).
bool copy_in(uint32_t kind, void *dst, const void *src, int64_t n) {
  if (n <= 0) return true;
  if (kind == QB_K_STRING) {
    auto *const *from = static_cast<const char *const *>(src);
    auto **d = static_cast<char **>(dst);
    for (int64_t i = 0; i < n; ++i) {
      if (from[i] == nullptr) continue;
      d[i] = mem_strdup(from[i]);
      if (d[i] != nullptr) continue;
      for (int64_t k = 0; k < i; ++k) {
        free(d[k]);
        d[k] = nullptr;
      }
      return false;
    }
    return true;
  }
  if (kind == QB_K_BOOL) {
    auto *d = static_cast<int32_t *>(dst);
    auto *from = static_cast<const int32_t *>(src);
    for (int64_t i = 0; i < n; ++i)
      d[i] = from[i] != 0 ? 1 : 0;
    return true;
  }
  memcpy(dst, src, size_t(n) * size_t(kind_elem_size(kind)));
  return true;
}

// The set of a typed call: n elements of p's kind at src, for the entry of the given keys
// of a multi-entry p. pad: a value may take fewer elements than it has (the rest zero).
// 1, or 0 with the object as it was.
int32_t typed_set(qb_attr **cell, qb_proto *p, const char *func, const int32_t *keys,
                  int32_t n_keys, const void *src, int32_t n, bool pad) {
  if (n < 0) {
    report_shape(p, func, "the call gives %d elements", int(n));
    return 0;
  }
  if (n > 0 && src == nullptr) return 0;
  int32_t *v = nullptr;
  int64_t want = 0;
  if (proto_is_multi(p)) {
    v = typed_counts(p, keys, n_keys, func);
    if (v == nullptr) return 0;
    // Slot 0 counts whole items of the levels below the variable one.
    v[0] = 1;
    const int64_t per = shape_elems(p, v);
    v[0] = 0;
    const bool var = has_var_level(p);
    if (var ? n % per != 0 : n != per) {
      report_shape(p, func,
                   var ? "the call gives %d element(s), the type takes whole items of %d"
                       : "the call gives %d element(s), the type takes exactly %d",
                   int(n), int_of(per));
      free(v);
      return 0;
    }
    if (var) v[0] = int32_t(n / per);
    if (tt_check_attr_counts(p, v) == 0) {
      report_bound(p, v, func);
      free(v);
      return 0;
    }
    want = n;
  } else {
    if (n_keys != 0) {
      report_shape(p, func, "the call gives %d key(s), the type takes none", int(n_keys));
      return 0;
    }
    want = shape_elems(p, nullptr);
    if (want == 0) {
      report_shape(p, func, "the type's values hold no elements (a level without extent)");
      return 0;
    }
    if (pad ? n > want : n != want) {
      report_shape(p, func, "the call gives %d element(s), the type takes %s%d", int(n),
                   pad ? "at most " : "exactly ", int_of(want));
      return 0;
    }
  }
  const int64_t bytes = shape_bytes(p, v);
  if (bytes < 0) {
    report_shape(p, func, "%d elements are more than a value can hold", int_of(want));
    free(v);
    return 0;
  }
  void *buf = mem_alloc_value(bytes);
  if (buf == nullptr || !copy_in(proto_kind(p), buf, src, n)) {
    report_no_memory(func);
    free(buf);
    free(v);
    return 0;
  }
  return tt_replace_attr_value(cell, p, buf, v) == 0 ? 1 : 0;
}

// The value or entry a typed get reads: its elements and their number; false (nothing
// reported) when the object has none, after a report when the keys do not fit.
bool typed_source(qb_attr **cell, qb_proto *p, const char *func, const int32_t *keys,
                  int32_t n_keys, const void **data, int64_t *n) {
  qb_attr *rec = nullptr;
  if (!proto_is_multi(p)) {
    if (n_keys != 0) {
      report_shape(p, func, "the call gives %d key(s), the type takes none", int(n_keys));
      return false;
    }
    rec = tt_find_attr(cell, p->id);
    if (rec == nullptr || rec->data == nullptr) return false;
    *data = rec->data;
    *n = shape_elems(p, nullptr);
    return *n >= 0;
  }
  int32_t *v = typed_counts(p, keys, n_keys, func);
  if (v == nullptr) return false;
  rec = tt_find_attr(cell, p->id);
  const qb_entry *e = rec != nullptr ? tt_find_attr_entry(rec, v, proto_count_slots(p)) : nullptr;
  free(v);
  if (e == nullptr || e->counts == nullptr) return false;
  *n = shape_elems(p, e->counts);
  *data = e->data;
  return *n >= 0 && (*n == 0 || e->data != nullptr);
}

// The get of a typed call into dst (room for cap elements); *n_out receives the element
// count. 1, or 0 with dst holding no string of this call.
int32_t typed_get(qb_attr **cell, qb_proto *p, const char *func, const int32_t *keys,
                  int32_t n_keys, void *dst, int32_t cap, int32_t *n_out) {
  const void *src = nullptr;
  int64_t n = 0;
  if (!typed_source(cell, p, func, keys, n_keys, &src, &n)) return 0;
  if (dst == nullptr && cap == 0) {
    *n_out = int32_t(n);
    return 1;
  }
  if (dst == nullptr) return 0;
  if (n > cap) {
    report_shape(p, func, "room for %d element(s), the value has %d", int(cap), int_of(n));
    *n_out = int32_t(n);
    return 0;
  }
  const uint32_t kind = proto_kind(p);
  if (kind == QB_K_STRING) memset(dst, 0, size_t(n) * sizeof(char *)); // copy_in skips null strings
  if (!copy_in(kind, dst, src, n)) {
    report_no_memory(func);
    return 0;
  }
  *n_out = int32_t(n);
  return 1;
}

// The typed element accessors of one element type: its kind, and the exported pair.
template <uint32_t K>
int32_t set_elems(qb_attr **cell, int32_t id, const char *func, const int32_t *keys, int32_t n_keys,
                  const void *elems, int32_t n) {
  qb_proto *p = typed_proto(cell, id, func, K, 0);
  return p != nullptr ? typed_set(cell, p, func, keys, n_keys, elems, n, false) : 0;
}
template <uint32_t K>
int32_t get_elems(qb_attr **cell, int32_t id, const char *func, const int32_t *keys, int32_t n_keys,
                  void *elems, int32_t cap, int32_t *n) {
  if (n == nullptr) return 0;
  *n = 0;
  if (cap < 0) return 0;
  qb_proto *p = typed_proto(cell, id, func, K, 0);
  return p != nullptr ? typed_get(cell, p, func, keys, n_keys, elems, cap, n) : 0;
}

// A single value of p read into dst (one element of its kind); 1 or 0.
int32_t get_single(qb_attr **cell, qb_proto *p, const char *func, void *dst) {
  if (!single_value(p, func)) return 0;
  int32_t n = 0;
  return typed_get(cell, p, func, nullptr, 0, dst, 1, &n);
}

} // namespace

extern "C" {

QUARB_API int32_t t_set_int(qb_attr **cell, int32_t id, int32_t v) {
  qb_proto *p = typed_proto(cell, id, "t_set_int", QB_K_INT, 0);
  if (p == nullptr || !single_value(p, "t_set_int")) return 0;
  return typed_set(cell, p, "t_set_int", nullptr, 0, &v, 1, false);
}

QUARB_API int32_t t_get_int(qb_attr **cell, int32_t id, int32_t *v) {
  if (v == nullptr) return 0;
  qb_proto *p = typed_proto(cell, id, "t_get_int", QB_K_INT, 0);
  return p != nullptr ? get_single(cell, p, "t_get_int", v) : 0;
}

QUARB_API int32_t t_set_bool(qb_attr **cell, int32_t id, int32_t v) {
  qb_proto *p = typed_proto(cell, id, "t_set_bool", QB_K_BOOL, 0);
  if (p == nullptr || !single_value(p, "t_set_bool")) return 0;
  return typed_set(cell, p, "t_set_bool", nullptr, 0, &v, 1, false);
}

QUARB_API int32_t t_get_bool(qb_attr **cell, int32_t id, int32_t *v) {
  if (v == nullptr) return 0;
  qb_proto *p = typed_proto(cell, id, "t_get_bool", QB_K_BOOL, 0);
  return p != nullptr ? get_single(cell, p, "t_get_bool", v) : 0;
}

QUARB_API int32_t t_set_real(qb_attr **cell, int32_t id, double v) {
  constexpr const char *func = "t_set_real";
  qb_proto *p = typed_proto(cell, id, func, QB_K_DOUBLE, QB_K_FLOAT);
  if (p == nullptr || !single_value(p, func)) return 0;
  if (proto_kind(p) == QB_K_DOUBLE) return typed_set(cell, p, func, nullptr, 0, &v, 1, false);
  // A finite double beyond the float range would become an infinity: refused.
  if (isfinite(v) && (v > FLT_MAX || v < -FLT_MAX)) {
    char text[40];
    snprintf(text, sizeof text, "%g", v);
    QB_REPORT_P(VALUE_RANGE, QB_SRC_PUB, func, 2, p->name, text);
    return 0;
  }
  const float f = float(v);
  return typed_set(cell, p, func, nullptr, 0, &f, 1, false);
}

QUARB_API int32_t t_get_real(qb_attr **cell, int32_t id, double *v) {
  constexpr const char *func = "t_get_real";
  if (v == nullptr) return 0;
  qb_proto *p = typed_proto(cell, id, func, QB_K_DOUBLE, QB_K_FLOAT);
  if (p == nullptr) return 0;
  if (proto_kind(p) == QB_K_DOUBLE) return get_single(cell, p, func, v);
  float f = 0;
  if (get_single(cell, p, func, &f) == 0) return 0;
  *v = f;
  return 1;
}

QUARB_API int32_t t_set_string(qb_attr **cell, int32_t id, const char *s) {
  constexpr const char *func = "t_set_string";
  qb_proto *p = typed_proto(cell, id, func, QB_K_STRING, QB_K_CHAR);
  if (p == nullptr) return 0;
  if (proto_kind(p) == QB_K_STRING)
    return single_value(p, func) ? typed_set(cell, p, func, nullptr, 0, &s, 1, false) : 0;
  // A char type: the text's characters, the rest zero-filled.
  if (proto_is_multi(p)) {
    report_shape(p, func, "the type holds lists: use t_set_chars with their count");
    return 0;
  }
  const size_t len = s != nullptr ? strlen(s) : 0;
  if (len > size_t(INT32_MAX)) {
    report_shape(p, func, "the text is longer than any value");
    return 0;
  }
  return typed_set(cell, p, func, nullptr, 0, s, int32_t(len), true);
}

QUARB_API int32_t t_get_string(qb_attr **cell, int32_t id, char **s) {
  constexpr const char *func = "t_get_string";
  if (s == nullptr) return 0;
  qb_proto *p = typed_proto(cell, id, func, QB_K_STRING, QB_K_CHAR);
  if (p == nullptr) return 0;
  if (proto_kind(p) == QB_K_STRING) {
    char *got = nullptr;
    if (get_single(cell, p, func, &got) == 0) return 0;
    *s = got;
    return 1;
  }
  if (proto_is_multi(p)) {
    report_shape(p, func, "the type holds lists: use t_get_chars with their count");
    return 0;
  }
  const void *src = nullptr;
  int64_t n = 0;
  if (!typed_source(cell, p, func, nullptr, 0, &src, &n)) return 0;
  const char *chars = static_cast<const char *>(src);
  size_t len = 0;
  while (int64_t(len) < n && chars[len] != '\0')
    ++len;
  auto *c = static_cast<char *>(malloc(len + 1));
  if (c == nullptr) {
    report_no_memory(func);
    return 0;
  }
  memcpy(c, chars, len);
  c[len] = '\0';
  *s = c;
  return 1;
}

#define QB_TYPED_PAIR(set_name, get_name, T, K)                                                    \
  QUARB_API int32_t set_name(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,      \
                             const T *elems, int32_t n) {                                          \
    return set_elems<K>(cell, id, #set_name, keys, n_keys, elems, n);                              \
  }                                                                                                \
  QUARB_API int32_t get_name(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,      \
                             T *elems, int32_t cap, int32_t *n) {                                  \
    return get_elems<K>(cell, id, #get_name, keys, n_keys, elems, cap, n);                         \
  }
QB_TYPED_PAIR(t_set_chars, t_get_chars, char, QB_K_CHAR)
QB_TYPED_PAIR(t_set_ints, t_get_ints, int32_t, QB_K_INT)
QB_TYPED_PAIR(t_set_bools, t_get_bools, int32_t, QB_K_BOOL)
QB_TYPED_PAIR(t_set_floats, t_get_floats, float, QB_K_FLOAT)
QB_TYPED_PAIR(t_set_doubles, t_get_doubles, double, QB_K_DOUBLE)
QB_TYPED_PAIR(t_set_bytes, t_get_bytes, unsigned char, QB_K_OPAQUE)
#undef QB_TYPED_PAIR

QUARB_API int32_t t_set_strings(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                                const char *const *elems, int32_t n) {
  return set_elems<QB_K_STRING>(cell, id, "t_set_strings", keys, n_keys, elems, n);
}

QUARB_API int32_t t_get_strings(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                                char **elems, int32_t cap, int32_t *n) {
  return get_elems<QB_K_STRING>(cell, id, "t_get_strings", keys, n_keys, elems, cap, n);
}

} // extern "C"
