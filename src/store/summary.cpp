// What a load does to each stored value: the counts of a load summary per stored type,
// the comparison of a converted value with what was stored, and the exported summary
// calls.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "mem.h"
#include "report.h"
#include "store.h"
#include "summary.h"

namespace {

constexpr const char *kSummary = "t_read_attrs_summary";
// Levels beyond any prototype: the cast refuses such a stored list (store_cast_plan).
constexpr int32_t kMaxLevels = 256;

// The summary's own part (qb_load_summary::internal).
struct rows_state {
  int32_t room = 0;                  // rows allocated in types, pending, marked, touched
  qb_load_counts *pending = nullptr; // the counts of the section being read, per row
  uint8_t *marked = nullptr;         // rows listed in touched
  int32_t *touched = nullptr;        // rows the section counted in (each once)
  int32_t n_touched = 0;
  qb_load_counts pending_total{};
  int32_t committed = 0; // rows that existed before the section
  // Rows by key, row + 1 (0: an empty slot); n_slots is a power of two, twice the room.
  int32_t *slots = nullptr;
  uint32_t n_slots = 0;
  // The row of each entry of the stored definitions table read with (-1: not yet).
  const qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  int32_t *def_rows = nullptr;
};

rows_state *rows_of(const qb_load_summary *s) { return static_cast<rows_state *>(s->internal); }

void no_memory(store_watch *w) {
  if (!w->failed) QB_REPORT(NO_MEMORY, QB_SRC_LOAD, kSummary);
  w->failed = true;
}

// A type is its stored name; a skipped value stored by id only is its id.
uint32_t key_hash(const char *name, int32_t id) {
  uint32_t h = 2166136261u;
  if (name == nullptr) return (h ^ uint32_t(id)) * 16777619u ^ 0x9E3779B9u;
  for (const char *p = name; *p != '\0'; ++p)
    h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  return h;
}

bool same_key(const qb_load_type_counts &r, const char *name, int32_t id) {
  if (name == nullptr || r.name == nullptr) return name == r.name && r.id == id;
  return strcmp(r.name, name) == 0;
}

void insert_slot(rows_state &st, const qb_load_type_counts &r, int32_t row) {
  const uint32_t mask = st.n_slots - 1;
  uint32_t i = key_hash(r.name, r.id) & mask;
  while (st.slots[i] != 0)
    i = (i + 1) & mask;
  st.slots[i] = row + 1;
}

void rebuild_slots(const qb_load_summary &s, rows_state &st) {
  memset(st.slots, 0, sizeof(int32_t) * st.n_slots);
  for (int32_t r = 0; r < s.n_types; ++r)
    insert_slot(st, s.types[r], r);
}

// Room for one more row; false when out of memory (nothing lost: every array keeps its
// rows, and the room grows only once all of them have grown).
bool grow(qb_load_summary &s, rows_state &st) {
  if (s.n_types < st.room) return true;
  if (st.room > INT32_MAX / 4) return false;
  const int32_t room = st.room < 16 ? 16 : st.room * 2;
  const size_t n = size_t(room);
  if (auto *t =
          static_cast<qb_load_type_counts *>(realloc(s.types, sizeof(qb_load_type_counts) * n)))
    s.types = t;
  else
    return false;
  if (auto *p = static_cast<qb_load_counts *>(realloc(st.pending, sizeof(qb_load_counts) * n)))
    st.pending = p;
  else
    return false;
  if (auto *m = static_cast<uint8_t *>(realloc(st.marked, n)))
    st.marked = m;
  else
    return false;
  if (auto *t = static_cast<int32_t *>(realloc(st.touched, sizeof(int32_t) * n)))
    st.touched = t;
  else
    return false;
  auto *slots = static_cast<int32_t *>(malloc(sizeof(int32_t) * n * 2));
  if (slots == nullptr) return false;
  for (size_t i = size_t(st.room); i < n; ++i) {
    st.pending[i] = qb_load_counts{};
    st.marked[i] = 0;
  }
  free(st.slots);
  st.slots = slots;
  st.n_slots = uint32_t(n * 2);
  st.room = room;
  rebuild_slots(s, st);
  return true;
}

// The row of a type, made when it is new; -1 when out of memory (reported).
int32_t row_for(store_watch *w, const char *name, int32_t id) {
  qb_load_summary &s = *w->summary;
  rows_state &st = *rows_of(&s);
  if (st.n_slots > 0) {
    const uint32_t mask = st.n_slots - 1;
    for (uint32_t i = key_hash(name, id) & mask; st.slots[i] != 0; i = (i + 1) & mask)
      if (same_key(s.types[st.slots[i] - 1], name, id)) return st.slots[i] - 1;
  }
  char *copy = nullptr;
  if ((name != nullptr && (copy = mem_strdup(name)) == nullptr) || !grow(s, st)) {
    free(copy);
    no_memory(w);
    return -1;
  }
  const int32_t row = s.n_types++;
  s.types[row] = qb_load_type_counts{copy, id, qb_load_counts{}};
  insert_slot(st, s.types[row], row);
  return row;
}

// The row of stored definition d: remembered for an entry of the table being read.
int32_t row_of_def(store_watch *w, const qb_proto *d) {
  rows_state &st = *rows_of(w->summary);
  int64_t i = -1;
  if (st.def_rows != nullptr && st.defs == w->defs && d >= w->defs && d < w->defs + st.n_defs)
    i = d - w->defs;
  if (i >= 0) {
    const int32_t r = st.def_rows[i];
    if (r >= 0 && r < w->summary->n_types && same_key(w->summary->types[r], d->name, d->id))
      return r;
  }
  const int32_t r = row_for(w, d->name, d->id);
  if (i >= 0 && r >= 0) st.def_rows[i] = r;
  return r;
}

// One more in field of row, held with the section's counts.
void count(store_watch *w, int32_t row, int64_t qb_load_counts::*field) {
  rows_state &st = *rows_of(w->summary);
  if (st.marked[row] == 0) {
    st.marked[row] = 1;
    st.touched[st.n_touched++] = row;
  }
  ++(st.pending[row].*field);
  ++(st.pending_total.*field);
}

int64_t qb_load_counts::*field_of(store_fate f) {
  switch (f) {
  case store_fate::kept: return &qb_load_counts::kept;
  case store_fate::exact: return &qb_load_counts::exact;
  case store_fate::lossy: return &qb_load_counts::lossy;
  case store_fate::cut: return &qb_load_counts::cut;
  case store_fate::dropped: return &qb_load_counts::dropped;
  }
  return &qb_load_counts::dropped;
}

// Counts a value whose fate is decided.
void count_value(store_watch *w, const store_value_seen &v) {
  if (v.fate == store_fate::dropped) ++w->losses;
  if (w->summary == nullptr || w->failed) return;
  const int32_t row = row_of_def(w, v.stored);
  if (row < 0) return;
  count(w, row, field_of(v.fate));
  if (v.local) count(w, row, &qb_load_counts::local);
}

void add(qb_load_counts &to, const qb_load_counts &c) {
  to.kept += c.kept;
  to.local += c.local;
  to.exact += c.exact;
  to.lossy += c.lossy;
  to.cut += c.cut;
  to.dropped += c.dropped;
  to.skipped += c.skipped;
  to.replaced += c.replaced;
}

int64_t magnitude(int32_t e) { return e < 0 ? -int64_t(e) : int64_t(e); }

// A number element as a double (char as its signed value).
double number_of(uint32_t kind, const char *e) {
  switch (kind) {
  case QB_K_CHAR: return double(static_cast<signed char>(*e));
  case QB_K_INT:
  case QB_K_BOOL: {
    int32_t v;
    memcpy(&v, e, 4);
    return double(v);
  }
  case QB_K_FLOAT: {
    float v;
    memcpy(&v, e, 4);
    return double(v);
  }
  default: {
    double v;
    memcpy(&v, e, 8);
    return v;
  }
  }
}

// Whether today's element holds what the stored one held. The cast moves a string over
// to a string element, leaving null behind: such an element is the stored string itself.
bool same_elem(uint32_t from, const char *src, uint32_t to, const char *dst) {
  if (to == QB_K_STRING) {
    if (from == QB_K_STRING) return true;
    const char *d;
    memcpy(&d, dst, sizeof d);
    return from == QB_K_CHAR && d != nullptr && d[0] == *src && (d[0] == '\0' || d[1] == '\0');
  }
  const double a = number_of(from, src), b = number_of(to, dst);
  if (isnan(a) || isnan(b)) return isnan(a) && isnan(b);
  return a == b && signbit(a) == signbit(b);
}

// Compares a converted value with the stored one, level by level as the cast walks it: a
// stored element the cast reached is compared with today's element it became; one it
// did not reach (beyond today's extent or buffer) is cut.
struct comparison {
  const qb_cast_plan &plan;
  store_value_seen &v;
  store_listener *listener;
  const char *src, *dst;
  int64_t src_bytes, dst_bytes;
  uint32_t skind, dkind;
  int32_t ses, des;
  int32_t idx[kMaxLevels];
  bool show[kMaxLevels]; // levels that take part in an element's index

