// Fuzz target: types from a definitions text, then a script of operations on three
// objects: values set and read in memory and as text (keys from the whole int32 range),
// text lists, merges, duplicates, deletions, removals, undo recording switched and undo
// steps undone, redone, grouped and forgotten through the default undo service; the
// typed accessors too.
//
// Input: a definitions text up to the first zero byte (one prototype per line, as a
// definitions file gives them), then operations, each a code byte and its arguments
// (see run_op). After every operation: the registry and every list are well formed,
// every entry table is strictly sorted by key, and every prototype's usage count equals
// its records in the objects' lists and in the undo service's "all removed" frames. A
// value set in memory reads back equal; a single value's text, set and printed again,
// prints the same.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "args.h"
#include "attlist.h"
#include "defs_text.h"
#include "fuzz_common.h"
#include "qh_err.h"
#include "qh_undo.h"
#include "values.h"

namespace {

constexpr int kObjects = 3;
constexpr int kMaxOps = 48;
constexpr int64_t kMaxValueBytes = 1 << 14; // larger values are not set from the input
constexpr int64_t kMaxFixedBytes = 1 << 20;

qb_attr *g_heads[kObjects];
std::vector<int32_t> g_ids; // every registered prototype

// QUARB_FUZZ_TRACE set: every operation, object and type is printed (for reducing a
// finding to a call sequence).
const bool g_trace = getenv("QUARB_FUZZ_TRACE") != nullptr;

qb_attr **obj(fuzz_bytes &in) {
  const int32_t o = in.below(kObjects);
  if (g_trace) fprintf(stderr, " obj%d", o);
  return &g_heads[o];
}

qb_proto *pick_type(fuzz_bytes &in) {
  uint16_t k = uint16_t(in.byte()) | uint16_t(in.byte()) << 8;
  qb_proto *p = reg_proto_at(g_ids[k % g_ids.size()]);
  if (g_trace) fprintf(stderr, " %s", p->name);
  return p;
}

// The count vector val_set builds for p from the key ints and slot 0 it reads (the rule
// of tt_get_attr_counts), and those ints in argument order (highest slot first).
std::vector<int32_t> make_counts(const qb_proto *p, fuzz_bytes &in,
                                 std::vector<qb_value_slot> &args, bool slot0) {
  const int32_t slots = proto_count_slots(p);
  std::vector<int32_t> v(size_t(slots), 0);
  for (int32_t s = slots - 1; s >= (slot0 ? 0 : 1); --s)
    if (s < p->n_dims && p->dims[s] == 0) {
      v[size_t(s)] = s == 0 ? in.below(6) : in.any_int();
      qb_value_slot a{};
      a.i = v[size_t(s)];
      args.push_back(a);
    }
  return v;
}

// Fills n elements of kind from the input; strings are heap copies (or null).
void fill(uint32_t kind, void *buf, int64_t n, fuzz_bytes &in) {
  for (int64_t i = 0; i < n; ++i)
    switch (kind) {
    case QB_K_CHAR:
    case QB_K_OPAQUE: static_cast<char *>(buf)[i] = char(in.byte()); break;
    case QB_K_INT:
    case QB_K_BOOL: static_cast<int32_t *>(buf)[i] = in.any_int(); break;
    case QB_K_FLOAT: {
      uint32_t u = in.u32();
      memcpy(static_cast<char *>(buf) + 4 * i, &u, 4);
      break;
    }
    case QB_K_DOUBLE: {
      uint64_t u = uint64_t(in.u32()) | uint64_t(in.u32()) << 32;
      memcpy(static_cast<char *>(buf) + 8 * i, &u, 8);
      break;
    }
    case QB_K_STRING: {
      char *s = nullptr;
      if (in.byte() % 8 != 0) {
        std::string t = in.text(64);
        s = static_cast<char *>(malloc(t.size() + 1));
        memcpy(s, t.c_str(), t.size() + 1);
      }
      static_cast<char **>(buf)[i] = s;
      break;
    }
    default: break;
    }
}

void free_strings(uint32_t kind, void *buf, int64_t n) {
  if (kind != QB_K_STRING || buf == nullptr) return;
  for (int64_t i = 0; i < n; ++i)
    free(static_cast<char **>(buf)[i]);
}

// Whether a read value equals the one set (tBool words read back as 0 or 1).
bool same_value(uint32_t kind, const void *set, const void *got, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    switch (kind) {
    case QB_K_STRING: {
      const char *a = static_cast<char *const *>(set)[i];
      const char *b = static_cast<char *const *>(got)[i];
      if ((a == nullptr) != (b == nullptr)) return false;
      if (a != nullptr && strcmp(a, b) != 0) return false;
      break;
    }
    case QB_K_BOOL: {
      int32_t a, b;
      memcpy(&a, static_cast<const char *>(set) + 4 * i, 4);
      memcpy(&b, static_cast<const char *>(got) + 4 * i, 4);
      if (b != (a != 0 ? 1 : 0)) return false;
      break;
    }
    default: {
      const size_t es = size_t(kind_elem_size(kind));
      if (memcmp(static_cast<const char *>(set) + es * size_t(i),
                 static_cast<const char *>(got) + es * size_t(i), es) != 0)
        return false;
    }
    }
  return true;
}

// Sets a value in memory through the accessor dt_set_val uses, and reads it back.
void op_set(fuzz_bytes &in) {
  qb_attr **cell = obj(in);
  qb_proto *p = pick_type(in);
  const uint32_t kind = proto_kind(p);
  std::vector<qb_value_slot> args;
  std::vector<int32_t> counts;
  const bool multi = proto_is_multi(p);
  if (multi) counts = make_counts(p, in, args, true);
  void *buf = nullptr;
  int64_t n = 0;
  qb_value_slot a{};
  if ((p->flags & QB_F_INHERIT) != 0) {
    int64_t bytes = shape_bytes(p, multi ? counts.data() : nullptr);
    if (bytes < 0 || bytes > kMaxValueBytes) return;
    n = shape_elems(p, multi ? counts.data() : nullptr);
    buf = calloc(1, size_t(bytes > 0 ? bytes : 1));
    fill(kind, buf, n, in);
    a.p = buf;
  } else {
    switch (kind) {
    case QB_K_FLOAT:
    case QB_K_DOUBLE: {
      uint64_t u = uint64_t(in.u32()) | uint64_t(in.u32()) << 32;
      memcpy(&a.d, &u, 8);
      break;
    }
    case QB_K_STRING: {
      n = 1;
      buf = calloc(1, sizeof(char *));
      fill(kind, buf, 1, in);
      a.s = *static_cast<char **>(buf);
      break;
    }
    default: a.i = in.any_int(); break;
    }
  }
  args.push_back(a);
  tt_slot_args sa(args.data(), args.size());
  const int32_t ok = val_set(cell, p->id, &sa);
  FUZZ_CHECK(ok == 0 || ok == 1, "val_set gave %d", ok);
  if (ok == 1 && kind != QB_K_RECORD) {
    // Read back: single values into a buffer of the value size; entries by their key.
    std::vector<qb_value_slot> get_args;
    int32_t got_n = -1;
    void *got = nullptr;
    const int64_t bytes = shape_bytes(p, nullptr);
    if (!multi) {
      got = calloc(1, size_t(bytes > 0 ? bytes : 1));
      qb_value_slot d{};
      d.p = got;
      get_args.push_back(d);
    } else {
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (!(p->dims[0] == 0 && i + 2 == args.size())) get_args.push_back(args[i]);
      qb_value_slot d1{}, d2{};
      d1.p = &got_n;
      d2.p = &got;
      get_args.push_back(d1);
      get_args.push_back(d2);
    }
    tt_slot_args ga(get_args.data(), get_args.size());
    FUZZ_CHECK(val_get(cell, p->id, &ga) == 1, "'%s' set but not read", p->name);
    if (multi) {
      FUZZ_CHECK(got_n == counts[0], "'%s' read %d elements of %d", p->name, got_n, counts[0]);
      if (n > 0) FUZZ_CHECK(same_value(kind, buf, got, n), "'%s' read back differs", p->name);
      if (got != nullptr) tt_free_attr_value(got, p, counts.data());
    } else {
      if ((p->flags & QB_F_INHERIT) != 0) {
        FUZZ_CHECK(same_value(kind, buf, got, n), "'%s' read back differs", p->name);
      } else if (kind == QB_K_FLOAT) {
        float f = float(a.d);
        FUZZ_CHECK(memcmp(&f, got, 4) == 0, "'%s' read back differs", p->name);
      } else if (kind == QB_K_DOUBLE) {
        FUZZ_CHECK(memcmp(&a.d, got, 8) == 0, "'%s' read back differs", p->name);
      } else if (kind == QB_K_STRING) {
        FUZZ_CHECK(same_value(kind, buf, got, 1), "'%s' read back differs", p->name);
      } else if (kind == QB_K_CHAR) {
        FUZZ_CHECK(*static_cast<char *>(got) == char(a.i), "'%s' read back differs", p->name);
      } else {
        int32_t v;
        memcpy(&v, got, 4);
        FUZZ_CHECK(v == (kind == QB_K_BOOL ? (a.i != 0 ? 1 : 0) : a.i), "'%s' read back differs",
                   p->name);
      }
      tt_free_attr_value(got, p, nullptr);
    }
  }
  free_strings(kind, buf, n);
  free(buf);
}

// The typed element accessors of kind: a set of n elements at buf, and a get into got (room
// for cap elements).
int32_t typed_set(uint32_t kind, qb_attr **c, int32_t id, const int32_t *k, int32_t nk,
                  const void *buf, int32_t n) {
  switch (kind) {
  case QB_K_CHAR: return t_set_chars(c, id, k, nk, static_cast<const char *>(buf), n);
  case QB_K_INT: return t_set_ints(c, id, k, nk, static_cast<const int32_t *>(buf), n);
  case QB_K_BOOL: return t_set_bools(c, id, k, nk, static_cast<const int32_t *>(buf), n);
  case QB_K_FLOAT: return t_set_floats(c, id, k, nk, static_cast<const float *>(buf), n);
  case QB_K_DOUBLE: return t_set_doubles(c, id, k, nk, static_cast<const double *>(buf), n);
  case QB_K_STRING: return t_set_strings(c, id, k, nk, static_cast<const char *const *>(buf), n);
  case QB_K_OPAQUE: return t_set_bytes(c, id, k, nk, static_cast<const unsigned char *>(buf), n);
  default: return t_set_ints(c, id, k, nk, static_cast<const int32_t *>(buf), n);
  }
}
int32_t typed_get(uint32_t kind, qb_attr **c, int32_t id, const int32_t *k, int32_t nk, void *got,
                  int32_t cap, int32_t *n) {
  switch (kind) {
  case QB_K_CHAR: return t_get_chars(c, id, k, nk, static_cast<char *>(got), cap, n);
  case QB_K_INT: return t_get_ints(c, id, k, nk, static_cast<int32_t *>(got), cap, n);
  case QB_K_BOOL: return t_get_bools(c, id, k, nk, static_cast<int32_t *>(got), cap, n);
  case QB_K_FLOAT: return t_get_floats(c, id, k, nk, static_cast<float *>(got), cap, n);
  case QB_K_DOUBLE: return t_get_doubles(c, id, k, nk, static_cast<double *>(got), cap, n);
  case QB_K_STRING: return t_get_strings(c, id, k, nk, static_cast<char **>(got), cap, n);
  case QB_K_OPAQUE: return t_get_bytes(c, id, k, nk, static_cast<unsigned char *>(got), cap, n);
  default: return t_get_ints(c, id, k, nk, static_cast<int32_t *>(got), cap, n);
  }
}

// Sets elements through the typed accessor of the type's kind, with keys and a count from
// the input (mostly the ones that fit), and reads them back through the typed get.
void op_typed(fuzz_bytes &in) {
  qb_attr **cell = obj(in);
  qb_proto *p = pick_type(in);
  const uint32_t kind = proto_kind(p);
  int32_t keys[4] = {};
  int32_t nk = fuzz_key_count(p);
  if (in.byte() % 8 == 0) nk = in.below(5);
  if (nk > 4) return;
  for (int32_t i = 0; i < nk; ++i)
    keys[i] = in.any_int();
  // One item's elements (a single value's all of them), then some items.
  std::vector<int32_t> one(size_t(proto_count_slots(p)), 0);
  one[0] = 1;
  const int64_t per = shape_elems(p, proto_is_multi(p) ? one.data() : nullptr);
  int64_t n = proto_is_multi(p) ? per * in.below(4) : per;
  if (in.byte() % 8 == 0) n = in.below(8);
  const int32_t es = kind_elem_size(kind) > 0 ? kind_elem_size(kind) : 4;
  if (n < 0 || n * es > kMaxValueBytes) return;
  void *buf = calloc(size_t(n > 0 ? n : 1), size_t(es));
  fill(kind, buf, n, in);
  const int32_t id = (in.byte() & 1) != 0 ? -p->id : p->id;
  const int32_t ok = typed_set(kind, cell, id, keys, nk, buf, int32_t(n));
  FUZZ_CHECK(ok == 0 || ok == 1, "typed set gave %d", ok);
  if (ok == 1) {
    void *got = calloc(size_t(n > 0 ? n : 1), size_t(es));
    int32_t got_n = -1;
    FUZZ_CHECK(typed_get(kind, cell, id, keys, nk, got, int32_t(n), &got_n) == 1,
               "'%s' set but not read", p->name);
    FUZZ_CHECK(got_n == n, "'%s' read %d elements of %d", p->name, got_n, int32_t(n));
    FUZZ_CHECK(same_value(kind, buf, got, n), "'%s' read back differs", p->name);
    free_strings(kind, got, got_n > 0 ? got_n : 0);
    free(got);
  }
  free_strings(kind, buf, n);
  free(buf);
}

// Reads a value in memory, for a key from the input.
void op_get(fuzz_bytes &in) {
  qb_attr **cell = obj(in);
  qb_proto *p = pick_type(in);
  std::vector<qb_value_slot> args;
  std::vector<int32_t> counts;
  void *got = nullptr;
  int32_t got_n = -1;
  if (proto_is_multi(p)) {
    counts = make_counts(p, in, args, false);
    qb_value_slot d1{}, d2{};
    d1.p = &got_n;
    d2.p = &got;
    args.push_back(d1);
    args.push_back(d2);
  } else {
    int64_t bytes = shape_bytes(p, nullptr);
    if (bytes < 0) return;
    got = calloc(1, size_t(bytes > 0 ? bytes : 1));
    qb_value_slot d{};
    d.p = got;
    args.push_back(d);
  }
  tt_slot_args ga(args.data(), args.size());
  const int32_t ok = val_get(cell, p->id, &ga);
  if (proto_is_multi(p)) {
    if (ok == 1 && got != nullptr) {
      FUZZ_CHECK(got_n >= 0, "'%s' read %d elements", p->name, got_n);
      counts[0] = got_n;
      tt_free_attr_value(got, p, counts.data());
    }
  } else if (ok == 1) {
    tt_free_attr_value(got, p, nullptr);
  } else {
    free(got);
  }
}

int32_t set_text(qb_attr **cell, int32_t id, const int32_t *k, int32_t keys, const char *text) {
  switch (keys) {
  case 0: return t_set_attr(cell, id, text);
  case 1: return t_set_attr(cell, id, k[0], text);
  case 2: return t_set_attr(cell, id, k[0], k[1], text);
  case 3: return t_set_attr(cell, id, k[0], k[1], k[2], text);
  default: return -1;
  }
}

void op_set_text(fuzz_bytes &in) {
  qb_attr **cell = obj(in);
  qb_proto *p = pick_type(in);
  const int32_t keys = fuzz_key_count(p);
  int32_t k[3] = {};
  for (int32_t i = 0; i < keys && i < 3; ++i)
    k[i] = in.any_int();
  std::string text = in.text(512);
  const int32_t ok = set_text(cell, (in.byte() & 1) != 0 ? -p->id : p->id, k, keys, text.c_str());
  FUZZ_CHECK(ok == 0 || ok == 1 || keys > 3, "t_set_attr gave %d", ok);
}

// The text of a value; for a single number or string (the values whose printed text
// reads back as the same value) also: that text set on the scratch object and printed,
// then set and printed again, must print the same.
void op_get_text(fuzz_bytes &in) {
  qb_attr **cell = obj(in);
  qb_proto *p = pick_type(in);
  char *t1 = nullptr;
  const int32_t ok = t_get_attr(cell, p->id, &t1);
  const uint32_t kind = proto_kind(p);
  const bool reads_back = !proto_is_multi(p) && shape_elems(p, nullptr) == 1 &&
                          (kind == QB_K_INT || kind == QB_K_BOOL || kind == QB_K_FLOAT ||
                           kind == QB_K_DOUBLE || kind == QB_K_STRING);
  if (ok == 1 && t1 != nullptr && reads_back && (in.byte() & 1) != 0) {
    // Unrecorded: no frame may keep the scratch object's cell.
    const int32_t was_on = g_qb.undo_on;
    t_set_attributes_undo(0);
    qb_attr *scratch = nullptr;
    char *t2 = nullptr, *t3 = nullptr;
    if (t_set_attr(&scratch, p->id, t1) == 1 && t_get_attr(&scratch, p->id, &t2) == 1 &&
        t2 != nullptr) {
      FUZZ_CHECK(t_set_attr(&scratch, p->id, t2) == 1, "printed text of '%s' refused", p->name);
      FUZZ_CHECK(t_get_attr(&scratch, p->id, &t3) == 1, "'%s' set but not printed", p->name);
      FUZZ_CHECK(t3 != nullptr && strcmp(t2, t3) == 0, "text of '%s' changes: \"%s\" \"%s\"",
                 p->name, t2, t3 != nullptr ? t3 : "(null)");
    }
    free(t2);
    free(t3);
    FUZZ_CHECK(t_clr_rem_attrs(&scratch) == 0, "scratch list not freed");
    t_set_attributes_undo(was_on);
  }
  free(t1);
}

FILE *null_out() {
  static FILE *f = fopen("/dev/null", "w");
  return f;
}

void op_text_list(fuzz_bytes &in) {
  qb_attr **cell = obj(in);
  qb_text_node *list = nullptr;
  if (t_get_attlist(cell, &list) == 0) {
    int32_t n = 0;
    for (qb_text_node *t = list; t != nullptr; t = t->next) {
      FUZZ_CHECK(t->name != nullptr, "text list node without name");
      ++n;
    }
    int32_t records = 0;
    for (qb_attr *r = *cell; r != nullptr; r = r->next)
      ++records;
    FUZZ_CHECK(n <= records, "text list of %d nodes for %d records", n, records);
  }
  t_free_attlist(list);
  if (FILE *f = null_out()) t_pr_attlist(f, cell);
}

void op_set_val_list(fuzz_bytes &in) {
  qb_proto *p = pick_type(in);
  // A fixed array of strings would take its pointers from the input: not set here.
  if (proto_is_multi(p) || ((p->flags & QB_F_INHERIT) != 0 && proto_kind(p) == QB_K_STRING)) return;
  qb_attr **cells[kObjects];
  qb_value_slot values[kObjects];
  std::vector<std::string> texts(kObjects);
  const int32_t n = in.below(kObjects + 1);
  for (int32_t i = 0; i < n; ++i) {
    cells[i] = obj(in);
    values[i].raw = int64_t(uint64_t(in.u32()) | uint64_t(in.u32()) << 32);
    if (proto_kind(p) == QB_K_STRING || (p->flags & QB_F_INHERIT) != 0) {
      texts[size_t(i)] = in.text(64);
      texts[size_t(i)].resize(size_t(shape_bytes(p, nullptr) > 64 ? shape_bytes(p, nullptr) : 64));
      values[i].s = texts[size_t(i)].c_str();
    }
  }
  (void)t_set_val_list(cells, n, p->id, values);
}

void check_all() {
  // Kept between calls (sized once for the table); only the registered ids are reset.
  static std::vector<uint32_t> users;
  users.resize(size_t(reg_slot_count()), 0);
  for (qb_attr *const &h : g_heads)
    fuzz_check_list(&h, &users);
  fuzz_count_undo_users(users);
  fuzz_check_users(users, &g_ids);
  for (int32_t id : g_ids)
    users[size_t(id)] = 0;
  FUZZ_CHECK(val_pending_counts() == nullptr, "a pending count vector is left");
}

void run_op(fuzz_bytes &in) {
  const int32_t code = in.byte() % 16;
  if (g_trace) fprintf(stderr, "op %d:", code);
  switch (code) {
  case 0: op_set(in); break;
  case 1: op_typed(in); break;
  case 2: op_get(in); break;
  case 3: op_set_text(in); break;
  case 4: op_get_text(in); break;
  case 5: op_text_list(in); break;
  case 6: {
    qb_attr **d = obj(in), **s = obj(in);
    (void)t_merge_attrs(d, s);
    break;
  }
  case 7: {
    qb_attr **d = obj(in), **s = obj(in);
    (void)t_merge_proto_attrs(d, s);
    break;
  }
  case 8: {
    qb_attr **s = obj(in), **d = obj(in);
    FUZZ_CHECK(t_dupl_attlist(s, d) == 0 || s == d, "t_dupl_attlist failed");
    break;
  }
  case 9: {
    qb_attr **cell = obj(in);
    qb_proto *p = pick_type(in);
    FUZZ_CHECK(t_del_attr(cell, (in.byte() & 1) != 0 ? -p->id : p->id) == 0, "t_del_attr failed");
    FUZZ_CHECK(!t_is_in_attlist(cell, p->id), "'%s' still there after its deletion", p->name);
    break;
  }
  case 10: {
    qb_attr **cell = obj(in);
    FUZZ_CHECK(t_rem_attrs(cell) == 0 && *cell == nullptr, "t_rem_attrs failed");
    break;
  }
  case 11: {
    // Not recorded: frames recorded before it replay onto another state, whose usage
    // counts the replay must follow.
    qb_attr **cell = obj(in);
    FUZZ_CHECK(t_clr_rem_attrs(cell) == 0 && *cell == nullptr, "t_clr_rem_attrs failed");
    break;
  }
  case 12:
  case 13: {
    // Changes made while recording is off are not in the history: frames recorded
    // before them replay onto another state.
    const bool on = (in.byte() & 1) != 0;
    t_set_attributes_undo(on ? 1 : 0);
    break;
  }
  case 14: {
    // Undo (most often), redo, a group opened or closed, or an object's list forgotten
    // (its frames released; the object itself goes on).
    const uint8_t how = in.byte();
    if (g_trace) fprintf(stderr, " undo service %d", how % 8);
    switch (how % 8) {
    case 4:
    case 5: (void)qh_undo_redo(); break;
    case 6:
      if ((how & 8) != 0)
        (void)qh_undo_begin_group();
      else
        (void)qh_undo_end_group();
      break;
    case 7: qh_undo_forget(obj(in)); break;
    default: (void)qh_undo_undo(); break;
    }
    FUZZ_CHECK(qh_undo_steps() <= qh_undo_depth() && qh_undo_redo_steps() <= qh_undo_depth(),
               "more steps than the history's bound: %d, %d", qh_undo_steps(),
               qh_undo_redo_steps());
    break;
  }
  default: op_set_val_list(in); break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bytes in(data, size);
  qh_err_set_quiet(1);
  state_reset();
  if (reg_create() != 0) abort();
  g_qb.init_done = 1; // the registry above is the library's: no definitions files
  t_create_attribute_array_def("tIntLL", "tStringList", 0, 0, nullptr);   // one key
  t_create_attribute_array_def("tKey2", "tIntLL", 0, 0, nullptr);         // two keys
  t_create_attribute_array_def("tBounded", "tStringList", 3, 0, nullptr); // at most 3 items
  t_create_attribute_array_def("tOpq", "opaque", 0, 0, nullptr);
  t_create_attribute_array_def("tVecs", "tVec3", 0, 0, nullptr);
  t_create_attribute_def("tMarked", "tVec3", 1, nullptr);
  t_create_attribute_def("tRec", nullptr, 0, nullptr);
  // The definitions text, one line at a time in pieces as a definitions file is read.
  std::string defs = in.until(0);
  for (size_t i = 0; i < defs.size();) {
    size_t n = 0;
    char piece[QB_PIECE_MAX + 1];
    while (i < defs.size() && n < size_t(QB_PIECE_MAX)) {
      piece[n++] = defs[i];
      if (defs[i++] == '\n') break;
    }
    piece[n] = '\0';
    tt_parse_attr_proto(piece);
  }
  fuzz_check_registry();
  g_ids.clear();
  // Types whose values would be huge (a fixed part above kMaxFixedBytes) are left out:
  // a value of up to 2 GB is allowed, but setting and printing one only measures the
  // memory limit.
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id)) {
      const qb_shape sh = shape_of(p, nullptr);
      if (sh.fixed >= 0 && sh.fixed * (sh.elem_size > 0 ? sh.elem_size : 1) <= kMaxFixedBytes)
        g_ids.push_back(id);
    }
  qh_undo_bind_quarb();
  qh_undo_set_accept(1);
  // Half of the inputs (by their length, so that no byte of the script is spent on it)
  // keep a history of 1 to 4 frames: frames fall off and release what they hold while
  // frames recorded after them wait for their replay.
  qh_undo_set_depth(size % 2 == 1 ? int32_t(1 + size / 2 % 4) : QH_UNDO_DEFAULT_DEPTH);
  t_set_attributes_undo(0);
  for (qb_attr *&h : g_heads)
    h = nullptr;
  for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
    run_op(in);
    if (g_trace) {
      fprintf(stderr, " -> undo %d, recording %d\n", qh_undo_count(), g_qb.undo_on);
      for (int32_t o = 0; o < kObjects; ++o) {
        fprintf(stderr, "  obj%d:", o);
        for (qb_attr *r = g_heads[o]; r != nullptr; r = r->next)
          fprintf(stderr, " %s", reg_proto_at(r->id)->name);
        fprintf(stderr, "\n");
      }
    }
    check_all();
    qh_err_clear();
  }
  while (qh_undo_end_group() > 0) {
  }
  qh_undo_clear(); // the frames hold the objects' cells
  for (qb_attr *&h : g_heads)
    FUZZ_CHECK(t_clr_rem_attrs(&h) == 0, "list not freed");
  fuzz_check_users({}, &g_ids);
  qh_undo_bind(nullptr);
  t_set_attributes_undo(1);
  state_reset();
  qh_err_clear();
  return 0;
}
