// The attribute package on the module bus: the dispatcher of package 10 and its 16
// handlers, start_pack_attr and t_clear_local_attrs.
//
// Each handler unpacks its parameters, runs the library's own operation and replies with
// its result; it adds no behaviour beyond the unpacking and packing. Parameters that
// depend on a prototype (codes 4, 5 and 12) are unpacked in steps: the list cell and the
// id first, then the count vector and the elements by the prototype found. A count
// vector travels in count-vector order from slot 0 and reaches the value operation as
// the pending count vector; the dispatcher leaves that null after every handler.
//
// Arrays from a peer are checked against what the prototype needs before the operation
// runs, so that nothing is read past what arrived: a shorter count vector or element
// array is refused with SHORT_ARRAY (code 4 and 12 reply -1, code 5 replies 0 without
// results); a longer one is accepted and its surplus ignored. Values of the record kind
// have no bus form: code 4 replies -1 and code 5 replies 0, both without unpacking more.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "args.h"
#include "attlist.h"
#include "list.h"
#include "mem.h"
#include "module_bus.h"
#include "quarb.h"
#include "registry.h"
#include "remote.h"
#include "report.h"
#include "shape.h"
#include "state.h"
#include "values.h"

namespace {

constexpr const char *kCall = "tt_attr_package_call";
constexpr const char *kClear = "t_clear_local_attrs";
// Reply value of code 1 for an id without prototype.
constexpr int32_t kNoProto = -120;
// Reply value of codes 4 and 12 for a call the package refuses before the operation runs.
constexpr int32_t kRefused = -1;

static_assert(sizeof(qb_attr **) == 8, "a list cell travels as 8 raw bytes");

// What the bus handed the dispatcher.
struct call_args {
  int32_t code;
  void *a2, *a3, *a4;
};

using handler = int (*)(const call_args &);

int32_t clamp32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

// The prototype of an id from a peer (its absolute value), or null for an id outside the
// table, an empty slot or a prototype without name, and for a removed local type (after
// a report when report is set).
qb_proto *peer_proto(int32_t id, bool report = true) {
  const int32_t a = id_abs(id);
  qb_proto *p = reg_proto_at(a);
  if (p == nullptr && report && reg_retired(a)) QB_REPORT_P(RETIRED_TYPE, QB_SRC_PUB, kCall, 1, a);
  return p != nullptr && p->name != nullptr ? p : nullptr;
}

void report_short(const qb_proto *p, int64_t got, int64_t needed) {
  QB_REPORT_P(SHORT_ARRAY, QB_SRC_PUB, kCall, 3, p->name, clamp32(got), clamp32(needed));
}

// Sends value without results; the bus's status.
int reply_value(int32_t value) { return bus_reply(1, value, 0); }

// Handler results by the reply status.
int status_not_zero(int status) { return status != 0 ? 1 : 0; }
int status_one(int status) { return status == 1 ? 1 : 0; }

// The pending vector a value operation did not take is released.
void drop_pending() {
  if (val_pending_counts() != nullptr) val_set_pending_counts(nullptr, -1);
}

bool get_cell(qb_attr ***cell) { return bus_get_params(QB_BUS_RAW, 8, cell, 0) != 0; }
bool get_cell_id(qb_attr ***cell, int32_t *id) {
  return bus_get_params(QB_BUS_RAW, 8, cell, QB_BUS_INT, id, 0) != 0;
}
bool get_id(int32_t *id) { return bus_get_params(QB_BUS_INT, id, 0) != 0; }

// An int32 array from the call: a count vector or key vector.
struct peer_vector {
  int32_t n = 0;
  void *v = nullptr;
  int32_t *slots() const { return static_cast<int32_t *>(v); }
  void release() {
    if (v != nullptr) bus_free(QB_BUS_ARRAY, QB_BUS_INT, &n, v, 0);
    v = nullptr;
  }
};

// Receives p's count vector; false when unpacking failed. *short_out is set when the
// vector holds fewer slots than p's vectors have (reported, the vector released).
bool get_counts(const qb_proto *p, peer_vector *pv, bool *short_out) {
  *short_out = false;
  if (bus_get_params(QB_BUS_ARRAY, QB_BUS_INT, &pv->n, &pv->v, 0) == 0) return false;
  const int32_t slots = proto_count_slots(p);
  if (pv->n < slots) {
    report_short(p, pv->n, slots);
    pv->release();
    *short_out = true;
  }
  return true;
}

// ---- the 16 handlers ----

// 1: the prototype's description, by its id as given (not made absolute).
int describe_proto(const call_args &) {
  int32_t id = 0;
  if (!get_id(&id)) return 0;
  qb_proto *p = id >= 0 && id < reg_slot_count() ? reg_proto_at(id) : nullptr;
  if (p == nullptr) {
    reply_value(kNoProto);
    return 1;
  }
  const char *name = p->name;
  int32_t flags = int32_t(p->flags);
  int32_t n_dims = p->n_dims;
  bus_reply(1, 0, QB_BUS_BYREF, QB_BUS_STRING, &name, QB_BUS_BYREF, QB_BUS_INT, &flags,
            QB_BUS_BYREF, QB_BUS_INT, &p->base_id, QB_BUS_BYREF, QB_BUS_INT, &p->n_fields,
            QB_BUS_BYREF, QB_BUS_INT, &p->size, QB_BUS_BYREF, QB_BUS_INT, &p->n_counts,
            QB_BUS_ARRAY, QB_BUS_INT, &n_dims, p->dims, 0);
  return 1;
}

// 2: start-up (the dispatcher has run it already; this answers its result).
int init_library(const call_args &a) {
  int32_t rc = t_init_attr(reinterpret_cast<void *>(intptr_t(a.code)), a.a2, a.a3, a.a4);
  return status_not_zero(reply_value(rc));
}

// 3: a prototype's id by its name.
int name_to_id(const call_args &) {
  char *name = nullptr;
  if (bus_get_params(QB_BUS_STRING, &name, 0) == 0) return 0;
  int32_t id = t_tratt_name_to_id(name);
  bus_free(QB_BUS_STRING, name, 0);
  return status_not_zero(reply_value(id));
}

// 4, fixed array, list or opaque prototype: the count vector of a multi-entry one, then
// the elements. false when unpacking failed.
bool set_elements(qb_attr **cell, int32_t id, qb_proto *p, int32_t type, int32_t *rc) {
  const bool multi = proto_is_multi(p);
  peer_vector counts;
  if (multi) {
    bool too_short = false;
    if (!get_counts(p, &counts, &too_short)) return false;
    if (too_short) {
      *rc = kRefused;
      return true;
    }
  }
  int32_t n_elems = 0;
  void *elems = nullptr;
  if (bus_get_params(QB_BUS_ARRAY, type, &n_elems, &elems, 0) == 0) {
    counts.release();
    return false;
  }
  // The set reads the elements only for a vector whose buffer can exist; any other it
  // refuses unread.
  const int32_t *cv = multi ? counts.slots() : nullptr;
  const int64_t needed = shape_bytes(p, cv) >= 0 ? shape_elems(p, cv) : 0;
  if (n_elems < needed) {
    report_short(p, n_elems, needed);
    *rc = kRefused;
  } else {
    if (multi) {
      val_set_pending_counts(counts.slots(), counts.n);
      counts.v = nullptr; // the library's now
    }
    // An empty value has no elements to read, but the set wants a source.
    static const int64_t kNothing = 0;
    qb_value_slot slot{};
    slot.p = elems != nullptr ? elems : &kNothing;
    tt_slot_args args(&slot, 1);
    *rc = val_set(cell, id, &args);
    drop_pending();
  }
  counts.release();
  bus_free(QB_BUS_ARRAY, type, &n_elems, elems, 0);
  return true;
}

// 4, any other prototype: one scalar by the kind. false when unpacking failed.
bool set_scalar(qb_attr **cell, int32_t id, qb_proto *p, int32_t *rc) {
  qb_value_slot slot{};
  char *str = nullptr;
  switch (proto_kind(p)) {
  case QB_K_CHAR: {
    char c = 0;
    if (bus_get_params(QB_BUS_BYTE, &c, 0) == 0) return false;
    slot.i = int32_t(static_cast<signed char>(c));
    break;
  }
  case QB_K_INT:
  case QB_K_BOOL: {
    int32_t i = 0;
    if (bus_get_params(QB_BUS_INT, &i, 0) == 0) return false;
    slot.i = i;
    break;
  }
  case QB_K_FLOAT: {
    float f = 0;
    if (bus_get_params(QB_BUS_FLOAT, &f, 0) == 0) return false;
    slot.d = double(f);
    break;
  }
  case QB_K_DOUBLE: {
    double d = 0;
    if (bus_get_params(QB_BUS_DOUBLE, &d, 0) == 0) return false;
    slot.d = d;
    break;
  }
  case QB_K_STRING:
    if (bus_get_params(QB_BUS_STRING, &str, 0) == 0) return false;
    slot.p = str;
    break;
  default: *rc = kRefused; return true; // no bus form (the caller refuses these first)
  }
  tt_slot_args args(&slot, 1);
  *rc = val_set(cell, id, &args);
  if (proto_kind(p) == QB_K_STRING) bus_free(QB_BUS_STRING, str, 0);
  return true;
}

// 4: set a value.
int set_value(const call_args &) {
  qb_attr **cell = nullptr;
  int32_t id = 0;
  if (!get_cell_id(&cell, &id)) return 0;
  qb_proto *p = peer_proto(id);
  if (p == nullptr) {
    reply_value(0);
    return 1;
  }
  const int32_t type = tt_bus_value_type(proto_kind(p));
  int32_t rc = kRefused; // record kind: nothing unpacked
  if (type >= 0) {
    bool ok = (p->flags & QB_F_INHERIT) != 0 ? set_elements(cell, id, p, type, &rc)
                                             : set_scalar(cell, id, p, &rc);
    if (!ok) return 0;
  }
  reply_value(rc);
  return 1;
}

// 5, multi-entry prototype: the key vector, then the entry's count and elements.
int get_entry(qb_attr **cell, int32_t id, qb_proto *p, int32_t type) {
  const int32_t slots = proto_count_slots(p);
  val_set_pending_counts(nullptr, -1);
  peer_vector keys;
  bool too_short = false;
  if (!get_counts(p, &keys, &too_short)) return 0;
  if (too_short) {
    reply_value(0);
    return 1;
  }
  // The key stays known after the get has taken the vector: it sizes the elements.
  auto *copy = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(slots)));
  if (copy == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, kCall);
    keys.release();
    reply_value(0);
    return 1;
  }
  memcpy(copy, keys.slots(), sizeof(int32_t) * size_t(slots));
  val_set_pending_counts(keys.slots(), keys.n);
  int32_t count = 0;
  void *elems = nullptr;
  qb_value_slot out[2]{};
  out[0].p = &count;
  out[1].p = &elems;
  tt_slot_args args(out, 2);
  int32_t rc = val_get(cell, id, &args);
  drop_pending();
  int32_t n = 0;
  copy[0] = rc == 1 ? count : 0;
  if (rc == 1 && count != 0) n = clamp32(shape_elems(p, copy));
  bus_reply_begin(1, rc, 0);
  if (rc == 1) bus_put_params(QB_BUS_BYREF, QB_BUS_INT, &count, QB_BUS_ARRAY, type, &n, elems, 0);
  bus_flush();
  tt_free_attr_value(elems, p, copy);
  free(copy);
  return 1;
}