  void element(int64_t so, int64_t doff, int32_t levels) {
    const bool reached = doff >= 0;
    if (reached && same_elem(skind, src + so, dkind, dst + doff)) return;
    const int64_t nth = v.changed + v.cut;
    if (reached)
      ++v.changed;
    else
      ++v.cut;
    if (listener == nullptr) return;
    store_elem_seen e;
    e.from = src + so;
    e.from_kind = skind;
    e.to = reached ? dst + doff : nullptr;
    e.to_kind = dkind;
    e.index = idx;
    e.shown = show;
    e.levels = levels;
    e.nth = nth;
    listener->element(v, e);
  }

  void walk(int32_t l, int64_t so_base, int64_t do_base, bool reached) {
    const int32_t rest = plan.n - l;
    const int64_t sstride = store_sub_count(plan.sv + l + 1, rest - 1) * ses;
    const int64_t dstride = store_sub_count(plan.cv + l + 1, rest - 1) * des;
    const int64_t extent = magnitude(plan.sv[l]), today = magnitude(plan.cv[l]);
    for (int64_t i = 0; i < extent; ++i) {
      // The source offset ends the walk once it leaves its buffer; the destination's may
      // leave its own first and go on growing, so it is held at the buffer's end there.
      const bool d_inside = dstride == 0 || i <= dst_bytes / dstride;
      const int64_t so = so_base + i * sstride;
      const int64_t doff = d_inside ? do_base + i * dstride : dst_bytes;
      idx[l] = int32_t(i);
      bool r = reached && i < today && d_inside;
      if (rest > 2) {
        if (so >= src_bytes) break;
        if (doff >= dst_bytes) r = false;
        walk(l + 1, so, doff, r);
      } else {
        if (so + ses > src_bytes) break;
        if (doff + des > dst_bytes) r = false;
        element(so, r ? doff : -1, l + 1);
      }
    }
  }
};

// Counts a value that was not converted and tells it.
void tell(store_watch *w, const store_value_seen &v) {
  if (w->listener != nullptr) {
    w->listener->value(v);
    w->listener->done(v);
  }
  count_value(w, v);
}

} // namespace

