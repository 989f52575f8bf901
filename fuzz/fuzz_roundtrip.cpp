// Fuzz target: prototypes and values decoded from the input, saved and loaded again.
// Every saved record comes back with every byte of every value, its count vectors and
// strings; the stored definitions describe today's prototypes (the ones in use and what
// they refer to); usage counts end as they began. Any difference aborts.
//
// Input: a stream of decisions (past its end every decision reads as 0): the number of
// types and each one's form, base, dimension, marks and id; the objects, their
// attributes and values (keys from the whole int32 range). The first byte's bit 0 reads
// the file back from a memory stream (size unknown) rather than from the file itself.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "attlist.h"
#include "defs_text.h"
#include "fuzz_common.h"
#include "qh_err.h"
#include "values.h"

namespace {

// These names fill the front of decoder::types in this order, and kBuiltinCount marks where
// generated types begin, which is how pick() tells the two groups apart.
const char *const kBuiltins[] = {
    "char",  "int",   "tBool",   "float",       "double",    "string", "opaque", "tChar",
    "tInt",  "tReal", "tString", "tVec2",       "tVec3",     "tFrame", "tPose",  "tIntPose",
    "tFile", "tName", "tID",     "tStringList", "tNameList", "tIDList"};
constexpr int32_t kBuiltinCount = int32_t(sizeof kBuiltins / sizeof kBuiltins[0]);
constexpr int64_t kMaxFixed = 256; // largest product of fixed extents of a new type
constexpr int kMaxObjects = 3;

bool is_record(const qb_proto *p) { return proto_kind(p) == QB_K_RECORD; }

// Predicts whether saving writes this record, so the loaded list can be compared with a filtered
// view of the live one. A type with both marks passes when only_p is false but not when it is
// true, since the mark bits must then equal QB_F_PMARK exactly. A multi type also needs at least
// one entry.
bool is_saved(const qb_attr *rec, bool only_p) {
  const qb_proto *p = reg_proto_at(rec->id);
  uint32_t marks = p->flags & (QB_F_PMARK | QB_F_TMARK);
  if (marks == QB_F_TMARK || (only_p && marks != QB_F_PMARK)) return false;
  return !proto_is_multi(p) || shape_entries(rec).size() > 0;
}

// Compares one buffer pair under a single count vector; counts is null for types that are not
// multi. A size of zero or less ends the check before the pointers are looked at, so an empty
// value may have a null buffer on either side.
void check_value(const qb_proto *p, const int32_t *counts, const void *a, const void *b) {
  int64_t bytes = shape_bytes(p, counts);
  if (bytes <= 0) return;
  FUZZ_CHECK(a != nullptr && b != nullptr, "'%s': a value without buffer", p->name);
  // String values are arrays of pointers, which differ between the two copies, so the texts are
  // compared instead; a null string must stay null and not turn into an empty one.
  if (proto_kind(p) == QB_K_STRING) {
    int64_t n = shape_elems(p, counts);
    for (int64_t i = 0; i < n; ++i) {
      const char *x = static_cast<char *const *>(a)[i], *y = static_cast<char *const *>(b)[i];
      FUZZ_CHECK((x == nullptr) == (y == nullptr), "'%s': string %lld null on one side", p->name,
                 (long long)i);
      FUZZ_CHECK(x == nullptr || strcmp(x, y) == 0, "'%s': string %lld differs", p->name,
                 (long long)i);
    }
    return;
  }
  // The comparison is bitwise: equal NaN patterns match, while 0.0 and -0.0 do not.
  FUZZ_CHECK(memcmp(a, b, size_t(bytes)) == 0, "'%s': value bytes differ", p->name);
}

// Takes the saved record first and the loaded one second. Entries are matched by position, so a
// change in their order fails as well.
void check_record(const qb_attr *a, const qb_attr *b) {
  FUZZ_CHECK(a->id == b->id, "id %d loaded in place of %d", b->id, a->id);
  const qb_proto *p = reg_proto_at(a->id);
  if (!proto_is_multi(p)) return check_value(p, nullptr, a->data, b->data);
  qb_entry_range x = shape_entries(a), y = shape_entries(b);
  FUZZ_CHECK(x.size() == y.size(), "'%s': %d entries loaded of %d", p->name, y.size(), x.size());
  const int32_t slots = proto_count_slots(p);
  for (int32_t k = 0; k < x.size(); ++k) {
    const qb_entry &e = x.first[k], &f = y.first[k];
    FUZZ_CHECK(f.counts != nullptr, "'%s': entry %d loaded without counts", p->name, k);
    for (int32_t s = 0; s < slots; ++s)
      FUZZ_CHECK(e.counts[s] == f.counts[s], "'%s': entry %d slot %d: %d loaded, %d saved", p->name,
                 k, s, f.counts[s], e.counts[s]);
    // The loop above has shown both count vectors equal, so the saved one can size both buffers.
    check_value(p, e.counts, e.data, f.data);
  }
}

// Computes the ids the stored table must hold. It starts from prototypes with users and no T mark,
// then follows base and field types without looking at marks or users, so a T-marked or unused
// type still enters when another one refers to it.
std::set<int32_t> def_closure() {
  std::vector<int32_t> todo;
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id))
      if (p->n_users > 0 && (p->flags & QB_F_TMARK) == 0) todo.push_back(id);
  std::set<int32_t> out;
  while (!todo.empty()) {
    int32_t id = todo.back();
    todo.pop_back();
    const qb_proto *p = reg_proto_at(id);
    // A failed insert means the id was already handled; skipping it keeps shared types from being
    // expanded twice and ends the walk even if references form a cycle.
    if (p == nullptr || !out.insert(id).second) continue;
    if (p->base_id > 0) todo.push_back(p->base_id);
    for (const qb_field *f = p->fields; f != nullptr; f = f->next)
      todo.push_back(f->type_id);
  }
  return out;
}

