// Prototype registry: the prototype table (by id), the name hash (by name), creation,
// comparison, id allocation, element sizes and counts, vesk codes and the built-in types.
#include <stdlib.h>
#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "list.h"
#include "registry.h"
#include "report.h"
#include "shape.h"
#include "str_service.h"

#if defined(__SANITIZE_ADDRESS__)
#define QB_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_POOL_ASAN 1
#endif
#endif
#if defined(QB_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr qb_registry &R = g_qb.reg;

// Slot count limit: ids from files or peers may grow the table only up to here.
constexpr int32_t QB_MAX_SLOTS = 1000020;

struct vesk_row {
  const char *name;
  int32_t code;
};
constexpr vesk_row kVesk[] = {
    {"tVoid", 0},  {"double", 31}, {"char", 1},       {"tChar", 1},  {"tReal", 3},
    {"float", 3},  {"int", 2},     {"tInt", 2},       {"ROPAQ", 6},  {"opaque", 6},
    {"Record", 9}, {"tBool", 4},   {"tString", 5},    {"string", 5}, {"tStringList", 26},
    {"tVec2", 10}, {"tVec3", 11},  {"tFrame", 13},    {"tPose", 15}, {"tIntPose", 16},
    {"tFile", 22}, {"tName", 27},  {"tNameList", 28}, {"tID", 29},   {"tIDList", 30},
};

constexpr size_t const_len(const char *s) {
  size_t n = 0;
  while (s[n] != '\0')
    ++n;
  return n;
}
constexpr size_t kVeskMaxLen = 11;
constexpr size_t kVeskRows = sizeof kVesk / sizeof kVesk[0];

// The table's rows grouped by name length, each group ordered as in kVesk: a name is
// compared only with the names of its own length, first by its first and last byte.
struct vesk_index {
  uint8_t start[kVeskMaxLen + 2] = {};
  uint8_t row[kVeskRows] = {};
  constexpr vesk_index() {
    uint8_t k = 0;
    for (size_t len = 0; len <= kVeskMaxLen; ++len) {
      start[len] = k;
      for (size_t i = 0; i < kVeskRows; ++i)
        if (const_len(kVesk[i].name) == len) row[k++] = uint8_t(i);
    }
    start[kVeskMaxLen + 1] = k;
  }
};
constexpr vesk_index kVeskIndex{};
static_assert(kVeskIndex.start[kVeskMaxLen + 1] == kVeskRows, "every vesk name is indexed");

int32_t vesk_code_of(const char *name, size_t n) {
  if (n == 0 || n > kVeskMaxLen) return QB_VESK_NONE;
  for (uint8_t k = kVeskIndex.start[n]; k < kVeskIndex.start[n + 1]; ++k) {
    const vesk_row &r = kVesk[kVeskIndex.row[k]];
    if (r.name[0] == name[0] && r.name[n - 1] == name[n - 1] && memcmp(r.name, name, n) == 0)
      return r.code;
  }
  return QB_VESK_NONE;
}

// The element count of a prototype with dims as stored in its size: 32-bit wrapping, the
// first variable level counting its own (stored) extent, further ones counting 1.
uint32_t size_elems32(const int32_t *dims, int32_t n_dims) {
  uint32_t n32 = 1;
  bool first_var = true;
  for (int32_t i = 0; i < n_dims; ++i) {
    if (dims[i] >= 1) {
      n32 *= uint32_t(dims[i]);
    } else if (first_var) {
      first_var = false;
      n32 *= uint32_t(dims[0]);
    }
  }
  return n32;
}

// a (possibly null) equals the non-empty name b. The first two bytes are compared in
// line: most names of one chain differ there.
inline bool same_name(const char *a, const char *b) {
  return a != nullptr && a[0] == b[0] && a[1] == b[1] &&
         (b[1] == '\0' || strcmp(a + 2, b + 2) == 0);
}

qb_proto *find_in_bucket(int32_t bucket, const char *name) {
  for (qb_proto *p = R.hash[bucket]; p != nullptr; p = p->next)
    if (same_name(p->name, name)) return p;
  return nullptr;
}