void store_watch_kept(store_watch *w, const qb_proto *s, const qb_proto *d) {
  if (w == nullptr) return;
  store_value_seen v;
  v.stored = s;
  v.current = d;
  v.fate = store_fate::kept;
  v.local = d != nullptr && (d->flags & QB_F_LOCAL) != 0;
  tell(w, v);
}

void store_watch_dropped(store_watch *w, const qb_proto *s) {
  if (w == nullptr) return;
  store_value_seen v;
  v.stored = s;
  v.fate = store_fate::dropped;
  tell(w, v);
}

void store_watch_converted(store_watch *w, const qb_proto *s, const qb_proto *d,
                           const qb_cast_plan &plan, const void *src, const void *dst) {
  if (w == nullptr) return;
  store_value_seen v;
  v.stored = s;
  v.current = d;
  v.converted = true;
  const uint32_t skind = proto_kind(s), dkind = proto_kind(d);
  const int32_t ses = kind_elem_size(skind), des = kind_elem_size(dkind);
  const int64_t src_bytes = plan.src_bytes > 0 ? plan.src_bytes : 0;
  const int64_t dst_bytes = plan.dst_bytes > 0 ? plan.dst_bytes : 0;
  if (skind == QB_K_OPAQUE) { // copied byte by byte
    v.compared = store_compared::bytes;
    v.stored_n = src_bytes;
    v.cut = src_bytes - (src_bytes < dst_bytes ? src_bytes : dst_bytes);
  } else if (ses <= 0 || des <= 0 || src_bytes == 0) { // a record kind: nothing converts
    v.compared = store_compared::none;
    v.stored_n = ses > 0 ? src_bytes / ses : 0;
  } else {
    v.compared = store_compared::elements;
  }
  if (w->listener != nullptr) w->listener->value(v);
  if (v.compared == store_compared::elements && plan.n > 0 && plan.n <= kMaxLevels) {
    comparison c{plan,
                 v,
                 w->listener,
                 static_cast<const char *>(src),
                 static_cast<const char *>(dst),
                 src_bytes,
                 dst_bytes,
                 skind,
                 dkind,
                 ses,
                 des,
                 {},
                 {}};
    for (int32_t l = 0; l < plan.n; ++l)
      c.show[l] = magnitude(plan.sv[l]) != 1 || magnitude(plan.cv[l]) != 1;
    c.walk(0, 0, 0, true);
  }
  if (v.cut > 0)
    v.fate = store_fate::cut;
  else if (v.changed > 0 || (v.compared == store_compared::none && v.stored_n > 0))
    v.fate = store_fate::lossy;
  else
    v.fate = store_fate::exact;
  if (w->listener != nullptr) w->listener->done(v);
  count_value(w, v);
}

