// The reader: the definitions section into a stored definitions table, and one attribute
// list section of the current layout or of the three older ones into an empty list,
// every value cast to today's prototype of its name.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "attlist.h"
#include "init.h"
#include "mem.h"
#include "list.h"
#include "rec_ext.h"
#include "rec_io.h"
#include "registry.h"
#include "report.h"
#include "shape.h"
#include "state.h"
#include "store.h"
#include "stream.h"
#include "summary.h"
#include "values.h"

namespace {

// Most dimensions a stored definition may have: far beyond any prototype the registry
// makes (each level is a base's), so a larger count is malformed.
constexpr int32_t kMaxStoredDims = 1024;
// Smallest stored prototype record: a one-byte name and six ints.
constexpr int64_t kMinRecordBytes = 2 + 1 + 6 * 4;

void report_read(const char *func, FILE *f) {
  QB_REPORT_P(READ_ERROR, QB_SRC_LOAD, func, 1, stream_error_text(f));
}
void report_read_why(const char *func, const char *why) {
  QB_REPORT_P(READ_ERROR, QB_SRC_LOAD, func, 1, why);
}

// Ids of the records read so far in a definitions section: the ids a registry gives
// (0 to kMaxBitId) as bits of a map grown up to the largest of them read, any other in
// an open-addressing table grown as such ids arrive. Both follow the records really
// read. The registry's ids are met as bits, a cache line for 512 of them, where a hash
// met a new line for nearly every id of a large section.
class id_set {
public:
  id_set() = default;
  id_set(const id_set &) = delete;
  id_set &operator=(const id_set &) = delete;
  ~id_set() {
    free(slots_);
    free(bits_);
  }
  bool init() { return rehash(64); }
  bool has(int32_t id) const {
    if (id >= 0 && id <= kMaxBitId)
      return size_t(id) / 64 < n_words_ && ((bits_[id / 64] >> (id % 64)) & 1) != 0;
    return slots_[find(id)] == id;
  }
  bool add(int32_t id) {
    if (id >= 0 && id <= kMaxBitId) {
      const size_t w = size_t(id) / 64;
      if (w >= n_words_) {
        size_t words = n_words_ < 64 ? 64 : n_words_;
        while (words <= w)
          words *= 2;
        auto *b = static_cast<uint64_t *>(realloc(bits_, sizeof(uint64_t) * words));
        if (b == nullptr) return false;
        memset(b + n_words_, 0, sizeof(uint64_t) * (words - n_words_));
        bits_ = b;
        n_words_ = words;
      }
      bits_[w] |= uint64_t(1) << (id % 64);
      return true;
    }
    if ((count_ + 1) * 2 > mask_ + 1 && !rehash((mask_ + 1) * 2)) return false;
    int64_t &slot = slots_[find(id)];
    if (slot != id) {
      slot = id;
      ++count_;
    }
    return true;
  }

private:
  static constexpr int64_t kEmpty = INT64_MIN;
  size_t find(int32_t id) const {
    size_t i = (uint32_t(id) * 2654435761u) & mask_;
    while (slots_[i] != kEmpty && slots_[i] != id)
      i = (i + 1) & mask_;
    return i;
  }
  bool rehash(size_t cap) {
    auto *fresh = static_cast<int64_t *>(malloc(cap * sizeof(int64_t)));
    if (fresh == nullptr) return false;
    for (size_t i = 0; i < cap; ++i)
      fresh[i] = kEmpty;
    int64_t *old = slots_;
    size_t old_cap = slots_ != nullptr ? mask_ + 1 : 0;
    slots_ = fresh;
    mask_ = cap - 1;
    for (size_t i = 0; i < old_cap; ++i)
      if (old[i] != kEmpty) slots_[find(int32_t(old[i]))] = old[i];
    free(old);
    return true;
  }
  static constexpr int32_t kMaxBitId = (int32_t(1) << 21) - 1; // 256 KB of bits at most
  int64_t *slots_ = nullptr;
  size_t mask_ = 0;
  size_t count_ = 0;
  uint64_t *bits_ = nullptr;
  size_t n_words_ = 0;
};

// The definitions section being read: the table, the records filled, the ids seen.
struct def_reader {
  FILE *f;
  qb_proto *table = nullptr;
  int32_t n = 0;      // records the section holds
  int32_t filled = 0; // records read so far
  int32_t room = 0;   // entries allocated: grown as records arrive, up to n
  id_set seen;
};

bool read_int(FILE *f, int32_t *v) { return rec_read_int(f, v) == 1; }

// One prototype record up to its dimensions, into the next free entry. 0, or -1 after
// the report.
int32_t read_record(def_reader &r) {
  const char *func = "tt_load_attr_proto";
  if (r.filled >= r.n) {
    report_read_why(func, "more prototype records than the section counts");
    return -1;
  }
  if (r.filled == r.room) { // the table grows with the records read, never ahead of them
    int32_t grown = r.room < 512 ? 1024 : (r.room > r.n / 2 ? r.n : r.room * 2);
    if (grown > r.n) grown = r.n;
    auto *t = static_cast<qb_proto *>(realloc(r.table, sizeof(qb_proto) * size_t(grown)));
    if (t == nullptr) {
      QB_REPORT(NO_MEMORY, QB_SRC_LOAD, func);
      return -1;
    }
    memset(t + r.room, 0, sizeof(qb_proto) * size_t(grown - r.room));
    r.table = t;
    r.room = grown;
  }
  qb_proto &d = r.table[r.filled];
  errno = 0;
  int32_t flags = 0, n_dims = 0;
  if (rec_read_str(r.f, &d.name) != 1 || !read_int(r.f, &d.id) || !read_int(r.f, &flags) ||
      !read_int(r.f, &d.base_id) || !read_int(r.f, &d.size) || !read_int(r.f, &n_dims)) {
    report_read(func, r.f);
    return -1;
  }
  d.flags = uint32_t(flags) & ~(QB_F_LOCAL | QB_F_WRITTEN);
  if (d.name == nullptr || d.name[0] == '\0') {
    report_read_why(func, "a prototype record without name");
    return -1;
  }
  // Every kind is one bit (or none, the record kind): more bits name no kind, and no
  // value of such a record has an element size to be read or cast by.
  const uint32_t kind = d.flags & QB_KIND_MASK;
  if ((kind & (kind - 1)) != 0) {
    report_read_why(func, "a prototype record of no kind");
    return -1;
  }
  if (n_dims < 0 || n_dims > kMaxStoredDims || !stream_can_hold(r.f, n_dims, 4)) {
    report_read_why(func, "a dimension count beyond the file");
    return -1;
  }
  d.dims = static_cast<int32_t *>(calloc(size_t(n_dims > 0 ? n_dims : 1), sizeof(int32_t)));
  if (d.dims == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_LOAD, func);
    return -1;
  }
  d.n_dims = n_dims;
  for (int32_t i = 0; i < n_dims; ++i)
    if (!read_int(r.f, &d.dims[i])) {
      report_read(func, r.f);
      return -1;
    }
  ++r.filled;
  if (!r.seen.add(d.id)) {
    QB_REPORT(NO_MEMORY, QB_SRC_LOAD, func);
    return -1;
  }
  return 0;
}

