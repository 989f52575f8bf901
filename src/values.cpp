// Values in memory: the value walker and its memory modes, count vectors, the get and
// set accessors for one object and for many, merges and duplicates of whole lists.
#include <stdlib.h>
#include <string.h>

#include "values.h"

// Builds, sizes, copies, stores and merges attribute values. A set obtains a count vector, sizes
// and zero-fills a buffer from it, fills the buffer from the argument cursor and hands both to the
// list; a get finds the record or entry and copies it out. Both take their vector from the pending
// globals when one is waiting there, so that vector must be adopted before the accessor call it
// belongs to. Merges and duplicates deep-copy values, so source and destination share no buffers
// or strings.
int32_t *g_pending_counts = nullptr;
int32_t g_pending_slots = -1;

namespace {

// Takes the pending count vector, resized to the prototype's slot count when its length
// is known and differs (a peer may send fewer or more slots than the type has).
int32_t *take_pending(const qb_proto *p) {
  int32_t *v = g_pending_counts;
  int32_t n = g_pending_slots;
  // Cleared before anything can fail, so one pending vector serves at most one call.
  g_pending_counts = nullptr;
  g_pending_slots = -1;
  int32_t slots = tt_attr_count_slots(p);
  // A length of -1 is taken as already right. Otherwise {5, 7} for a type with three slots becomes
  // {5, 7, 0}, and surplus slots are dropped.
  if (v == nullptr || n < 0 || n == slots) return v;
  auto *r = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
  if (r != nullptr) memcpy(r, v, sizeof(int32_t) * size_t(n < slots ? n : slots));
  // The old vector goes even when the new one could not be allocated; the caller then sees null.
  free(v);
  return r;
}

// Deep copy of every entry of rec (for a set that keeps the old record for undo).
bool copy_entries(qb_proto *p, const qb_attr *rec, qb_entry **out, int32_t *n_out) {
  *out = nullptr;
  *n_out = 0;
  const auto *src = static_cast<const qb_entry *>(rec->data);
  int32_t n = src != nullptr && rec->n_entries > 0 ? rec->n_entries : 0;
  if (n == 0) return true;
  // A scratch record lets the table come from the same growth routine as real ones; only its table
  // pointer is kept.
  qb_attr tmp{};
  if (tt_grow_attr_entries(&tmp, n) != 0) return false;
  auto *t = static_cast<qb_entry *>(tmp.data);
  int32_t slots = tt_attr_count_slots(p);
  for (int32_t i = 0; i < n; ++i) {
    auto *c = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(slots)));
    // Stays -1 when a vector is missing, which makes the allocation below return null and leads
    // into the shared failure path.
    int64_t bytes = -1;
    if (c != nullptr && src[i].counts != nullptr) {
      memcpy(c, src[i].counts, sizeof(int32_t) * size_t(slots));
      bytes = tt_attr_value_bytes(p, c);
    }
    void *b = tt_alloc_value(bytes);
    if (b == nullptr || src[i].data == nullptr ||
        tt_copy_attr_value(b, src[i].data, p, c, tt_kind(p), QB_MODE_SET) != 0) {
      tt_free_attr_value(b, p, c);
      free(c);
      // Entry i was released just above and was never put in the table, so only the complete
      // entries before it are undone.
      for (int32_t k = 0; k < i; ++k) {
        tt_free_attr_value(t[k].data, p, t[k].counts);
        free(t[k].counts);
      }
      tt_free_attr_table(t);
      return false;
    }
    t[i] = qb_entry{b, c};
  }
  *out = t;
  *n_out = n;
  return true;
}

void free_entries(qb_proto *p, qb_entry *t, int32_t n) {
  for (int32_t i = 0; t != nullptr && i < n; ++i) {
    // The value goes before its vector, because the vector gives the number of elements to
    // release.
    tt_free_attr_value(t[i].data, p, t[i].counts);
    free(t[i].counts);
  }
  tt_free_attr_table(t);
}

// Prototype of a many-object call (id as given), or null after the report.
qb_proto *list_op_proto(int32_t id, const char *func, bool report_unknown) {
  qb_proto *p = tt_proto_at(id);
  if (p == nullptr || p->name == nullptr) {
    if (report_unknown) QB_REPORT_P("E_QUARB_NOT_FOUND_ID", QB_SRC_PUB, func, 1, id);
    return nullptr;
  }
  // The many-object calls carry one slot per object, which has no room for the keys and element
  // count of an entry.
  if (tt_is_multi(p)) {
    QB_REPORT_P("E_QUARB_ILLEGAL_LIST_OP", QB_SRC_PUB, func, 1, p->name);
    return nullptr;
  }
  return p;
}

