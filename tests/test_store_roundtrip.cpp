// Save and load round trip over random prototypes and values: every kind, fixed arrays,
// lists, keyed lists with several count slots, bounded lists, record types, shared bases
// and the p and t marks. Every saved record and every byte of every value comes back,
// the stored definitions describe today's prototypes, and usage counts end as they began.
// Seeded and reproducible: a failing case names its seed, and QUARB_ROUNDTRIP_SEED=N runs
// that case alone. Besides, every combination of the flags a type can carry (class marks,
// local, fixed id, list, fixed array, opaque, fields, bases), saved and read back under
// the same types and, as quarb upgrade does, under the built-in types alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "attr_fixture.h"
#include "defs_text.h"
#include "store_fixture.h"

namespace {

constexpr uint32_t kCases = 300;

// The case's random source: std::mt19937 is the same sequence everywhere, and only its
// raw output is used (the standard's distributions differ between libraries).
class rnd {
public:
  explicit rnd(uint32_t seed) : g_(seed) {}
  uint32_t bits() { return uint32_t(g_()); }
  int32_t below(int32_t n) { return int32_t(bits() % uint32_t(n)); }
  bool one_in(int32_t n) { return below(n) == 0; }
  // Any int32, with the extremes and their neighbours often.
  int32_t any_int() {
    static constexpr int32_t edges[] = {
        0, 1, -1, INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1};
    return one_in(4) ? edges[below(7)] : int32_t(bits());
  }

private:
  std::mt19937 g_;
};

const char *const kBuiltins[] = {
    "char",  "int",   "tBool",   "float",       "double",    "string", "opaque", "tChar",
    "tInt",  "tReal", "tString", "tVec2",       "tVec3",     "tFrame", "tPose",  "tIntPose",
    "tFile", "tName", "tID",     "tStringList", "tNameList", "tIDList"};

// Largest product of fixed extents a generated prototype gets (values stay small).
constexpr int64_t kMaxFixed = 1024;

bool is_record(const qb_proto *p) { return proto_kind(p) == QB_K_RECORD; }

// Whether a saved record of this prototype is expected back (quarb.h: never the t mark
// alone; with only_p the p mark alone; multi-entry records only with entries).
bool is_saved(const qb_attr *rec, bool only_p) {
  const qb_proto *p = reg_proto_at(rec->id);
  uint32_t marks = p->flags & (QB_F_PMARK | QB_F_TMARK);
  if (marks == QB_F_TMARK || (only_p && marks != QB_F_PMARK)) return false;
  return !proto_is_multi(p) || shape_entries(rec).size() > 0;
}

// The first difference between two values (or entries) of p with counts, or "".
std::string value_diff(const qb_proto *p, const int32_t *counts, const void *a, const void *b) {
  int64_t bytes = shape_bytes(p, counts);
  if (bytes <= 0) return "";
  if (a == nullptr || b == nullptr)
    return a == b ? ""
                  : std::string(a == nullptr ? "the saved" : "the loaded") + " value has no buffer";
  if (proto_kind(p) == QB_K_STRING) {
    int64_t n = shape_elems(p, counts);
    for (int64_t i = 0; i < n; ++i) {
      const char *x = static_cast<char *const *>(a)[i], *y = static_cast<char *const *>(b)[i];
      if ((x == nullptr) != (y == nullptr))
        return "string " + std::to_string(i) + (x == nullptr ? " was null" : " came back null");
      if (x != nullptr && strcmp(x, y) != 0)
        return "string " + std::to_string(i) + " differs (" + std::to_string(strlen(x)) +
               " bytes saved, " + std::to_string(strlen(y)) + " loaded)";
    }
    return "";
  }
  const auto *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
  for (int64_t i = 0; i < bytes; ++i)
    if (x[i] != y[i])
      return "byte " + std::to_string(i) + " of " + std::to_string(bytes) + ": " +
             std::to_string(x[i]) + " saved, " + std::to_string(y[i]) + " loaded";
  return "";
}

std::string record_diff(const qb_attr *a, const qb_attr *b) {
  if (a->id != b->id)
    return "id " + std::to_string(b->id) + " in place of " + std::to_string(a->id);
  const qb_proto *p = reg_proto_at(a->id);
  const std::string where = std::string("'") + p->name + "'";
  if (!proto_is_multi(p)) {
    std::string d = value_diff(p, nullptr, a->data, b->data);
    return d.empty() ? d : where + ": " + d;
  }
  qb_entry_range x = shape_entries(a), y = shape_entries(b);
  if (x.size() != y.size())
    return where + ": " + std::to_string(y.size()) + " entries in place of " +
           std::to_string(x.size());
  const int32_t slots = proto_count_slots(p);
  for (int32_t k = 0; k < x.size(); ++k) {
    const qb_entry &e = x.first[k], &f = y.first[k];
    if (f.counts == nullptr) return where + ": entry " + std::to_string(k) + " without counts";
    for (int32_t s = 0; s < slots; ++s)
      if (e.counts[s] != f.counts[s])
        return where + ": entry " + std::to_string(k) + " slot " + std::to_string(s) + " " +
               std::to_string(f.counts[s]) + " in place of " + std::to_string(e.counts[s]);
    std::string d = value_diff(p, e.counts, e.data, f.data);
    if (!d.empty()) return where + ": entry " + std::to_string(k) + ": " + d;
  }
  return "";
}

// Ids the definitions section must hold: every prototype in use without the t mark, and
// the bases and field prototypes they refer to, transitively.
std::set<int32_t> def_closure() {
  std::vector<int32_t> todo;
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id))
      if (p->n_users > 0 && (p->flags & (QB_F_PMARK | QB_F_TMARK)) != QB_F_TMARK)
        todo.push_back(id);
  std::set<int32_t> out;
  while (!todo.empty()) {
    int32_t id = todo.back();
    todo.pop_back();
    const qb_proto *p = reg_proto_at(id);
    if (p == nullptr || !out.insert(id).second) continue;
    if (p->base_id > 0) todo.push_back(p->base_id);
    for (const qb_field *f = p->fields; f != nullptr; f = f->next)
      todo.push_back(f->type_id);
  }
  return out;
}

