// Files named in UTF-8: start-up from data and user directories, and data files the
// subcommands read, under folder and file names that are not ASCII (and, on Windows,
// partly outside the ANSI code page); definitions files read as bytes.
#include "quarb.hpp"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "defs_text.h"
#include "init.h"
#include "qh_env.h"
#include "registry.h"
#include "utf8_file.h"

namespace {

namespace fs = std::filesystem;

std::string utf8_of(const fs::path &p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Sets or clears a setting in the process environment itself (not an override): on
// Windows in its wide form, as a user's environment holds it.
void set_process_env(const char *name, const char *utf8) {
#ifdef _WIN32
  const std::wstring wname = u8_path(name).native();
  SetEnvironmentVariableW(wname.c_str(),
                          utf8 != nullptr ? u8_path(utf8).native().c_str() : nullptr);
#else
  if (utf8 != nullptr)
    setenv(name, utf8, 1);
  else
    unsetenv(name);
#endif
}

const char *const kSettings[] = {"QUARB_DATA_DIR", "QUARB_USER_DIR", "OLD_ATTRIBUTES", "ATTRIBUTES",
                                 "USER_ATTRIBUTES"};

// A scratch folder whose name has Latin letters with diacritics (in code page 1252) and
// Cyrillic ones (in no Western code page).
class Utf8PathTest : public CmdTest {
protected:
  // Test processes run side by side: each has a directory of its own.
  static long process_id() {
#if defined(_WIN32)
    return long(_getpid());
#else
    return long(getpid());
#endif
  }
  void SetUp() override {
    CmdTest::SetUp();
    state_reset();
    qh_env_clear_overrides();
    qh_err_clear();
    root_ =
        fs::temp_directory_path() / u8_path("quarb_Ünïcödé_файл_" + std::to_string(process_id()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    for (const char *s : kSettings)
      set_process_env(s, nullptr);
    state_reset();
    qh_env_clear_overrides();
    std::error_code ec;
    fs::remove_all(root_, ec);
    CmdTest::TearDown();
  }
  // Writes bytes as the file at p, through the library's own open.
  static void put(const fs::path &p, const std::string &bytes) {
    fs::create_directories(p.parent_path());
    FILE *f = u8_fopen(utf8_of(p).c_str(), "wb");
    ASSERT_NE(f, nullptr) << utf8_of(p) << ": " << strerror(errno);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(fclose(f), 0);
  }
  fs::path root_;
};

} // namespace

// An install or a user in a folder whose name the ANSI code page cannot hold: the
// settings, read from the process environment or given as overrides, name the files.
TEST_F(Utf8PathTest, StartUpFromFoldersWithUnicodeNames) {
  const fs::path data = root_ / u8_path("Ünïcödé dir") / u8_path("quarb");
  const fs::path user = root_ / u8_path("users") / u8_path("Jörg Дмитриевич");
  put(data / "old_attributes", "tOldU int 4690\n");
  put(data / "attributes", "tSiteU int 4691\n");
  put(user / u8_path("мои.defs"), "tUserU int 4692\n");
  for (bool from_env : {true, false}) {
    SCOPED_TRACE(from_env ? "process environment" : "overrides");
    state_reset();
    qh_err_clear();
    qh_env_clear_overrides();
    const std::string settings[][2] = {{"QUARB_DATA_DIR", utf8_of(data)},
                                       {"QUARB_USER_DIR", utf8_of(user)},
                                       {"USER_ATTRIBUTES", "мои.defs"}};
    for (const char *s : kSettings)
      set_process_env(s, nullptr);
    for (const auto &kv : settings)
      if (from_env)
        set_process_env(kv[0].c_str(), kv[1].c_str());
      else
        qh_env_override(kv[0].c_str(), kv[1].c_str());
    ASSERT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(take_reports().empty());
    EXPECT_NE(t_tratt_name_to_id("tSiteU"), 0);
    EXPECT_NE(t_tratt_name_to_id("tUserU"), 0);
    int32_t n = 0;
    init_old_defs(&n);
    EXPECT_EQ(n, 22 + 2) << "the old file and the user file";
  }
}

// A file that cannot be opened is reported by its UTF-8 name with the cause the open
// gave; on Windows a name that is not UTF-8 opens nothing and says so.
TEST_F(Utf8PathTest, OpenFailuresNameTheFileAndTheCause) {
  state_reset();
  ASSERT_EQ(reg_create(), 0);
  struct attempt {
    std::string path;
    int cause;
  };
  std::vector<attempt> attempts = {{utf8_of(root_ / u8_path("нет.defs")), ENOENT}};
#ifdef _WIN32
  attempts.push_back({utf8_of(root_) + "\\bad\xff\xfe.defs", EILSEQ});
#endif
  for (const attempt &a : attempts) {
    SCOPED_TRACE(a.path);
    EXPECT_EQ(tt_load_file(a.path.c_str()), -1);
    auto r = take_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, "E_QUARB_OPEN_4_RD");
    EXPECT_EQ(r[0].params.at(0), a.path);
    EXPECT_EQ(r[0].params.at(1), strerror(a.cause));
  }
  errno = 0;
  EXPECT_EQ(u8_fopen(nullptr, "rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// Definitions files are bytes: a Ctrl-Z (which a text-mode read on Windows takes for the
// end of the file) is an ordinary character, and a CR before LF is a blank.
TEST_F(Utf8PathTest, DefinitionsFileIsReadAsBytes) {
  state_reset();
  ASSERT_EQ(reg_create(), 0);
  const fs::path p = root_ / u8_path("définitions.defs");
  put(p, "tBeforeZ int 4601\r\n# a remark with \x1A in it\r\ntAfterZ int 4602\r\n");
  EXPECT_EQ(tt_load_file(utf8_of(p).c_str()), 0);
  EXPECT_TRUE(take_reports().empty());
  EXPECT_EQ(t_tratt_name_to_id("tBeforeZ"), 4601);
  EXPECT_EQ(t_tratt_name_to_id("tAfterZ"), 4602);
}

// The subcommands open the data files they read by their UTF-8 names.
TEST_F(Utf8PathTest, SubcommandsReadDataFilesByUnicodeNames) {
  const std::string ascii =
      utf8_of(root_.parent_path()) + "/quarb_utf8_" + std::to_string(process_id()) + ".qb";
  run_result w =
      run_command("object", std::vector<std::string>{"tStringList=Ünïcödé файл", "-o", ascii},
                  quarb_cmd_object_to);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "tStringList :\nÜnïcödé файл\n\n");
  const fs::path data = root_ / u8_path("файл Ünïcödé.qb");
  fs::copy_file(u8_path(ascii), data);
  fs::remove(u8_path(ascii));
  const std::string name = utf8_of(data);
  struct call {
    const char *cmd;
    std::vector<std::string> args;
    int (*fn)(FILE *, FILE *, int, char **);
    const char *want;
  };
  const call calls[] = {
      {"dump", {name}, quarb_cmd_dump_to, "1 record:\ntStringList :\nÜnïcödé файл\n"},
      {"dump", {"--json", name}, quarb_cmd_dump_to, "\"Ünïcödé файл\""},
      {"upgrade", {"--dry-run", name}, quarb_cmd_upgrade_to, "1 value kept as it was"},
      {"diff-defs", {name}, quarb_cmd_diff_defs_to, "2 types: 2 unchanged"},
  };
  for (const call &c : calls) {
    SCOPED_TRACE(c.cmd);
    run_result r = run_command(c.cmd, c.args, c.fn);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
  // A missing one is named as given, with the cause.
  const std::string missing = utf8_of(root_ / u8_path("нет.qb"));
  run_result r = run_command("dump", std::vector<std::string>{missing}, quarb_cmd_dump_to);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open '" + missing + "': " + strerror(ENOENT)), std::string::npos)
      << r.err;
}

// The C++ interface opens a path by its wide form: a data file under a Unicode name loads,
// and a missing one is named in UTF-8.
TEST_F(Utf8PathTest, CppInterfaceLoadsByUnicodePath) {
  ASSERT_TRUE(quarb::init().ok());
  const int32_t id = t_tratt_name_to_id("tStringList");
  ASSERT_NE(id, 0);
  qb_attr *head = nullptr;
  ASSERT_EQ(t_set_attr(&head, id, "Ünïcödé файл"), 1);
  const fs::path p = root_ / u8_path("файл.qb");
  FILE *f = u8_fopen(utf8_of(p).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(t_store_attrs_definition(f), 0);
  EXPECT_EQ(t_write_attrs(f, &head, 0), 1);
  EXPECT_EQ(fclose(f), 0);
  t_clr_rem_attrs(&head);
  quarb::result<std::vector<quarb::object>> back = quarb::load(p);
  ASSERT_TRUE(back.ok()) << back.status().describe();
  ASSERT_EQ(back->size(), 1u);
  char *text = nullptr;
  ASSERT_EQ(t_get_attr(*(*back)[0].cell(), id, &text), 1);
  EXPECT_STREQ(text, "Ünïcödé файл\n");
  free(text);
  const fs::path missing = root_ / u8_path("нет.qb");
  quarb::result<std::vector<quarb::object>> none = quarb::load(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.status().describe().find(utf8_of(missing)), std::string::npos)
      << none.status().describe();
}