// Whether a field count follows the record d: d is a record type without base, and the
// next four bytes are an int of 1 to 32767 (bytes 2 and 3 zero, byte 1 below 0x80). No
// name string can begin so: a short name's bytes 2 and 3 are its first characters, a
// long name begins FE FF; nor can a section header (FF EE FE FF). *fields receives the
// count; the stream is left behind it, or where it was when none follows.
int32_t field_count(FILE *f, const qb_proto &d, int32_t *fields) {
  *fields = 0;
  if ((d.flags & QB_KIND_MASK) != QB_K_RECORD || d.base_id > 0) return 0;
  unsigned char b[4];
  errno = 0;
  size_t got = fread(b, 1, 4, f);
  if (got == 4 && b[2] == 0 && b[3] == 0 && b[1] < 0x80 && (b[0] | b[1]) != 0) {
    *fields = int32_t(b[0]) | int32_t(b[1]) << 8;
    return 0;
  }
  if (got > 0 && stream_seek(f, -int64_t(got), SEEK_CUR) != 0) return -1;
  if (got < 4) clearerr(f); // the end of the file: what follows decides
  return 0;
}

// A record type whose field entries are being read.
struct read_frame {
  int32_t record; // its index in the table
  int32_t fields; // field entries left
};

// Reads the records of a definitions section, each with the field entries and the
// records that follow it: a field's prototype record unless its id was read already,
// then the base's record unless its id was read already. Its own stack, so that no file
// can exhaust the call stack.
int32_t read_records(def_reader &r) {
  read_frame *stack = nullptr;
  int32_t depth = 0, room = 0, rc = 0;
  auto push = [&](int32_t record) -> bool {
    if (depth == room) {
      int32_t grown = room < 8 ? 8 : room * 2;
      auto *s = static_cast<read_frame *>(realloc(stack, sizeof(read_frame) * size_t(grown)));
      if (s == nullptr) {
        QB_REPORT(NO_MEMORY, QB_SRC_LOAD, "tt_load_attr_proto");
        return false;
      }
      stack = s;
      room = grown;
    }
    int32_t fields = 0;
    if (field_count(r.f, r.table[record], &fields) != 0) {
      report_read("tt_load_attr_proto", r.f);
      return false;
    }
    stack[depth++] = read_frame{record, fields};
    return true;
  };
  while (rc == 0 && r.filled < r.n) {
    if (read_record(r) != 0 || !push(r.filled - 1)) {
      rc = -1;
      break;
    }
    while (depth > 0) {
      read_frame &top = stack[depth - 1];
      if (top.fields > 0) {
        --top.fields;
        char *name = nullptr;
        int32_t id = 0, dim = 0;
        errno = 0;
        bool ok = rec_read_str(r.f, &name) == 1 && read_int(r.f, &id) && read_int(r.f, &dim);
        free(name); // stored definitions keep no fields
        if (!ok) {
          report_read("tt_load_attr_proto", r.f);
          rc = -1;
          break;
        }
        // Once N records are read the section holds no more: a type not read by then is
        // missing from it (a base id that names no stored definition is reported when
        // the table is complete).
        if (!r.seen.has(id) && r.filled < r.n && (read_record(r) != 0 || !push(r.filled - 1))) {
          rc = -1;
          break;
        }
        continue;
      }
      int32_t base = r.table[top.record].base_id;
      --depth;
      if (base > 0 && !r.seen.has(base) && r.filled < r.n &&
          (read_record(r) != 0 || !push(r.filled - 1))) {
        rc = -1;
        break;
      }
    }
  }
  free(stack);
  return rc;
}

