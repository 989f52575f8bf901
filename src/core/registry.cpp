// Prototype registry: the prototype table (by id), the name hash (by name), creation,
// comparison, id allocation, element sizes and counts, vesk codes and the built-in types.
#include <stdlib.h>
#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <bit>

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

// The name index beside the chains: every prototype in the name hash, by its id and a
// 32-bit hash of its name, in an open-addressing table (linear probing, at most three
// quarters full, doubled as it fills). A lookup or a registration hashes the name once
// and meets a few neighbouring slots, however many prototypes the registry holds: with
// 3019 chains, a million names made chains of 330 nodes, each a cache miss, walked for
// every new name. The chains stay as the contract orders them (registration order within
// a bucket); only the question of which prototype has a name goes to the index. A slot
// is 8 bytes (id 0: empty). The index starts at 128 KB, which holds 12,288 names: a
// registry of a site file's size never grows it (growing it from a small size cost a
// tenth of such a start-up, and a block of that size made the heap go back to the
// system at every release of a registry, so that the next start-up met fresh pages).
constexpr size_t kNamesInitial = 16384;

// The name's hash, from its n bytes (words mixed by multiplication).
uint32_t name_hash(const char *s, size_t n) {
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
  return uint32_t(h);
}

// Whether the string a is the n bytes at b (none of them NUL). A name is a few bytes:
// compared in line, each byte read only while a has not ended.
inline bool same_name(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return a[n] == '\0';
}

// The registered prototype named by the n bytes at name (hash h), or null.
qb_proto *names_find(const char *name, size_t n, uint32_t h) {
  if (R.names == nullptr) return nullptr;
  for (size_t i = h & R.names_mask; R.names[i].id != 0; i = (i + 1) & R.names_mask) {
    const qb_name_slot &e = R.names[i];
    if (e.hash != h) continue;
    qb_proto *p = R.table[e.id];
    if (p != nullptr && p->name != nullptr && same_name(p->name, name, n)) return p;
  }
  return nullptr;
}

// Places id (its name's hash h) in slots, which have room.
void names_place(qb_name_slot *slots, size_t mask, int32_t id, uint32_t h) {
  size_t i = h & mask;
  while (slots[i].id != 0)
    i = (i + 1) & mask;
  slots[i] = qb_name_slot{h, id};
}

// The index at cap slots (a power of two), or false when out of memory (nothing reported).
bool names_resize(size_t cap) {
  auto *slots = static_cast<qb_name_slot *>(calloc(cap, sizeof(qb_name_slot)));
  if (slots == nullptr) return false;
  // The new slot of a later entry is fetched ahead, so that the misses of a large index
  // overlap.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; R.names != nullptr && i <= R.names_mask; ++i) {
#if defined(__GNUC__) || defined(__clang__)
    if (i + kAhead <= R.names_mask)
      __builtin_prefetch(&slots[R.names[i + kAhead].hash & (cap - 1)], 1);
#endif
    if (R.names[i].id != 0) names_place(slots, cap - 1, R.names[i].id, R.names[i].hash);
  }
  free(R.names);
  R.names = slots;
  R.names_mask = cap - 1;
  return true;
}

// Room for one more name; false when out of memory (nothing reported).
bool names_reserve() {
  const size_t cap = R.names_mask + 1;
  return (R.n_names + 1) * 4 <= cap * 3 || names_resize(cap * 2);
}

void names_insert(const qb_proto *p, uint32_t h) {
  names_place(R.names, R.names_mask, p->id, h);
  ++R.n_names;
}

// Takes p (its name's hash h) out of the index; each entry after it in its run moves up
// when its own place lies at or before the gap, so that no probe stops short of it.
void names_remove(const qb_proto *p, uint32_t h) {
  if (R.names == nullptr || reg_slot_at(p->id) != p) return; // p is not registered
  const size_t mask = R.names_mask;
  size_t i = h & mask;
  while (R.names[i].id != p->id) {
    if (R.names[i].id == 0) return; // not in the index
    i = (i + 1) & mask;
  }
  for (size_t j = (i + 1) & mask; R.names[j].id != 0; j = (j + 1) & mask) {
    const size_t home = R.names[j].hash & mask;
    // j stays when its home lies cyclically in (i, j].
    const bool stays = i < j ? (home > i && home <= j) : (home > i || home <= j);
    if (!stays) {
      R.names[i] = R.names[j];
      i = j;
    }
  }
  R.names[i] = qb_name_slot{0, 0};
  --R.n_names;
}

// The table's empty slots: a bit per allocated slot, set for an empty one (slot 0 and
// slots at or above the slot count never), and two levels above it, a bit per word of
// the level below that is not zero. The highest empty slot, the automatic id, is found
// from the top in three steps, where a scan down the table passed every slot taken
// since the last growth, for every id.
struct free_levels {
  size_t w0, w1, w2; // words of each level
};
free_levels levels_of(int32_t cap) {
  const size_t w0 = (size_t(cap) + 63) / 64, w1 = (w0 + 63) / 64;
  return {w0, w1, (w1 + 63) / 64};
}

