// Start-up: settings, both passes, the old definitions, failures, the init flag, the
// release of stored definitions tables, and the default environment service.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "defs_text.h"
#include "init.h"
#include "registry.h"
#include "env_service.h"
#include "qh_env.h"
#include "str_service.h"
#include "store_fixture.h"
#include "test_hooks.h"
#include "test_util.h"

namespace {

// Asks start-up's table again on each call, so the count follows a state_reset or init made in the
// middle of a test.
int32_t n_old_defs() {
  int32_t n = 0;
  init_old_defs(&n);
  return n;
}
// Null after a start-up that could not read the old file. The count is 0 or more entries from
// n_old_defs, so loop on that before indexing the result.
qb_proto *old_defs() {
  int32_t n = 0;
  return init_old_defs(&n);
}

namespace fs = std::filesystem;

// Built by joining string literals, so QUARB_TEST_DATA has to be defined as a quoted string.
const std::string kData = QUARB_TEST_DATA "/init";

#ifdef _WIN32
// Expected paths are compared as whole strings, so the separator has to be the one the platform
// uses.
const char kSep = '\\';
#else
const char kSep = '/';
#endif

// A file of the data directory as start-up names it (full paths).
std::string data_file(const char *name) { return fs::absolute(kData).string() + kSep + name; }

// Linear search by exact name. The result points into the table itself, and null means that the
// first pass defined no such type.
const qb_proto *old_def(const char *name) {
  for (int32_t i = 0; i < n_old_defs(); ++i)
    if (strcmp(old_defs()[i].name, name) == 0) return &old_defs()[i];
  return nullptr;
}

// Keeps the order of the reports, so comparing the result also checks which fault was met first.
std::vector<std::string> codes(const std::vector<test_report> &r) {
  std::vector<std::string> out;
  for (const test_report &t : r)
    out.push_back(t.code);
  return out;
}

// The tests below see 0 for success and -1 for a file that could not be read. A repeated call also
// gives 0, so 0 alone does not prove that a registry exists.
int32_t init() { return t_init_attr(nullptr, nullptr, nullptr, nullptr); }

// Leaves the call of init() to each test, because settings have an effect only when they are made
// before the first call.
class InitTest : public ::testing::Test {
protected:
  void SetUp() override {
    qh_err_set_quiet(1);
    // Without this, a start-up done by an earlier test would turn init() into a call that does
    // nothing.
    state_reset();
    qh_env_clear_overrides();
    qh_env_override("QUARB_DATA_DIR", kData.c_str());
    qh_env_override("QUARB_USER_DIR", (kData + "/user").c_str());
    // An override of null makes a setting count as not set, even if the process environment has a
    // variable of that name. The tests thus begin with the default file names on any machine.
    for (const char *s : {"OLD_ATTRIBUTES", "ATTRIBUTES", "USER_ATTRIBUTES"})
      qh_env_override(s, nullptr);
    // Comes last, so that take_reports() in a test gives only what the test itself caused.
    qh_err_clear();
  }
  // The definitions and overrides are global to the test program and would otherwise reach
  // whichever test runs next.
  void TearDown() override {
    state_reset();
    qh_env_clear_overrides();
    qh_err_clear();
  }
};

} // namespace

// Follows one start-up through both results. tShared shows that they are separate: the same name
// has id 401 in the registry and 301 in the old definitions.
TEST_F(InitTest, DefaultsBuildTheOldAndTheCurrentDefinitions) {
  ASSERT_EQ(init(), 0);
  EXPECT_TRUE(take_reports().empty());
  // The registry: built-in types and the site file; the old file's own types are not in it.
  EXPECT_EQ(t_tratt_name_to_id("char"), 10019);
  EXPECT_EQ(t_tratt_name_to_id("tIDList"), 9998);
  EXPECT_EQ(t_tratt_name_to_id("tSite"), 400);
  EXPECT_EQ(t_tratt_name_to_id("tShared"), 401);
  EXPECT_EQ(t_tratt_name_to_id("tAuto"), 9997);
  EXPECT_EQ(t_tratt_name_to_id("tOldOnly"), 0);
  // The old definitions: built-in types and the old file, sorted by id, outside the registry.
  ASSERT_EQ(n_old_defs(), 22 + 3);
  // Strictly rising ids also rule out duplicates. Index 3 holds 9998 and the last index, 24, holds
  // 10019: 22 entries for 22 possible ids, so the built-in types fill that range and the old
  // file's three types take indexes 0 to 2.
  for (int32_t i = 1; i < n_old_defs(); ++i)
    EXPECT_LT(old_defs()[i - 1].id, old_defs()[i].id);
  EXPECT_EQ(old_defs()[0].id, 300);
  EXPECT_EQ(old_defs()[3].id, 9998);
  EXPECT_STREQ(old_defs()[3].name, "tIDList");
  EXPECT_EQ(old_defs()[n_old_defs() - 1].id, 10019);
  EXPECT_STREQ(old_defs()[n_old_defs() - 1].name, "char");
  const qb_proto *shared = old_def("tShared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->id, 301) << "the old id";
  EXPECT_NE(shared->flags & QB_F_PMARK, 0u);
  ASSERT_NE(shared->dims, nullptr);
  // The entries lie side by side in one array, so none may keep a link to another prototype.
  for (int32_t i = 0; i < n_old_defs(); ++i)
    EXPECT_EQ(old_defs()[i].next, nullptr);
  const qb_proto *rec = old_def("tOldRec");
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->n_fields, 2) << "the entries own their fields";
  EXPECT_STREQ(rec->fields->next->name, "b");
  EXPECT_EQ(old_def("tSite"), nullptr);
  EXPECT_EQ(old_def("tUser"), nullptr) << "no user file without the setting";
}

