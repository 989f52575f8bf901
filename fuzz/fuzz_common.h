// Shared by the fuzz targets: a reader of decisions from the input's bytes, and the
// invariant checks of the registry and of attribute lists. A violated invariant prints
// what was wrong and aborts, so that libFuzzer keeps the input as a crash.
#ifndef QUARB_FUZZ_COMMON_H
#define QUARB_FUZZ_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "attlist.h"
#include "qh_undo.h"
#include "qb_codes.h"
#include "registry.h"
#include "shape.h"
#include "state.h"

#define FUZZ_CHECK(cond, ...)                                                                      \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "invariant violated: " __VA_ARGS__);                                         \
      fputc('\n', stderr);                                                                         \
      abort();                                                                                     \
    }                                                                                              \
  } while (0)

// Decisions taken from the front of the input; past its end every read gives zeros.
class fuzz_bytes {
public:
  fuzz_bytes(const uint8_t *data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  size_t left() const { return n_; }
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= uint32_t(byte()) << (8 * i);
    return v;
  }
  int32_t below(int32_t n) { return n <= 0 ? 0 : int32_t(byte() % uint32_t(n)); }
  // Any int32: one byte picks an edge of the range or a small value; with its top bit
  // set four more bytes give the value itself.
  int32_t any_int() {
    static constexpr int32_t edges[] = {
        0, 1, -1, 2, INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1, 255, 256, -256, 65536};
    uint8_t b = byte();
    if ((b & 0x80) != 0) {
      uint32_t u = u32();
      int32_t v;
      memcpy(&v, &u, sizeof v);
      return v;
    }
    return edges[b % (sizeof edges / sizeof edges[0])];
  }
  // Up to max bytes as a string: a length byte, then the bytes (a zero byte ends it).
  std::string text(size_t max) {
    size_t len = byte();
    if (len == 255) len = byte() * 16u;
    if (len > max) len = max;
    std::string s;
    for (size_t i = 0; i < len && n_ > 0; ++i)
      s.push_back(char(byte()));
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
    return s;
  }
  // The rest of the input up to (not including) the next byte `stop`, which is consumed.
  std::string until(uint8_t stop) {
    std::string s;
    while (n_ > 0) {
      uint8_t b = byte();
      if (b == stop) break;
      s.push_back(char(b));
    }
    return s;
  }

private:
  const uint8_t *p_;
  size_t n_;
};

// Key ints t_set_attr takes before the text: one for each count slot from 1 on whose
// level is a list level (the rule of tt_get_attr_counts).
inline int32_t fuzz_key_count(const qb_proto *p) {
  const qb_shape sh = shape_of(p, nullptr);
  int32_t keys = 0;
  for (int32_t s = 1; s < sh.n_slots; ++s)
    if (s < sh.n_levels && p->dims[s] == 0) ++keys;
  return keys;
}

// The registry is well formed: every slot's prototype has that slot's id, a name the
// hash finds, a base and field types that exist, dimensions and count slots that fit.
inline void fuzz_check_registry() {
  const int32_t n = reg_slot_count();
  for (int32_t id = 1; id < n; ++id) {
    const qb_proto *p = reg_proto_at(id);
    if (p == nullptr) continue;
    FUZZ_CHECK(p->id == id, "slot %d holds prototype of id %d", id, p->id);
    FUZZ_CHECK(p->name != nullptr, "prototype %d without name", id);
    FUZZ_CHECK(tt_find_attr_proto(p->name) == p, "hash does not find '%s' (%d)", p->name, id);
    FUZZ_CHECK(p->base_id <= 0 || reg_proto_at(p->base_id) != nullptr,
               "base %d of '%s' does not exist", p->base_id, p->name);
    FUZZ_CHECK(p->base_id != id, "'%s' is its own base", p->name);
    FUZZ_CHECK(p->n_dims >= 1 && p->dims != nullptr, "'%s' has no dimensions", p->name);
    // Not bounded by the levels: every prototype of opaque kind adds a count slot.
    FUZZ_CHECK(p->n_counts >= 0, "'%s' has %d count slots", p->name, p->n_counts);
    int32_t nf = 0;
    for (const qb_field *f = p->fields; f != nullptr; f = f->next) {
      FUZZ_CHECK(++nf <= 100000, "field list of '%s' loops", p->name);
      FUZZ_CHECK(f->name != nullptr, "field without name in '%s'", p->name);
      FUZZ_CHECK(reg_proto_at(f->type_id) != nullptr, "field %s of '%s' has unknown type %d",
                 f->name, p->name, f->type_id);
    }
    FUZZ_CHECK(nf == p->n_fields, "'%s' counts %d fields, has %d", p->name, p->n_fields, nf);
  }
  // Every prototype in the hash is in the table.
  if (g_qb.reg.hash != nullptr)
    for (int32_t b = 0; b < QB_HASH_BUCKETS; ++b) {
      int32_t k = 0;
      for (const qb_proto *p = g_qb.reg.hash[b]; p != nullptr; p = p->next) {
        FUZZ_CHECK(++k <= 1000000, "hash bucket %d loops", b);
        FUZZ_CHECK(reg_proto_at(p->id) == p, "'%s' is hashed but not in slot %d", p->name, p->id);
      }
    }
}