// 5, single-valued prototype: the value as an array of its elements. A small value is
// read into a block on the stack (most values are a few numbers).
int get_single(qb_attr **cell, int32_t id, qb_proto *p, int32_t type) {
  const int64_t bytes = shape_bytes(p, nullptr);
  alignas(16) unsigned char small[64] = {};
  void *block = bytes >= 0 && bytes <= int64_t(sizeof small) ? small : mem_alloc_value(bytes);
  if (block == nullptr) {
    if (bytes >= 0) QB_REPORT(NO_MEMORY, QB_SRC_PUB, kCall);
    reply_value(0);
    return 1;
  }
  int32_t n = clamp32(shape_elems(p, nullptr));
  qb_value_slot out{};
  out.p = block;
  tt_slot_args args(&out, 1);
  int32_t rc = val_get(cell, id, &args);
  if (rc == 1)
    bus_reply(1, rc, QB_BUS_ARRAY, type, &n, block, 0);
  else
    reply_value(rc);
  // The copy's strings, then the block.
  if (proto_kind(p) == QB_K_STRING)
    for (int32_t i = 0; i < n; ++i)
      free(static_cast<char **>(block)[i]);
  if (block != small) free(block);
  return 1;
}

// 5: get a value.
int get_value(const call_args &) {
  qb_attr **cell = nullptr;
  int32_t id = 0;
  if (!get_cell_id(&cell, &id)) return 0;
  qb_proto *p = peer_proto(id);
  const int32_t type = p != nullptr ? tt_bus_value_type(proto_kind(p)) : -1;
  if (type < 0) { // unknown id, or a record-kind value (no bus form)
    reply_value(0);
    return 1;
  }
  return proto_is_multi(p) ? get_entry(cell, id, p, type) : get_single(cell, id, p, type);
}