// The name filter spares the walk of a chain for a name that is not registered: the
// nodes of a chain lie all over the heap, and at start-up nearly every name is new, so
// each creation walked its whole chain, a cache miss per node, only to find nothing.
// Every registered name sets two bits of the filter (16 KB); a name with either bit
// clear is not registered. The bits of a removed prototype stay set, which costs only a
// walk now and then. 10,000 names set about 14% of the bits and let 2% of new names
// through to their walk.
constexpr uint32_t kFilterBits = uint32_t(1) << 17;

// The bytes [s, s + n), 1 <= n <= 8, in one word: with n they determine it.
inline uint64_t short_word(const char *s, size_t n) {
  if (n >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, s, 4);
    memcpy(&hi, s + n - 4, 4);
    return uint64_t(lo) | (uint64_t(hi) << 32);
  }
  return uint64_t(uint8_t(s[0])) | (uint64_t(uint8_t(s[n / 2])) << 8) |
         (uint64_t(uint8_t(s[n - 1])) << 16);
}

// Copies n bytes; the short names and dimension lists of definitions lines without a
// call, in two overlapping words.
inline void copy_bytes(void *to, const void *from, size_t n) {
  auto *d = static_cast<char *>(to);
  const auto *s = static_cast<const char *>(from);
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    memcpy(&a, s, 8);
    memcpy(&b, s + n - 8, 8);
    memcpy(d, &a, 8);
    memcpy(d + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    memcpy(&a, s, 4);
    memcpy(&b, s + n - 4, 4);
    memcpy(d, &a, 4);
    memcpy(d + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      d[i] = s[i];
  } else {
    memcpy(d, s, n);
  }
}

// A name's two filter bits, from a hash of its n bytes (words mixed by multiplication).
struct filter_bits {
  uint32_t a, b;
};
filter_bits filter_of(const char *s, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  for (; n > 8; s += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, s, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  if (n > 0) h = (h ^ short_word(s, n)) * 0x94D049BB133111EBULL;
  h ^= h >> 29;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 32;
  return {uint32_t(h) & (kFilterBits - 1), uint32_t(h >> 40) & (kFilterBits - 1)};
}
inline bool filter_bit(uint32_t i) { return ((R.filter[i >> 6] >> (i & 63)) & 1) != 0; }
inline bool filter_may_hold(filter_bits f) { return filter_bit(f.a) && filter_bit(f.b); }
inline void filter_add(filter_bits f) {
  R.filter[f.a >> 6] |= uint64_t(1) << (f.a & 63);
  R.filter[f.b >> 6] |= uint64_t(1) << (f.b & 63);
}

// The pool: definitions files register thousands of prototypes at start-up, and a heap
// block for each (with a block for each record's fields) made the allocator the largest
// cost after parsing. Their blocks are carved one after another out of chunks of
// kPoolChunk bytes instead, and a block larger than kPoolLarge gets a chunk of its own.
// A pooled block is never freed by itself: a prototype removed from the registry leaves
// its block until the registry goes, which a file's own lines bound. Under
// AddressSanitizer the unused rest of a chunk and a gap after each block stay poisoned.
constexpr size_t kPoolChunk = 65536;
constexpr size_t kPoolLarge = kPoolChunk / 8;
#if defined(QB_POOL_ASAN)
constexpr size_t kPoolGap = 16;
inline void pool_poison(const void *p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
inline void pool_unpoison(const void *p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
constexpr size_t kPoolGap = 0;
inline void pool_poison(const void *, size_t) {}
inline void pool_unpoison(const void *, size_t) {}
#endif

// Records a new chunk in the sorted list; false (the chunk freed) when out of memory.
bool pool_add_chunk(char *start, size_t size) {
  qb_pool &P = R.pool;
  if (P.n_chunks == P.cap) {
    size_t cap = P.cap == 0 ? 16 : P.cap * 2;
    auto *c = static_cast<qb_pool_chunk *>(realloc(P.chunks, sizeof(qb_pool_chunk) * cap));
    if (c == nullptr) {
      free(start);
      return false;
    }
    P.chunks = c;
    P.cap = cap;
  }
  qb_pool_chunk *end = P.chunks + P.n_chunks;
  qb_pool_chunk *at = std::upper_bound(
      P.chunks, end, reinterpret_cast<uintptr_t>(start),
      [](uintptr_t s, const qb_pool_chunk &c) { return s < reinterpret_cast<uintptr_t>(c.start); });
  memmove(at + 1, at, sizeof(qb_pool_chunk) * size_t(end - at));
  *at = qb_pool_chunk{start, size};
  ++P.n_chunks;
  return true;
}

// n bytes of the pool, 8-aligned, or null when out of memory (nothing is reported here).
void *pool_alloc(size_t n) {
  qb_pool &P = R.pool;
  const size_t need = ((n + 7) & ~size_t(7)) + kPoolGap;
  if (need > kPoolLarge) {
    auto *c = static_cast<char *>(malloc(need));
    return c != nullptr && pool_add_chunk(c, need) ? c : nullptr;
  }
  if (need > P.left) {
    auto *c = static_cast<char *>(malloc(kPoolChunk));
    if (c == nullptr || !pool_add_chunk(c, kPoolChunk)) return nullptr;
    pool_poison(c, kPoolChunk);
    P.cur = c;
    P.left = kPoolChunk;
  }
  char *b = P.cur;
  P.cur += need;
  P.left -= need;
  pool_unpoison(b, n);
  return b;
}

void pool_release() {
  qb_pool &P = R.pool;
  for (size_t i = 0; i < P.n_chunks; ++i) {
    pool_unpoison(P.chunks[i].start, P.chunks[i].size);
    free(P.chunks[i].start);
  }
  free(P.chunks);
  P = qb_pool{};
}

// Grows the table to new_slots empty-initialised slots; false when refused or out of memory.
bool grow_table(int32_t new_slots, int32_t wanted_id) {
  if (new_slots > QB_MAX_SLOTS) {
    QB_REPORT_P(ID_OUT_OF_RANGE, QB_SRC_ATTR, "tt_find_unused_attr_proto", 1, wanted_id);
    return false;
  }
  auto *t = static_cast<qb_proto **>(realloc(R.table, sizeof(qb_proto *) * size_t(new_slots)));
  if (t == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "tt_find_unused_attr_proto");
    return false;
  }
  memset(t + R.n_slots, 0, sizeof(qb_proto *) * size_t(new_slots - R.n_slots));
  R.table = t;
  R.n_slots = new_slots;
  R.free_hint = new_slots - 1;
  return true;
}

// Frees what a template gives up: its field list, and its name when it owns it.
void drop_template(qb_proto *t, bool owns_name) {
  if (owns_name) free(t->name);
  t->name = nullptr;
  reg_free_fields(&t->fields);
}
void free_template(qb_proto *t) { drop_template(t, true); }

// Where the allocator tells a block's usable size, the fields of a record and their names
// share one block (the fields, then the names): start-up makes one allocation per record
// rather than two per field. A field or name is part of a block exactly when it lies
// inside it (live blocks never overlap), so fields and names that other code allocates
// apart are freed apart as before.
#if defined(_WIN32)
constexpr bool kJointBlocks = true;
size_t usable_size(void *block) { return _msize(block); }
#elif defined(__GLIBC__)
constexpr bool kJointBlocks = true;
size_t usable_size(void *block) { return malloc_usable_size(block); }
#else
constexpr bool kJointBlocks = false;
size_t usable_size(void *) { return 0; }
#endif

bool inside_block(const void *s, void *block) {
  if (!kJointBlocks || s == nullptr || block == nullptr) return false;
  uintptr_t a = reinterpret_cast<uintptr_t>(s), b = reinterpret_cast<uintptr_t>(block);
  return a >= b && a - b < usable_size(block);
}

bool same_fields(const qb_field *a, const qb_field *b) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if (a->type_id != b->type_id || a->dim != b->dim) return false;
    if (a->name == nullptr || b->name == nullptr ? a->name != b->name
                                                 : strcmp(a->name, b->name) != 0)
      return false;
  }
  return a == nullptr && b == nullptr;
}

qb_proto *base_of(int32_t base_id) { return base_id == -1 ? nullptr : reg_proto_at(base_id); }

int32_t create_base_proto(const char *name, uint32_t kind) {
  return reg_create_named(name, nullptr, kind == QB_K_OPAQUE ? 0 : 1, 0, nullptr, kind);
}

// Registers the template t with dimension d; its name (name_len bytes, in bucket) is
// copied into the new prototype's block, and freed when owns_name is set. The block comes
// from the pool when pooled is set.
int32_t create_proto(qb_proto *t, int32_t d, int32_t bucket, size_t name_len, bool owns_name,
                     bool pooled) {
  if (R.table == nullptr || t->name == nullptr || t->name[0] == '\0') {
    drop_template(t, owns_name);
    return 0;
  }
  // An existing prototype of the name, looked for only where the filter lets the name
  // through.
  const filter_bits fb = filter_of(t->name, name_len);
  if (filter_may_hold(fb))
    for (qb_proto *e = R.hash[bucket]; e != nullptr; e = e->next) {
      if (!same_name(e->name, t->name)) continue;
      if (tt_compare_attr_proto(t, d, e) != 0) {
        QB_REPORT_P(MYLTIPLY_DEF, QB_SRC_ATTR, "tt_create_attr_proto", 1, t->name);
        drop_template(t, owns_name);
        return 0;
      }
      drop_template(t, owns_name);
      t->id = e->id;
      if ((t->flags & QB_F_LOCAL) == 0) e->flags &= ~QB_F_LOCAL;
      return e->id;
    }
  qb_proto **slot = tt_find_unused_attr_proto(&t->id);
  if (slot == nullptr) {
    drop_template(t, owns_name);
    return 0;
  }
  qb_proto *b = base_of(t->base_id);
  int32_t n_dims = b != nullptr ? b->n_dims + (d != 1 ? 1 : 0) : 1;
  // One block holds the prototype, its dimension list and its name (see
  // reg_parts_inline); every slot of the dimension list is written below.
  const size_t bytes = sizeof(qb_proto) + sizeof(int32_t) * size_t(n_dims) + name_len + 1;
  auto *p = static_cast<qb_proto *>(pooled ? pool_alloc(bytes) : malloc(bytes));
  if (p == nullptr) {
    drop_template(t, owns_name);
    QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "tt_create_attr_proto");
    return 0;
  }
  // The prototype is completed in its block (its fields written one by one there, not
  // in the template and then copied). Only reg_retire marks a prototype removed.
  *p = *t;
  p->next = nullptr;
  p->flags &= ~QB_F_RETIRED;
  auto *dims = reinterpret_cast<int32_t *>(p + 1);
  auto *name = reinterpret_cast<char *>(dims + n_dims);
  copy_bytes(name, t->name, name_len);
  name[name_len] = '\0';
  if (owns_name) free(t->name);
  t->name = name;
  p->name = name;
  p->dims = dims;
  p->n_dims = n_dims;
  if (b != nullptr) {
    p->flags |= (b->flags & QB_KIND_MASK) | (b->flags & QB_F_INHERIT);
    p->n_counts = b->n_counts;
    if ((p->flags & QB_KIND_MASK) == QB_K_OPAQUE || ((p->flags & QB_F_LIST) != 0 && d != 1))
      ++p->n_counts;
    copy_bytes(dims + (d != 1 ? 1 : 0), b->dims, sizeof(int32_t) * size_t(b->n_dims));
  }
  if (p->n_counts != 0 && d != 1) d = -d;
  if (d != 1 || b == nullptr) dims[0] = d;
  p->size = int32_t(uint32_t(tt_attr_elem_size(p)) * size_elems32(dims, n_dims));
  p->vesk_code = vesk_code_of(name, name_len);
  if (p->vesk_code == QB_VESK_NONE && d == 1 && b != nullptr) p->vesk_code = b->vesk_code;
  *slot = p;
  if (R.tails[bucket] != nullptr)
    R.tails[bucket]->next = p;
  else
    R.hash[bucket] = p;
  R.tails[bucket] = p;
  filter_add(fb);
  return t->id;
}

} // namespace

