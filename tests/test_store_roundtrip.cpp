// Save and load round trip over random prototypes and values: every kind, fixed arrays,
// lists, keyed lists with several count slots, bounded lists, record types, shared bases
// and the p and t marks. Every saved record and every byte of every value comes back,
// the stored definitions describe today's prototypes, and usage counts end as they began.
// Seeded and reproducible: a failing case names its seed, and QUARB_ROUNDTRIP_SEED=N runs
// that case alone.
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
      if (p->n_users > 0 && (p->flags & QB_F_TMARK) == 0) todo.push_back(id);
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
