// Failing-allocator sweep over start-up, value and text access, merges, duplicates, the
// undo service, saving and loading (with casting and local types): every allocation of
// each call is failed in turn (see sweep.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qh_env.h"
#include "qh_err.h"
#include "qh_undo.h"
#include "sweep.h"

namespace {

namespace fs = std::filesystem;
using sweep::sweep_case;
using sweep::world;

// ---- definitions files ----
const char kOldDefs[] = "# old definitions\n"
                        "tOldInt     i                     300\n"
                        "tShared     r                     301   p\n"
                        "tOldRec     { a r  b tName }      303\n";
const char kSiteDefs[] = "# site definitions\n"
                         "tSiteInt    i                     400   p\n"
                         "tShared     r                     401   p\n"
                         "tWeights    r[12]                 4200  p\n"
                         "tTags       tName[0]              -1\n"
                         "tSpot       { where tVec3  size r  label tName }  4300  t\n";
const char kUserDefs[] = "# user definitions\n"
                         "tUserReal   r                     500   t\n"
                         "tUserList   i[0]                  -1\n";

const char *const kBuiltin[] = {
    "char",  "int",   "tBool",   "float",       "double",    "string", "opaque", "tChar",
    "tInt",  "tReal", "tString", "tVec2",       "tVec3",     "tFrame", "tPose",  "tIntPose",
    "tFile", "tName", "tID",     "tStringList", "tNameList", "tIDList"};
const char *const kFromFiles[] = {"tSiteInt", "tShared",   "tWeights", "tTags",
                                  "tSpot",    "tUserReal", "tUserList"};
// Built-in types, the old file's three and the user file's two.
constexpr int32_t kOldDefCount = 22 + 3 + 2;

// A temporary directory with the three files, for the whole program.
class defs_dir : public ::testing::Environment {
public:
  static const std::string &path() { return path_; }
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quarb_sweep_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
    write("old_attributes", kOldDefs);
    write("attributes", kSiteDefs);
    write("user_defs", kUserDefs);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

private:
  static void write(const char *name, const char *text) {
    std::ofstream f(fs::path(path_) / name);
    f << text;
    ASSERT_TRUE(f.good()) << name;
  }
  static std::string path_;
};
std::string defs_dir::path_;
[[maybe_unused]] const auto *const kDefsDir = ::testing::AddGlobalTestEnvironment(new defs_dir);

int32_t init() { return t_init_attr(nullptr, nullptr, nullptr, nullptr); }

// ---- the kinds an object holds ----
enum kind { k_int, k_double, k_string, k_vec3, k_list, k_keyed, k_count };
const char *const kType[k_count] = {"tInt", "double", "tString", "tVec3", "tStringList", "tTable"};
// The keyed list's keys in the standard object: four entries fill its first table (the
// smallest capacity), so that one more key grows it.
constexpr int32_t kKeys[] = {1, 3, 4, 5};
constexpr int32_t kKeyHeld = 3;    // a key the object holds
constexpr int32_t kKeyMissing = 2; // a key it does not

int32_t id_of(int k) { return t_tratt_name_to_id(kType[k]); }

[[noreturn]] void setup_failed(const char *what) {
  fprintf(stderr, "[alloc sweep] set-up failed without any failed allocation: %s\n", what);
  abort();
}

// Sets the object's own value of kind k (fresh: the value a call under test sets).
bool set_value(qb_attr **cell, int32_t id, int k, bool fresh, int32_t key) {
  static const float v_old[4] = {0.5f, 1.5f, 2.5f, 3.5f}, v_new[4] = {1, 2, 3, 4};
  static const char *const l_old[] = {"one", "two"};
  static const char *const l_new[] = {"alpha", "beta", "gamma"};
  int32_t scores_old[2] = {key * 10, key * 10 + 1};
  static const int32_t scores_new[3] = {7, 8, 9};
  switch (k) {
  case k_int: return t_set_val(cell, id, fresh ? 42 : 5) == 1;
  case k_double: return t_set_val(cell, id, fresh ? 2.5 : 1.25) == 1;
  case k_string: return t_set_val(cell, id, fresh ? "new text" : "old text") == 1;
  case k_vec3: return t_set_val(cell, id, fresh ? v_new : v_old) == 1;
  case k_list: return (fresh ? t_set_val(cell, id, 3, l_new) : t_set_val(cell, id, 2, l_old)) == 1;
  default:
    return (fresh ? t_set_val(cell, id, key, 3, scores_new)
                  : t_set_val(cell, id, key, 2, scores_old)) == 1;
  }
}

// The same values as text.
bool parse_value(qb_attr **cell, int32_t id, int k, int32_t key) {
  switch (k) {
  case k_int: return t_set_attr(cell, id, "17") == 1;
  case k_double: return t_set_attr(cell, id, "3.75") == 1;
  case k_string: return t_set_attr(cell, id, "parsed text") == 1;
  case k_vec3: return t_set_attr(cell, id, "1 2 3 4") == 1;
  case k_list: return t_set_attr(cell, id, "red\ngreen\nblue") == 1;
  default: return t_set_attr(cell, id, key, "4 5 6") == 1;
  }
}

// The same values in the strict reading of texts, in the forms they print; the keyed list
// as a text that gives two entries' keys (all its entries are then those two).
bool strict_value(qb_attr **cell, int32_t id, int k, int32_t key) {
  const auto set = [&](const char *text) {
    return t_set_attr_text(cell, id, nullptr, 0, text, 0) == 1;
  };
  switch (k) {
  case k_int: return set("17\n");
  case k_double: return set("3.750000\n");
  case k_string: return set("parsed text\n");
  case k_vec3: return set("{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t4.000000\n}\n");
  case k_list: return set("red,\ngreen,\nblue\n");
  default: { // written without allocating: the call's allocations are the library's
    char text[64];
    snprintf(text, sizeof text, "[%d] =\n{\n\t4,\n\t5,\n\t6\n}\n[7] = 8", int(key));
    return set(text);
  }
  }
}

// The standard object: every kind but `except` (-1: all), the keyed list with kKeys.
void fill(qb_attr **cell, int except = -1) {
  for (int k = 0; k < k_count; ++k) {
    if (k == except) continue;
    if (k != k_keyed) {
      if (!set_value(cell, id_of(k), k, false, 0)) setup_failed(kType[k]);
      continue;
    }
    for (int32_t key : kKeys)
      if (!set_value(cell, id_of(k), k, false, key)) setup_failed(kType[k]);
  }
}

void append_floats(const float *v, int32_t n, std::string &out) {
  char b[32];
  for (int32_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, " %.9g", double(v[i]));
    out += b;
  }
}