qb_proto *find_by_id(qb_proto *table, int32_t n, int32_t id) {
  int32_t lo = 0, hi = n;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (table[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < n && table[lo].id == id ? &table[lo] : nullptr;
}

// Count slots of a definition whose base id names no stored definition: for a list, one
// per variable level of its own dimension list (the registry gives every list type it
// makes one slot per variable level); for the opaque kind, whose slots also count the
// aliases along its chain, not known (-1); none for any other type.
int32_t slots_without_base(const qb_proto &d) {
  const uint32_t kind = d.flags & QB_KIND_MASK;
  if (kind == QB_K_OPAQUE) return -1;
  if ((d.flags & QB_F_LIST) == 0) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < d.n_dims; ++i)
    if (d.dims[i] <= 0) ++n;
  return n;
}

// Count slots as the registry gives them, along the base chain the table holds: none
// without a base; the base's, plus one for the opaque kind or for a list that adds a
// dimension of its own. A base id that names no stored definition is reported
// (UNDEFINED_BASE) and its definition counted by slots_without_base; a count not known
// (-1) goes on to the definitions over it. 0, or -1 after the report for a chain that
// loops.
int32_t count_slots(qb_proto *table, int32_t n) {
  // Most definitions have one of a few bases: the last entries found by id are kept, a
  // slot for each id modulo the slots, so that a large table is not searched for each.
  struct memo_row {
    int32_t id = 0;
    qb_proto *d = nullptr;
  } memo[64];
  auto base_of = [&](int32_t id) -> qb_proto * {
    if (id <= 0) return nullptr;
    memo_row &m = memo[uint32_t(id) % 64];
    if (m.d == nullptr || m.id != id) m = memo_row{id, find_by_id(table, n, id)};
    return m.d;
  };
  auto *state = static_cast<unsigned char *>(calloc(size_t(n > 0 ? n : 1), 1));
  auto *path = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(n > 0 ? n : 1)));
  if (state == nullptr || path == nullptr) {
    free(state);
    free(path);
    QB_REPORT(NO_MEMORY, QB_SRC_LOAD, "t_load_attrs_definition");
    return -1;
  }
  int32_t rc = 0;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    int32_t len = 0;
    for (int32_t k = i; k >= 0 && state[k] == 0;) {
      state[k] = 1; // on the path
      path[len++] = k;
      qb_proto *b = base_of(table[k].base_id);
      int32_t next = b != nullptr ? int32_t(b - table) : -1;
      if (next >= 0 && state[next] == 1) {
        report_read_why("t_load_attrs_definition", "a base chain that loops");
        rc = -1;
        break;
      }
      k = next;
    }
    while (rc == 0 && len > 0) { // from the root of the chain back to i
      qb_proto &d = table[path[--len]];
      qb_proto *b = base_of(d.base_id);
      if (b == nullptr && d.base_id > 0) {
        QB_REPORT_P(UNDEFINED_BASE, QB_SRC_LOAD, "t_load_attrs_definition", 2,
                    static_cast<const char *>(d.name), d.base_id);
        d.n_counts = slots_without_base(d);
      } else if (b == nullptr) {
        d.n_counts = 0;
      } else if (b->n_counts < 0) {
        d.n_counts = -1;
      } else {
        bool own_dim = d.n_dims == b->n_dims + 1;
        uint32_t kind = d.flags & QB_KIND_MASK;
        d.n_counts =
            b->n_counts + ((kind == QB_K_OPAQUE || ((d.flags & QB_F_LIST) && own_dim)) ? 1 : 0);
      }
      state[&d - table] = 2;
    }
  }
  free(state);
  free(path);
  return rc;
}