// 6: remove every attribute of the object.
int remove_all(const call_args &) {
  qb_attr **cell = nullptr;
  if (!get_cell(&cell)) return 0;
  return status_not_zero(reply_value(t_rem_attrs(cell)));
}

// 7: delete one attribute.
int delete_attr(const call_args &) {
  qb_attr **cell = nullptr;
  int32_t id = 0;
  if (!get_cell_id(&cell, &id)) return 0;
  return status_not_zero(reply_value(t_del_attr(cell, id)));
}

// 8: duplicate an object's list into another's.
int duplicate_list(const call_args &) {
  qb_attr **src = nullptr, **dst = nullptr;
  if (bus_get_params(QB_BUS_RAW, 8, &src, QB_BUS_RAW, 8, &dst, 0) == 0) return 0;
  return status_not_zero(reply_value(t_dupl_attlist(src, dst)));
}

// 9: whether the object has attributes.
int with_attr(const call_args &) {
  qb_attr **cell = nullptr;
  if (!get_cell(&cell)) return 0;
  return status_not_zero(reply_value(t_with_attr(cell)));
}

// 10: whether the object has the attribute.
int is_in_list(const call_args &) {
  qb_attr **cell = nullptr;
  int32_t id = 0;
  if (!get_cell_id(&cell, &id)) return 0;
  reply_value(t_is_in_attlist(cell, id));
  return 1;
}