// The user file adds one type to the old definitions, 22 + 4 instead of 22 + 3, and the same type
// with the same id 500 to the registry.
TEST_F(InitTest, UserFileIsReadInBothPasses) {
  qh_env_override("USER_ATTRIBUTES", "user_attributes");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(t_tratt_name_to_id("tUser"), 500);
  ASSERT_NE(old_def("tUser"), nullptr);
  EXPECT_EQ(old_def("tUser")->id, 500);
  EXPECT_EQ(n_old_defs(), 22 + 4);
}

TEST_F(InitTest, SettingsNameTheFiles) {
  const std::string old_abs = data_file("other_old");
  qh_env_override("OLD_ATTRIBUTES", old_abs.c_str()); // an absolute path is used as it is
  // A relative name is looked up in the data directory, unlike the absolute path above.
  qh_env_override("ATTRIBUTES", "bad_site");
  ASSERT_EQ(init(), 0) << "faulty lines do not change the result";
  EXPECT_NE(old_def("tOther"), nullptr);
  EXPECT_EQ(old_def("tOldOnly"), nullptr);
  EXPECT_EQ(t_tratt_name_to_id("tGood"), 410);
  EXPECT_EQ(codes(take_reports()),
            (std::vector<std::string>{"E_QUARB_WRONG_OLD_NAME", "E_QUARB_BASE_NOT_FOUND"}));
}