// The first way the stored definitions differ from today's prototypes, or "".
std::string defs_diff(const qb_proto *defs, int32_t n) {
  if (n > 0 && defs == nullptr) return "no table for " + std::to_string(n) + " definitions";
  std::set<int32_t> got;
  for (int32_t i = 0; i < n; ++i) {
    const qb_proto &d = defs[i];
    const std::string at =
        "stored definition " + std::to_string(i) + " (id " + std::to_string(d.id) + ")";
    if (i > 0 && defs[i - 1].id >= d.id) return at + ": table not sorted by id";
    got.insert(d.id);
    const qb_proto *p = reg_proto_at(d.id);
    if (p == nullptr) return at + ": no prototype of that id";
    if (d.name == nullptr || strcmp(d.name, p->name) != 0)
      return at + ": name '" + (d.name ? d.name : "(null)") + "', prototype '" + p->name + "'";
    const std::string of = at + " '" + p->name + "': ";
    if (d.flags != (p->flags & ~(QB_F_LOCAL | QB_F_WRITTEN)))
      return of + "flags " + std::to_string(d.flags) + ", prototype " + std::to_string(p->flags);
    if (d.base_id != p->base_id)
      return of + "base " + std::to_string(d.base_id) + ", prototype " + std::to_string(p->base_id);
    if (d.size != p->size)
      return of + "size " + std::to_string(d.size) + ", prototype " + std::to_string(p->size);
    if (d.n_dims != p->n_dims || d.dims == nullptr ||
        memcmp(d.dims, p->dims, sizeof(int32_t) * size_t(p->n_dims)) != 0)
      return of + "dimensions differ";
    if (d.n_counts != p->n_counts)
      return of + "count slots " + std::to_string(d.n_counts) + ", prototype " +
             std::to_string(p->n_counts);
  }
  std::set<int32_t> want = def_closure();
  if (got != want) {
    std::string s = "stored ids differ from the prototypes in use and what they refer to:";
    for (int32_t id : want)
      if (got.count(id) == 0) s += " missing " + std::to_string(id);
    for (int32_t id : got)
      if (want.count(id) == 0) s += " extra " + std::to_string(id);
    return s;
  }
  return "";
}

// One random case: its prototypes, objects and values. Frees the objects' lists when it
// goes (while the registry still exists).
class random_case {
public:
  explicit random_case(uint32_t seed) : r_(seed) {}
  ~random_case() {
    for (qb_attr *&h : objects)
      t_clr_rem_attrs(&h);
  }
  random_case(const random_case &) = delete;
  random_case &operator=(const random_case &) = delete;

  std::vector<qb_attr *> objects;
  std::vector<bool> only_p;

