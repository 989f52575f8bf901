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

// Most fixed levels a value can have: each has an extent of 2 or more and their product
// stays below 2^31.
constexpr int32_t QB_MAX_FIXED_LEVELS = 30;
// Writes the extents of p's fixed levels (those above 1), outermost first, to out (room
// for QB_MAX_FIXED_LEVELS); their number, or -1 when their product exceeds INT32_MAX.
int32_t shape_fixed_levels(const qb_proto *p, int32_t *out);

// Element count of p's values (counts null) or of one entry: the product of the fixed
// extents and of slot 0 for the first variable level, further variable levels counting
// 1. Without wrapping: -1 when slot 0 is negative, QB_MAX_VALUE_BYTES + 1 when it
// exceeds the bound. The one rule of element counts; shape_of takes it from here.
inline int64_t shape_elems(const qb_proto *p, const int32_t *counts) {
  constexpr int64_t over = QB_MAX_VALUE_BYTES + 1;
  int64_t n = 1;
  bool first_var = true;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    int64_t e = p->dims[i];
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

// Whether a set of p's values can take the extent of its first variable level (slot 0 of
// the count vector) from its arguments: true when p has no variable level, or when it is a
// multi-entry prototype whose outermost level is free (the count-vector build reads slot 0
// only for a dimension of 0 at index 0). A fixed or bounded outer level over a variable
// one, and a single-valued prototype with a variable level, get no extent from them.
inline bool shape_counts_from_args(const qb_proto *p) {
  if (proto_is_multi(p) && p->n_dims > 0 && p->dims[0] == 0) return true;
  for (int32_t i = 0; i < p->n_dims; ++i)
    if (p->dims[i] < 1) return false;
  return true;
}

// Bytes of a value or entry of p: the element count times the element size, or -1 for a
// kind without layout, a negative count or a size above QB_MAX_VALUE_BYTES.
inline int64_t shape_bytes_of(int32_t elem_size, int64_t n_elems) {
  if (elem_size <= 0 || n_elems < 0 || n_elems > QB_MAX_VALUE_BYTES / elem_size) return -1;
  return n_elems * elem_size;
}
inline int64_t shape_bytes(const qb_proto *p, const int32_t *counts) {
  return shape_bytes_of(kind_elem_size(proto_kind(p)), shape_elems(p, counts));
}

// The whole shape of p's values (counts null) or of one entry with counts.
inline qb_shape shape_of(const qb_proto *p, const int32_t *counts) {
  qb_shape s{};
  s.kind = proto_kind(p);
  s.elem_size = kind_elem_size(s.kind);
  s.multi = proto_is_multi(p);
  s.n_slots = s.multi ? proto_count_slots(p) : 0;
  s.n_keys = s.n_slots > 1 ? s.n_slots - 1 : 0;
  s.n_levels = p->n_dims;
  s.fixed = 1;
  s.var_level = -1;
  uint32_t n32 = 1;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    int64_t e = p->dims[i];
    if (e >= 1) {
      if (e > 1) {
        ++s.n_fixed;
        if (s.fixed >= 0) s.fixed = s.fixed * e > INT32_MAX ? -1 : s.fixed * e;
      }
      n32 *= uint32_t(e);
    } else if (s.var_level < 0) {
      s.var_level = i;
      s.var_extent = counts != nullptr ? counts[0] : 0;
      n32 *= uint32_t(int32_t(s.var_extent));
    }
  }
  s.n_elems = shape_elems(p, counts);
  s.n_elems32 = n32;
  s.bytes = shape_bytes_of(s.elem_size, s.n_elems);
  return s;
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
template <class F>
[[gnu::always_inline]] inline decltype(auto) shape_visit_kind(uint32_t kind, F &&f) {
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