int32_t reg_bucket_of(const char *name) {
  int32_t b = str_hash(name, QB_HASH_BUCKETS);
  return (b < 0 || b >= QB_HASH_BUCKETS) ? 0 : b;
}

bool reg_parts_inline(const qb_proto *p) {
  const auto *dims = reinterpret_cast<const int32_t *>(p + 1);
  return p->dims == dims && p->n_dims > 0 &&
         p->name == reinterpret_cast<const char *>(dims + p->n_dims);
}

bool reg_pooled(const void *s) {
  const qb_pool &P = R.pool;
  if (P.n_chunks == 0 || s == nullptr) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(s);
  const qb_pool_chunk *begin = P.chunks, *end = P.chunks + P.n_chunks;
  const qb_pool_chunk *at =
      std::upper_bound(begin, end, a, [](uintptr_t x, const qb_pool_chunk &k) {
        return x < reinterpret_cast<uintptr_t>(k.start);
      });
  if (at == begin) return false;
  --at;
  return a - reinterpret_cast<uintptr_t>(at->start) < at->size;
}

void reg_free_block(qb_proto *p) {
  if (!reg_pooled(p)) free(p);
}

qb_field *reg_new_fields(const reg_field_text *in, size_t n, bool pooled) {
  if (!kJointBlocks && !pooled) {
    qb_field *head = nullptr, **tail = &head;
    for (size_t i = 0; i < n; ++i) {
      auto *f = static_cast<qb_field *>(calloc(1, sizeof(qb_field)));
      char *name = f != nullptr ? static_cast<char *>(malloc(in[i].n + 1)) : nullptr;
      if (name == nullptr) {
        free(f);
        reg_free_fields(&head);
        return nullptr;
      }
      memcpy(name, in[i].name, in[i].n);
      name[in[i].n] = '\0';
      *f = qb_field{nullptr, name, in[i].type_id, in[i].dim};
      *tail = f;
      tail = &f->next;
    }
    return head;
  }
  // The fields in order, then their names.
  size_t bytes = sizeof(qb_field) * n;
  for (size_t i = 0; i < n; ++i)
    bytes += in[i].n + 1;
  auto *f = static_cast<qb_field *>(pooled ? pool_alloc(bytes) : malloc(bytes));
  if (f == nullptr) return nullptr;
  auto *name = reinterpret_cast<char *>(f + n);
  for (size_t i = 0; i < n; ++i) {
    copy_bytes(name, in[i].name, in[i].n);
    name[in[i].n] = '\0';
    f[i] = qb_field{i + 1 < n ? &f[i + 1] : nullptr, name, in[i].type_id, in[i].dim};
    name += in[i].n + 1;
  }
  return f;
}