// Scan adapter: node is the source record, arg the destination list.
int32_t merge_cb(void *node, void *arg) {
  return tt_merge_attr(static_cast<qb_attr *>(node), static_cast<qb_attr **>(arg));
}

int32_t merge_proto_cb(void *node, void *arg) {
  auto *rec = static_cast<qb_attr *>(node);
  qb_proto *p = tt_proto_at(rec->id);
  // Takes only prototypes with QB_F_PMARK set and QB_F_TMARK clear. Skipped records return 0, as
  // merged ones do, so an unknown id is no failure here although tt_merge_attr would give -1.
  if (p == nullptr || (p->flags & (QB_F_PMARK | QB_F_TMARK)) != QB_F_PMARK) return 0;
  return tt_merge_attr(rec, static_cast<qb_attr **>(arg));
}

} // namespace

qb_proto *tt_accessor_proto(qb_attr **cell, int32_t id, const char *func, int32_t *abs_id) {
  int32_t a = tt_abs_id(id);
  *abs_id = a;
  if (cell == nullptr || a < 0 || a >= g_reg.n_slots) return nullptr;
  qb_proto *p = tt_proto_at(a);
  if (p == nullptr || p->name == nullptr) {
    QB_REPORT_P("E_QUARB_NOT_FOUND_ID", QB_SRC_PUB, func, 1, a);
    return nullptr;
  }
  return p;
}

void tt_set_pending_counts(int32_t *counts, int32_t n) {
  // The previous vector is freed first, so counts must not be the one already pending. A null
  // counts just clears the state.
  free(g_pending_counts);
  g_pending_counts = counts;
  g_pending_slots = counts != nullptr ? n : -1;
}

int64_t tt_attr_elem_count64(const qb_proto *p, const int32_t *counts) {
  constexpr int64_t over = QB_MAX_VALUE_BYTES + 1;
  int64_t n = 1;
  bool first_var = true;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    int64_t e = p->dims[i];
    // The first dimension below 1 takes its extent from slot 0; later ones are skipped because
    // their slots are keys. Dimensions {0, 4, 0} with slot 0 = 5 give 5 * 4 = 20 elements. Without
    // a vector the extent is 0.
    if (e < 1) {
      if (!first_var) continue;
      first_var = false;
      e = counts != nullptr ? counts[0] : 0;
      if (e < 0) return -1;
    }
    n *= e;
    if (n > over) n = over; // both factors stay below 2^31: no overflow
  }
  return n;
}

int64_t tt_attr_value_bytes(const qb_proto *p, const int32_t *counts) {
  int64_t size = tt_attr_elem_size(p);
  if (size <= 0) return -1;
  int64_t n = tt_attr_elem_count64(p, counts);
  // Dividing the bound avoids forming an oversized product. With 8-byte elements the largest
  // accepted count is 268435455, or 2147483640 bytes.
  if (n < 0 || n > QB_MAX_VALUE_BYTES / size) return -1;
  return n * size;
}

void *tt_alloc_value(int64_t bytes) {
  if (bytes < 0 || bytes > QB_MAX_VALUE_BYTES) return nullptr;
  return calloc(1, bytes > 0 ? size_t(bytes) : 1);
}

// The first argument is the stored side in every mode, so get and set only swap the copy's
// operands. Print expects the whole record there, not its data buffer.
int32_t tt_walk_attr_value(void *stored, void *outside, qb_proto *p, int32_t *counts,
                           int32_t mode) {
  if (stored == nullptr || outside == nullptr || p == nullptr) return -1;
  uint32_t kind = tt_kind(p);
  switch (mode) {
  case QB_MODE_GET: return tt_copy_attr_value(outside, stored, p, counts, kind, mode);
  case QB_MODE_SET: return tt_copy_attr_value(stored, outside, p, counts, kind, mode);
  case QB_MODE_PRINT:
    return tt_print_attr_value(static_cast<qb_attr *>(stored), static_cast<char **>(outside), p,
                               counts, kind);
  case QB_MODE_PARSE:
    return tt_parse_attr_value(stored, static_cast<char *>(outside), p, counts, kind);
  default: return -1; // file store and load come with their format
  }
}