void store_watch_skipped(store_watch *w, const char *name, int32_t id) {
  if (w == nullptr) return;
  ++w->losses;
  if (w->summary == nullptr || w->failed) return;
  const int32_t row = row_for(w, name, id);
  if (row >= 0) count(w, row, &qb_load_counts::skipped);
}

void store_watch_replaced(store_watch *w, const qb_proto *s) {
  if (w == nullptr) return;
  ++w->losses;
  if (w->summary == nullptr || w->failed) return;
  const int32_t row = row_of_def(w, s);
  if (row >= 0) count(w, row, &qb_load_counts::replaced);
}

void store_watch_begin(store_watch *w, const qb_proto *defs, int32_t n_defs) {
  if (w == nullptr) return;
  w->defs = defs;
  w->n_defs = n_defs;
  w->failed = false;
  w->losses = 0;
  w->unexplained = 0;
  if (w->summary == nullptr) return;
  if (w->summary->internal == nullptr) {
    void *st = calloc(1, sizeof(rows_state));
    if (st == nullptr) return no_memory(w);
    w->summary->internal = new (st) rows_state{};
  }
  rows_state &st = *rows_of(w->summary);
  st.committed = w->summary->n_types;
  if (st.defs == defs && st.n_defs == n_defs && st.def_rows != nullptr) return;
  // Another table: its entries' rows are learnt afresh (without room, rows are looked up
  // by name every time).
  free(st.def_rows);
  st.def_rows = nullptr;
  st.defs = nullptr;
  st.n_defs = 0;
  if (defs == nullptr || n_defs <= 0) return;
  st.def_rows = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(n_defs)));
  if (st.def_rows == nullptr) return;
  for (int32_t i = 0; i < n_defs; ++i)
    st.def_rows[i] = -1;
  st.defs = defs;
  st.n_defs = n_defs;
}

void store_watch_end(store_watch *w, bool ok, int32_t stored, int32_t loaded) {
  if (w == nullptr) return;
  // Every stored record the list lacks was dropped, skipped or replaced and said so;
  // should the reader have lost records without a word, they are counted as replaced.
  w->unexplained = ok && stored > loaded && w->losses == 0 ? int64_t(stored) - loaded : 0;
  if (w->summary == nullptr || w->summary->internal == nullptr) return;
  qb_load_summary &s = *w->summary;
  rows_state &st = *rows_of(&s);
  for (int32_t k = 0; k < st.n_touched; ++k) {
    const int32_t row = st.touched[k];
    if (ok) add(s.types[row].counts, st.pending[row]);
    st.pending[row] = qb_load_counts{};
    st.marked[row] = 0;
  }
  st.n_touched = 0;
  if (ok) {
    add(s.total, st.pending_total);
    s.total.replaced += w->unexplained;
  } else if (s.n_types > st.committed) { // the rows the section made go with it
    for (int32_t r = st.committed; r < s.n_types; ++r)
      free(const_cast<char *>(s.types[r].name));
    s.n_types = st.committed;
    rebuild_slots(s, st);
    for (int32_t i = 0; st.def_rows != nullptr && i < st.n_defs; ++i)
      if (st.def_rows[i] >= s.n_types) st.def_rows[i] = -1;
  }
  st.pending_total = qb_load_counts{};
  st.committed = s.n_types;
}

extern "C" {

QUARB_API int32_t t_read_attrs_summary(FILE *f, qb_load_ctx *ctx, qb_proto *defs, int32_t n_defs,
                                       qb_load_summary *summary) {
  if (summary == nullptr) return store_read_attrs(f, ctx, defs, n_defs, nullptr);
  store_watch w;
  w.summary = summary;
  return store_read_attrs(f, ctx, defs, n_defs, &w);
}

QUARB_API void t_free_load_summary(qb_load_summary *summary) {
  if (summary == nullptr) return;
  for (int32_t r = 0; summary->types != nullptr && r < summary->n_types; ++r)
    free(const_cast<char *>(summary->types[r].name));
  free(summary->types);
  if (rows_state *st = rows_of(summary)) {
    free(st->pending);
    free(st->marked);
    free(st->touched);
    free(st->slots);
    free(st->def_rows);
    free(st);
  }
  *summary = qb_load_summary{};
}

QUARB_API int32_t t_load_counts_lossy(const qb_load_counts *c) {
  if (c == nullptr) return 0;
  return c->lossy + c->cut + c->dropped + c->skipped + c->replaced > 0 ? 1 : 0;
}

} // extern "C"