// 11: the letter code of a prototype's kind.
int att_type(const call_args &) {
  int32_t id = 0;
  if (!get_id(&id)) return 0;
  return status_one(reply_value(t_att_type(id)));
}

// 12: set from text, with the key vector of a multi-entry prototype.
int set_from_text(const call_args &) {
  qb_attr **cell = nullptr;
  int32_t id = 0;
  char *text = nullptr;
  if (bus_get_params(QB_BUS_RAW, 8, &cell, QB_BUS_INT, &id, QB_BUS_STRING, &text, 0) == 0) return 0;
  qb_proto *p = peer_proto(id, false); // t_set_attr reports a removed type
  if (p != nullptr && proto_is_multi(p)) {
    val_set_pending_counts(nullptr, -1);
    peer_vector keys;
    bool too_short = false;
    if (!get_counts(p, &keys, &too_short)) {
      bus_free(QB_BUS_STRING, text, 0);
      return 0;
    }
    if (too_short) {
      bus_free(QB_BUS_STRING, text, 0);
      reply_value(kRefused);
      return 1;
    }
    val_set_pending_counts(keys.slots(), keys.n);
  }
  // With the pending vector set (or a single-valued or unknown prototype) the text is
  // the one argument t_set_attr reads.
  int32_t rc = t_set_attr(cell, id, text);
  drop_pending();
  bus_free(QB_BUS_STRING, text, 0);
  reply_value(rc);
  return 1;
}