// Memory transfer. A kind without layout (record), a size beyond the bound or a string
// that cannot be copied gives -1; the destination then holds no string of this call.
int32_t tt_copy_attr_value(void *dst, const void *src, qb_proto *p, const int32_t *counts,
                           uint32_t kind, int32_t mode) {
  int64_t bytes = tt_attr_value_bytes(p, counts);
  if (bytes < 0) return -1;
  if (kind == QB_K_STRING) {
    int64_t n = bytes / int64_t(sizeof(char *));
    auto **d = static_cast<char **>(dst);
    auto *const *s = static_cast<char *const *>(src);
    for (int64_t i = 0; i < n; ++i) {
      // Pointers already in the destination are overwritten without being freed, so it must own no
      // strings on entry.
      d[i] = s[i] != nullptr ? tt_strdup(s[i]) : nullptr;
      if (s[i] != nullptr && d[i] == nullptr) {
        for (int64_t k = 0; k < i; ++k) {
          free(d[k]);
          d[k] = nullptr;
        }
        return -1;
      }
    }
    return 0;
  }
  memcpy(dst, src, size_t(bytes));
  // Readers get 0 or 1 whatever non-zero number is stored: a stored 7 comes out as 1. The stored
  // value itself is not changed.
  if (kind == QB_K_BOOL && mode == QB_MODE_GET) {
    auto *b = static_cast<unsigned char *>(dst);
    for (int64_t i = 0; i + 4 <= bytes; i += 4) {
      int32_t v;
      memcpy(&v, b + i, 4);
      v = v != 0 ? 1 : 0;
      memcpy(b + i, &v, 4);
    }
  }
  return 0;
}

int32_t *tt_get_attr_counts(qb_proto *p, tt_args *args, int32_t include_slot0) {
  int32_t slots = tt_attr_count_slots(p);
  int32_t *v = nullptr;
  // A pending vector replaces the integers of the argument list, so args is not advanced and its
  // next item is the value or output pointer.
  if (g_pending_counts != nullptr) {
    v = take_pending(p);
  } else {
    v = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
    if (v == nullptr) return nullptr;
    // Slots are read from the highest down, and only those whose dimension is 0 take an argument;
    // others stay 0. For dimensions {0, 0} a set reads the key (slot 1), then the element count
    // (slot 0), while a get reads the key alone.
    for (int32_t s = slots - 1; s >= (include_slot0 != 0 ? 0 : 1); --s)
      if (s < p->n_dims && p->dims[s] == 0) v[s] = args->next_int();
  }
  if (v == nullptr) return nullptr;
  // A vector for setting must also give an element count whose buffer can exist.
  if (tt_check_attr_counts(p, v) == 0 || (include_slot0 != 0 && tt_attr_value_bytes(p, v) < 0)) {
    free(v);
    return nullptr;
  }
  return v;
}

int32_t tt_check_attr_counts(const qb_proto *p, const int32_t *counts) {
  int32_t slots = tt_attr_count_slots(p);
  int32_t s = 0;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    // Widened so that negating the smallest 32-bit dimension cannot overflow.
    int64_t d = p->dims[i];
    if (d >= 0) continue;
    if (s >= slots) return 0; // more bounds than slots: no vector can satisfy them
    // A negative dimension is an inclusive upper bound: -10 accepts 10 and refuses 11. Without a
    // vector only the number of bounds is checked.
    if (counts != nullptr && int64_t(counts[s]) > -d) return 0;
    ++s;
  }
  return 1;
}