// Sorts the table by id, keeping the order of equal ids. The records arrive in id order
// but for the field and base types read after the records that name them, so the table
// is a few ascending runs: up to 64 runs are merged pairwise, each round in linear time,
// rather than sorted afresh (a million definitions were moved 20 times over).
void sort_by_id(qb_proto *t, int32_t n) {
  const auto by_id = [](const qb_proto &a, const qb_proto &b) { return a.id < b.id; };
  constexpr int32_t kMostRuns = 64;
  int32_t starts[kMostRuns + 1];
  int32_t runs = 0;
  for (int32_t i = 0; i < n; ++i)
    if (i == 0 || t[i].id < t[i - 1].id) {
      if (runs == kMostRuns) {
        std::stable_sort(t, t + n, by_id);
        return;
      }
      starts[runs++] = i;
    }
  starts[runs] = n;
  for (; runs > 1; runs = (runs + 1) / 2) {
    int32_t k = 0;
    for (int32_t r = 0; r + 1 < runs; r += 2, ++k) {
      std::inplace_merge(t + starts[r], t + starts[r + 1], t + starts[r + 2], by_id);
      starts[k] = starts[r];
    }
    if (runs % 2 == 1) starts[k++] = starts[runs - 1];
    starts[k] = n;
  }
}

void free_table(qb_proto *table, int32_t n) {
  for (int32_t i = 0; table != nullptr && i < n; ++i)
    tt_free_attr_proto(&table[i], 0);
  free(table);
}

} // namespace

// The load's own state of one list section. Records are appended to the list and none
// leaves it while a section is read, so the n-th record made came from defs[n]. The first
// records' entries are kept in place; more go to the heap. records indexes the list, so
// that neither finding a record nor appending one walks it.
struct store_origins {
  const qb_proto *local[16];
  const qb_proto **defs = local;
  int32_t n = 0, room = 16;
  att_list_index records;
  store_origins() = default;
  store_origins(const store_origins &) = delete;
  store_origins &operator=(const store_origins &) = delete;
  ~store_origins() {
    if (defs != local) free(defs);
  }
  // false when out of memory.
  bool add(const qb_proto *d) {
    if (n == room) {
      const int32_t grown = room * 2;
      auto *t = static_cast<const qb_proto **>(
          realloc(defs != local ? defs : nullptr, sizeof(qb_proto *) * size_t(grown)));
      if (t == nullptr) return false;
      if (defs == local) memcpy(t, local, sizeof local);
      defs = t;
      room = grown;
    }
    defs[n++] = d;
    return true;
  }
  // The stored name that made the record of id in the list of cell, or "?".
  const char *name_of(qb_attr **cell, int32_t id) const {
    int32_t i = -1;
    if (att_index_find(&records, cell, id, &i) == nullptr || i < 0 || i >= n) return "?";
    return defs[i] != nullptr && defs[i]->name != nullptr ? defs[i]->name : "?";
  }
};