// One list is well formed: no cycle, every id a prototype, at most one record per id,
// every entry table sound and strictly sorted by key (the library's order: memcmp of
// the key slots). Counts the records per id into users (indexed by id) when given.
inline void fuzz_check_list(qb_attr *const *cell, std::vector<uint32_t> *users) {
  std::vector<int32_t> seen;
  int32_t n = 0;
  for (const qb_attr *r = *cell; r != nullptr; r = r->next) {
    FUZZ_CHECK(++n <= 100000, "list loops");
    const qb_proto *p = reg_proto_at(r->id);
    FUZZ_CHECK(p != nullptr, "record of id %d without prototype", r->id);
    for (int32_t id : seen)
      FUZZ_CHECK(id != r->id, "two records of '%s' in one list", p->name);
    seen.push_back(r->id);
    if (users != nullptr) {
      if (users->size() <= size_t(r->id)) users->resize(size_t(r->id) + 1, 0);
      ++(*users)[size_t(r->id)];
    }
    if (!proto_is_multi(p)) continue;
    FUZZ_CHECK(r->n_entries >= 0, "'%s' has %d entries", p->name, r->n_entries);
    FUZZ_CHECK(r->n_entries == 0 || r->data != nullptr, "'%s' has entries but no table", p->name);
    const int32_t slots = proto_count_slots(p);
    const size_t key_len = size_t(slots - 1) * sizeof(int32_t);
    const auto *t = static_cast<const qb_entry *>(r->data);
    for (int32_t i = 0; i < r->n_entries; ++i) {
      FUZZ_CHECK(t[i].counts != nullptr, "entry %d of '%s' without counts", i, p->name);
      FUZZ_CHECK(t[i].counts[0] >= 0, "entry %d of '%s' counts %d elements", i, p->name,
                 t[i].counts[0]);
      FUZZ_CHECK(shape_bytes(p, t[i].counts) >= 0, "entry %d of '%s' has no size", i, p->name);
      if (i > 0 && key_len > 0)
        FUZZ_CHECK(tt_cmp_attr_entry(&t[i - 1], &t[i], key_len) < 0,
                   "entry table of '%s' not strictly sorted at %d", p->name, i);
    }
    if (key_len == 0)
      FUZZ_CHECK(r->n_entries <= 1, "'%s' without keys has %d entries", p->name, r->n_entries);
  }
}

// Records the default undo service holds that still count as users: the chains of the
// "all removed" frames of its undo and redo histories.
inline void fuzz_count_undo_users(std::vector<uint32_t> &users) {
  struct history {
    int32_t (*count)();
    int32_t (*code)(int32_t);
    int32_t (*items)(int32_t);
    int (*item)(int32_t, int32_t, qh_undo_item *);
  };
  for (const history &h :
       {history{qh_undo_count, qh_undo_frame_code, qh_undo_item_count, qh_undo_get_item},
        history{qh_undo_redo_count, qh_undo_redo_frame_code, qh_undo_redo_item_count,
                qh_undo_redo_get_item}})
    for (int32_t i = 0; i < h.count(); ++i) {
      if (h.code(i) != 135) continue;
      for (int32_t k = 0; k < h.items(i); ++k) {
        qh_undo_item it{};
        if (h.item(i, k, &it) == 0 || it.kind != QH_UNDO_BLOCK) continue;
        qb_attr *chain = static_cast<qb_attr *>(it.ptr);
        fuzz_check_list(&chain, &users);
      }
    }
}

// The usage count of prototype id equals the records counted in users.
inline void fuzz_check_user(const std::vector<uint32_t> &users, int32_t id) {
  const qb_proto *p = reg_proto_at(id);
  if (p == nullptr) return;
  uint32_t want = size_t(id) < users.size() ? users[size_t(id)] : 0;
  FUZZ_CHECK(p->n_users == want, "usage count of '%s' is %u, %u records", p->name, p->n_users,
             want);
}

// Every prototype's usage count (of those in ids, or of all when ids is null) equals the
// records counted in users.
inline void fuzz_check_users(const std::vector<uint32_t> &users,
                             const std::vector<int32_t> *ids = nullptr) {
  if (ids != nullptr)
    for (int32_t id : *ids)
      fuzz_check_user(users, id);
  else
    for (int32_t id = 1; id < reg_slot_count(); ++id)
      fuzz_check_user(users, id);
}

#endif