// The elements of a list of kind k handed out by t_get_val; frees them.
void take_list(int k, int32_t n, void *buf, std::string &out) {
  out += " n=" + std::to_string(n) + ":";
  for (int32_t i = 0; buf != nullptr && i < n; ++i)
    if (k == k_list) {
      char *s = static_cast<char **>(buf)[i];
      out += std::string(" \"") + (s != nullptr ? s : "(null)") + "\"";
      free(s);
    } else {
      out += " " + std::to_string(static_cast<int32_t *>(buf)[i]);
    }
  free(buf);
}

// The object's value of kind k read back with t_get_val.
void read_back(qb_attr **cell, int k, std::string &out) {
  int32_t id = id_of(k);
  out += kType[k];
  out += ":";
  bool got = true;
  switch (k) {
  case k_int: {
    int32_t v = 0;
    if ((got = t_get_val(cell, id, &v) == 1)) out += " " + std::to_string(v);
    break;
  }
  case k_double: {
    double v = 0;
    char b[32];
    if ((got = t_get_val(cell, id, &v) == 1)) {
      snprintf(b, sizeof b, " %.17g", v);
      out += b;
    }
    break;
  }
  case k_string: {
    char *s = nullptr;
    if ((got = t_get_val(cell, id, &s) == 1)) out += std::string(" \"") + (s ? s : "(null)") + "\"";
    free(s);
    break;
  }
  case k_vec3: {
    float v[4] = {};
    if ((got = t_get_val(cell, id, v) == 1)) append_floats(v, 4, out);
    break;
  }
  case k_list: {
    int32_t n = 0;
    void *buf = nullptr;
    if ((got = t_get_val(cell, id, &n, &buf) == 1)) take_list(k, n, buf, out);
    break;
  }
  default:
    for (int32_t key = 1; key <= 7; ++key) {
      int32_t n = 0;
      void *buf = nullptr;
      if (t_get_val(cell, id, key, &n, &buf) != 1 || buf == nullptr) continue;
      out += " key " + std::to_string(key);
      take_list(k, n, buf, out);
    }
  }
  if (!got) out += " (not read)";
  out += "\n";
}

// ---- the fixture: the library brought up from the three files, undo bound ----
class AllocSweep : public ::testing::Test {
protected:
  void SetUp() override {
    qh_err_set_quiet(1);
    qh_undo_bind_quarb();
    qh_undo_set_accept(1);
    qh_undo_set_depth(QH_UNDO_DEFAULT_DEPTH);
    sweep::reset_library();
    qh_env_clear_overrides();
    qh_env_override("QUARB_DATA_DIR", defs_dir::path().c_str());
    qh_env_override("QUARB_USER_DIR", defs_dir::path().c_str());
    qh_env_override("USER_ATTRIBUTES", "user_defs");
    qh_env_override("OLD_ATTRIBUTES", nullptr);
    qh_env_override("ATTRIBUTES", nullptr);
    ASSERT_EQ(init(), 0);
    ASSERT_NE(t_create_attribute_array_def("tScores", "int", 0, 0, nullptr), 0);
    ASSERT_NE(t_create_attribute_array_def("tTable", "tScores", 0, 0, nullptr), 0);
    for (const char *t : kType)
      ASSERT_NE(t_tratt_name_to_id(t), 0) << t;
    // One report, so that what the error stack keeps for the whole process exists before
    // the first run that reports.
    qb_attr *none = nullptr;
    char *text = nullptr;
    EXPECT_EQ(t_get_attr(&none, id_of(k_int), &text), 0);
    free(text);
    t_set_attributes_undo(0);
    qh_err_clear();
  }
  void TearDown() override {
    qh_undo_clear();
    t_set_attributes_undo(1);
    sweep::reset_library();
    qh_env_clear_overrides();
    qh_err_clear();
  }