// 13: the attribute's text.
int get_text(const call_args &) {
  qb_attr **cell = nullptr;
  int32_t id = 0;
  if (!get_cell_id(&cell, &id)) return 0;
  char *text = nullptr;
  int32_t rc = t_get_attr(cell, id, &text);
  bus_reply(1, rc, QB_BUS_BYREF, QB_BUS_STRING, &text, 0);
  free(text);
  return 1;
}

// 14: names and texts of every attribute, in list order.
int get_list(const call_args &) {
  qb_attr **cell = nullptr;
  if (!get_cell(&cell)) return 0;
  qb_text_node *head = nullptr;
  int32_t rc = t_get_attlist(cell, &head);
  // The arrays are as long as the text list: one node per attribute record.
  int32_t r = rc == 0 ? tt_list_count(&head) : 0;
  char **names = nullptr, **texts = nullptr;
  if (rc == 0) {
    names = static_cast<char **>(calloc(size_t(r > 0 ? r : 1), sizeof(char *)));
    texts = static_cast<char **>(calloc(size_t(r > 0 ? r : 1), sizeof(char *)));
    if (names == nullptr || texts == nullptr) {
      QB_REPORT(NO_MEMORY, QB_SRC_PUB, kCall);
      rc = -1;
    } else {
      int32_t i = 0;
      for (qb_text_node *n = head; n != nullptr && i < r; n = n->next, ++i) {
        names[i] = n->name;
        texts[i] = n->text;
      }
    }
  }
  bus_reply_begin(1, rc == 0 ? 0 : -1, 0);
  if (rc == 0)
    bus_put_params(QB_BUS_ARRAY, QB_BUS_STRING, &r, names, QB_BUS_ARRAY, QB_BUS_STRING, &r, texts,
                   0);
  bus_flush();
  free(names);
  free(texts);
  t_free_attlist(head);
  return 1;
}

// 15: create a prototype from names.
int create_proto(const call_args &) {
  char *name = nullptr, *base = nullptr;
  int32_t dim = 0, cls = 0, id = 0, extra = 0;
  if (bus_get_params(QB_BUS_STRING, &name, QB_BUS_STRING, &base, QB_BUS_INT, &dim, QB_BUS_INT, &cls,
                     QB_BUS_INT, &id, QB_BUS_INT, &extra, 0) == 0)
    return 0;
  int32_t rc = 0;
  // A new dimension comes with the fixed-array or list flag (given, or taken over from
  // the base), as every other creation passes one: without it the value's size would
  // count the dimension (no bytes at all for a list level) while a set stores the value
  // as one element. No dimension of INT32_MIN can be represented (nor negated).
  // Without a new dimension (1) no level flag can be new either: a list flag alone would
  // make a multi-entry type with no variable level, whose count slot nothing bounds. A
  // negative dimension with a new list flag is made a fixed level, with the same result.
  const qb_proto *b = base != nullptr ? tt_find_attr_proto(base) : nullptr;
  const uint32_t base_flags = b != nullptr ? b->flags : 0u;
  const uint32_t shape = (uint32_t(extra) | base_flags) & QB_F_INHERIT;
  const uint32_t new_levels = uint32_t(extra) & ~base_flags & (QB_F_FIXED | QB_F_LIST);
  // Level flags that would have no level of their own to bound.
  uint32_t levelless = 0;
  if (dim == 1) levelless = new_levels;
  if (dim < 0) levelless = new_levels & QB_F_LIST;
  if (dim == INT32_MIN) {
    QB_REPORT_P(WRONG_DIM, QB_SRC_ATTR, "t_create_attr_proto", 1, name != nullptr ? name : "");
  } else if ((dim != 1 && shape == 0 && (base == nullptr || b != nullptr)) ||
             (levelless != 0 && (base == nullptr || b != nullptr))) {
    QB_REPORT_P(DIM_FLAG_MISMATCH, QB_SRC_ATTR, "t_create_attr_proto", 2,
                name != nullptr ? name : "", dim);
  } else {
    // The written mark belongs to a definitions write in progress: a prototype created
    // with it would be left out of the next definitions section.
    rc = reg_create_named(name, base, dim, cls, &id, uint32_t(extra) & ~QB_F_WRITTEN);
  }
  bus_free(QB_BUS_STRING, name, QB_BUS_STRING, base, 0);
  reply_value(rc);
  return 1;
}