  // Defines the prototypes; the first fault, or "".
  std::string define_types() {
    for (const char *name : kBuiltins)
      types_.push_back(t_tratt_name_to_id(name));
    const int32_t n = 4 + r_.below(11);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t form = r_.below(7);
      std::string name = "tG" + std::to_string(i);
      if (form != 0 && r_.one_in(25)) name += std::string(size_t(32760 + r_.below(20)), 'n');
      const int32_t cls = r_.below(4); // 1 p mark, 2 t mark, 0 and 3 neither
      int32_t id = 0;                  // automatic, or now and then a fixed id
      if (r_.one_in(5)) {
        // Now and then beyond the table's first slots, which makes it grow.
        id = r_.one_in(3) ? QB_INITIAL_SLOTS + r_.below(2000) : 30 + r_.below(9000);
        if (reg_proto_at(id) != nullptr) id = 0;
      }
      std::string how;
      switch (form) {
      case 0: how = define_record(name, cls, id); break;
      case 1: how = define_over(name, cls, id, 1); break;
      case 2: how = define_over(name, cls, id, 0); break;
      case 3: how = define_fieldless(name, cls, id); break;
      default: how = define_over(name, cls, id, 2 + r_.below(3)); break;
      }
      qb_proto *p = tt_find_attr_proto(name.c_str());
      if (p == nullptr || (id > 0 && p->id != id))
        return "defining " + how + " failed:" + reports_text(take_reports());
      types_.push_back(p->id);
    }
    return "";
  }

  // Gives the objects their values; the first fault, or "".
  std::string make_objects() {
    long_strings_ = r_.one_in(10) ? 2 : 0;
    const int32_t n = 1 + r_.below(4);
    objects.assign(size_t(n), nullptr);
    for (int32_t o = 0; o < n; ++o) {
      only_p.push_back(r_.one_in(4));
      const int32_t n_attrs = r_.below(9);
      for (int32_t a = 0; a < n_attrs; ++a) {
        qb_proto *p = reg_proto_at(types_[size_t(r_.below(int32_t(types_.size())))]);
        if (!make_value(p, &objects[size_t(o)]))
          return std::string("setting a value of '") + p->name +
                 "' failed:" + reports_text(take_reports());
      }
    }
    return "";
  }