namespace {

// A key stored twice in one section: the key slots of counts as the text form writes
// them, from the highest slot down to slot 1 ("[k2][k1]"), cut short past 230 characters.
void report_duplicate_key(const qb_proto *d, const int32_t *counts, int32_t slots) {
  char key[256];
  size_t used = 0;
  key[0] = '\0';
  for (int32_t s = slots - 1; s >= 1; --s) {
    if (used > 230) {
      snprintf(key + used, sizeof key - used, "...");
      break;
    }
    int w = snprintf(key + used, sizeof key - used, "[%d]", int(counts[s]));
    if (w > 0) used += size_t(w);
  }
  QB_REPORT_P(DUPLICATE_KEY, QB_SRC_LOAD, "tt_load_attr_value", 2,
              static_cast<const char *>(d->name), static_cast<const char *>(key));
}

// The value of one attribute in the layout of stored definition d: read, cast to today's
// prototype and added to the list of ctx. 0, or -1 after the report.
int32_t load_value(FILE *f, qb_proto *d, qb_load_ctx *ctx, int32_t current, store_origins *origins,
                   store_watch *watch) {
  const char *func = "tt_load_attr_value";
  const bool multi = proto_is_multi(d);
  const int32_t slots = multi ? proto_count_slots(d) : 0;
  const uint32_t kind = proto_kind(d);
  const int32_t elem = kind_elem_size(kind);
  // The smallest bytes an element takes in the file: a string item is at least 2.
  const int64_t min_elem = kind == QB_K_STRING ? 2 : (elem > 0 ? elem : 0);
  if (multi && d->n_counts < 0) {
    // Its count vectors have a length that nothing in the file gives, so the value can
    // be neither read nor passed over.
    report_read_why(func, "a value whose count slots its stored definitions do not give "
                          "(an opaque type over a base id that names no stored definition)");
    return -1;
  }
  int32_t entries = 1;
  bool added = false; // an entry of this record is in the list
  errno = 0;
  if (multi && slots > 1) {
    int32_t more = 0;
    if (!read_int(f, &more)) {
      report_read(func, f);
      return -1;
    }
    if (more < 0 || more == INT32_MAX || !stream_can_hold(f, int64_t(more) + 1, 4 * slots)) {
      report_read_why(func, "an entry count beyond the file");
      return -1;
    }
    entries = more + 1;
  }
  for (int32_t e = 0; e < entries; ++e) {
    int32_t *counts = nullptr;
    if (multi) {
      counts = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(slots)));
      if (counts == nullptr) {
        QB_REPORT(NO_MEMORY, QB_SRC_LOAD, func);
        return -1;
      }
      for (int32_t s = 0; s < slots; ++s)
        if (!read_int(f, &counts[s])) {
          report_read(func, f);
          free(counts);
          return -1;
        }
    }
    int64_t n = shape_elems(d, counts);
    int64_t bytes = shape_bytes_of(elem, n);
    // A record kind has no bytes: its value is a zero-filled byte.
    if (bytes < 0 && (elem > 0 || n < 0)) {
      report_read_why(func, "an element count no value can have");
      free(counts);
      return -1;
    }
    if (!stream_can_hold(f, n, min_elem)) {
      report_read_why(func, "an element count beyond the file");
      free(counts);
      return -1;
    }
    void *buf = mem_alloc_value(bytes > 0 ? bytes : 0);
    if (buf == nullptr) {
      QB_REPORT(NO_MEMORY, QB_SRC_LOAD, func);
      free(counts);
      return -1;
    }
    errno = 0;
    if ((current == 0 && (d->flags & (QB_F_FIXED | QB_F_LIST)) != 0 &&
         stream_seek(f, 4, SEEK_CUR) != 0) ||
        tt_load_store_attr_ptr(buf, f, d, counts, kind, QB_MODE_LOAD) != 0) {
      report_read(func, f);
      tt_free_attr_value(buf, d, counts);
      free(counts);
      return -1;
    }
    qb_proto *p = nullptr;
    const uint32_t oom = g_qb.n_no_memory;
    void *value = tt_cast_attr_value(buf, d, ctx, &counts, &p, watch);
    if (value == nullptr) {
      // A value that cannot be cast is dropped, and loading goes on; one lost for lack
      // of memory fails the section, so that no loss is reported as a success.
      if (g_qb.n_no_memory == oom) continue;
      report_read_why(func, "out of memory");
      return -1;
    }
    att_added how = att_added::created;
    qb_attr **cell = reinterpret_cast<qb_attr **>(ctx);
    if (tt_add_attr_value(cell, p, value, counts, entries, &how,
                          origins != nullptr ? &origins->records : nullptr) != 0) {
      report_read(func, f);
      return -1;
    }
    // The record was there before this one's first entry: an earlier record of the
    // section landed on the same prototype of today.
    if (!added && how != att_added::created) {
      QB_REPORT_P(ATTR_REPLACED, QB_SRC_LOAD, func, 3, static_cast<const char *>(d->name),
                  static_cast<const char *>(p->name),
                  origins != nullptr ? origins->name_of(cell, p->id) : "?");
      store_watch_replaced(watch, d);
    }
    if (how == att_added::created && origins != nullptr && !origins->add(d)) {
      QB_REPORT(NO_MEMORY, QB_SRC_LOAD, func);
      return -1;
    }
    added = true;
    // An entry of an equal key was replaced (counts is the new entry's vector now).
    if (how == att_added::replaced && proto_count_slots(p) > 1) {
      report_duplicate_key(d, counts, proto_count_slots(p));
      store_watch_replaced(watch, d);
    }
  }
  return 0;
}

// The prototype of an attribute: its name (current layout), or in an older layout its id
// or name and the four ints before its value. 0 with *d set, -120 (skipped) or -1.
int32_t load_prefix(FILE *f, qb_proto **d, qb_load_ctx *ctx, int32_t current, int32_t extended,
                    store_watch *watch) {
  const char *func = "tt_load_attr_prefix";
  *d = nullptr;
  errno = 0;
  if (current == 0) {
    int32_t id = 0;
    if (!read_int(f, &id)) {
      report_read(func, f);
      return -1;
    }
    if (id >= 0) {
      *d = tt_find_stored_def(id, ctx);
      if (*d == nullptr) {
        if (ctx->n_defs > 0) // an empty table was reported by the lookup
          QB_REPORT_P(UNDEFINED_ID, QB_SRC_LOAD, func, 1, id);
        if (tt_skip_bad_attr(f, current) != 0) return -1;
        store_watch_skipped(watch, nullptr, id);
        return -120;
      }
    }
  }
  if (*d == nullptr) {
    // The name is only looked up: a name that fits stays on the stack.
    char local[128];
    char *name = nullptr;
    if (store_read_name(f, local, sizeof local, &name) != 1) {
      report_read(func, f);
      return -1;
    }
    *d = name != nullptr ? store_find_stored_name(name, ctx) : nullptr;
    if (*d == nullptr) {
      QB_REPORT_P(UNDEFINED_NAME, QB_SRC_LOAD, func, 1, static_cast<const char *>(name));
      // The current layout gives nothing to pass over the value by: the section fails.
      const bool skipped = current == 0 && tt_skip_bad_attr(f, current) == 0;
      if (skipped) store_watch_skipped(watch, name, 0);
      if (name != local) free(name);
      return skipped ? -120 : -1;
    }
    if (name != local) free(name);
    if (current != 0) return 0;
  }
  int32_t p1 = 0, type = 0, count = 0, p4 = 0;
  if (!read_int(f, &p1) || !read_int(f, &type) || !read_int(f, &count) || !read_int(f, &p4)) {
    report_read(func, f);
    return -1;
  }
  if (count == 1 && (type == 27 || type == 29)) store_set_short_names(extended != 0 ? 2 : 4);
  return 0;
}

} // namespace