int32_t tt_set_plain_value(qb_proto *p, void *buf, tt_args *args) {
  switch (tt_kind(p)) {
  // Chars arrive as int and floats as double, by the promotions of C variadic calls.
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
    // The value owns its copy, so the caller may reuse the text. A null string is stored as null
    // and counts as success.
    char *c = s != nullptr ? tt_strdup(s) : nullptr;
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
  bool multi = tt_is_multi(p);
  // Releases whatever this call owns at that point, so every error path frees buf and counts
  // exactly once.
  auto fail = [&](qb_entry *t, int32_t n) {
    free_entries(p, t, n);
    tt_free_attr_value(buf, p, counts);
    free(counts);
    return -1;
  };
  if (cell == nullptr || (multi && counts == nullptr)) return fail(nullptr, 0);
  qb_attr *old = tt_find_attr(cell, p->id);
  // The record to append, allocated first so that a failure leaves the list as it was.
  auto *rec = static_cast<qb_attr *>(calloc(1, sizeof(qb_attr)));
  if (rec == nullptr) return fail(nullptr, 0);
  qb_entry *t = nullptr;
  int32_t n = 0;
  if (old != nullptr && multi) {
    if (g_undo_on == 0) { // the old record is freed: its entries move over
      t = static_cast<qb_entry *>(old->data);
      n = t != nullptr && old->n_entries > 0 ? old->n_entries : 0;
      // Detached before the deletion below, which would otherwise free the entries along with the
      // record.
      old->data = nullptr;
      old->n_entries = 0;
    } else if (!copy_entries(p, old, &t, &n)) { // it may be kept for undo
      free(rec);
      return fail(nullptr, 0);
    }
  }
  if (old != nullptr && t_del_attr(cell, p->id) != 0) {
    // Clearing t afterwards keeps fail from freeing entries that are back in the old record. With
    // undo on, t holds copies, and fail must free them.
    if (g_undo_on == 0 && t != nullptr) { // give the entries back
      old->data = t;
      old->n_entries = n;
      t = nullptr;
      n = 0;
    }
    free(rec);
    return fail(t, n);
  }
  *static_cast<qb_attr **>(tt_list_last(cell)) = rec;
  rec->id = p->id;
  // Saturates instead of wrapping, so a heavily used prototype never appears to have no users.
  if (p->n_users != UINT32_MAX) ++p->n_users;
  if (multi) {
    rec->data = t;
    rec->n_entries = n;
    tt_put_attr_entry(p, rec, buf, counts);
  } else {
    rec->data = buf;
    // A single-valued record keeps no vector.
    free(counts);
  }
  // Only a new attribute gets an "added" frame; a replacement has already gone through t_del_attr.
  if (old == nullptr) tt_undo_record_added(cell, p->id);
  return 0;
}

int32_t tt_get_val(qb_attr **cell, int32_t id, tt_args *args) {
  int32_t a = 0;
  qb_proto *p = tt_accessor_proto(cell, id, "dt_get_val", &a);
  if (p == nullptr) return 0;
  qb_attr *rec = tt_find_attr(cell, a);
  if (rec == nullptr) return 0;
  // Arguments for a single value are just the destination pointer; a multi-entry type takes its
  // keys, a pointer for the element count and a pointer for the buffer address.
  if (!tt_is_multi(p))
    return tt_walk_attr_value(rec->data, args->next_ptr(), p, nullptr, QB_MODE_GET) == 0 ? 1 : 0;
  int32_t *v = tt_get_attr_counts(p, args, 0);
  if (v == nullptr) return 0;
  auto *n_out = static_cast<int32_t *>(args->next_ptr());
  auto **buf_out = static_cast<void **>(args->next_ptr());
  if (n_out == nullptr || buf_out == nullptr) {
    free(v);
    return 0;
  }
  // Entries are compared from slot 1 on, so the unset slot 0 does not disturb the search.
  qb_entry *e = tt_find_attr_entry(rec, v, tt_attr_count_slots(p));
  if (e != nullptr && e->counts != nullptr) {
    // The stored count must be in place before sizing: three doubles need v[0] = 3 to give 24
    // bytes. The buffer becomes the caller's.
    v[0] = e->counts[0];
    void *b = tt_alloc_value(tt_attr_value_bytes(p, v));
    if (b == nullptr) {
      free(v);
      return 0;
    }
    *buf_out = b;
    if (tt_walk_attr_value(e->data, b, p, v, QB_MODE_GET) != 0) {
      free(v);
      return 0;
    }
  } else {
    // An absent entry is still a success, with count 0 and a null buffer; only an absent attribute
    // returns 0.
    v[0] = 0;
    *buf_out = nullptr;
  }
  *n_out = v[0];
  free(v);
  return 1;
}

int32_t tt_set_val(qb_attr **cell, int32_t id, tt_args *args) {
  int32_t a = 0;
  qb_proto *p = tt_accessor_proto(cell, id, "dt_set_val", &a);
  if (p == nullptr) return 0;
  bool multi = tt_is_multi(p);
  int32_t *v = nullptr;
  if (multi) {
    // The count integers precede the value, so they must be read from the cursor first.
    v = tt_get_attr_counts(p, args, 1);
    if (v == nullptr) return 0;
  }
  // Record-kind values have no layout: refused, nothing stored.
  void *buf = tt_alloc_value(tt_attr_value_bytes(p, v));
  if (buf == nullptr) {
    free(v);
    return 0;
  }
  // Types with QB_F_INHERIT are passed as a pointer to their data, others by value.
  int32_t rc = (p->flags & QB_F_INHERIT) != 0
                   ? tt_walk_attr_value(buf, args->next_ptr(), p, v, QB_MODE_SET)
                   : tt_set_plain_value(p, buf, args);
  if (rc != 0) {
    tt_free_attr_value(buf, p, v);
    free(v);
    return 0;
  }
  // Both blocks now belong to the callee, even on failure, so nothing is freed here.
  return tt_replace_attr_value(cell, p, buf, v) == 0 ? 1 : 0;
}

int32_t tt_merge_attr(qb_attr *src, qb_attr **dst) {
  qb_proto *p = tt_proto_at(src->id);
  if (p == nullptr || dst == nullptr) return -1;
  qb_attr *rec = tt_find_attr(dst, p->id);
  if (rec == nullptr) {
    // Appended before the data is copied, so a later failure leaves the new record in the list.
    rec = static_cast<qb_attr *>(tt_list_append(dst, sizeof(qb_attr)));
    if (rec == nullptr) return -1;
    rec->id = p->id;
    if (p->n_users != UINT32_MAX) ++p->n_users;
    tt_undo_record_added(dst, p->id);
  }
  if (tt_is_multi(p)) {
    // Read once before the loop, so merging a record into itself does not chase the entries it
    // adds.
    int32_t n = src->data != nullptr && src->n_entries > 0 ? src->n_entries : 0;
    if (tt_grow_attr_entries(rec, n) != 0) return -1;
    int32_t slots = tt_attr_count_slots(p);
    // Entries are read through src each time: src may be rec itself, whose table the
    // growth above may have moved.
    for (int32_t i = 0; i < n; ++i) {
      const qb_entry &e = static_cast<const qb_entry *>(src->data)[i];
      auto *c = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(slots)));
      if (c == nullptr || e.counts == nullptr) {
        free(c);
        return -1;
      }
      memcpy(c, e.counts, sizeof(int32_t) * size_t(slots));
      void *b = tt_alloc_value(tt_attr_value_bytes(p, c));
      // An entry without data makes the walker return -1 and ends the merge; entries inserted
      // earlier remain.
      int32_t rc = b != nullptr ? tt_walk_attr_value(e.data, b, p, c, QB_MODE_GET) : -1;
      if (rc != 0) {
        tt_free_attr_value(b, p, c);
        free(c);
        return rc;
      }
      // The insert takes over b and c on failure too, so freeing them here would be a double free.
      if (tt_insert_attr_entry(p, rec, b, c) != 0) return -1;
    }
    return 0;
  }
  // A kind without layout (record) has no bytes: the attribute is copied without data.
  int64_t bytes = tt_attr_value_bytes(p, nullptr);
  void *b = nullptr;
  if (bytes >= 0) {
    b = tt_alloc_value(bytes);
    if (b == nullptr) return -1;
    // A source without data gives a zero-filled value; a copy that fails (a string out
    // of memory) fails the merge and keeps the destination's value.
    if (src->data != nullptr && tt_walk_attr_value(src->data, b, p, nullptr, QB_MODE_GET) != 0) {
      // A plain free is enough: the failed copy has already released its strings.
      free(b);
      return -1;
    }
  }
  // The old value goes only after the copy is complete, which also keeps a merge of a record into
  // itself valid.
  if (rec->data != nullptr) tt_free_attr_value(rec->data, p, nullptr);
  rec->data = b;
  return 0;
}