private:
  rnd r_;
  std::vector<int32_t> types_;
  int32_t long_strings_ = 0; // long strings this case may still have

  qb_proto *pick(bool (*fits)(const qb_proto *)) {
    // Mostly a generated prototype, so that bases and field types are shared.
    const int32_t builtins = int32_t(sizeof kBuiltins / sizeof kBuiltins[0]);
    for (int32_t tries = 0; tries < 64; ++tries) {
      int32_t n = int32_t(types_.size());
      int32_t k = n > builtins && r_.below(5) < 3 ? builtins + r_.below(n - builtins) : r_.below(n);
      qb_proto *p = reg_proto_at(types_[size_t(k)]);
      if (fits(p)) return p;
    }
    return tt_find_attr_proto("int");
  }

  static std::string class_text(int32_t cls) { return cls == 1 ? " p" : cls == 2 ? " t" : ""; }

  // NAME { f0 TYPE[N] ... } ID [CLASS], through the definitions text parser.
  std::string define_record(const std::string &name, int32_t cls, int32_t id) {
    std::string line = name + " {";
    const int32_t n_fields = 1 + r_.below(4);
    for (int32_t i = 0; i < n_fields; ++i) {
      qb_proto *t =
          pick([](const qb_proto *p) { return !proto_is_multi(p) && strlen(p->name) < 40; });
      static const char *const dims[] = {"", "", "", "[2]", "[3]", "[0]"};
      line += " f" + std::to_string(i) + " " + t->name + dims[r_.below(6)];
    }
    line += " } " + (id > 0 ? std::to_string(id) : std::string("-1")) + class_text(cls);
    std::string parsed = line;
    tt_parse_attr_proto(parsed.data());
    return "'" + line + "'";
  }

  // A record type without fields (the programming interface allows one).
  std::string define_fieldless(const std::string &name, int32_t cls, int32_t id) {
    int32_t want = id;
    t_create_attribute_def(name.c_str(), nullptr, cls, &want);
    return name.substr(0, 40) + " without base or fields, class " + std::to_string(cls) + " id " +
           std::to_string(id);
  }

  // An alias (dim 1), a list (dim 0) or a fixed array over a random base; a fixed
  // dimension over a base with count slots makes a bounded list.
  std::string define_over(const std::string &name, int32_t cls, int32_t id, int32_t dim) {
    // No list of a record type (it could hold no value), no base that is one.
    qb_proto *base =
        dim == 0 ? pick([](const qb_proto *p) { return !is_record(p); })
                 : pick([](const qb_proto *p) { return !is_record(p) || !proto_is_multi(p); });
    if (dim > 1) {
      int64_t fixed = shape_of(base, nullptr).fixed;
      if (fixed < 0 || fixed * dim > kMaxFixed) dim = 1;
    }
    int32_t want = id;
    if (dim == 1)
      t_create_attribute_def(name.c_str(), base->name, cls, &want);
    else
      t_create_attribute_array_def(name.c_str(), base->name, dim, cls, &want);
    return name.substr(0, 40) + " over " + base->name + " dim " + std::to_string(dim) + " class " +
           std::to_string(cls) + " id " + std::to_string(id);
  }

  float any_float() {
    uint32_t u = r_.bits();
    if ((u & 0x7F800000u) == 0x7F800000u && (u & 0x007FFFFFu) != 0) u |= 0x00400000u; // quiet NaN
    float f;
    memcpy(&f, &u, 4);
    return f;
  }
  double any_double() {
    uint64_t u = uint64_t(r_.bits()) << 32 | r_.bits();
    if ((u & 0x7FF0000000000000u) == 0x7FF0000000000000u && (u & 0x000FFFFFFFFFFFFFu) != 0)
      u |= 0x0008000000000000u;
    double d;
    memcpy(&d, &u, 8);
    return d;
  }
  char *any_string() {
    if (r_.one_in(6)) return nullptr;
    size_t n = r_.one_in(8) ? 0 : size_t(1 + r_.below(40));
    if (long_strings_ > 0 && r_.one_in(3)) {
      --long_strings_;
      static constexpr size_t lengths[] = {32767, 32768, 32769, 65535, 65536};
      n = r_.one_in(2) ? lengths[r_.below(5)] : size_t(32768 + r_.below(20000));
    }
    auto *s = static_cast<char *>(malloc(n + 1));
    for (size_t i = 0; i < n; ++i)
      s[i] = char(1 + r_.below(255));
    s[n] = '\0';
    return s;
  }

  void fill(uint32_t kind, void *buf, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      switch (kind) {
      case QB_K_CHAR:
      case QB_K_OPAQUE: static_cast<char *>(buf)[i] = char(r_.bits()); break;
      case QB_K_INT:
      case QB_K_BOOL: static_cast<int32_t *>(buf)[i] = r_.any_int(); break;
      case QB_K_FLOAT: static_cast<float *>(buf)[i] = any_float(); break;
      case QB_K_DOUBLE: static_cast<double *>(buf)[i] = any_double(); break;
      case QB_K_STRING: static_cast<char **>(buf)[i] = any_string(); break;
      default: break;
      }
    }
  }

  // A count vector within the bounds of p's bounded levels: slot 0 small, keys from the
  // whole int32 range. Null when no vector can satisfy them.
  int32_t *any_counts(const qb_proto *p) {
    const int32_t slots = proto_count_slots(p);
    auto *c = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(slots)));
    c[0] = r_.below(4);
    for (int32_t s = 1; s < slots; ++s)
      c[s] = r_.any_int();
    int32_t s = 0;
    for (int32_t i = 0; i < p->n_dims && s < slots; ++i) {
      int32_t d = p->dims[i];
      if (d >= 0) continue;
      if (c[s] > -d) c[s] = s == 0 ? r_.below(-d + 1) : -int32_t(r_.bits() >> 1);
      ++s;
    }
    if (tt_check_attr_counts(p, c) == 0) {
      free(c);
      return nullptr;
    }
    return c;
  }

  bool make_value(qb_proto *p, qb_attr **cell) {
    const uint32_t kind = proto_kind(p);
    if (!proto_is_multi(p)) {
      if (kind == QB_K_RECORD) return tt_add_attr_value(cell, p, nullptr, nullptr, 0) == 0;
      int64_t bytes = shape_bytes(p, nullptr);
      if (bytes <= 0) return false; // the generator makes no such type
      void *buf = calloc(size_t(bytes), 1);
      if (buf == nullptr) return false;
      fill(kind, buf, shape_elems(p, nullptr));
      return tt_add_attr_value(cell, p, buf, nullptr, 0) == 0;
    }
    if (r_.one_in(12) && tt_find_attr(cell, p->id) == nullptr) {
      // A record without entries: left out of the file.
      qb_attr empty{nullptr, p->id, 0, nullptr};
      return t_set_attr_value(cell, p->id, int32_t(p->n_users) + 1, &empty) == 1;
    }
    const int32_t entries = proto_count_slots(p) > 1 ? 1 + r_.below(4) : 1;
    for (int32_t e = 0; e < entries; ++e) {
      int32_t *counts = any_counts(p);
      if (counts == nullptr) return true; // no value of p can be stored
      int64_t bytes = shape_bytes(p, counts);
      void *buf = calloc(size_t(bytes > 0 ? bytes : 1), 1);
      fill(kind, buf, shape_elems(p, counts));
      if (tt_add_attr_value(cell, p, buf, counts, 0) != 0) return false;
    }
    return true;
  }
};