// Marks the slots [from, to) empty, a word at a time.
void free_mark_range(int32_t from, int32_t to) {
  const free_levels l = levels_of(R.cap);
  uint64_t *l0 = R.free_map, *l1 = l0 + l.w0, *l2 = l1 + l.w1;
  for (int32_t s = from; s < to;) {
    const size_t w = size_t(s) >> 6;
    const int32_t bit = s & 63, end = to - s < 64 - bit ? bit + (to - s) : 64;
    const uint64_t bits =
        (end == 64 ? ~uint64_t(0) : (uint64_t(1) << end) - 1) & ~((uint64_t(1) << bit) - 1);
    l0[w] |= bits;
    l1[w >> 6] |= uint64_t(1) << (w & 63);
    l2[w >> 12] |= uint64_t(1) << ((w >> 6) & 63);
    s += end - bit;
  }
}

void free_mark(int32_t s) {
  const free_levels l = levels_of(R.cap);
  uint64_t *l0 = R.free_map, *l1 = l0 + l.w0, *l2 = l1 + l.w1;
  const size_t w = size_t(s) >> 6;
  l0[w] |= uint64_t(1) << (s & 63);
  l1[w >> 6] |= uint64_t(1) << (w & 63);
  l2[w >> 12] |= uint64_t(1) << ((w >> 6) & 63);
}

void free_unmark(int32_t s) {
  const free_levels l = levels_of(R.cap);
  uint64_t *l0 = R.free_map, *l1 = l0 + l.w0, *l2 = l1 + l.w1;
  const size_t w = size_t(s) >> 6;
  l0[w] &= ~(uint64_t(1) << (s & 63));
  if (l0[w] != 0) return;
  l1[w >> 6] &= ~(uint64_t(1) << (w & 63));
  if (l1[w >> 6] == 0) l2[w >> 12] &= ~(uint64_t(1) << ((w >> 6) & 63));
}

inline size_t top_bit(uint64_t w) { return 63 - size_t(std::countl_zero(w)); }

// The highest empty slot, or 0 when every slot is taken.
int32_t free_highest() {
  const free_levels l = levels_of(R.cap);
  const uint64_t *l0 = R.free_map, *l1 = l0 + l.w0, *l2 = l1 + l.w1;
  for (size_t k = l.w2; k-- > 0;)
    if (l2[k] != 0) {
      const size_t j = k * 64 + top_bit(l2[k]);
      const size_t w = j * 64 + top_bit(l1[j]);
      return int32_t(w * 64 + top_bit(l0[w]));
    }
  return 0;
}

// The map for cap allocated slots, the bits of the slots below the old capacity kept;
// false when out of memory (nothing reported).
bool free_resize(int32_t cap) {
  const free_levels l = levels_of(cap);
  auto *m = static_cast<uint64_t *>(calloc(l.w0 + l.w1 + l.w2, sizeof(uint64_t)));
  if (m == nullptr) return false;
  if (R.free_map != nullptr) memcpy(m, R.free_map, levels_of(R.cap).w0 * sizeof(uint64_t));
  uint64_t *l1 = m + l.w0, *l2 = l1 + l.w1;
  for (size_t w = 0; w < l.w0; ++w)
    if (m[w] != 0) l1[w >> 6] |= uint64_t(1) << (w & 63);
  for (size_t j = 0; j < l.w1; ++j)
    if (l1[j] != 0) l2[j >> 6] |= uint64_t(1) << (j & 63);
  free(R.free_map);
  R.free_map = m;
  return true;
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

// Grows the table to new_slots empty slots; false when refused or out of memory. The slot
// count grows as the contract steps it (which decides the automatic ids); the slots
// allocated grow geometrically ahead of it, so that a million definitions do not copy the
// table ten thousand times.
bool grow_table(int32_t new_slots, int32_t wanted_id) {
  if (new_slots > QB_MAX_SLOTS) {
    QB_REPORT_P(ID_OUT_OF_RANGE, QB_SRC_ATTR, "tt_find_unused_attr_proto", 1, wanted_id);
    return false;
  }
  if (new_slots > R.cap) {
    const int32_t doubled = R.cap > QB_MAX_SLOTS / 2 ? QB_MAX_SLOTS : R.cap * 2;
    const int32_t cap = new_slots > doubled ? new_slots : doubled;
    auto *t = static_cast<qb_proto **>(realloc(R.table, sizeof(qb_proto *) * size_t(cap)));
    if (t == nullptr) {
      QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "tt_find_unused_attr_proto");
      return false;
    }
    memset(t + R.cap, 0, sizeof(qb_proto *) * size_t(cap - R.cap));
    R.table = t; // holds cap slots, all above the slot count null
    if (!free_resize(cap)) {
      QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "tt_find_unused_attr_proto");
      return false;
    }
    R.cap = cap;
  }
  free_mark_range(R.n_slots, new_slots);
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