// Start-up reads lines that end at a lone CR, and reports a class word that is neither p
// nor t (the type is defined without a class) like any faulty line, in both files.
TEST_F(InitTest, LoneCRLineEndsAndRefusedClassWords) {
  const fs::path dir = fs::temp_directory_path() / "quarb_init_class_words";
  fs::create_directories(dir);
  const std::string old_file = (dir / "old").string(), site_file = (dir / "site").string();
  for (const auto &[path, text] :
       {std::pair{old_file, std::string("tOldA i 300 old\rtOldB r 301 t\r")},
        std::pair{site_file,
                  std::string("tA i 5000 todo check units\rtB i 5001\rtC i 5002 p#\r")}}) {
    // Binary mode writes the lone CRs as they stand, with no translation of line ends.
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  qh_env_override("OLD_ATTRIBUTES", old_file.c_str());
  qh_env_override("ATTRIBUTES", site_file.c_str());
  EXPECT_EQ(init(), 0) << "faulty lines do not change the result";
  std::vector<std::vector<std::string>> params;
  for (const test_report &r : take_reports()) {
    EXPECT_EQ(r.code, "E_QUARB_BAD_CLASS");
    params.push_back(r.params);
  }
  EXPECT_EQ(params, (std::vector<std::vector<std::string>>{{"tOldA", "old"}, {"tA", "todo"}}));
  // Only the two class bits are compared, so other flags of a type do not matter here.
  constexpr uint32_t marks = QB_F_PMARK | QB_F_TMARK;
  ASSERT_NE(old_def("tOldA"), nullptr);
  EXPECT_EQ(old_def("tOldA")->flags & marks, 0u);
  ASSERT_NE(old_def("tOldB"), nullptr);
  EXPECT_EQ(old_def("tOldB")->flags & marks, uint32_t(QB_F_TMARK));
  const std::pair<const char *, uint32_t> site[] = {{"tA", 0}, {"tB", 0}, {"tC", QB_F_PMARK}};
  for (const auto &[name, mark] : site) {
    const qb_proto *p = tt_find_attr_proto(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->flags & marks, mark) << name;
  }
  // The overload with an error code does not throw, so a failed clean-up does not fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(InitTest, UnreadableOldFileStopsStartUp) {
  struct attempt {
    std::string setting, path;
  };
  const std::string abs_missing = (fs::temp_directory_path() / "quarb_no_old_file").string();
  // A relative name must be reported with the data directory in front, an absolute one unchanged.
  const std::vector<attempt> attempts = {
      {"missing_old", data_file("missing_old")},
      {abs_missing, abs_missing},
      {"user", data_file("user")}, // a directory
  };
  for (const attempt &a : attempts) {
    SCOPED_TRACE(a.setting);
    // SetUp resets only once per test; without a reset in each round the second init() would
    // return 0 at once.
    state_reset();
    qh_env_override("OLD_ATTRIBUTES", a.setting.c_str());
    EXPECT_EQ(init(), -1);
    auto r = take_reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().code, "E_QUARB_OLD_ATTR_FAILED");
    EXPECT_EQ(r.back().func, "t_init_attr");
    EXPECT_EQ(r.back().file, "src\\attr");
    EXPECT_EQ(r.back().params, std::vector<std::string>{a.path});
    // Whether a directory can be opened for reading depends on the platform: fopen does so on
    // Linux and fails on Windows. A report of the failed read may therefore come before the final
    // one, or not.
    if (r.size() == 2) {
      EXPECT_EQ(r[0].code, "E_QUARB_OPEN_4_RD") << "opened, but not readable";
    }
    EXPECT_LE(r.size(), 2u);
    EXPECT_FALSE(reg_ready()) << "no registry, although the site file is fine";
    EXPECT_EQ(old_defs(), nullptr);
  }
  // Every operation answers as for unknown names and ids; a second call does nothing.
  EXPECT_EQ(t_tratt_name_to_id("int"), 0);
  EXPECT_EQ(t_tratt_id_to_name(10018), nullptr);
  EXPECT_EQ(t_att_type(10018), 0);
  // Unlike t_att_type above, this one still gives an answer for the id of int when there is no
  // registry.
  EXPECT_EQ(t_vesk_att_type(10018), 41);
  EXPECT_EQ(t_create_attribute_def("tNew", "int", 0, nullptr), 0);
  EXPECT_EQ(t_create_attribute_array_def("tNew", nullptr, 3, 0, nullptr), 0);
  qb_attr_def *def = nullptr;
  EXPECT_EQ(t_get_attr_def("int", &def), -120);
  // Drops what the refused calls reported, so that the check for no reports below sees only the
  // second init().
  take_reports();
  qh_env_override("OLD_ATTRIBUTES", nullptr);
  // The failed attempt counts as the one start-up: the call gives 0 although the setting is now
  // good, and the registry stays missing.
  EXPECT_EQ(init(), 0);
  EXPECT_FALSE(reg_ready());
  EXPECT_TRUE(take_reports().empty());
}

// The passes fail separately. The first has read the old and the user file by the time the second
// stops at the site file, so tUser is in the old definitions but not in the registry.
TEST_F(InitTest, MissingSiteFileLeavesTheBuiltInTypes) {
  qh_env_override("ATTRIBUTES", "missing_site");
  qh_env_override("USER_ATTRIBUTES", "user_attributes");
  EXPECT_EQ(init(), -1);
  auto r = take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "E_QUARB_OPEN_4_RD");
  EXPECT_EQ(r[0].params.at(0), data_file("missing_site"));
  EXPECT_EQ(t_tratt_name_to_id("tIDList"), 9998);
  EXPECT_EQ(t_tratt_name_to_id("tUser"), 0) << "the user file is not read";
  EXPECT_NE(old_def("tUser"), nullptr) << "but it was in the first pass";
  EXPECT_EQ(init(), 0);
  EXPECT_EQ(t_tratt_name_to_id("tSite"), 0) << "no retry";
}

TEST_F(InitTest, MissingUserFile) {
  qh_env_override("USER_ATTRIBUTES", "missing_user");
  EXPECT_EQ(init(), -1);
  // Reported once (the first pass meets it, the second fails without reading it again).
  auto r = take_reports();
  ASSERT_EQ(codes(r), (std::vector<std::string>{"E_QUARB_OPEN_4_RD"}));
  EXPECT_EQ(r[0].params.at(0), fs::absolute(kData + "/user").string() + kSep + "missing_user");
  EXPECT_EQ(r[0].params.at(1), strerror(ENOENT));
  // The site file comes before the user file in the second pass, so its types are registered
  // although start-up gives -1.
  EXPECT_EQ(t_tratt_name_to_id("tSite"), 400);
  EXPECT_EQ(n_old_defs(), 22 + 3);
}