class RoundTripTest : public AttrTest {
protected:
  // Saves and loads one case; the first fault, or "".
  static std::string run_case(uint32_t seed);
};

std::string RoundTripTest::run_case(uint32_t seed) {
  reg_destroy();
  if (reg_create() != 0) return "no registry";
  qh_err_clear();
  random_case c(seed);
  std::string fault = c.define_types();
  if (fault.empty()) fault = c.make_objects();
  if (!fault.empty()) return fault;
  qh_err_clear();

  // Save: the definitions, then each object's section.
  temp_stream out("quarb_roundtrip_");
  if (out.get() == nullptr) return "no temporary file";
  if (t_store_attrs_definition(out.get()) != 0)
    return "t_store_attrs_definition failed:" + reports_text(take_reports());
  for (size_t o = 0; o < c.objects.size(); ++o)
    if (t_write_attrs(out.get(), &c.objects[o], c.only_p[o] ? 1 : 0) != 1)
      return "t_write_attrs of object " + std::to_string(o) +
             " failed:" + reports_text(take_reports());
  std::vector<test_report> reports = take_reports();
  if (!reports.empty()) return "reports while saving:" + reports_text(reports);
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id))
      if ((p->flags & QB_F_WRITTEN) != 0)
        return std::string("'") + p->name + "' keeps the written mark";
  std::string file = out.bytes();

  // Load from the file itself (its size known) or, in every other case, from a memory
  // stream (size unknown: long strings are read in growing chunks).
  FILE *in = out.get();
#if !defined(_WIN32)
  FILE *mem = nullptr;
  if (seed % 2 == 0 && !file.empty()) {
    mem = fmemopen(file.data(), file.size(), "rb");
    if (mem == nullptr) return "no memory stream";
    in = mem;
  }
  struct closer {
    FILE *f;
    ~closer() {
      if (f != nullptr) fclose(f);
    }
  } close_mem{mem};
#endif
  rewind(in);

  const std::vector<uint32_t> users_before = usage_counts();
  qb_proto *defs = nullptr;
  int32_t n_defs = -1;
  if (t_load_attrs_definition(in, &defs, &n_defs) != 0)
    return "t_load_attrs_definition failed:" + reports_text(take_reports());
  struct defs_release {
    qb_proto *&defs;
    int32_t &n;
    ~defs_release() { t_free_attrs_definition(&defs, n); }
  } release_defs{defs, n_defs};
  fault = defs_diff(defs, n_defs);
  if (!fault.empty()) return fault;

  std::vector<qb_attr *> loaded(c.objects.size(), nullptr);
  struct lists_release {
    std::vector<qb_attr *> &lists;
    ~lists_release() {
      for (qb_attr *&h : lists)
        t_clr_rem_attrs(&h);
    }
  } release_lists{loaded};
  std::vector<uint32_t> users_loaded = users_before;
  qb_proto sentinel{};
  for (size_t o = 0; o < c.objects.size(); ++o) {
    const std::string obj = "object " + std::to_string(o) + ": ";
    std::vector<const qb_attr *> want;
    for (const qb_attr *a = c.objects[o]; a != nullptr; a = a->next)
      if (is_saved(a, c.only_p[o])) want.push_back(a);
    qb_load_ctx ctx{nullptr, &sentinel, 77};
    int32_t n = t_read_attrs(in, &ctx, defs, n_defs);
    loaded[o] = ctx.head;
    if (ctx.defs != &sentinel || ctx.n_defs != 77)
      return obj + "the context's definitions were not put back";
    if (n != int32_t(want.size()))
      return obj + "t_read_attrs gave " + std::to_string(n) + ", " + std::to_string(want.size()) +
             " records saved:" + reports_text(take_reports());
    const qb_attr *b = ctx.head;
    for (size_t k = 0; k < want.size(); ++k, b = b->next) {
      if (b == nullptr) return obj + "list ends after " + std::to_string(k) + " records";
      std::string d = record_diff(want[k], b);
      if (!d.empty()) return obj + "record " + std::to_string(k) + ": " + d;
      ++users_loaded[size_t(b->id)];
    }
    if (b != nullptr) return obj + "more records than saved";
  }
  if (fgetc(in) != EOF) return "bytes left after the last section";
  reports = take_reports();
  if (!reports.empty()) return "reports while loading:" + reports_text(reports);
  if (usage_counts() != users_loaded) return "usage counts do not count the loaded records";
  for (qb_attr *&h : loaded)
    t_clr_rem_attrs(&h);
  if (usage_counts() != users_before) return "usage counts differ after the loaded lists went";
  return "";
}

} // namespace