  static void sweep_all(const char *group, const std::vector<sweep_case> &cases) {
    std::vector<sweep::finding> found;
    sweep::sweep_stats stats;
    for (const sweep_case &c : cases)
      sweep::sweep_case_runs(c, found, stats);
    std::string summary = sweep::report(group, found, stats);
    EXPECT_TRUE(found.empty()) << found.size() << " failing runs; distinct symptoms:\n" << summary;
  }
};

const char *undo_label(bool undo) { return undo ? ", undo on" : ", undo off"; }

// The cases of a call that writes a value of each kind, undo off and on: as a new
// attribute, replacing the value held and, for the keyed list, adding a key to a full
// table. what names the call, write(cell, id, k, key) makes it.
std::vector<sweep_case> write_cases(const char *what,
                                    bool (*write)(qb_attr **, int32_t, int, int32_t)) {
  enum { fresh, replace, add_key };
  std::vector<sweep_case> cases;
  for (bool undo : {false, true})
    for (int k = 0; k < k_count; ++k)
      for (int variant : {fresh, replace, add_key}) {
        if (variant == add_key && k != k_keyed) continue;
        sweep_case c;
        int32_t id = id_of(k);
        int32_t key = variant == add_key ? kKeyMissing : kKeyHeld;
        c.name =
            std::string(what) + " " + kType[k] +
            (variant == fresh     ? " as a new attribute"
             : variant == replace ? (k == k_keyed ? " replacing key 3" : " replacing the value")
                                  : " adding key 2 to a full table") +
            undo_label(undo);
        c.undo = undo;
        c.setup = [k, variant](world &w) { fill(&w.obj, variant == fresh ? k : -1); };
        c.call = [write, id, k, key](world &w) { return write(&w.obj, id, k, key); };
        c.result = [k](world &w, std::string &out) { read_back(&w.obj, k, out); };
        cases.push_back(std::move(c));
      }
  return cases;
}

} // namespace

TEST_F(AllocSweep, StartUp) {
  // The run without failure holds every type: the reference the sweep compares with.
  for (const char *t : kBuiltin)
    EXPECT_NE(t_tratt_name_to_id(t), 0) << t;
  for (const char *t : kFromFiles)
    EXPECT_NE(t_tratt_name_to_id(t), 0) << t;
  EXPECT_EQ(sweep::old_def_count(), kOldDefCount);
  sweep::reset_library();

  sweep_case c;
  c.name = "start-up";
  c.call = [](world &) { return init() == 0; };
  // Every registered type by id, and the number of old definitions.
  c.result = [](world &, std::string &out) {
    for (int32_t id = 1; id < 20000; ++id)
      if (const char *name = t_tratt_id_to_name(id)) out += std::to_string(id) + " " + name + "\n";
    out += "old definitions: " + std::to_string(sweep::old_def_count()) + "\n";
  };
  c.release = [](world &, bool) { sweep::reset_library(); };
  sweep_all("start-up", {c});
}

// A registration that fails (its prototype's block cannot be had) leaves its slot empty
// and the next automatic id where it was: the highest empty slot.
TEST_F(AllocSweep, AFailedRegistrationLeavesItsIdToTheNext) {
  sweep_case c;
  c.name = "t_create_attribute_def with an automatic id";
  c.call = [](world &w) {
    return (w.i = t_create_attribute_def("tSweepNew", "int", 0, nullptr)) != 0;
  };
  c.result = [](world &w, std::string &out) { out += "id " + std::to_string(w.i) + "\n"; };
  c.check = [](world &, bool, bool cleaned, std::string &problems) {
    if (cleaned) return;
    const int32_t next = sweep::next_automatic_id(), top = sweep::highest_empty_slot();
    if (next != top)
      problems += "the next automatic id is " + std::to_string(next) + ", the highest empty slot " +
                  std::to_string(top) + "\n";
  };
  c.release = [](world &, bool) { sweep::drop_type("tSweepNew"); };
  sweep_all("registration", {c});
}

// Start-up with a site file of more types than the registry's first index of names holds
// (12,288), so that the index grows.
TEST_F(AllocSweep, StartUpWithManyDefinitions) {
  constexpr int kMany = 13000;
  std::string text = "# many site definitions\n";
  for (int i = 0; i < kMany; ++i)
    text += "tMany" + std::to_string(i) + (i % 3 == 0 ? "  r[3]  -1  p\n" : "  tName  -1\n");
  {
    std::ofstream f(fs::path(defs_dir::path()) / "many_attributes");
    f << text;
    ASSERT_TRUE(f.good());
  }
  qh_env_override("ATTRIBUTES", "many_attributes");
  sweep::reset_library();
  ASSERT_EQ(init(), 0);
  ASSERT_NE(t_tratt_name_to_id(("tMany" + std::to_string(kMany - 1)).c_str()), 0);
  sweep::reset_library();
  sweep_case c;
  c.name = "start-up with 13000 site definitions";
  c.call = [](world &) { return init() == 0; };
  c.result = [](world &, std::string &out) {
    for (int32_t id = 1; id < sweep::proto_slots(); ++id)
      if (const char *name = t_tratt_id_to_name(id)) out += std::to_string(id) + " " + name + "\n";
    for (int i = 0; i < kMany; i += 7) { // found by name too
      const std::string n = "tMany" + std::to_string(i);
      out += n + " " + std::to_string(t_tratt_name_to_id(n.c_str())) + "\n";
    }
  };
  c.release = [](world &, bool) { sweep::reset_library(); };
  sweep_all("start-up", {c});
}