void check_defs(const qb_proto *defs, int32_t n) {
  FUZZ_CHECK(n == 0 || defs != nullptr, "%d stored definitions without table", n);
  std::set<int32_t> got;
  for (int32_t i = 0; i < n; ++i) {
    const qb_proto &d = defs[i];
    // Strictly increasing ids rule out duplicates too, so the set built here has one element for
    // each stored definition.
    FUZZ_CHECK(i == 0 || defs[i - 1].id < d.id, "stored table not sorted at %d", i);
    got.insert(d.id);
    const qb_proto *p = reg_proto_at(d.id);
    FUZZ_CHECK(p != nullptr, "stored id %d has no prototype", d.id);
    FUZZ_CHECK(d.name != nullptr && strcmp(d.name, p->name) == 0, "stored name of %d differs",
               d.id);
    // The local and written flags are masked on the live side only, so a stored definition that
    // carries either of them fails.
    FUZZ_CHECK(d.flags == (p->flags & ~(QB_F_LOCAL | QB_F_WRITTEN)), "'%s': flags %x stored, %x",
               p->name, d.flags, p->flags);
    FUZZ_CHECK(d.base_id == p->base_id, "'%s': base %d stored, %d", p->name, d.base_id, p->base_id);
    FUZZ_CHECK(d.size == p->size, "'%s': size %d stored, %d", p->name, d.size, p->size);
    // The order of the tests matters: equal dimension counts and a non-null pointer are
    // established before memcmp reads n_dims ints from both arrays.
    FUZZ_CHECK(d.n_dims == p->n_dims && d.dims != nullptr &&
                   memcmp(d.dims, p->dims, sizeof(int32_t) * size_t(p->n_dims)) == 0,
               "'%s': dimensions differ", p->name);
    FUZZ_CHECK(d.n_counts == p->n_counts, "'%s': count slots differ", p->name);
    // Stored definitions keep no fields (the field entries are read and dropped).
  }
  // Comparing whole sets catches a definition that is missing as well as one that should not have
  // been stored.
  FUZZ_CHECK(got == def_closure(), "stored ids differ from the prototypes in use and their refs");
}

// Turns input decisions into prototypes and values. define_types() must run before make_values(),
// which draws from the pool of ids it fills; each new type joins the pool at once, so later ones
// can build on it.
class decoder {
public:
  explicit decoder(fuzz_bytes &in) : in_(in) {}
  std::vector<int32_t> types;