TEST_F(RoundTripTest, RandomPrototypesAndValuesComeBackUnchanged) {
  uint32_t first = 1, last = kCases;
  if (const char *one = getenv("QUARB_ROUNDTRIP_SEED"))
    first = last = uint32_t(strtoul(one, nullptr, 10));
  std::vector<uint32_t> failed;
  for (uint32_t seed = first; seed <= last; ++seed) {
    std::string fault = run_case(seed);
    if (fault.empty()) continue;
    failed.push_back(seed);
    if (failed.size() <= 5)
      ADD_FAILURE() << "seed " << seed << ": " << fault
                    << "\n  rerun: QUARB_ROUNDTRIP_SEED=" << seed
                    << " quarb_tests --gtest_filter=RoundTripTest.*";
  }
  std::string list;
  for (uint32_t s : failed)
    list += " " + std::to_string(s);
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << (last - first + 1)
                              << " cases failed, seeds:" << list;
}

namespace {

// ---- every flag combination ----

// n elements of kind into the zeroed buf, numbered from seed.
void fill_numbered(uint32_t kind, void *buf, int64_t n, int32_t seed) {
  for (int64_t i = 0; i < n; ++i) {
    const int32_t v = seed * 100 + int32_t(i);
    switch (kind) {
    case QB_K_CHAR: static_cast<char *>(buf)[i] = char('a' + v % 26); break;
    case QB_K_OPAQUE:
      static_cast<unsigned char *>(buf)[i] = static_cast<unsigned char>(v * 7);
      break;
    case QB_K_INT: static_cast<int32_t *>(buf)[i] = v; break;
    case QB_K_BOOL: static_cast<int32_t *>(buf)[i] = v % 2; break;
    case QB_K_FLOAT: static_cast<float *>(buf)[i] = float(v) + 0.5f; break;
    case QB_K_DOUBLE: static_cast<double *>(buf)[i] = double(v) + 0.25; break;
    case QB_K_STRING: {
      const std::string t = "s" + std::to_string(v);
      auto *str = static_cast<char *>(malloc(t.size() + 1));
      memcpy(str, t.c_str(), t.size() + 1);
      static_cast<char **>(buf)[i] = str;
      break;
    }
    default: break;
    }
  }
}

// Adds a value of p numbered from seed: a single value, one entry of two items (three
// opaque bytes), or for a keyed list two entries of keys 3 and -2.
bool add_numbered(qb_proto *p, qb_attr **cell, int32_t seed) {
  const uint32_t kind = proto_kind(p);
  if (!proto_is_multi(p)) {
    const int64_t bytes = shape_bytes(p, nullptr);
    void *buf = calloc(size_t(bytes > 0 ? bytes : 1), 1);
    fill_numbered(kind, buf, bytes > 0 ? shape_elems(p, nullptr) : 0, seed);
    return tt_add_attr_value(cell, p, buf, nullptr, 0) == 0;
  }
  const int32_t slots = proto_count_slots(p);
  for (int32_t key : slots > 1 ? std::vector<int32_t>{3, -2} : std::vector<int32_t>{0}) {
    auto *counts = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(slots)));
    counts[0] = kind == QB_K_OPAQUE ? 3 : 2;
    for (int32_t k = 1; k < slots; ++k)
      counts[k] = key + k;
    if (tt_check_attr_counts(p, counts) == 0) {
      free(counts);
      return false;
    }
    const int64_t bytes = shape_bytes(p, counts);
    void *buf = calloc(size_t(bytes > 0 ? bytes : 1), 1);
    fill_numbered(kind, buf, shape_elems(p, counts), seed + key);
    if (tt_add_attr_value(cell, p, buf, counts, 0) != 0) return false;
  }
  return true;
}

// "name = text" of each record of the list (with only_p 0 or 1: of each record a section
// written so holds), in list order.
std::vector<std::string> texts_of(qb_attr **cell, int32_t only_p = -1) {
  std::vector<std::string> v;
  for (const qb_attr *rec = *cell; rec != nullptr; rec = rec->next) {
    if (only_p >= 0 && !is_saved(rec, only_p != 0)) continue;
    char *text = nullptr;
    const bool ok = t_get_attr(cell, rec->id, &text) != 0;
    v.push_back(std::string(reg_proto_at(rec->id)->name) + " = " +
                (ok && text != nullptr ? text : "(no text)"));
    free(text);
  }
  return v;
}