// 16: the vesk type code.
int vesk_type(const call_args &) {
  int32_t id = 0;
  if (!get_id(&id)) return 0;
  return status_one(reply_value(t_vesk_att_type(id)));
}

constexpr handler kHandlers[QB_BUS_LAST_CODE + 1] = {
    nullptr,       describe_proto, init_library,   name_to_id,   set_value,  get_value,
    remove_all,    delete_attr,    duplicate_list, with_attr,    is_in_list, att_type,
    set_from_text, get_text,       get_list,       create_proto, vesk_type,
};

// Set while t_clear_local_attrs asks the other modules: a module that answers by asking
// back gets its prototypes cleared here without a further round of calls.
bool g_clearing = false;

// The ids of the connected modules other than self, collected before any is called so
// that a callee's own walk of the modules cannot disturb this one. *n receives their
// number; null (with *n 0) when there are none or the list could not be made.
int32_t *other_modules(int32_t self, int32_t *n) {
  *n = 0;
  int32_t *ids = nullptr;
  int32_t room = 0;
  bool failed = false;
  for (int32_t m = bus_next_module(); m >= 1; m = bus_next_module()) {
    if (m == self || failed) continue; // the walk runs to its end, so the next starts afresh
    if (*n == room) {
      int32_t grown = room < 8 ? 8 : room * 2;
      auto *g = static_cast<int32_t *>(realloc(ids, sizeof(int32_t) * size_t(grown)));
      if (g == nullptr) {
        failed = true;
        continue;
      }
      ids = g;
      room = grown;
    }
    ids[(*n)++] = m;
  }
  if (failed) {
    QB_REPORT(NO_MEMORY, QB_SRC_ATTR, kClear);
    free(ids);
    *n = 0;
    return nullptr;
  }
  return ids;
}

} // namespace

int32_t tt_bus_value_type(uint32_t kind) {
  switch (kind) {
  case QB_K_CHAR:
  case QB_K_OPAQUE: return QB_BUS_BYTE;
  case QB_K_INT:
  case QB_K_BOOL: return QB_BUS_INT;
  case QB_K_FLOAT: return QB_BUS_FLOAT;
  case QB_K_STRING: return QB_BUS_STRING;
  case QB_K_DOUBLE: return QB_BUS_DOUBLE;
  default: return -1;
  }
}

extern "C" int tt_attr_package_call(int32_t code, void *a2, void *a3, void *a4) {
  (void)t_init_attr(reinterpret_cast<void *>(intptr_t(code)), a2, a3, a4);
  if (code < 1 || code > QB_BUS_LAST_CODE) return 1;
  int rc = kHandlers[code](call_args{code, a2, a3, a4});
  drop_pending();
  return rc;
}

extern "C" {

QUARB_API int32_t start_pack_attr(void) {
  return bus_add_package(QB_BUS_PACKAGE, tt_attr_package_call);
}

QUARB_API int32_t t_clear_local_attrs(void) {
  const int32_t self = bus_self_id();
  // A local type leaves the registry but keeps its slot and shape: records of it that
  // lists or undo frames still hold are freed by that shape, and its id never names
  // another type (reg_retire).
  for (int32_t id = 1; id < reg_slot_count(); ++id) {
    qb_proto *p = reg_proto_at(id);
    if (p == nullptr) continue;
    if ((p->flags & QB_F_LOCAL) != 0)
      reg_retire(p);
    else
      p->n_users = 0;
  }
  if (g_clearing) return 0;
  int32_t n = 0;
  int32_t *ids = other_modules(self, &n);
  g_clearing = true;
  for (int32_t i = 0; i < n; ++i)
    (void)bus_call(ids[i], QB_BUS_CLEAR_PACKAGE, QB_BUS_CLEAR_FUNC, 0);
  g_clearing = false;
  free(ids);
  return 0;
}

} // extern "C"