int32_t tt_load_attr_header(FILE *f, int32_t *marker) {
  *marker = -1;
  errno = 0;
  int c = fgetc(f);
  if (c == EOF) {
    if (ferror(f) != 0) report_read("tt_load_attr_header", f);
    return -1;
  }
  if (c != 0xFF) {
    *marker = c;
    return 0;
  }
  int32_t m = 0;
  if (!read_int(f, &m)) {
    report_read("tt_load_attr_header", f);
    return -1;
  }
  if (m != QB_MARK_CURRENT && m != QB_MARK_EXTENDED && stream_seek(f, 4, SEEK_CUR) != 0) {
    report_read("tt_load_attr_header", f);
    return -1;
  }
  *marker = m;
  return 0;
}

qb_proto *tt_find_stored_def(int32_t id, qb_load_ctx *ctx) {
  if (ctx->n_defs <= 0 || ctx->defs == nullptr) {
    // An older file read without old definitions: nothing can be found by id.
    QB_REPORT_P(UNDEFINED_ID, QB_SRC_LOAD, "tt_find_stored_def", 1, id);
    return nullptr;
  }
  return find_by_id(ctx->defs, ctx->n_defs, id);
}

// The reader's cache for ctx's table, made afresh for another table. Null when it
// cannot be had (out of memory): lookups then search as they would anyway.
static qb_read_cache *cache_for(const qb_load_ctx *ctx) {
  qb_read_cache &c = g_qb.read_cache;
  if (ctx->defs == nullptr || ctx->n_defs <= 0) return nullptr;
  if (c.defs != ctx->defs || c.n != ctx->n_defs || c.next == nullptr) {
    state_drop_read_cache();
    c.next = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(ctx->n_defs)));
    c.cur = static_cast<qb_proto **>(calloc(size_t(ctx->n_defs), sizeof(qb_proto *)));
    if (c.next == nullptr || c.cur == nullptr) {
      state_drop_read_cache();
      return nullptr;
    }
    for (int32_t i = 0; i < ctx->n_defs; ++i)
      c.next[i] = -1;
    c.defs = ctx->defs;
    c.n = ctx->n_defs;
    c.gen = g_qb.reg_gen;
    c.own = state_owns_table(ctx->defs);
  }
  if (c.gen != g_qb.reg_gen) { // a prototype left the registry: forget them all
    for (int32_t i = 0; i < c.n; ++i)
      c.cur[i] = nullptr;
    c.gen = g_qb.reg_gen;
  }
  return &c;
}

// Tables of more entries than this are searched by name through a map.
constexpr int32_t kMapFrom = 8;

// The map of c's table (its own: see qb_read_cache) by name, made at the first name
// the guesses miss: each name's first entry, found in one pass over the table. Null
// when it cannot be had (out of memory), and for small tables: the search is linear.
static const qb_name_slot *names_of(qb_read_cache *c) {
  if (c->by_name != nullptr || c->by_name_tried || !c->own || c->n <= kMapFrom) return c->by_name;
  c->by_name_tried = true;
  size_t cap = 16;
  while (cap * 3 < size_t(c->n) * 4)
    cap *= 2;
  auto *slots = static_cast<qb_name_slot *>(calloc(cap, sizeof(qb_name_slot)));
  // The names' hashes first, in one pass over the table; the slots are then filled with
  // the slot of a later entry fetched ahead, so that a large table's misses overlap.
  auto *hashes = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(c->n)));
  if (slots == nullptr || hashes == nullptr) {
    free(slots);
    free(hashes);
    return nullptr;
  }
  const size_t mask = cap - 1;
  for (int32_t i = 0; i < c->n; ++i) {
    const char *name = c->defs[i].name;
    hashes[i] = name != nullptr ? reg_name_hash(name, strlen(name)) : 0;
  }
  constexpr int32_t kAhead = 16;
  bool unique = true;
  for (int32_t i = 0; i < c->n; ++i) {
#if defined(__GNUC__) || defined(__clang__)
    if (i + kAhead < c->n) __builtin_prefetch(&slots[hashes[i + kAhead] & mask], 1);
#endif
    const char *name = c->defs[i].name;
    if (name == nullptr) continue;
    const uint32_t h = hashes[i];
    size_t k = h & mask;
    for (; slots[k].id != 0; k = (k + 1) & mask)
      if (slots[k].hash == h && strcmp(c->defs[slots[k].id - 1].name, name) == 0) break;
    if (slots[k].id == 0)
      slots[k] = qb_name_slot{h, i + 1};
    else
      unique = false; // an earlier entry of the name keeps its place
  }
  free(hashes);
  c->by_name = slots;
  c->by_name_mask = mask;
  c->unique_names = unique;
  return slots;
}