TEST_F(AllocSweep, Set) {
  sweep_all("set", write_cases("set", [](qb_attr **cell, int32_t id, int k, int32_t key) {
              return set_value(cell, id, k, true, key);
            }));
}

TEST_F(AllocSweep, Get) {
  std::vector<sweep_case> cases;
  for (int k = 0; k < k_count; ++k)
    for (int32_t key : {kKeyHeld, kKeyMissing}) {
      if (k != k_keyed && key == kKeyMissing) continue;
      sweep_case c;
      int32_t id = id_of(k);
      c.name = std::string("get ") + kType[k] +
               (k == k_keyed ? (key == kKeyHeld ? " key 3" : " key 2 (not held)") : "");
      c.setup = [](world &w) { fill(&w.obj); };
      c.call = [id, k, key](world &w) {
        switch (k) {
        case k_int: return t_get_val(&w.obj, id, &w.i) == 1;
        case k_double: return t_get_val(&w.obj, id, &w.d) == 1;
        case k_string: return t_get_val(&w.obj, id, &w.s) == 1;
        case k_vec3: return t_get_val(&w.obj, id, w.v) == 1;
        case k_list: return t_get_val(&w.obj, id, &w.n, &w.buf) == 1;
        default: return t_get_val(&w.obj, id, key, &w.n, &w.buf) == 1;
        }
      };
      c.result = [k](world &w, std::string &out) {
        char b[32];
        switch (k) {
        case k_int: out += std::to_string(w.i); break;
        case k_double:
          snprintf(b, sizeof b, "%.17g", w.d);
          out += b;
          break;
        case k_string: out += w.s != nullptr ? w.s : "(null)"; break;
        case k_vec3: append_floats(w.v, 4, out); break;
        default:
          // Read without freeing: the release frees what a successful get handed out.
          out += "n=" + std::to_string(w.n) + (w.buf != nullptr ? " with elements" : " without");
          for (int32_t i = 0; w.buf != nullptr && i < w.n; ++i)
            if (k == k_list)
              out += std::string(" ") + static_cast<char **>(w.buf)[i];
            else
              out += " " + std::to_string(static_cast<int32_t *>(w.buf)[i]);
        }
      };
      // What a failed get handed out is not freed: it would show as a leak.
      c.release = [k](world &w, bool ok) {
        if (!ok) return;
        free(w.s);
        if (k == k_list)
          for (int32_t i = 0; w.buf != nullptr && i < w.n; ++i)
            free(static_cast<char **>(w.buf)[i]);
        free(w.buf);
      };
      cases.push_back(std::move(c));
    }
  sweep_all("get", cases);
}

// The typed accessors: the same values set, and the values that a get copies (strings,
// and a keyed entry, whose key takes a count vector) read.
TEST_F(AllocSweep, TypedSetAndGet) {
  std::vector<sweep_case> cases =
      write_cases("typed set", [](qb_attr **cell, int32_t id, int k, int32_t key) {
        static const float v[4] = {1, 2, 3, 4};
        static const char *const l[] = {"alpha", "beta", "gamma"};
        static const int32_t scores[3] = {7, 8, 9};
        switch (k) {
        case k_int: return t_set_int(cell, id, 42) == 1;
        case k_double: return t_set_real(cell, id, 2.5) == 1;
        case k_string: return t_set_string(cell, id, "new text") == 1;
        case k_vec3: return t_set_floats(cell, id, nullptr, 0, v, 4) == 1;
        case k_list: return t_set_strings(cell, id, nullptr, 0, l, 3) == 1;
        default: return t_set_ints(cell, id, &key, 1, scores, 3) == 1;
        }
      });
  for (int k : {k_string, k_list, k_keyed}) {
    sweep_case c;
    c.name = std::string("typed get ") + kType[k];
    c.setup = [](world &w) {
      fill(&w.obj);
      w.buf = calloc(8, sizeof(char *));
    };
    c.call = [k](world &w) {
      const int32_t id = id_of(k), key = kKeyHeld;
      if (k == k_string) return t_get_string(&w.obj, id, &w.s) == 1;
      if (k == k_list)
        return t_get_strings(&w.obj, id, nullptr, 0, static_cast<char **>(w.buf), 8, &w.n) == 1;
      return t_get_ints(&w.obj, id, &key, 1, static_cast<int32_t *>(w.buf), 16, &w.n) == 1;
    };
    c.result = [k](world &w, std::string &out) {
      if (k == k_string) out += w.s != nullptr ? w.s : "(null)";
      for (int32_t i = 0; k != k_string && i < w.n; ++i)
        out += k == k_list ? std::string(" ") + static_cast<char **>(w.buf)[i]
                           : " " + std::to_string(static_cast<int32_t *>(w.buf)[i]);
    };
    // A failed get leaves no string in the buffer: one left would show as a leak.
    c.release = [k](world &w, bool ok) {
      free(w.s);
      for (int32_t i = 0; ok && k == k_list && i < w.n; ++i)
        free(static_cast<char **>(w.buf)[i]);
      free(w.buf);
    };
    cases.push_back(std::move(c));
  }
  sweep_all("typed set and get", cases);
}