qb_field *reg_copy_fields(const qb_field *head) {
  size_t n = 0;
  for (const qb_field *f = head; f != nullptr; f = f->next)
    ++n;
  if (n == 0) return nullptr;
  auto *in = static_cast<reg_field_text *>(malloc(sizeof(reg_field_text) * n));
  if (in == nullptr) return nullptr;
  size_t i = 0;
  for (const qb_field *f = head; f != nullptr; f = f->next)
    in[i++] = reg_field_text{f->name, strlen(f->name), f->type_id, f->dim};
  qb_field *copy = reg_new_fields(in, n, false);
  free(in);
  return copy;
}

void reg_free_fields(qb_field **head) {
  // A run of fields that lie in the block of its first one is freed with that block;
  // pooled fields (with their names) stay in the pool.
  qb_field *block = nullptr;
  for (qb_field *f = *head; f != nullptr;) {
    qb_field *next = f->next;
    if (reg_pooled(f)) {
      f = next;
      continue;
    }
    if (block == nullptr || !inside_block(f, block)) {
      free(block);
      block = f;
    }
    if (!inside_block(f->name, block)) free(f->name);
    f = next;
  }
  free(block);
  *head = nullptr;
}

int32_t reg_create() {
  reg_forget();
  R.table = static_cast<qb_proto **>(calloc(QB_INITIAL_SLOTS, sizeof(qb_proto *)));
  R.hash = static_cast<qb_proto **>(calloc(QB_HASH_BUCKETS, sizeof(qb_proto *)));
  R.tails = static_cast<qb_proto **>(calloc(QB_HASH_BUCKETS, sizeof(qb_proto *)));
  R.filter = static_cast<uint64_t *>(calloc(kFilterBits / 64, sizeof(uint64_t)));
  if (R.table == nullptr || R.hash == nullptr || R.tails == nullptr || R.filter == nullptr) {
    reg_forget();
    QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "t_init_attr");
    return -1;
  }
  R.n_slots = QB_INITIAL_SLOTS;
  R.free_hint = QB_INITIAL_SLOTS - 1;
  if (tt_create_builtin_protos() != 0) { // each failure was reported where it happened
    reg_destroy();
    return -1;
  }
  return 0;
}