  void define_types() {
    for (const char *name : kBuiltins)
      types.push_back(t_tratt_name_to_id(name));
    const int32_t n = in_.below(12);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t form = in_.below(7);
      std::string name = "tG" + std::to_string(i);
      // Adds 32760 to 32779 characters to a short name such as "tG0", giving lengths from 32763 to
      // 32782, on both sides of 32768. Records keep the short name, as theirs goes into a line of
      // text.
      if (form != 0 && in_.below(32) == 0) name += std::string(size_t(32760 + in_.below(20)), 'n');
      const int32_t cls = in_.below(4);
      int32_t id = 0;
      // One type in five asks for a fixed id: either from QB_INITIAL_SLOTS upwards or in steps of
      // 40 from 30 to 7990. An id already taken falls back to 0, meaning no particular id is
      // wanted.
      if (in_.below(5) == 0) {
        id = in_.below(3) == 0 ? QB_INITIAL_SLOTS + in_.below(200) : 30 + in_.below(200) * 40;
        if (reg_proto_at(id) != nullptr) id = 0;
      }
      switch (form) {
      case 0: define_record(name, cls, id); break;
      case 1: define_over(name, cls, id, 1); break;
      case 2: define_over(name, cls, id, 0); break;
      case 3: {
        int32_t want = id;
        t_create_attribute_def(name.c_str(), nullptr, cls, &want);
        break;
      }
      // Forms 4 to 6 all land here and ask for a fixed extent of 2, 3 or 4.
      default: define_over(name, cls, id, 2 + in_.below(3)); break;
      }
      // Looking the name up shows whether the definition was accepted; a refused one just leaves
      // the pool as it was.
      qb_proto *p = tt_find_attr_proto(name.c_str());
      if (p != nullptr) types.push_back(p->id);
    }
  }

  void make_values(qb_attr **cell) {
    const int32_t n = in_.below(8);
    for (int32_t a = 0; a < n; ++a) {
      qb_proto *p = reg_proto_at(types[size_t(in_.below(int32_t(types.size())))]);
      make_value(p, cell);
    }
  }