// The types of one flag combination: class marks, the local mark, fixed ids (with the
// fixed-id flag, as a definitions file gives them). Each is registered over the
// combination's own types where it has a base, so a base carries the same flags.
struct flag_combo {
  uint32_t marks;
  bool local, fixed;
};

class flag_types {
public:
  // Registers every shape of combination c (names prefixed with tag, fixed ids from
  // first_id up); false on a failure. With roots_only, only the types without base (the
  // record types), with the same ids.
  bool define(const flag_combo &c, const std::string &tag, int32_t first_id, bool roots_only) {
    extra_ = c.marks | (c.local ? QB_F_LOCAL : 0u) | (c.fixed ? QB_F_FIXED_ID : 0u);
    fixed_ = c.fixed;
    tag_ = tag;
    first_id_ = first_id;
    // Record types: with fields (one of them of a type of the combination), and without.
    bool ok = roots_only || over("int", "alias", 1, 0, 0) != 0;
    std::string line = tag + "rec { a int  b tVec3  c " + (roots_only ? "int" : tag + "alias") +
                       " } " + (fixed_ ? std::to_string(first_id + 1) : "-1");
    tt_parse_attr_proto(line.data());
    ok = ok && mark(tag + "rec");
    ok = ok && over(nullptr, "fieldless", 1, 0, 2) != 0;
    if (roots_only || !ok) return ok;
    const struct {
      const char *base; // the combination's own type when it begins with '.'
      const char *name;
      int32_t dim;
      uint32_t flags;
    } shapes[] = {
        {".rec", "rec_alias", 1, 0},
        {".fieldless", "fieldless_alias", 1, 0},
        {"float", "fixed", 3, QB_F_FIXED},
        {".fixed", "fixed_of_fixed", 2, QB_F_FIXED},
        {"string", "list", 0, QB_F_LIST},
        {".list", "list_alias", 1, 0},
        {".list", "keyed", 0, QB_F_LIST},
        {".list", "bounded", 3, QB_F_FIXED},
        {".fixed", "list_of_fixed", 0, QB_F_LIST},
        {"opaque", "opaque", 1, 0},
        {".opaque", "opaque_keyed", 1, 0},
        {".opaque", "opaque_list", 0, QB_F_LIST},
        {"tBaseT", "over_t_base", 0, QB_F_LIST},
    };
    int32_t at = 3;
    for (const auto &sh : shapes) {
      const std::string base = sh.base[0] == '.' ? tag + (sh.base + 1) : std::string(sh.base);
      ok = ok && over(base.c_str(), sh.name, sh.dim, sh.flags, at++) != 0;
    }
    return ok;
  }

private:
  // NAME over base (null: none) with dimension dim; the combination's flags; a fixed id
  // at offset `at` from the first.
  int32_t over(const char *base, const std::string &name, int32_t dim, uint32_t flags, int32_t at) {
    int32_t id = fixed_ ? first_id_ + at : -1;
    const std::string full = tag_ + name;
    int32_t got = reg_create_named(full.c_str(), base, dim, 0, &id, flags | extra_);
    EXPECT_NE(got, 0) << full << ":" << reports_text(take_reports());
    return got;
  }
  // The combination's flags on a prototype the definitions text made.
  bool mark(const std::string &name) {
    qb_proto *p = tt_find_attr_proto(name.c_str());
    EXPECT_NE(p, nullptr) << name << ":" << reports_text(take_reports());
    if (p == nullptr) return false;
    p->flags |= extra_;
    return true;
  }
  uint32_t extra_ = 0;
  bool fixed_ = false;
  int32_t first_id_ = 0;
  std::string tag_;
};

std::vector<std::pair<flag_combo, std::string>> all_combos() {
  std::vector<std::pair<flag_combo, std::string>> v;
  const uint32_t marks[] = {0, QB_F_PMARK, QB_F_TMARK, QB_F_PMARK | QB_F_TMARK};
  const char *const mark_names[] = {"n", "p", "t", "pt"};
  for (int m = 0; m < 4; ++m)
    for (bool local : {false, true})
      for (bool fixed : {false, true})
        v.push_back(
            {{marks[m], local, fixed},
             std::string("c") + mark_names[m] + (local ? "L" : "") + (fixed ? "F" : "") + "_"});
  return v;
}

// Saves cells, each as a section written with all and then one with only_p; the file.
std::string save(std::vector<qb_attr *> &cells, std::string *fault) {
  temp_stream out("quarb_flags_");
  bool ok = out.get() != nullptr && t_store_attrs_definition(out.get()) == 0;
  for (qb_attr *&c : cells)
    ok = ok && t_write_attrs(out.get(), &c, 0) == 1 && t_write_attrs(out.get(), &c, 1) == 1;
  if (!ok) *fault = "saving failed:" + reports_text(take_reports());
  return out.bytes();
}