void reg_forget() {
  ++g_qb.reg_gen;
  free(R.table);
  free(R.hash);
  free(R.tails);
  free(R.filter);
  pool_release();
  R = qb_registry{};
}

void reg_destroy() {
  for (int32_t i = 0; R.table != nullptr && i < R.n_slots; ++i)
    if (qb_proto *p = R.table[i]) {
      tt_free_attr_proto(p, 0);
      reg_free_block(p);
    }
  reg_forget();
}

int32_t reg_create_named(const char *name, const char *base, int32_t dim, int32_t cls, int32_t *id,
                         uint32_t extra_flags) {
  qb_proto *b = nullptr;
  if (base != nullptr) {
    b = tt_find_attr_proto(base);
    if (b == nullptr) {
      QB_REPORT_P(BASE_NOT_FOUND, QB_SRC_ATTR, "t_create_attr_proto", 2, base, name);
      return 0;
    }
  }
  qb_proto t{};
  str_assign(&t.name, name);
  if (name != nullptr && name[0] != '\0' && t.name == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "t_create_attr_proto");
    if (id != nullptr) *id = 0;
    return 0;
  }
  t.id = id != nullptr ? *id : -1;
  t.flags = extra_flags | (cls == 2 ? QB_F_TMARK : cls == 1 ? QB_F_PMARK : 0u);
  t.base_id = b != nullptr ? b->id : -1;
  int32_t rc = tt_create_attr_proto(&t, dim);
  if (id != nullptr) *id = rc != 0 ? t.id : 0;
  return rc;
}