private:
  fuzz_bytes &in_;
  // Budget of very long strings for one input, used up by any_string().
  int32_t long_strings_ = 1;

  // Draws a pool type that satisfies fits, giving up after 16 tries and returning "int". Once
  // generated types exist, three draws in five go to them first, which builds up nested
  // definitions.
  qb_proto *pick(bool (*fits)(const qb_proto *)) {
    for (int32_t tries = 0; tries < 16; ++tries) {
      int32_t n = int32_t(types.size());
      int32_t k = n > kBuiltinCount && in_.below(5) < 3
                      ? kBuiltinCount + in_.below(n - kBuiltinCount)
                      : in_.below(n);
      qb_proto *p = reg_proto_at(types[size_t(k)]);
      if (fits(p)) return p;
    }
    return tt_find_attr_proto("int");
  }

  // Only classes 1 and 2 have a text form; the other values leave a record unmarked.
  static std::string class_text(int32_t cls) { return cls == 1 ? " p" : cls == 2 ? " t" : ""; }

  // Builds a definition line and hands it to the parser, for example "tG0 { f0 int[2] f1 tBool }
  // -1 p" for two fields, no wanted id and class 1.
  void define_record(const std::string &name, int32_t cls, int32_t id) {
    std::string line = name + " {";
    const int32_t n_fields = 1 + in_.below(4);
    for (int32_t i = 0; i < n_fields; ++i) {
      qb_proto *t =
          pick([](const qb_proto *p) { return !proto_is_multi(p) && strlen(p->name) < 40; });
      static const char *const dims[] = {"", "", "", "[2]", "[3]", "[0]"};
      line += " f" + std::to_string(i) + " " + t->name + dims[in_.below(6)];
    }
    line += " } " + (id > 0 ? std::to_string(id) : std::string("-1")) + class_text(cls);
    tt_parse_attr_proto(line.data());
  }

  // dim 0 defines a list level, 1 a plain type over the base, and larger values a fixed array.
  // Records are not accepted as the base of a list.
  void define_over(const std::string &name, int32_t cls, int32_t id, int32_t dim) {
    qb_proto *base =
        dim == 0 ? pick([](const qb_proto *p) { return !is_record(p); })
                 : pick([](const qb_proto *p) { return !is_record(p) || !proto_is_multi(p); });
    if (dim > 1) {
      int64_t fixed = shape_of(base, nullptr).fixed;
      // Keeps the product of extents within kMaxFixed: a base with 100 fixed elements and dim 3
      // would give 300, so it becomes a plain type over the base instead. A negative product is
      // treated the same way.
      if (fixed < 0 || fixed * dim > kMaxFixed) dim = 1;
    }
    // The create calls get the address of a local copy, so whatever they leave in it is dropped;
    // define_types() reads the final id from the registry.
    int32_t want = id;
    if (dim == 1)
      t_create_attribute_def(name.c_str(), base->name, cls, &want);
    else
      t_create_attribute_array_def(name.c_str(), base->name, dim, cls, &want);
  }

  // Returns null or a malloc'd string that the caller owns.
  char *any_string() {
    if (in_.below(6) == 0) return nullptr;
    std::string t = in_.text(200);
    size_t n = t.size();
    if (long_strings_ > 0 && in_.below(16) == 0) {
      --long_strings_;
      // Lengths around 2^15 and 2^16. Past the end of the decoded text the characters repeat a to
      // z by position, so a shifted or cut copy is noticed.
      static constexpr size_t lengths[] = {32767, 32768, 32769, 65535, 65536};
      n = lengths[in_.below(5)];
    }
    auto *s = static_cast<char *>(malloc(n + 1));
    for (size_t i = 0; i < n; ++i)
      s[i] = i < t.size() ? t[i] : char('a' + i % 26);
    s[n] = '\0';
    return s;
  }

  // n counts elements, not bytes. Kinds without a case keep the zeros from calloc.
  void fill(uint32_t kind, void *buf, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
      switch (kind) {
      case QB_K_CHAR:
      case QB_K_OPAQUE: static_cast<char *>(buf)[i] = char(in_.byte()); break;
      case QB_K_INT:
      case QB_K_BOOL: static_cast<int32_t *>(buf)[i] = in_.any_int(); break;
      case QB_K_FLOAT: {
        uint32_t u = in_.u32();
        // Turns a signalling NaN into a quiet one, 0x7F800001 into 0x7FC00001, because moving it
        // through floating-point code may set that bit and break the bitwise comparison. Infinity
        // has a zero mantissa and stays as it is.
        if ((u & 0x7F800000u) == 0x7F800000u && (u & 0x007FFFFFu) != 0) u |= 0x00400000u;
        memcpy(static_cast<char *>(buf) + 4 * i, &u, 4);
        break;
      }
      case QB_K_DOUBLE: {
        uint64_t u = uint64_t(in_.u32()) << 32 | in_.u32();
        if ((u & 0x7FF0000000000000u) == 0x7FF0000000000000u && (u & 0x000FFFFFFFFFFFFFu) != 0)
          u |= 0x0008000000000000u;
        memcpy(static_cast<char *>(buf) + 8 * i, &u, 8);
        break;
      }
      case QB_K_STRING: static_cast<char **>(buf)[i] = any_string(); break;
      default: break;
      }
  }

  // Draws a count vector for a multi type, which needs at least one slot. Returns a malloc'd
  // array, or null if the drawn counts are refused.
  int32_t *any_counts(const qb_proto *p) {
    const int32_t slots = proto_count_slots(p);
    auto *c = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(slots)));
    c[0] = in_.below(5);
    for (int32_t s = 1; s < slots; ++s)
      c[s] = in_.any_int();
    int32_t s = 0;
    for (int32_t i = 0; i < p->n_dims && s < slots; ++i) {
      int32_t d = p->dims[i];
      if (d >= 0) continue;
      // A negative dimension is an upper bound: with d = -3, a first count of 4 is redrawn from 0
      // to 3. Later slots over their bound get a value of zero or below, which keeps them under
      // it.
      if (c[s] > -d) c[s] = s == 0 ? in_.below(-d + 1) : -int32_t(in_.u32() >> 1);
      ++s;
    }
    // Counts are validated before they are used for a size; values above 65536 bytes are refused
    // to keep each input small.
    if (tt_check_attr_counts(p, c) == 0 || shape_bytes(p, c) < 0 || shape_bytes(p, c) > (1 << 16)) {
      free(c);
      return nullptr;
    }
    return c;
  }

  // Stores one value of p. Giving up early is harmless to the checks, because the expected records
  // are read from the finished lists and not from the decisions.
  void make_value(qb_proto *p, qb_attr **cell) {
    const uint32_t kind = proto_kind(p);
    if (!proto_is_multi(p)) {
      if (kind == QB_K_RECORD) {
        if (tt_add_attr_value(cell, p, nullptr, nullptr, 0) != 0) abort();
        return;
      }
      int64_t bytes = shape_bytes(p, nullptr);
      if (bytes < 0 || bytes > (1 << 16)) return;
      // At least one byte is allocated, so even an empty value has a buffer, and zeroing gives
      // every byte a defined content.
      void *buf = calloc(size_t(bytes > 0 ? bytes : 1), 1);
      fill(kind, buf, shape_elems(p, nullptr));
      FUZZ_CHECK(tt_add_attr_value(cell, p, buf, nullptr, 0) == 0, "storing '%s' failed", p->name);
      return;
    }
    if (in_.below(12) == 0 && tt_find_attr(cell, p->id) == nullptr) {
      qb_attr empty{nullptr, p->id, 0, nullptr}; // a record without entries: not saved
      FUZZ_CHECK(t_set_attr_value(cell, p->id, int32_t(p->n_users) + 1, &empty) == 1,
                 "empty record of '%s' refused", p->name);
      return;
    }
    // With slot 0 alone there is no key to tell entries apart, so just one is made.
    const int32_t entries = proto_count_slots(p) > 1 ? 1 + in_.below(4) : 1;
    for (int32_t e = 0; e < entries; ++e) {
      int32_t *counts = any_counts(p);
      if (counts == nullptr) return;
      int64_t bytes = shape_bytes(p, counts);
      void *buf = calloc(size_t(bytes > 0 ? bytes : 1), 1);
      fill(kind, buf, shape_elems(p, counts));
      FUZZ_CHECK(tt_add_attr_value(cell, p, buf, counts, 0) == 0, "storing '%s' failed", p->name);
    }
  }
};