// Loads the sections of file into lists (two per cell saved), appended to loaded; "" or
// the fault. Reports other than notices of local types are faults.
std::string load(const std::string &file, std::vector<qb_attr *> &loaded) {
  temp_stream in("quarb_flags_");
  in.hold(file);
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  if (t_load_attrs_definition(in.get(), &defs, &n_defs) != 0)
    return "the definitions could not be read:" + reports_text(take_reports());
  std::string fault;
  for (int c; fault.empty() && (c = fgetc(in.get())) != EOF;) {
    ungetc(c, in.get());
    qb_load_ctx ctx{};
    const int32_t n = t_read_attrs(in.get(), &ctx, defs, n_defs);
    loaded.push_back(ctx.head);
    if (n < 0) fault = "section " + std::to_string(loaded.size()) + " could not be read";
  }
  t_free_attrs_definition(&defs, n_defs);
  for (const test_report &r : take_reports())
    if (r.code != "E_QUARB_TEMP_PROTO") fault += reports_text({r});
  return fault;
}

} // namespace

// Each combination's types hold a value of every shape; a file saved so reads back
// whole under the same types, every section with exactly the records the writer's rule
// saves (never a type with the t mark alone); under the built-in types alone (and the
// record types, which have no base to be rebuilt from) the values are kept under local
// types, and a file written from those reads back the same again.
TEST_F(RoundTripTest, EveryFlagCombinationIsWrittenAndReadBack) {
  ASSERT_NE(reg_create_named("tBaseT", "int", 0, 2, nullptr, QB_F_LIST), 0); // t mark, not in use
  const auto combos = all_combos();
  auto kFirstId = [](size_t k) { return 3000 + 32 * int32_t(k); };
  for (size_t k = 0; k < combos.size(); ++k)
    ASSERT_TRUE(flag_types().define(combos[k].first, combos[k].second, kFirstId(k), false))
        << combos[k].second;
  std::vector<qb_attr *> objects(1, nullptr);
  int32_t seed = 0;
  for (int32_t id = 1; id < reg_slot_count(); ++id) {
    qb_proto *p = reg_proto_at(id);
    if (p != nullptr && p->name[0] == 'c') {
      ASSERT_TRUE(add_numbered(p, &objects[0], ++seed)) << p->name << reports_text(take_reports());
    }
  }
  ASSERT_GT(seed, 200);
  // Both sections of the object, as they must come back.
  const std::vector<std::string> want_all = texts_of(&objects[0], 0),
                                 want_p = texts_of(&objects[0], 1);
  ASSERT_TRUE(take_reports().empty());
  std::string fault;
  const std::string file = save(objects, &fault);
  ASSERT_EQ(fault, "");

  auto check = [&](const char *how, const std::string &f, std::vector<qb_attr *> &lists) {
    SCOPED_TRACE(how);
    EXPECT_EQ(load(f, lists), "");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(texts_of(&lists[0]), want_all);
    EXPECT_EQ(texts_of(&lists[1]), want_p);
  };
  auto release = [](std::vector<qb_attr *> &lists) {
    for (qb_attr *&h : lists)
      t_clr_rem_attrs(&h);
    lists.clear();
  };
  std::vector<qb_attr *> lists;
  check("the same types", file, lists);
  release(lists);
  t_clr_rem_attrs(&objects[0]);

  // quarb upgrade's path: today's types are the built-in ones and the record types.
  reg_destroy();
  ASSERT_EQ(reg_create(), 0);
  ASSERT_NE(reg_create_named("tBaseT", "int", 0, 2, nullptr, QB_F_LIST), 0);
  for (size_t k = 0; k < combos.size(); ++k)
    ASSERT_TRUE(flag_types().define(combos[k].first, combos[k].second, kFirstId(k), true))
        << combos[k].second;
  qh_err_clear();
  check("the built-in types", file, lists);
  std::vector<qb_attr *> cells = {lists[0]};
  const std::string again = save(cells, &fault);
  ASSERT_EQ(fault, "");
  release(lists);

  reg_destroy();
  ASSERT_EQ(reg_create(), 0);
  ASSERT_NE(reg_create_named("tBaseT", "int", 0, 2, nullptr, QB_F_LIST), 0);
  for (size_t k = 0; k < combos.size(); ++k)
    ASSERT_TRUE(flag_types().define(combos[k].first, combos[k].second, kFirstId(k), true))
        << combos[k].second;
  qh_err_clear();
  check("a file written under local types", again, lists);
  release(lists);
}