TEST_F(AllocSweep, MergeAndDuplicate) {
  enum { empty, overlapping };
  std::vector<sweep_case> cases;
  for (bool undo : {false, true})
    for (bool dupl : {false, true})
      for (int dst : {empty, overlapping}) {
        sweep_case c;
        c.name = std::string(dupl ? "t_dupl_attlist" : "t_merge_attrs") +
                 (dst == empty ? " into an empty object" : " into an object holding values") +
                 undo_label(undo);
        c.undo = undo;
        c.setup = [dst](world &w) {
          fill(&w.src);
          if (dst == empty) return;
          // The same int, another list, and keys partly shared with the source's table.
          static const char *const l[] = {"x"};
          static const int32_t s[] = {1};
          if (t_set_val(&w.obj, id_of(k_int), 99) != 1 ||
              t_set_val(&w.obj, id_of(k_list), 1, l) != 1 ||
              t_set_val(&w.obj, id_of(k_keyed), 2, 1, s) != 1 ||
              t_set_val(&w.obj, id_of(k_keyed), 3, 1, s) != 1)
            setup_failed("destination");
        };
        if (dupl)
          c.call = [](world &w) { return t_dupl_attlist(&w.src, &w.obj) == 0; };
        else
          c.call = [](world &w) { return t_merge_attrs(&w.obj, &w.src) == 0; };
        c.result = [](world &w, std::string &out) {
          for (int k = 0; k < k_count; ++k)
            read_back(&w.obj, k, out);
        };
        cases.push_back(std::move(c));
      }
  sweep_all("merge and duplicate", cases);
}

TEST_F(AllocSweep, Print) {
  std::vector<sweep_case> cases;
  {
    sweep_case c;
    c.name = "t_get_attlist";
    c.setup = [](world &w) { fill(&w.obj); };
    c.call = [](world &w) { return t_get_attlist(&w.obj, &w.list) == 0; };
    c.result = [](world &w, std::string &out) {
      for (const qb_text_node *t = w.list; t != nullptr; t = t->next)
        out += std::string(t->name) + " = " + t->text + "\n";
    };
    c.release = [](world &w, bool) { t_free_attlist(w.list); }; // also a partial list
    cases.push_back(std::move(c));
  }
  for (int k = 0; k < k_count; ++k) {
    sweep_case c;
    int32_t id = id_of(k);
    c.name = std::string("t_get_attr ") + kType[k];
    c.setup = [](world &w) { fill(&w.obj); };
    c.call = [id](world &w) { return t_get_attr(&w.obj, id, &w.text) == 1; };
    c.result = [](world &w, std::string &out) { out += w.text != nullptr ? w.text : "(null)"; };
    c.release = [](world &w, bool) { free(w.text); }; // the caller's, also on failure
    cases.push_back(std::move(c));
  }
  sweep_all("print", cases);
}

TEST_F(AllocSweep, Parse) { sweep_all("parse", write_cases("t_set_attr", parse_value)); }

TEST_F(AllocSweep, StrictParse) {
  sweep_all("strict parse", write_cases("t_set_attr_text", strict_value));
}

TEST_F(AllocSweep, UndoService) {
  // How the step is replayed: undone with recording off (no reverse is kept) or on (the
  // reverse is kept for the redo), redone after its undo, undone again after that redo.
  enum replay { undo_unrecorded, undo_recorded, redo, undo_redone };
  std::vector<sweep_case> cases;
  auto add = [&cases](std::string name, std::function<void(world &)> op, int except) {
    for (int how : {undo_unrecorded, undo_recorded, redo, undo_redone}) {
      sweep_case c;
      c.name = (how == undo_unrecorded ? "qh_undo_undo after "
                : how == undo_recorded ? "qh_undo_undo, reverse kept, after "
                : how == redo          ? "qh_undo_redo after undoing "
                                       : "qh_undo_undo after redoing ") +
               name;
      c.history_kept = false; // a frame that cannot be replayed is released
      c.undo = how != undo_unrecorded;
      c.setup = [op, except, how](world &w) {
        fill(&w.obj, except);
        qh_undo_clear();
        t_set_attributes_undo(1);
        op(w);
        if (how >= redo && qh_undo_undo() != 0) setup_failed("undo");
        if (how == undo_redone && qh_undo_redo() != 0) setup_failed("redo");
        t_set_attributes_undo(0);
        if ((how == redo ? qh_undo_redo_steps() : qh_undo_steps()) == 0)
          setup_failed("no step to replay");
      };
      c.call = [how](world &) { return (how == redo ? qh_undo_redo() : qh_undo_undo()) == 0; };
      cases.push_back(std::move(c));
    }
  };
  for (int k = 0; k < k_count; ++k) {
    int32_t id = id_of(k);
    add(
        std::string("setting a new ") + kType[k],
        [id, k](world &w) { set_value(&w.obj, id, k, true, kKeyHeld); }, k);
    add(
        std::string("replacing ") + kType[k],
        [id, k](world &w) { set_value(&w.obj, id, k, true, kKeyHeld); }, -1);
    add(
        std::string("t_del_attr ") + kType[k], [id](world &w) { t_del_attr(&w.obj, id); }, -1);
  }
  add(
      "t_rem_attrs", [](world &w) { t_rem_attrs(&w.obj); }, -1);
  sweep_all("undo service", cases);
}