// The first entry of ctx's table named name, or -1.
static int32_t search_name(qb_read_cache *c, const char *name, const qb_load_ctx *ctx) {
  if (const qb_name_slot *slots = c != nullptr ? names_of(c) : nullptr) {
    const uint32_t h = reg_name_hash(name, strlen(name));
    for (size_t k = h & c->by_name_mask; slots[k].id != 0; k = (k + 1) & c->by_name_mask)
      if (slots[k].hash == h && strcmp(ctx->defs[slots[k].id - 1].name, name) == 0)
        return slots[k].id - 1;
    return -1;
  }
  for (int32_t i = 0; ctx->defs != nullptr && i < ctx->n_defs; ++i)
    if (ctx->defs[i].name != nullptr && strcmp(ctx->defs[i].name, name) == 0) return i;
  return -1;
}

qb_proto *store_find_stored_name(const char *name, qb_load_ctx *ctx) {
  // Sections repeat the order of their attributes, so the entry found after the last one
  // the previous time is tried first. Every guess came from a search front to back (or
  // the map of first entries), so a guess whose name matches is the first entry of that
  // name.
  qb_read_cache *c = cache_for(ctx);
  int32_t guess = -1;
  if (c != nullptr) guess = c->last >= 0 && c->last < c->n ? c->next[c->last] : c->first;
  auto named = [&](int32_t i) {
    return i >= 0 && i < ctx->n_defs && ctx->defs[i].name != nullptr &&
           strcmp(ctx->defs[i].name, name) == 0;
  };
  int32_t found = -1;
  if (named(guess)) {
    found = guess;
  } else if (c != nullptr && c->unique_names && c->last >= 0 && named(c->last + 1)) {
    // A list made in id order, either way, names the entries of the table (sorted by id)
    // one after another: the neighbours of the last entry found are tried next. In a table
    // whose names are all different, an entry of the name is its first.
    found = c->last + 1;
  } else if (c != nullptr && c->unique_names && c->last >= 0 && named(c->last - 1)) {
    found = c->last - 1;
  } else {
    found = search_name(c, name, ctx);
  }
  if (c != nullptr && found >= 0) {
    if (c->last >= 0 && c->last < c->n)
      c->next[c->last] = found;
    else
      c->first = found;
    c->last = found;
  }
  return found >= 0 ? &ctx->defs[found] : nullptr;
}

qb_proto *store_current_proto(const qb_proto *d, qb_load_ctx *ctx) {
  if (d->name == nullptr) return nullptr;
  qb_read_cache *c = cache_for(ctx);
  int64_t i = ctx->defs != nullptr ? d - ctx->defs : -1;
  bool in_table = c != nullptr && i >= 0 && i < c->n;
  // The cache belongs to this table and registry generation. A table the library read is
  // as it read it, so its entry's prototype was checked when it was found; for a table
  // the library did not read (a caller's own, which may take the place of another) the
  // name is compared again.
  if (in_table && c->cur[i] != nullptr &&
      (c->own || (c->cur[i]->name != nullptr && strcmp(c->cur[i]->name, d->name) == 0)))
    return c->cur[i];
  // A file written under today's registry names its types by their ids of today: the
  // prototype of the stored id, when it has the name, is the one of that name (a name is
  // registered once), found without the name's search.
  qb_proto *p = reg_proto_at(d->id);
  if (p == nullptr || p->name == nullptr || strcmp(p->name, d->name) != 0)
    p = tt_find_attr_proto(d->name);
  if (in_table) c->cur[i] = p;
  return p;
}

int32_t tt_load_attr(FILE *f, qb_load_ctx *ctx, int32_t current, int32_t extended,
                     store_origins *origins, store_watch *watch) {
  qb_proto *d = nullptr;
  int32_t rc = 0;
  if (current != 0) {
    rc = load_prefix(f, &d, ctx, current, extended, watch);
  } else {
    int16_t s = 0;
    errno = 0;
    if (rec_read_short(f, &s) != 1) {
      report_read("tt_load_attr", f);
      return -1;
    }
    if (s != 0) d = ctx->n_defs > 0 ? find_by_id(ctx->defs, ctx->n_defs, s) : nullptr;
    if (d == nullptr) {
      if (s != 0 && stream_seek(f, -4, SEEK_CUR) != 0) {
        report_read("tt_load_attr", f);
        return -1;
      }
      rc = load_prefix(f, &d, ctx, current, extended, watch);
      if (rc != 0 && s != 0) QB_REPORT_P(UNDEFINED_ID, QB_SRC_LOAD, "tt_load_attr", 1, int32_t(s));
    }
  }
  if (rc == 0) rc = load_value(f, d, ctx, current, origins, watch);
  store_set_short_names(0); // the mode belongs to this one attribute
  return rc;
}