int32_t tt_create_attr_proto(qb_proto *t, int32_t d) {
  if (R.table == nullptr || t->name == nullptr || t->name[0] == '\0') {
    free_template(t);
    return 0;
  }
  return create_proto(t, d, reg_bucket_of(t->name), strlen(t->name), true, false);
}

int32_t reg_create_hashed(qb_proto *t, int32_t d, int32_t bucket, size_t name_len, bool pooled) {
  return create_proto(t, d, bucket, name_len, false, pooled);
}

qb_proto **tt_find_unused_attr_proto(int32_t *id) {
  if (R.table == nullptr) return nullptr;
  if (*id > 0) {
    if (*id >= R.n_slots) {
      int32_t steps = int32_t((int64_t(*id) - R.n_slots) / QB_SLOT_STEP + 1);
      int64_t want = int64_t(R.n_slots) + int64_t(steps) * QB_SLOT_STEP;
      if (!grow_table(want > QB_MAX_SLOTS ? QB_MAX_SLOTS + 1 : int32_t(want), *id)) return nullptr;
    }
    if (R.table[*id] == nullptr) return &R.table[*id];
    QB_REPORT_P(MULTIPLY_FIXED_ID, QB_SRC_ATTR, "tt_find_unused_attr_proto", 1, *id);
    return nullptr;
  }
  // Highest empty slot: every slot above free_hint is known to be taken.
  for (;;) {
    for (int32_t s = R.free_hint < R.n_slots ? R.free_hint : R.n_slots - 1; s >= 1; --s)
      if (R.table[s] == nullptr) {
        R.free_hint = s - 1;
        *id = s;
        return &R.table[s];
      }
    R.free_hint = 0;
    if (!grow_table(R.n_slots + QB_SLOT_STEP, R.n_slots + QB_SLOT_STEP - 1)) return nullptr;
  }
}

void reg_release_slot(int32_t id) {
  if (R.table == nullptr || id <= 0 || id >= R.n_slots) return;
  R.table[id] = nullptr;
  ++g_qb.reg_gen;
  if (id > R.free_hint) R.free_hint = id;
}