// A group of changes: recorded as one step or not at all (a lost frame drops the group's
// step, with a report); the step, undone, gives the object back as it was before the
// group. The group's step undone and redone: what is replayed is reversed exactly.
TEST_F(AllocSweep, UndoGroups) {
  static std::string before_group; // the object before the group, for the checks
  before_group.reserve(4096);
  auto setup = [](world &w) {
    fill(&w.src);
    static const char *const l[] = {"x"};
    if (t_set_val(&w.obj, id_of(k_list), 1, l) != 1) setup_failed("destination");
    before_group.clear();
    sweep::print_object(&w.obj, before_group);
  };
  // t_dupl_attlist onto the list, then a value replaced.
  auto group = [](world &w) {
    qh_undo_begin_group();
    bool ok = t_dupl_attlist(&w.src, &w.obj) == 0 &&
              set_value(&w.obj, id_of(k_int), k_int, true, kKeyHeld);
    qh_undo_end_group();
    return ok;
  };
  std::vector<sweep_case> cases;
  {
    sweep_case c;
    c.name = "a group of t_dupl_attlist and a set, undo on";
    c.undo = true;
    c.partial = true;       // the set may fail after the duplicate,
    c.history_kept = false; // which stays recorded
    c.setup = setup;
    c.call = group;
    c.check = [](world &w, bool, bool cleaned, std::string &problems) {
      if (cleaned) return;
      if (qh_undo_steps() > 1) problems += "the group made more than one step\n";
      if (qh_undo_steps() != 1) return;
      if (qh_undo_undo() != 0) problems += "the group's step was not undone\n";
      std::string now;
      sweep::print_object(&w.obj, now);
      if (now != before_group) problems += "the group's step undone is not the object before it\n";
    };
    cases.push_back(std::move(c));
  }
  for (bool redo : {false, true}) {
    sweep_case c;
    c.name = redo ? "qh_undo_redo of a group" : "qh_undo_undo of a group";
    c.undo = true;
    c.history_kept = false;
    c.partial = true; // frames replayed before one that fails stay replayed
    c.setup = [setup, group, redo](world &w) {
      setup(w);
      t_set_attributes_undo(1);
      if (!group(w) || qh_undo_steps() != 1) setup_failed("the group");
      if (redo && qh_undo_undo() != 0) setup_failed("undo");
      t_set_attributes_undo(0);
    };
    c.call = [redo](world &) { return (redo ? qh_undo_redo() : qh_undo_undo()) == 0; };
    c.result = [](world &w, std::string &out) {
      for (int k = 0; k < k_count; ++k)
        read_back(&w.obj, k, out);
    };
    cases.push_back(std::move(c));
  }
  sweep_all("undo groups", cases);
}

TEST_F(AllocSweep, DeleteAndRemoveAll) {
  // With recording off neither allocates; with it on, the undo service keeps the records.
  std::vector<sweep_case> cases;
  for (int k = 0; k < k_count; ++k) {
    sweep_case c;
    int32_t id = id_of(k);
    c.name = std::string("t_del_attr ") + kType[k] + undo_label(true);
    c.undo = true;
    c.setup = [](world &w) { fill(&w.obj); };
    c.call = [id](world &w) { return t_del_attr(&w.obj, id) == 0; };
    cases.push_back(std::move(c));
  }
  sweep_case c;
  c.name = std::string("t_rem_attrs") + undo_label(true);
  c.undo = true;
  c.setup = [](world &w) { fill(&w.obj); };
  c.call = [](world &w) { return t_rem_attrs(&w.obj) == 0; };
  cases.push_back(std::move(c));
  sweep_all("delete and remove all", cases);
}

// ---- save and load ----
namespace {

// A record type from a definitions line; its attribute holds no bytes, but the saved
// definitions carry its field entries.
const char kRecordLine[] = "tSweepRec   { count i  weight r  label tName }  -1";

std::string file_path(const char *name) { return (fs::path(defs_dir::path()) / name).string(); }

// The saved object: every kind of the standard object and the record.
void fill_saved(qb_attr **cell) {
  fill(cell);
  if (!sweep::add_record(cell, "tSweepRec")) setup_failed("record value");
}

// The bytes of a stream from its start, 32 a line in hex.
void print_bytes(FILE *f, std::string &out) {
  if (fflush(f) != 0 || fseek(f, 0, SEEK_SET) != 0) {
    out += "(stream not readable)\n";
    return;
  }
  char b[4];
  int32_t col = 0;
  for (int ch; (ch = fgetc(f)) != EOF;) {
    snprintf(b, sizeof b, "%02x", ch);
    out += b;
    if (++col == 32) out += "\n", col = 0;
  }
  if (col != 0) out += "\n";
}

// Saves a fresh object holding what fill_saved (and extra, when given) sets.
void save_file(const std::string &path, void (*extra)(qb_attr **) = nullptr) {
  qb_attr *obj = nullptr;
  fill_saved(&obj);
  if (extra != nullptr) extra(&obj);
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) setup_failed("the saved file cannot be opened");
  bool ok = t_store_attrs_definition(f) == 0 && t_write_attrs(f, &obj, 0) == 1;
  ok = fclose(f) == 0 && ok;
  t_clr_rem_attrs(&obj);
  if (!ok) setup_failed("saving the file");
}