extern "C" {

QUARB_API int32_t dt_get_val(qb_attr **cell, int32_t id, va_list args) {
  tt_va_args a(args);
  return tt_get_val(cell, id, &a);
}

QUARB_API int32_t dt_set_val(qb_attr **cell, int32_t id, va_list args) {
  tt_va_args a(args);
  return tt_set_val(cell, id, &a);
}

// The compiler cannot check the variadic arguments: they must match the order and types that the
// prototype's shape calls for.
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
  // Checked after the prototype, so a bad id fails even for an empty request, while null arrays
  // are accepted when n is 0.
  if (n <= 0) return 1;
  if (cells == nullptr || dests == nullptr) return 0;
  for (int32_t i = 0; i < n; ++i) {
    qb_value_slot slot{};
    slot.p = dests[i];
    tt_slot_args a(&slot, 1);
    if (tt_get_val(cells[i], id, &a) == 0) return 0;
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
    // Stops at the first object that fails; those before it keep their new values.
    if (tt_set_val(cells[i], id, &a) == 0) return 0;
  }
  return 1;
}

// The destination comes first here, but second in t_dupl_attlist.
QUARB_API int32_t t_merge_attrs(qb_attr **dst, qb_attr **src) {
  return tt_list_scan(src, nullptr, merge_cb, dst);
}

QUARB_API int32_t t_merge_proto_attrs(qb_attr **dst, qb_attr **src) {
  return tt_list_scan(src, nullptr, merge_proto_cb, dst);
}

QUARB_API int32_t t_dupl_attlist(qb_attr **src, qb_attr **dst) {
  if (src == nullptr || dst == nullptr) return -1;
  // Must come before the removal, which would empty the source of a list copied onto itself.
  if (src == dst) return 0;
  t_rem_attrs(dst);
  return t_merge_attrs(dst, src) == 0 ? 0 : -1;
}

} // extern "C"