// Registers the template t with dimension d; its name (name_len bytes, of index hash h) is
// copied into the new prototype's block, and freed when owns_name is set. The block comes
// from the pool when pooled is set.
int32_t create_proto(qb_proto *t, int32_t d, uint32_t h, size_t name_len, bool owns_name,
                     bool pooled) {
  if (R.table == nullptr || t->name == nullptr || t->name[0] == '\0') {
    drop_template(t, owns_name);
    return 0;
  }
  // An existing prototype of the name.
  if (qb_proto *e = names_find(t->name, name_len, h)) {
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
  if (!names_reserve()) {
    drop_template(t, owns_name);
    QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "tt_create_attr_proto");
    return 0;
  }
  const int32_t bucket = reg_bucket_of(t->name);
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
  free_unmark(t->id);
  if (t->id == R.free_hint) --R.free_hint;
  if (R.tails[bucket] != nullptr)
    R.tails[bucket]->next = p;
  else
    R.hash[bucket] = p;
  R.tails[bucket] = p;
  names_insert(p, h);
  return t->id;
}

} // namespace

uint32_t reg_name_hash(const char *name, size_t n) { return name_hash(name, n); }

uint32_t reg_index_hash(const char *name, size_t n) {
  const uint32_t h = name_hash(name, n);
#if defined(__GNUC__) || defined(__clang__)
  if (R.names != nullptr) __builtin_prefetch(&R.names[h & R.names_mask]);
#endif
  return h;
}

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
  if (R.table == nullptr || R.hash == nullptr || R.tails == nullptr ||
      !names_resize(kNamesInitial) || !free_resize(QB_INITIAL_SLOTS)) {
    reg_forget();
    QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "t_init_attr");
    return -1;
  }
  R.cap = QB_INITIAL_SLOTS;
  R.n_slots = QB_INITIAL_SLOTS;
  free_mark_range(1, QB_INITIAL_SLOTS);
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
  free(R.names);
  free(R.free_map);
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
  const size_t n = strlen(t->name);
  return create_proto(t, d, name_hash(t->name, n), n, true, false);
}

int32_t reg_create_hashed(qb_proto *t, int32_t d, uint32_t hash, size_t name_len, bool pooled) {
  return create_proto(t, d, hash, name_len, false, pooled);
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
  // The highest empty slot: the one at the hint when it is empty (every slot above the
  // hint is taken, and creation takes them one after another downwards), else the map's;
  // with none, the table grows and its new top is taken. The slot stays marked empty
  // until a prototype is put into it.
  int32_t s = R.free_hint > 0 && R.free_hint < R.n_slots && R.table[R.free_hint] == nullptr
                  ? R.free_hint
                  : free_highest();
  if (s == 0) {
    if (!grow_table(R.n_slots + QB_SLOT_STEP, R.n_slots + QB_SLOT_STEP - 1)) return nullptr;
    s = free_highest();
  }
  R.free_hint = s;
  *id = s;
  return &R.table[s];
}

void reg_release_slot(int32_t id) {
  if (R.table == nullptr || id <= 0 || id >= R.n_slots) return;
  R.table[id] = nullptr;
  ++g_qb.reg_gen;
  free_mark(id);
  if (id > R.free_hint) R.free_hint = id;
}

qb_proto *tt_find_attr_proto(const char *name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const size_t n = strlen(name);
  return names_find(name, n, name_hash(name, n));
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

// Takes p out of the chain of bucket and, when it has a name (of hash h), out of the name
// index (the registry's generation raised: it is gone for every cached lookup).
void unhash(qb_proto *p, int32_t bucket, bool named, uint32_t h) {
  ++g_qb.reg_gen;
  if (R.hash == nullptr) return;
  if (named) names_remove(p, h);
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
  const bool named = unlink != 0 && p->name != nullptr;
  const int32_t bucket = named ? reg_bucket_of(p->name) : 0;
  const uint32_t h = named ? name_hash(p->name, strlen(p->name)) : 0;
  if (!reg_parts_inline(p)) { // else they go with p's block
    free(p->name);
    free(p->dims);
  }
  p->name = nullptr;
  p->dims = nullptr;
  reg_free_fields(&p->fields);
  if (unlink != 0) unhash(p, bucket, named, h);
  return 0;
}

void reg_retire(qb_proto *p) {
  if (p == nullptr || (p->flags & QB_F_RETIRED) != 0) return;
  // A record type's values have no layout, so its fields free nothing and can go; the
  // kind, flags and dimensions stay for freeing values, the name until the registry goes.
  if (p->name != nullptr)
    unhash(p, reg_bucket_of(p->name), true, name_hash(p->name, strlen(p->name)));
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