// Usage counts of every prototype before a load run (-1: no prototype). Sized before the
// sweep so that taking a snapshot never allocates.
std::vector<int64_t> g_users;
constexpr size_t kUsersRoom = 1 << 16;

void snapshot_users() {
  g_users.assign(std::min(size_t(sweep::proto_slots()), kUsersRoom), -1);
  for (size_t id = 1; id < g_users.size(); ++id)
    g_users[id] = sweep::proto_users(int32_t(id));
}

// The flags a load call leaves in world::i.
enum : int32_t { kTableKept = 1, kCtxChanged = 2, kListKept = 4 };

// The summary of a load run with t_read_attrs_summary, fresh for each run.
qb_load_summary g_summary{};

void append_counts(const qb_load_counts &c, std::string &out) {
  for (int64_t v : {c.kept, c.local, c.exact, c.lossy, c.cut, c.dropped, c.skipped, c.replaced})
    out += " " + std::to_string(v);
  out += "\n";
}

bool summary_empty(const qb_load_summary &s) {
  const qb_load_counts &c = s.total;
  return s.n_types == 0 &&
         c.kept + c.local + c.exact + c.lossy + c.cut + c.dropped + c.skipped + c.replaced == 0;
}

// The load of a file into a fresh context: definitions, one attribute list, the table
// released. rebuild (when given) makes the registry the load meets, before and after.
// summary: the list is read with t_read_attrs_summary, whose counts are part of the
// result; a failed read must leave them as they were (none).
sweep_case load_case(const std::string &name, const std::string &path, void (*rebuild)(),
                     bool summary = false) {
  sweep_case c;
  c.name = name;
  c.setup = [path, rebuild](world &w) {
    if (rebuild != nullptr) rebuild();
    snapshot_users();
    w.file = fopen(path.c_str(), "rb");
    if (w.file == nullptr) setup_failed("the saved file cannot be opened");
  };
  c.call = [summary](world &w) {
    qb_proto *defs = nullptr;
    int32_t n_defs = 0;
    if (t_load_attrs_definition(w.file, &defs, &n_defs) != 0) {
      if (defs != nullptr || n_defs != 0) w.i |= kTableKept;
      return false;
    }
    qb_load_ctx ctx{nullptr, nullptr, 0};
    w.n = summary ? t_read_attrs_summary(w.file, &ctx, defs, n_defs, &g_summary)
                  : t_read_attrs(w.file, &ctx, defs, n_defs);
    if (ctx.defs != nullptr || ctx.n_defs != 0) w.i |= kCtxChanged;
    if (w.n < 0 && ctx.head != nullptr) w.i |= kListKept;
    w.obj = ctx.head; // a list left by a failed read shows as a changed object
    t_free_attrs_definition(&defs, n_defs);
    return w.n >= 0;
  };
  // The number of records loaded, the summary's counts and every report of the load.
  c.result = [summary](world &w, std::string &out) {
    out += "records loaded: " + std::to_string(w.n) + "\n";
    if (summary) {
      out += "total:";
      append_counts(g_summary.total, out);
      for (int32_t i = 0; i < g_summary.n_types; ++i) {
        const qb_load_type_counts &t = g_summary.types[i];
        out += std::string(t.name != nullptr ? t.name : "(by id)") + " " + std::to_string(t.id);
        append_counts(t.counts, out);
      }
    }
    qh_err_report r{};
    for (int32_t i = 0; qh_err_get(i, &r) == 1; ++i) {
      out += std::string("report ") + r.code;
      for (int32_t p = 0; p < r.n_params; ++p)
        out += std::string(" ") + r.params[p];
      out += "\n";
    }
  };
  c.check = [summary](world &w, bool ok, bool cleaned, std::string &problems) {
    if (!cleaned) {
      if (summary && !ok && !summary_empty(g_summary))
        problems += "failed t_read_attrs_summary left counts in the summary\n";
      if ((w.i & kTableKept) != 0) problems += "failed definitions read left a table or a count\n";
      if ((w.i & kCtxChanged) != 0) problems += "t_read_attrs left ctx.defs or ctx.n_defs set\n";
      if ((w.i & kListKept) != 0) problems += "failed t_read_attrs left records in ctx.head\n";
      if (ok) return;
    }
    // A prototype created by the run (a local type) is used by nothing once freed.
    for (int32_t id = 1; id < sweep::proto_slots(); ++id) {
      int64_t before = size_t(id) < g_users.size() ? g_users[size_t(id)] : -1;
      int64_t now = sweep::proto_users(id);
      if (now != before && !(before < 0 && now == 0)) {
        problems += std::string("usage count of ") + t_tratt_id_to_name(id) + " is " +
                    std::to_string(now) + ", was " + std::to_string(before) +
                    (cleaned ? ", after the loaded list is freed\n" : ", after a failed load\n");
        return;
      }
    }
  };
  c.release = [rebuild](world &w, bool) {
    fclose(w.file);
    t_free_load_summary(&g_summary);
    if (rebuild != nullptr) rebuild();
  };
  return c;
}