// One temporary file serves all inputs of the process. Truncating does not move the file position,
// so the rewind is needed to keep the next write from leaving a gap of zeros at the front.
FILE *work_file() {
  static FILE *f = tmpfile();
  if (f == nullptr) abort();
  clearerr(f);
  if (ftruncate(fileno(f), 0) != 0) abort();
  rewind(f);
  return f;
}

// Indexed by id, with 0 for empty slots. The length follows the registry's slot count, so two
// snapshots also differ if the registry has grown in between.
std::vector<uint32_t> usage_counts() {
  std::vector<uint32_t> v(size_t(reg_slot_count()), 0);
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id)) v[size_t(id)] = p->n_users;
  return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bytes in(data, size);
  const uint8_t sel = in.byte();
  qh_err_set_quiet(1);
  state_reset();
  t_set_attributes_undo(0);
  if (reg_create() != 0) abort();
  g_qb.init_done = 1;
  qh_err_clear();
  decoder dec(in);
  dec.define_types();
  fuzz_check_registry();
  qb_attr *objects[kMaxObjects] = {};
  bool only_p[kMaxObjects] = {};
  const int32_t n_obj = 1 + in.below(kMaxObjects);
  for (int32_t o = 0; o < n_obj; ++o) {
    only_p[o] = in.below(4) == 0;
    dec.make_values(&objects[o]);
  }
  // Refused definitions or values may have left reports; clearing them here makes the later count
  // cover saving and loading alone.
  qh_err_clear();

  FILE *out = work_file();
  // Definitions go first, then one section for each object; loading has to read them back in the
  // same order.
  FUZZ_CHECK(t_store_attrs_definition(out) == 0, "t_store_attrs_definition failed");
  for (int32_t o = 0; o < n_obj; ++o)
    FUZZ_CHECK(t_write_attrs(out, &objects[o], only_p[o] ? 1 : 0) == 1, "t_write_attrs failed");
  FUZZ_CHECK(qh_err_count() == 0, "reports while saving");
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id))
      FUZZ_CHECK((p->flags & QB_F_WRITTEN) == 0, "'%s' keeps the written mark", p->name);
  // A stream must be flushed or repositioned between writing and reading; the flush also brings
  // out write errors that were still buffered.
  if (fflush(out) != 0) abort();
  rewind(out);

  std::string bytes;
  FILE *mem = nullptr;
  FILE *f = out;
  if ((sel & 1) != 0) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, out)) > 0)
      bytes.append(chunk, n);
    // fmemopen may refuse a size of zero, so an empty file is read directly, which is why out is
    // rewound again below.
    if (!bytes.empty()) {
      mem = fmemopen(bytes.data(), bytes.size(), "rb");
      if (mem == nullptr) abort();
      f = mem;
    }
    rewind(out);
  }

  const std::vector<uint32_t> users_before = usage_counts();
  qb_proto *defs = nullptr;
  // If the loader reports success but leaves the null table and -1 untouched, the first test in
  // check_defs() aborts.
  int32_t n_defs = -1;
  FUZZ_CHECK(t_load_attrs_definition(f, &defs, &n_defs) == 0, "t_load_attrs_definition failed");
  check_defs(defs, n_defs);
  qb_attr *loaded[kMaxObjects] = {};
  std::vector<uint32_t> users_loaded = users_before;
  // The sentinel's address and 77 are arbitrary values that show whether t_read_attrs restores the
  // context fields it was given.
  qb_proto sentinel{};
  for (int32_t o = 0; o < n_obj; ++o) {
    std::vector<const qb_attr *> want;
    for (const qb_attr *a = objects[o]; a != nullptr; a = a->next)
      if (is_saved(a, only_p[o])) want.push_back(a);
    qb_load_ctx ctx{nullptr, &sentinel, 77};
    const int32_t n = t_read_attrs(f, &ctx, defs, n_defs);
    loaded[o] = ctx.head;
    FUZZ_CHECK(ctx.defs == &sentinel && ctx.n_defs == 77, "load context not put back");
    FUZZ_CHECK(n == int32_t(want.size()), "object %d: %d records loaded, %zu saved", o, n,
               want.size());
    const qb_attr *b = ctx.head;
    for (size_t k = 0; k < want.size(); ++k, b = b->next) {
      FUZZ_CHECK(b != nullptr, "object %d: list ends after %zu records", o, k);
      check_record(want[k], b);
      // Each loaded record counts as one user of its prototype, however many entries it holds;
      // loading the definitions must add none.
      ++users_loaded[size_t(b->id)];
    }
    FUZZ_CHECK(b == nullptr, "object %d: more records than saved", o);
    fuzz_check_list(&loaded[o], nullptr);
  }
  // The sections must use up the stream exactly, so a reader that stops short is caught even when
  // all records match.
  FUZZ_CHECK(fgetc(f) == EOF, "bytes left after the last section");
  FUZZ_CHECK(qh_err_count() == 0, "reports while loading");
  FUZZ_CHECK(usage_counts() == users_loaded, "usage counts do not count the loaded records");
  // Clearing the lists gives back the users added by loading, so the counts must return to the
  // snapshot taken before it.
  for (qb_attr *&h : loaded)
    t_clr_rem_attrs(&h);
  FUZZ_CHECK(usage_counts() == users_before, "usage counts differ after the loaded lists went");
  t_free_attrs_definition(&defs, n_defs);
  if (mem != nullptr) fclose(mem);
  // The lists go before the state is reset, since clearing them updates usage counts in the
  // registry.
  for (qb_attr *&h : objects)
    t_clr_rem_attrs(&h);
  state_reset();
  t_set_attributes_undo(1);
  qh_err_clear();
  return 0;
}