qb_proto *tt_find_attr_proto(const char *name) {
  // No filter here: nearly every name looked up is registered, and its hash would cost
  // more than the chain walk it could spare.
  if (R.hash == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  return find_in_bucket(reg_bucket_of(name), name);
}

int32_t tt_compare_attr_proto(const qb_proto *t, int32_t d, const qb_proto *e) {
  if (!(t->id < 0 || t->id == e->id)) return -1;
  if (t->base_id != e->base_id) return -1;
  // A bounded list stores its dimension negated; compare it as it would be stored.
  bool same_dim = d == e->dims[0] || (e->n_counts != 0 && d != 1 && e->dims[0] == -d);
  if (!same_dim) return -1;
  // The template does not carry its base's bits yet; compare the flags it will have.
  const qb_proto *b = base_of(t->base_id);
  uint32_t tf = (t->flags | (b != nullptr ? b->flags : 0u)) & QB_F_INHERIT;
  if (tf != (e->flags & QB_F_INHERIT)) return -1;
  if (t->n_fields != e->n_fields) return -1;
  return same_fields(t->fields, e->fields) ? 0 : -1;
}

int32_t tt_attr_elem_count(const qb_proto *p, const int32_t *counts) {
  return int32_t(shape_of(p, counts).n_elems32);
}

int32_t tt_attr_elem_size(const qb_proto *p) { return kind_elem_size(proto_kind(p)); }

int32_t tt_vesk_type_code(const char *name) {
  return name == nullptr ? QB_VESK_NONE : vesk_code_of(name, strlen(name));
}

namespace {

// Takes p out of the chain of bucket (the registry's generation raised: it is gone for
// every cached lookup).
void unhash(qb_proto *p, int32_t bucket) {
  ++g_qb.reg_gen;
  if (R.hash == nullptr) return;
  tt_list_unlink(&R.hash[bucket], p, nullptr, nullptr);
  if (R.tails[bucket] == p) { // the chain's new tail
    qb_proto *last = R.hash[bucket];
    while (last != nullptr && last->next != nullptr)
      last = last->next;
    R.tails[bucket] = last;
  }
  p->next = nullptr;
}

} // namespace

int32_t tt_free_attr_proto(qb_proto *p, int32_t unlink) {
  int32_t bucket = unlink != 0 && p->name != nullptr ? reg_bucket_of(p->name) : 0;
  if (!reg_parts_inline(p)) { // else they go with p's block
    free(p->name);
    free(p->dims);
  }
  p->name = nullptr;
  p->dims = nullptr;
  reg_free_fields(&p->fields);
  if (unlink != 0) unhash(p, bucket);
  return 0;
}

void reg_retire(qb_proto *p) {
  if (p == nullptr || (p->flags & QB_F_RETIRED) != 0) return;
  // A record type's values have no layout, so its fields free nothing and can go; the
  // kind, flags and dimensions stay for freeing values, the name until the registry goes.
  if (p->name != nullptr)
    unhash(p, reg_bucket_of(p->name));
  else
    ++g_qb.reg_gen;
  reg_free_fields(&p->fields);
  p->n_fields = 0;
  p->flags = (p->flags & ~QB_F_LOCAL) | QB_F_RETIRED;
}

int32_t tt_create_builtin_protos() {
  // Every creation runs, so that each failure is reported; any failure fails the whole.
  bool ok = true;
  ok &= create_base_proto("char", QB_K_CHAR) != 0;
  ok &= create_base_proto("int", QB_K_INT) != 0;
  ok &= create_base_proto("tBool", QB_K_BOOL) != 0;
  ok &= create_base_proto("float", QB_K_FLOAT) != 0;
  ok &= create_base_proto("double", QB_K_DOUBLE) != 0;
  ok &= create_base_proto("string", QB_K_STRING) != 0;
  ok &= create_base_proto("opaque", QB_K_OPAQUE) != 0;
  ok &= reg_create_named("tChar", "char", 1, 0, nullptr, 0) != 0;
  ok &= reg_create_named("tInt", "int", 1, 0, nullptr, 0) != 0;
  ok &= reg_create_named("tReal", "float", 1, 0, nullptr, 0) != 0;
  ok &= reg_create_named("tString", "string", 1, 0, nullptr, 0) != 0;
  struct row {
    const char *name, *base;
    int32_t dim;
  };
  static constexpr row kArrays[] = {
      {"tVec2", "float", 3},     {"tVec3", "float", 4},    {"tFrame", "tVec3", 4},
      {"tPose", "float", 256},   {"tIntPose", "int", 256}, {"tFile", "char", 256},
      {"tName", "char", 256},    {"tID", "char", 256},     {"tStringList", "string", 0},
      {"tNameList", "tName", 0}, {"tIDList", "tID", 0},
  };
  for (const row &r : kArrays)
    ok &= reg_create_named(r.name, r.base, r.dim < 0 ? -r.dim : r.dim, 0, nullptr,
                           r.dim != 0 ? QB_F_FIXED : QB_F_LIST) != 0;
  return ok ? 0 : -1;
}
