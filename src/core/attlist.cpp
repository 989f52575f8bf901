// Attribute lists: records found, added, deleted and released; entry tables kept in key
// order; the exported list operations, with their undo recording.
#include <stdlib.h>
#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string.h>

#include <initializer_list>

#include "attlist.h"
#include "list.h"
#include "registry.h"
#include "report.h"
#include "shape.h"
#include "undo_rec.h"
#include "undo_service.h"

namespace {

// Spare room of entry tables: the heap block's usable size, as the allocator reports
// it. No bookkeeping of its own can go stale when a host frees a table or hands one in.
int64_t table_room(const qb_attr *rec) {
  if (rec->data == nullptr) return 0;
#if defined(_WIN32)
  int64_t room = int64_t(_msize(rec->data) / sizeof(qb_entry));
#elif defined(__GLIBC__)
  int64_t room = int64_t(malloc_usable_size(rec->data) / sizeof(qb_entry));
#else
  int64_t room = 0; // unknown: the table counts as full, and growing it reallocates
#endif
  return room > rec->n_entries ? room : rec->n_entries;
}

// Grows rec's table to hold at least `want` entries, geometrically.
bool reserve_entries(qb_attr *rec, int64_t want) {
  int64_t room = table_room(rec);
  if (want <= room) return true;
  if (want > INT32_MAX) return false;
  int64_t cap = room * 2 > want ? room * 2 : want;
  if (cap < 4) cap = 4;
  if (cap > INT32_MAX) cap = INT32_MAX;
  void *t = realloc(rec->data, size_t(cap) * sizeof(qb_entry));
  if (t == nullptr) return false;
  rec->data = t;
  return true;
}

inline qb_entry *entries_of(const qb_attr *rec) { return static_cast<qb_entry *>(rec->data); }

// Position of key in the sorted table: the first entry whose key does not compare below
// it; *found tells whether that entry's key is equal.
int32_t key_position(const qb_entry *t, int32_t n, const int32_t *key, size_t len, bool *found) {
  int32_t lo = 0, hi = n;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (memcmp(t[mid].counts + 1, key + 1, len) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = lo < n && memcmp(t[lo].counts + 1, key + 1, len) == 0;
  return lo;
}

// Drops an entry's element buffer and count vector.
void free_entry(qb_entry *e, qb_proto *p) {
  tt_free_attr_value(e->data, p, e->counts);
  free(e->counts);
  e->data = nullptr;
  e->counts = nullptr;
}

// Puts buf/counts into rec's table: replaces the entry with an equal key (*replaced set,
// when given), or inserts in key order (the order append-and-sort gives, keys being
// unique). A key above the last one (entries that arrive in key order, as a load reads
// them) is appended without a search.
int32_t store_entry(qb_proto *p, qb_attr *rec, void *buf, int32_t *counts,
                    bool *replaced = nullptr) {
  if (counts == nullptr) {
    tt_free_attr_value(buf, p, nullptr);
    return -1;
  }
  int32_t slots = proto_count_slots(p);
  qb_entry *t = entries_of(rec);
  int32_t n = t != nullptr && rec->n_entries > 0 ? rec->n_entries : 0;
  int32_t pos = 0;
  if (n > 0) {
    bool found = true;
    if (slots > 1) {
      const size_t len = size_t(slots - 1) * 4;
      const int c = memcmp(t[n - 1].counts + 1, counts + 1, len);
      if (c < 0) {
        found = false;
        pos = n;
      } else if (c == 0) {
        pos = n - 1;
      } else {
        pos = key_position(t, n - 1, counts, len, &found);
      }
    }
    if (found) {
      free_entry(&t[pos], p);
      t[pos] = qb_entry{buf, counts};
      if (replaced != nullptr) *replaced = true;
      return 0;
    }
  }
  rec->n_entries = n;
  if (!reserve_entries(rec, int64_t(n) + 1)) {
    tt_free_attr_value(buf, p, counts);
    free(counts);
    return -1;
  }
  t = entries_of(rec);
  memmove(t + pos + 1, t + pos, sizeof(qb_entry) * size_t(n - pos));
  t[pos] = qb_entry{buf, counts};
  rec->n_entries = n + 1;
  return 0;
}

inline void count_user(qb_proto *p) { att_count_record(p); }

struct unlink_ctx {
  qb_attr **cell;
};

// t_del_attr's unlink callback: releases the record; frees it unless the undo service
// kept it.
int32_t release_for_delete(void *node, void *arg) {
  auto *rec = static_cast<qb_attr *>(node);
  int32_t kept = 0;
  int32_t rc = tt_release_attr(rec, static_cast<unlink_ctx *>(arg)->cell, &kept);
  if (rc != 0) return rc;
  if (kept != 0)
    undo_save_long(1, 0);
  else
    free(rec);
  return 0;
}

// t_clr_rem_attrs's free callback: releases the record, which tt_list_free then frees.
int32_t release_for_free(void *node, void *) {
  int32_t kept = 0;
  return tt_release_attr(static_cast<qb_attr *>(node), nullptr, &kept);
}

} // namespace

int32_t tt_cmp_attr_entry(const qb_entry *a, const qb_entry *b, size_t key_len) {
  return memcmp(a->counts + 1, b->counts + 1, key_len);
}

void att_free_table(void *table) { free(table); }

int32_t tt_grow_attr_entries(qb_attr *rec, int64_t more) {
  if (rec == nullptr || more < 0) return -1;
  int64_t n = rec->data != nullptr && rec->n_entries > 0 ? rec->n_entries : 0;
  return reserve_entries(rec, n + more) ? 0 : -1;
}

qb_attr *tt_find_attr(qb_attr **cell, int32_t id) {
  if (cell == nullptr) return nullptr;
  for (qb_attr *r = *cell; r != nullptr; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

qb_entry *tt_find_attr_entry(qb_attr *rec, const int32_t *counts, int32_t n_counts) {
  qb_entry *t = entries_of(rec);
  if (rec->n_entries <= 0 || t == nullptr) return nullptr;
  if (n_counts <= 1) return t;
  if (counts == nullptr) return nullptr;
  bool found = false;
  int32_t pos = key_position(t, rec->n_entries, counts, size_t(n_counts - 1) * 4, &found);
  return found ? &t[pos] : nullptr;
}

int32_t tt_put_attr_entry(qb_proto *p, qb_attr *rec, void *buf, int32_t *counts) {
  return store_entry(p, rec, buf, counts);
}

int32_t tt_insert_attr_entry(qb_proto *p, qb_attr *rec, void *buf, int32_t *counts) {
  return store_entry(p, rec, buf, counts);
}

namespace {

// Records a list indexes by walking it, and the map's first size.
constexpr int32_t kIndexFrom = 16;
constexpr uint32_t kIndexSlots = 64;

// An id's first slot: the ids of one block of 16 keep their order in 16 neighbouring
// slots (lists of types made one after another hold runs of ids, met a few cache lines
// at a time), and the blocks are spread over the map by a multiplicative hash.
inline uint32_t index_home(int32_t id, uint32_t mask) {
  const uint32_t u = uint32_t(id);
  uint32_t h = (u >> 4) * 2654435761u;
  h ^= h >> 15;
  return ((h << 4) | (u & 15)) & mask;
}

void index_place(att_list_index::slot *slots, uint32_t mask, const att_list_index::slot &e) {
  uint32_t i = index_home(e.id, mask);
  while (slots[i].id != 0)
    i = (i + 1) & mask;
  slots[i] = e;
}

// The map at cap slots, from the map held or, without one, from the list of cell; false
// when out of memory.
bool index_rehash(att_list_index *ix, qb_attr **cell, uint32_t cap) {
  auto *slots = static_cast<att_list_index::slot *>(calloc(cap, sizeof(att_list_index::slot)));
  if (slots == nullptr) return false;
  if (ix->slots != nullptr) {
    for (uint32_t i = 0; i <= ix->mask; ++i)
      if (ix->slots[i].id != 0) index_place(slots, cap - 1, ix->slots[i]);
  } else {
    int32_t pos = 0;
    for (qb_attr *r = *cell; r != nullptr; r = r->next)
      index_place(slots, cap - 1, att_list_index::slot{r->id, pos++, r});
  }
  free(ix->slots);
  ix->slots = slots;
  ix->mask = cap - 1;
  return true;
}

// A new zero-filled record of id linked at the indexed list's end; null when out of
// memory. A map that cannot grow is given up: finds walk the list from then on.
qb_attr *index_append(att_list_index *ix, qb_attr **cell, int32_t id) {
  auto *rec = static_cast<qb_attr *>(calloc(1, sizeof(qb_attr)));
  if (rec == nullptr) return nullptr;
  rec->id = id;
  *ix->tail = rec;
  ix->tail = &rec->next;
  const int32_t pos = ix->n++;
  if (ix->walk || ix->n <= kIndexFrom) return rec;
  // The first map is made from the list, rec among its records.
  const bool first = ix->slots == nullptr;
  if ((first || uint64_t(ix->n) * 4 > (uint64_t(ix->mask) + 1) * 3) &&
      !index_rehash(ix, cell, first ? kIndexSlots : (ix->mask + 1) * 2)) {
    free(ix->slots);
    ix->slots = nullptr;
    ix->mask = 0;
    ix->walk = true;
    return rec;
  }
  if (!first) index_place(ix->slots, ix->mask, att_list_index::slot{id, pos, rec});
  return rec;
}

} // namespace

att_list_index::~att_list_index() { free(slots); }

void att_index_begin(att_list_index *ix, qb_attr **cell) {
  free(ix->slots);
  ix->slots = nullptr;
  ix->mask = 0;
  ix->n = 0;
  ix->walk = false;
  ix->tail = cell;
  while (*ix->tail != nullptr) {
    ix->tail = &(*ix->tail)->next;
    ++ix->n;
  }
  // A list that starts long is mapped at once, from the list itself.
  if (ix->n > kIndexFrom) {
    uint32_t cap = kIndexSlots;
    while (uint64_t(ix->n) * 4 > uint64_t(cap) * 3 && cap < (uint32_t(1) << 31))
      cap *= 2;
    if (!index_rehash(ix, cell, cap)) ix->walk = true;
  }
}

qb_attr *att_index_find(const att_list_index *ix, qb_attr **cell, int32_t id, int32_t *pos) {
  if (ix->slots != nullptr) {
    for (uint32_t i = index_home(id, ix->mask); ix->slots[i].id != 0; i = (i + 1) & ix->mask)
      if (ix->slots[i].id == id) {
        if (pos != nullptr) *pos = ix->slots[i].pos;
        return ix->slots[i].rec;
      }
    return nullptr;
  }
  int32_t k = 0;
  for (qb_attr *r = *cell; r != nullptr; r = r->next, ++k)
    if (r->id == id) {
      if (pos != nullptr) *pos = k;
      return r;
    }
  return nullptr;
}

int32_t tt_add_attr_value(qb_attr **cell, qb_proto *p, void *buf, int32_t *counts, int32_t expected,
                          att_added *how, att_list_index *ix) {
  bool multi = proto_is_multi(p);
  qb_attr *rec =
      ix != nullptr ? att_index_find(ix, cell, p->id, nullptr) : tt_find_attr(cell, p->id);
  bool created = rec == nullptr;
  if (created && (multi ? counts != nullptr : true)) {
    rec = ix != nullptr ? index_append(ix, cell, p->id)
                        : static_cast<qb_attr *>(tt_list_append(cell, sizeof(qb_attr)));
    if (rec != nullptr) {
      rec->id = p->id;
      count_user(p);
      // Room for the expected entries (a stored count, so bounded) plus one.
      if (multi) {
        int64_t room = expected < 0 ? 1 : int64_t(expected) + 1;
        if (room > 4096) room = 4096;
        reserve_entries(rec, room);
      }
    }
  }
  if (rec == nullptr || (multi && counts == nullptr)) {
    tt_free_attr_value(buf, p, counts);
    free(counts);
    return -1;
  }
  bool replaced = !created && !multi;
  if (multi) {
    if (store_entry(p, rec, buf, counts, &replaced) != 0) return -1;
  } else {
    if (rec->data != nullptr) tt_free_attr_value(rec->data, p, nullptr);
    rec->data = buf;
    free(counts);
  }
  if (created) urec_added(cell, p->id);
  if (how != nullptr)
    *how = created ? att_added::created : replaced ? att_added::replaced : att_added::joined;
  return 0;
}

void tt_free_attr_value(void *buf, qb_proto *p, const int32_t *counts) {
  if (buf == nullptr) return;
  if (p != nullptr) {
    if (proto_kind(p) == QB_K_STRING) {
      int64_t n = shape_elems(p, counts); // a size no buffer can have frees no strings
      if (shape_bytes_of(int32_t(sizeof(char *)), n) <= 0) n = 0;
      auto **str = static_cast<char **>(buf);
      for (int64_t i = 0; i < n; ++i)
        free(str[i]);
    }
  }
  free(buf);
}

int32_t tt_release_attr(qb_attr *rec, qb_attr **cell, int32_t *kept) {
  int32_t dummy = 0;
  if (kept == nullptr) kept = &dummy;
  qb_proto *p = reg_slot_at(rec->id); // a removed local type's records go by its shape
  if (p == nullptr) {
    *kept = 0;
    return -1;
  }
  att_uncount_record(p);
  if (cell != nullptr && urec_on() && undo_push_frame(qb_frames::ATTR_DELETED) != 0) {
    undo_save_ptr(cell);
    undo_save_int(rec->id, 0);
    undo_save_int(int32_t(p->n_users > INT32_MAX ? INT32_MAX : p->n_users), 1);
    undo_save_ptr_block(rec);
    undo_save_long(0, 0);
    *kept = 1;
    return 0;
  }
  *kept = 0;
  return rec->data != nullptr ? t_clear_attr_data(rec) : 0;
}

extern "C" {

QUARB_API int32_t t_is_in_attlist(qb_attr **cell, int32_t id) {
  return tt_find_attr(cell, id) != nullptr ? 1 : 0;
}

QUARB_API int32_t t_with_attr(qb_attr **cell) {
  return cell != nullptr && *cell != nullptr ? 1 : 0;
}

QUARB_API int32_t t_del_attr(qb_attr **cell, int32_t id) {
  qb_attr *rec = tt_find_attr(cell, id_abs(id));
  if (rec == nullptr) return 0;
  unlink_ctx ctx{cell};
  return tt_list_unlink(cell, rec, release_for_delete, &ctx);
}

QUARB_API int32_t t_clr_rem_attrs(qb_attr **cell) {
  if (cell == nullptr) return -1;
  return tt_list_free(cell, release_for_free, nullptr) == 0 ? 0 : -1;
}

QUARB_API int32_t t_rem_attrs(qb_attr **cell) {
  if (cell == nullptr) return -1;
  if (urec_on() && undo_push_frame(qb_frames::ALL_REMOVED) != 0) {
    undo_save_ptr(cell);
    undo_save_ptr_block(*cell);
    *cell = nullptr;
    return 0;
  }
  int32_t rc = t_clr_rem_attrs(cell);
  *cell = nullptr;
  return rc;
}

QUARB_API int32_t t_clear_attr_data(qb_attr *rec) {
  if (rec == nullptr) return -1;
  qb_proto *p = reg_slot_at(rec->id); // a removed local type's records go by its shape
  if (p == nullptr) return -1;
  if (proto_is_multi(p)) {
    qb_entry *t = entries_of(rec);
    for (qb_entry &e : shape_entries(rec))
      free_entry(&e, p);
    att_free_table(t);
  } else {
    tt_free_attr_value(rec->data, p, nullptr);
  }
  // The record keeps its id and entry count, which callers read; its data pointer no
  // longer points at freed memory, so a later release frees nothing twice.
  rec->data = nullptr;
  return 0;
}

QUARB_API int32_t t_set_attr_value(qb_attr **cell, int32_t id, int32_t n_users, qb_attr *rec) {
  qb_proto *p = reg_proto_at(id);
  // A record of a removed local type is not put into a list again.
  for (int32_t named : {id, rec != nullptr ? rec->id : 0})
    if (reg_retired(named)) {
      QB_REPORT_P(RETIRED_TYPE, QB_SRC_PUB, "t_set_attr_value", 1, named);
      return 0;
    }
  if (p == nullptr || cell == nullptr || rec == nullptr) return 0;
  // A record whose own id has no prototype could never be released again.
  if (reg_proto_at(rec->id) == nullptr) return 0;
  // The new record first: when it cannot be had, the list keeps the record it has.
  auto *nrec = static_cast<qb_attr *>(calloc(1, sizeof(qb_attr)));
  if (nrec == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, "t_set_attr_value");
    return 0;
  }
  t_del_attr(cell, rec->id);
  *static_cast<qb_attr **>(tt_list_last(cell)) = nrec;
  // The record counts again. The usage count becomes the one given, but never less than
  // the records that exist: a count saved before changes that were not recorded (an undo
  // replay) would otherwise leave a prototype in use out of the next definitions section.
  qb_proto *rp = reg_proto_at(rec->id);
  if (rp->n_records != UINT32_MAX) ++rp->n_records;
  p->n_users = n_users > 0 ? uint32_t(n_users) : 0u;
  for (qb_proto *q : {p, rp})
    if (q->n_users < q->n_records) q->n_users = q->n_records;
  nrec->id = rec->id;
  nrec->data = rec->data;
  nrec->n_entries = rec->n_entries;
  return 1;
}

QUARB_API void t_insert_all_attptr(qb_attr **cell, qb_attr *chain) {
  if (cell != nullptr) *cell = chain;
}

} // extern "C"