// When the default service cannot tell where its module lies (or no shipped definitions
// lie there), start-up says so, naming QUARB_DATA_DIR, and reads no other directory: not
// the current directory's data/ either.
TEST_F(InitTest, NoDataDirectoryIsReportedAndNothingElseIsRead) {
  // Only the name is taken from temp_file_path, to make a directory of that name instead of a
  // file.
  const fs::path cwd = fs::temp_directory_path() / temp_file_path("quarb_no_data_dir_").filename();
  fs::create_directories(cwd / "data");
  // Decoys under the default file names: if start-up fell back to the current directory, tFromCwd
  // would be defined.
  for (const char *f : {"old_attributes", "attributes"}) {
    FILE *out = fopen((cwd / "data" / f).string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fputs("tFromCwd int 4800\n", out);
    fclose(out);
  }
  // The current directory belongs to the whole process. It is put back before the clean-up, since
  // Windows does not remove a directory that is in use as the current one.
  const fs::path was = fs::current_path();
  fs::current_path(cwd);
  qh_env_override("QUARB_DATA_DIR", nullptr);
  qh_env_hook::module_unknown = "the system does not say";
  struct attempt {
    const char *old_setting; // OLD_ATTRIBUTES
    std::vector<std::string> codes;
  };
  // Has to outlive the attempts, which hold a pointer to its characters.
  const std::string old_abs = data_file("old_attributes");
  const attempt attempts[] = {
      {nullptr, {"E_QUARB_DATA_DIR_UNKNOWN", "E_QUARB_OLD_ATTR_FAILED"}},
      {old_abs.c_str(), {"E_QUARB_DATA_DIR_UNKNOWN"}}, // the site file's directory
  };
  // With the default old file the first pass already fails, giving two reports. With an absolute
  // old file that pass needs no data directory, so only the site file's lookup is reported.
  for (const attempt &a : attempts) {
    SCOPED_TRACE(a.old_setting != nullptr ? a.old_setting : "default old file");
    state_reset();
    qh_env_override("OLD_ATTRIBUTES", a.old_setting);
    EXPECT_EQ(init(), -1);
    qh_err_report first{};
    ASSERT_NE(qh_err_get(0, &first), 0);
    // Copied before take_reports() below empties the list of reports.
    const std::string message = first.message;
    EXPECT_EQ(codes(take_reports()), a.codes)
        << "no out-of-memory report, no file of the current directory";
    EXPECT_NE(message.find("the system does not say"), std::string::npos) << message;
    EXPECT_NE(message.find("QUARB_DATA_DIR"), std::string::npos) << message;
    EXPECT_EQ(t_tratt_name_to_id("tFromCwd"), 0);
  }
  qh_env_hook::module_unknown = nullptr;
  fs::current_path(was);
  fs::remove_all(cwd);
}

TEST_F(InitTest, LaterCallsChangeNothing) {
  ASSERT_EQ(init(), 0);
  qh_env_override("ATTRIBUTES", "bad_site");
  EXPECT_EQ(init(), 0);
  EXPECT_EQ(t_tratt_name_to_id("tGood"), 0);
  EXPECT_EQ(t_tratt_name_to_id("tSite"), 400);
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(InitTest, FreeingStoredDefinitions) {
  ASSERT_EQ(init(), 0);
  qb_proto *defs = old_defs();
  // For start-up's own table the call only sets the caller's pointer to null; the entries stay, as
  // the next checks show.
  EXPECT_EQ(t_free_attrs_definition(&defs, n_old_defs()), 1);
  EXPECT_EQ(defs, nullptr);
  EXPECT_EQ(old_defs()[0].id, 300) << "the old definitions stay usable";
  EXPECT_STREQ(old_defs()[0].name, "tOldOnly");

  // A table as a file's definitions section gives it: each entry owns its parts.
  auto *table = static_cast<qb_proto *>(calloc(2, sizeof(qb_proto)));
  // The names and dims are separate heap blocks because freeing the table releases them too. Only
  // the second entry gets a field, so entries with and without fields are both covered.
  for (int i = 0; i < 2; ++i) {
    str_assign(&table[i].name, i == 0 ? "tStored" : "tStored2");
    table[i].dims = static_cast<int32_t *>(calloc(2, sizeof(int32_t)));
    table[i].n_dims = 2;
  }
  auto *f = static_cast<qb_field *>(tt_list_append(&table[1].fields, sizeof(qb_field)));
  str_assign(&f->name, "field");
  // Holds the address for the comparison after the call; it must not be read through then, as the
  // table is gone.
  qb_proto *kept = table;
  EXPECT_EQ(t_free_attrs_definition(&table, 2), 1); // freed: leaks would show under ASan
  EXPECT_EQ(table, kept) << "the caller's pointer keeps its value";

  // With no table the count of 5 must be ignored, and even a null address of the pointer gives 1.
  qb_proto *none = nullptr;
  EXPECT_EQ(t_free_attrs_definition(&none, 5), 1);
  EXPECT_EQ(t_free_attrs_definition(nullptr, 0), 1);
}

TEST_F(InitTest, ShippedDefinitionsWorkOutOfTheBox) {
  qh_env_override("QUARB_DATA_DIR", nullptr);
  ASSERT_EQ(init(), 0);
  EXPECT_TRUE(take_reports().empty());
  for (const char *name : {"tColour", "tWeight", "tTags", "tPart"})
    EXPECT_NE(t_tratt_name_to_id(name), 0) << name;
  // Just the 22 built-in types: the shipped old file adds none of its own.
  EXPECT_EQ(n_old_defs(), 22);
}

// Uses no fixture, so it clears the overrides itself, at the start and at the end.
TEST(EnvServiceTest, SettingsAndPaths) {
  qh_env_clear_overrides();
  char *v = nullptr;
  const char *path_env = getenv("PATH");
  if (path_env != nullptr) {
    // Non-zero means that the setting exists. The value is a copy which the caller releases with
    // free.
    ASSERT_NE(env_get(&v, "PATH"), 0) << "the process environment";
    EXPECT_STREQ(v, path_env);
    free(v);
  }
  qh_env_override("PATH", nullptr);
  v = nullptr;
  EXPECT_EQ(env_get(&v, "PATH"), 0);
  EXPECT_EQ(v, nullptr);
  qh_env_override("ATTRIBUTES", "");
  ASSERT_NE(env_get(&v, "ATTRIBUTES"), 0) << "set, even when empty";
  EXPECT_STREQ(v, "");
  free(v);
  EXPECT_EQ(env_get(nullptr, "ATTRIBUTES"), 0);
  EXPECT_EQ(env_get(&v, nullptr), 0);

  // Needed for the relative directory among the cases below, which is expected back as a full
  // path.
  env_set_full_paths();
  const std::string abs = fs::temp_directory_path().string();
  const std::string dir = abs + kSep + "quarb_env";
  struct join {
    std::string data_dir, file, want;
  };
  const std::string abs_file = dir + kSep + "abs_file";
  // In turn: a separator is put in, one already there is not doubled, an absolute file name
  // ignores the directory, and a relative directory is completed from the current one.
  const std::vector<join> joins = {
      {dir, "attributes", dir + kSep + "attributes"},
      {dir + kSep, "attributes", dir + kSep + "attributes"},
      {dir, abs_file, abs_file},
      {"rel_dir", "f", (fs::absolute("rel_dir") / "f").string()},
  };
  for (const join &j : joins) {
    SCOPED_TRACE(j.want);
    qh_env_override("QUARB_DATA_DIR", j.data_dir.c_str());
    qh_env_override("QUARB_USER_DIR", j.data_dir.c_str());
    char *p = nullptr;
    env_data_path(j.file.c_str(), &p);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), j.want);
    free(p);
    p = nullptr;
    env_user_path(j.file.c_str(), &p);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), j.want);
    free(p);
  }
  // Without QUARB_USER_DIR the user directory is the home directory.
  qh_env_override("QUARB_USER_DIR", nullptr);
  // Both variables are set, so the check holds whichever of them the platform uses for the home
  // directory.
  qh_env_override("USERPROFILE", dir.c_str());
  qh_env_override("HOME", dir.c_str());
  char *p = nullptr;
  env_user_path("u", &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), dir + kSep + "u");
  free(p);
  // Starts from a pointer that is not null, so that null afterwards proves the call wrote it.
  p = reinterpret_cast<char *>(&v);
  env_data_path(nullptr, &p);
  EXPECT_EQ(p, nullptr);
  env_data_path("x", nullptr);
  qh_env_clear_overrides();
}
