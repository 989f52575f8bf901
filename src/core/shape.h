// The shape of a value: computed once from its prototype and count vector, and walked by
// every mode that moves a value (memory copy and free, print, parse; file store and load,
// casting and bus marshalling build on it too). Also the entry iterator over the table of
// a multi-entry record, and the per-kind element visitor.
//
// Dimension lists hold the outermost level first. An extent of 1 or more is a fixed level
// (1 is the trailing level of every prototype); 0 is a list level and a negative extent a
// bounded list level. The first variable level takes its extent from slot 0 of the count
// vector; further variable levels count once (they are the keys, slots 1 and up).
#ifndef QUARB_CORE_SHAPE_H
#define QUARB_CORE_SHAPE_H

#include <stdint.h>

#include <type_traits>

#include "types.h"

// Largest buffer a value or entry may have, in bytes.
constexpr int64_t QB_MAX_VALUE_BYTES = INT32_MAX;

struct qb_shape {
  uint32_t kind;
  int32_t elem_size;  // bytes of one element; -1 for the record kind (no layout)
  bool multi;         // multi-entry: an entry table of count-vector keyed entries
  int32_t n_slots;    // count slots of the vectors (0 for a single-valued prototype)
  int32_t n_keys;     // key slots: n_slots - 1 (0 when there is none)
  int32_t n_levels;   // levels of the dimension list
  int32_t n_fixed;    // levels with an extent above 1
  int64_t fixed;      // product of those extents; -1 when it exceeds INT32_MAX
  int32_t var_level;  // the first variable level, -1 when there is none
  int64_t var_extent; // its extent from slot 0 (0 without a vector)
  // Element count, without wrapping: -1 when slot 0 is negative, QB_MAX_VALUE_BYTES + 1
  // when it exceeds the bound.
  int64_t n_elems;
  // Element count in 32-bit wrapping arithmetic, as prototype sizes are stored.
  uint32_t n_elems32;
  // Bytes of the value or entry: -1 for a kind without layout, a negative element count
  // or a size above QB_MAX_VALUE_BYTES. Checked before every allocation of a buffer.
  int64_t bytes;
};

// The shape of p's values (single-valued: counts null) or of one entry with counts.
qb_shape shape_of(const qb_proto *p, const int32_t *counts);
// Most fixed levels a value can have: each has an extent of 2 or more and their product
// stays below 2^31.
constexpr int32_t QB_MAX_FIXED_LEVELS = 30;
// Writes the extents of p's fixed levels (those above 1), outermost first, to out (room
// for QB_MAX_FIXED_LEVELS); their number, or -1 when their product exceeds INT32_MAX.
int32_t shape_fixed_levels(const qb_proto *p, int32_t *out);

// Shorthands for one figure of the shape.
inline int64_t shape_bytes(const qb_proto *p, const int32_t *counts) {
  return shape_of(p, counts).bytes;
}
inline int64_t shape_elems(const qb_proto *p, const int32_t *counts) {
  return shape_of(p, counts).n_elems;
}

// Entries of a multi-entry record in table order (none for a null table or a count of 0
// or less).
struct qb_entry_range {
  qb_entry *first;
  qb_entry *last;
  qb_entry *begin() const { return first; }
  qb_entry *end() const { return last; }
  int32_t size() const { return int32_t(last - first); }
};
inline qb_entry_range shape_entries(const qb_attr *rec) {
  auto *t = static_cast<qb_entry *>(rec->data);
  int32_t n = t != nullptr && rec->n_entries > 0 ? rec->n_entries : 0;
  return qb_entry_range{t, t + n};
}

// Element types of the kinds, for the visitor. tBool elements are int32 words; opaque
// elements are bytes.
struct qb_bool_elem {
  int32_t v;
};
struct qb_opaque_elem {
  unsigned char v;
};
template <class T> struct qb_kind_tag { using type = T; };

// Calls f(qb_kind_tag<T>{}) with the element type of kind: char, int32_t, float,
// qb_bool_elem, char * (string), qb_opaque_elem or double. A kind without layout calls
// f(qb_kind_tag<void>{}).
template <class F> decltype(auto) shape_visit_kind(uint32_t kind, F &&f) {
  switch (kind) {
  case QB_K_CHAR: return f(qb_kind_tag<char>{});
  case QB_K_INT: return f(qb_kind_tag<int32_t>{});
  case QB_K_FLOAT: return f(qb_kind_tag<float>{});
  case QB_K_BOOL: return f(qb_kind_tag<qb_bool_elem>{});
  case QB_K_STRING: return f(qb_kind_tag<char *>{});
  case QB_K_OPAQUE: return f(qb_kind_tag<qb_opaque_elem>{});
  case QB_K_DOUBLE: return f(qb_kind_tag<double>{});
  default: return f(qb_kind_tag<void>{});
  }
}

#endif