extern "C" {

QUARB_API int32_t t_load_attrs_definition(FILE *f, qb_proto **defs, int32_t *n_defs) {
  const char *func = "t_load_attrs_definition";
  if (defs == nullptr || n_defs == nullptr) return -1;
  *defs = nullptr;
  *n_defs = 0;
  if (f == nullptr) {
    report_read_why(func, "no stream");
    return -1;
  }
  int32_t marker = 0;
  if (tt_load_attr_header(f, &marker) != 0) {
    report_read(func, f);
    return -1;
  }
  if (marker != QB_MARK_CURRENT) { // an older layout: no definitions section
    if (stream_seek(f, 0, SEEK_SET) != 0) {
      report_read(func, f);
      return -1;
    }
    *defs = init_old_defs(n_defs);
    return 0;
  }
  int32_t n = 0;
  errno = 0;
  if (!read_int(f, &n)) {
    report_read(func, f);
    return -1;
  }
  if (n < 0 || !stream_can_hold(f, n, kMinRecordBytes)) {
    report_read_why(func, "a prototype count beyond the file");
    return -1;
  }
  def_reader r;
  r.f = f;
  r.n = n;
  if (!r.seen.init()) {
    QB_REPORT(NO_MEMORY, QB_SRC_LOAD, func);
    return -1;
  }
  int32_t rc = read_records(r);
  if (rc == 0) {
    sort_by_id(r.table, n);
    rc = count_slots(r.table, n);
  }
  if (rc != 0) {
    free_table(r.table, r.filled < r.room ? r.filled + 1 : r.room);
    report_read(func, f);
    return -1;
  }
  if (r.table == nullptr) { // N = 0: an empty table still has an address
    r.table = static_cast<qb_proto *>(calloc(1, sizeof(qb_proto)));
    if (r.table == nullptr) {
      QB_REPORT(NO_MEMORY, QB_SRC_LOAD, func);
      return -1;
    }
  }
  state_own_table(r.table);
  *defs = r.table;
  *n_defs = n;
  return 0;
}

} // extern "C"

int32_t store_read_attrs(FILE *f, qb_load_ctx *ctx, qb_proto *defs, int32_t n_defs,
                         store_watch *w) {
  const char *func = "t_read_attrs";
  if (ctx == nullptr || f == nullptr) {
    report_read_why(func, "no stream or load context");
    return -1;
  }
  store_watch_begin(w, defs, n_defs);
  if (w != nullptr && w->failed) { // no room for the summary's own part: reported
    store_watch_end(w, false, 0, 0);
    return -1;
  }
  qb_proto *saved_defs = ctx->defs;
  int32_t saved_n = ctx->n_defs;
  int32_t marker = 0, r = 0, rc = -1;
  bool loading = false; // the list is this call's: the host passes an empty one
  errno = 0;
  bool ok = tt_load_attr_header(f, &marker) == 0;
  if (ok && marker == QB_MARK_CURRENT)
    ok = read_int(f, &r);
  else if (ok && marker == QB_MARK_EXTENDED)
    ok = stream_seek(f, 2, SEEK_CUR) == 0 && read_int(f, &r) && stream_seek(f, 4, SEEK_CUR) == 0;
  else
    r = marker;
  if (ok && r < 0) {
    errno = 0;
    ok = false;
  }
  if (ok) {
    ctx->defs = defs;
    ctx->n_defs = n_defs;
    ctx->head = nullptr;
    loading = true;
    g_qb.read_cache.last = -1; // a new section: no entry found before
    const int32_t current = marker == QB_MARK_CURRENT ? 1 : 0;
    const int32_t extended = marker == QB_MARK_EXTENDED ? 1 : 0;
    rc = 0;
    store_origins origins; // grows with the records made, never ahead of them
    att_index_begin(&origins.records, reinterpret_cast<qb_attr **>(ctx));
    for (int32_t i = 0; i < r; ++i) {
      rc = tt_load_attr(f, ctx, current, extended, &origins, w);
      if (w != nullptr && w->failed) rc = -1; // the summary could not grow: reported
      if (rc != 0 && rc != -120) break;
    }
    ok = rc != -1;
  }
  if (!ok) {
    report_read(func, f);
    if (loading) {
      t_clr_rem_attrs(&ctx->head);
      ctx->head = nullptr;
    }
    ctx->defs = saved_defs;
    ctx->n_defs = saved_n;
    store_watch_end(w, false, r, 0);
    return -1;
  }
  int32_t n = tt_list_count(&ctx->head);
  if (n != r) {
    QB_REPORT_P(DATA_INCONSISTANT, QB_SRC_LOAD, func, 2, r, n);
    err_prompt(1);
  }
  ctx->defs = saved_defs;
  ctx->n_defs = saved_n;
  store_watch_end(w, true, r, n);
  return n;
}

extern "C" {

QUARB_API int32_t t_read_attrs(FILE *f, qb_load_ctx *ctx, qb_proto *defs, int32_t n_defs) {
  return store_read_attrs(f, ctx, defs, n_defs, nullptr);
}

} // extern "C"