// The types of the casting case: an int list (loaded as a float list) and a float
// triple left out of the registry the load meets (registered as a local type).
const int32_t kInts[3] = {4, 5, 6};
const float kGone[3] = {1.5f, 2.5f, -3.5f};

void set_cast_values(qb_attr **cell) {
  if (t_set_val(cell, t_tratt_name_to_id("tSweepInts"), 3, kInts) != 1 ||
      t_set_val(cell, t_tratt_name_to_id("tSweepGone"), kGone) != 1)
    setup_failed("cast values");
}

void define_common() {
  if (t_create_attribute_array_def("tScores", "int", 0, 0, nullptr) == 0 ||
      t_create_attribute_array_def("tTable", "tScores", 0, 0, nullptr) == 0)
    setup_failed("keyed list types");
  sweep::define_line(kRecordLine);
  if (t_tratt_name_to_id("tSweepRec") == 0) setup_failed("record type");
}

// The registry a cast load meets: tSweepInts now a float list, tSweepGone unknown.
void rebuild_changed() {
  sweep::reset_library();
  if (init() != 0) setup_failed("start-up");
  define_common();
  if (t_create_attribute_array_def("tSweepInts", "float", 0, 0, nullptr) == 0)
    setup_failed("changed type");
  qh_err_clear();
}

class SaveLoadSweep : public AllocSweep {
protected:
  void SetUp() override {
    AllocSweep::SetUp();
    sweep::define_line(kRecordLine);
    ASSERT_NE(t_tratt_name_to_id("tSweepRec"), 0);
    g_users.reserve(kUsersRoom);
    qh_err_clear();
  }
};

} // namespace

TEST_F(SaveLoadSweep, Save) {
  const std::string path = file_path("save.bin");
  sweep_case c;
  c.name = "t_store_attrs_definition and t_write_attrs";
  c.setup = [path](world &w) {
    fill_saved(&w.obj);
    w.file = fopen(path.c_str(), "w+b");
    if (w.file == nullptr) setup_failed("the file cannot be opened");
  };
  c.call = [](world &w) {
    return t_store_attrs_definition(w.file) == 0 && t_write_attrs(w.file, &w.obj, 0) == 1;
  };
  c.result = [](world &w, std::string &out) { print_bytes(w.file, out); };
  c.check = [](world &, bool, bool cleaned, std::string &problems) {
    if (int32_t id = sweep::first_written_mark(); id != 0 && !cleaned)
      problems += std::string("prototype ") + t_tratt_id_to_name(id) + " keeps the written mark\n";
  };
  c.release = [path](world &w, bool) {
    fclose(w.file);
    remove(path.c_str());
  };
  sweep_all("save", {c});
}

TEST_F(SaveLoadSweep, Load) {
  const std::string path = file_path("load.bin");
  save_file(path);
  sweep_all("load", {load_case("t_load_attrs_definition and t_read_attrs", path, nullptr),
                     load_case("t_read_attrs_summary", path, nullptr, true)});
  remove(path.c_str());
}

// A section of more records than a load finds by walking its list, over a table of more
// entries than it searches one by one: the load's own indexes are made and grown.
TEST_F(SaveLoadSweep, LoadOfALongSection) {
  const std::string path = file_path("long.bin");
  for (int i = 0; i < 40; ++i)
    ASSERT_NE(t_create_attribute_def(("tSweepLong" + std::to_string(i)).c_str(), "int", 0, nullptr),
              0);
  save_file(path, [](qb_attr **cell) {
    for (int i = 0; i < 40; ++i)
      if (t_set_val(cell, t_tratt_name_to_id(("tSweepLong" + std::to_string(i)).c_str()), i) != 1)
        setup_failed("long section");
  });
  sweep_all("load", {load_case("t_read_attrs of a long section", path, nullptr)});
  remove(path.c_str());
}

TEST_F(SaveLoadSweep, LoadWithCastingAndLocalTypes) {
  const std::string path = file_path("cast.bin");
  ASSERT_NE(t_create_attribute_array_def("tSweepInts", "int", 0, 0, nullptr), 0);
  ASSERT_NE(t_create_attribute_array_def("tSweepGone", "float", 3, 0, nullptr), 0);
  save_file(path, set_cast_values);
  rebuild_changed();
  ASSERT_EQ(t_tratt_name_to_id("tSweepGone"), 0);
  sweep_all(
      "load with casting",
      {load_case("t_read_attrs casting a list and registering a local type", path, rebuild_changed),
       load_case("t_read_attrs_summary casting a list and registering a local type", path,
                 rebuild_changed, true)});
  remove(path.c_str());
}
