// quarb object -o and quarb dump: a sample object saved as a data file and read back as
// text; truncated, missing and older files; write failures and the exit statuses.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <initializer_list>
#include <map>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd_fixture.h"
#include "init.h"
#include "qh_env.h"
#include "store_fixture.h"

namespace {

using json = nlohmann::json;

// The values of a section's attributes in the JSON of quarb dump, by name.
std::map<std::string, json> values_of(const json &section) {
  std::map<std::string, json> v;
  for (const json &a : section.at("attributes"))
    v[a.at("name").get<std::string>()] = a.at("value");
  return v;
}

class CmdDumpTest : public CmdTest {
protected:
  void SetUp() override {
    CmdTest::SetUp();
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = int(getpid());
#endif
    path_ = ::testing::TempDir() + "quarb_cmd_dump_" + std::to_string(pid) + ".qb";
  }
  void TearDown() override {
    remove(path_.c_str());
    remove((path_ + ".old").c_str());
    remove((path_ + ".site").c_str());
    qh_env_clear_overrides();
    CmdTest::TearDown();
  }
  // Runs the subcommand cmd ("object" or "dump") with args.
  static run_result run(const char *cmd, std::initializer_list<std::string> args) {
    return run_command(cmd, args,
                       strcmp(cmd, "dump") == 0 ? quarb_cmd_dump_to : quarb_cmd_object_to);
  }
  // The byte at which dump says reading stopped, or -1.
  static long long stop_offset(const std::string &err) {
    std::smatch m;
    static const std::regex re("reading stopped at byte ([0-9]+)");
    return std::regex_search(err, m, re) ? std::stoll(m[1].str()) : -1;
  }
  std::string path_;
};

TEST_F(CmdDumpTest, SavedObjectDumpsWithItsDefinitionsAndValues) {
  run_result w = run("object", {"int=5", "tStringList=alpha\\nbeta", "-o", path_});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "int :\n5\n\ntStringList :\nalpha,\nbeta\n\n"); // still printed
  const std::string bytes = read_file(path_);
  ASSERT_FALSE(bytes.empty());

  run_result r = run("dump", {path_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(": current layout"), std::string::npos) << r.out;
  // int, tStringList and its base string: one row each, in id order.
  EXPECT_NE(r.out.find("stored definitions: 3\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n[0-9]+ +tStringList +string +0,1 +0x410 ")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n[0-9]+ +int +int +1 +0x2 +-1 +0\n"))) << r.out;
  EXPECT_NE(r.out.find(", current layout, 2 records:\nint :\n5\n\ntStringList :\nalpha,\nbeta\n\n"
                       "end of file at byte " +
                       std::to_string(bytes.size()) + ": 1 attribute list section\n"),
            std::string::npos)
      << r.out;
}

// Every cut of a saved file fails with the reason and the byte reading stopped at, but
// for the cut between the two sections: a definitions section alone is a whole file.
TEST_F(CmdDumpTest, TruncatedFilesFailWithTheOffset) {
  ASSERT_EQ(run("object", {"int=5", "tStringList=alpha\\nbeta", "-o", path_}).status, 0);
  const std::string bytes = read_file(path_);
  const size_t list_at = bytes.find(std::string("\xFF\xEE\xFE\xFF\xFF", 5), 1);
  ASSERT_NE(list_at, std::string::npos);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    write_file(path_, bytes.substr(0, cut));
    run_result r = run("dump", {path_});
    if (cut == list_at) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("0 attribute list sections"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1) << "cut at " << cut << "\n" << r.out;
    EXPECT_NE(r.err.find("quarb dump: E_QUARB_READ_ERROR: "), std::string::npos)
        << "cut at " << cut << "\n"
        << r.err;
    long long at = stop_offset(r.err);
    EXPECT_GE(at, 0) << r.err;
    EXPECT_LE(at, (long long)cut) << r.err;
    EXPECT_EQ(r.out.find("end of file"), std::string::npos) << "cut at " << cut;

    // The JSON form: what was read, and where and why reading stopped.
    run_result j = run("dump", {"--json", path_});
    EXPECT_EQ(j.status, 1) << "cut at " << cut;
    EXPECT_EQ(j.err, "");
    const json doc = json::parse(j.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << j.out;
    ASSERT_TRUE(doc.contains("error")) << j.out;
    EXPECT_FALSE(doc.contains("end"));
    EXPECT_LE(doc["error"]["offset"].get<long long>(), (long long)cut) << j.out;
    EXPECT_EQ(doc["error"]["reports"].at(0)["code"], "E_QUARB_READ_ERROR") << j.out;
    if (cut > list_at) {
      EXPECT_EQ(doc["definitions"].size(), 3u) << "the definitions were read";
      EXPECT_EQ(doc["error"]["section_offset"], list_at);
    }
  }
}

TEST_F(CmdDumpTest, MissingFileAndUsageErrors) {
  run_result r = run("dump", {path_ + ".missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open '" + path_ + ".missing'"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // A path that begins with '/' is a file name on every system.
  r = run("dump", {"/quarb-no-such-dir/x.qb"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot open '/quarb-no-such-dir/x.qb'"), std::string::npos) << r.err;

  r = run("dump", {"--json", path_ + ".missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["file"], path_ + ".missing");
  EXPECT_EQ(doc["error"]["message"].get<std::string>().rfind("cannot open the file: ", 0), 0u);
  EXPECT_FALSE(doc.contains("sections"));

  for (auto args : {std::initializer_list<std::string>{},
                    {"a", "b"},
                    {"-x"},
                    {"--"},
                    {"--json"},
                    {"--json=yes", "a"}}) {
    r = run("dump", args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: quarb dump [--json] FILE\n(quarb help dump shows more)\n"),
              std::string::npos)
        << r.err;
  }
  r = run("dump", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: quarb dump [--json] FILE\n", 0), 0u);
  EXPECT_NE(r.out.find("\n  --json "), std::string::npos) << r.out;
}

// Older layouts have no definitions section: the old definitions stand in, and each
// section's layout is told from its first bytes.
TEST_F(CmdDumpTest, OlderLayouts) {
  ASSERT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
  int32_t n_old = 0, int_id = 0;
  const qb_proto *old = init_old_defs(&n_old);
  for (int32_t i = 0; i < n_old; ++i)
    if (strcmp(old[i].name, "int") == 0) int_id = old[i].id;
  state_reset();
  ASSERT_GT(int_id, 0);
  ASSERT_LT(int_id, 32768); // a legacy record's short id

  struct {
    std::string bytes, layout;
  } cases[] = {
      // one record: the old id as a short item, then the int value at once
      {std::string("\x01", 1) + le32(int_id) + le32(7), "headerless"},
      {std::string("\xFF", 1) + le32(0) + "rsvd", "counted"},
      {std::string("\xFF", 1) + le32(-256070349) + "xx" + le32(0) + "rsvd", "extended"},
  };
  for (const auto &c : cases) {
    write_file(path_, c.bytes + c.bytes); // two sections
    run_result r = run("dump", {path_});
    EXPECT_EQ(r.status, 0) << c.layout << "\n" << r.err;
    EXPECT_NE(r.out.find("older layout (" + c.layout + ")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stored definitions: none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("section 2 at byte " + std::to_string(c.bytes.size()) + ", " + c.layout +
                         " layout"),
              std::string::npos)
        << r.out;
    if (c.layout == "headerless") {
      EXPECT_NE(r.out.find("1 record:\nint :\n7\n\nsection 2"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("end of file at byte " + std::to_string(2 * c.bytes.size()) +
                         ": 2 attribute list sections"),
              std::string::npos)
        << r.out;

    run_result j = run("dump", {"--json", path_});
    EXPECT_EQ(j.status, 0) << j.out;
    const json doc = json::parse(j.out);
    EXPECT_EQ(doc["layout"], c.layout);
    EXPECT_TRUE(doc["definitions"].is_null());
    EXPECT_EQ(doc["old_definitions"], n_old);
    ASSERT_EQ(doc["sections"].size(), 2u);
    EXPECT_EQ(doc["sections"][1]["offset"], c.bytes.size());
    EXPECT_EQ(doc["sections"][1]["layout"], c.layout);
    EXPECT_EQ(doc["end"], 2 * c.bytes.size());
    if (c.layout == "headerless") {
      EXPECT_EQ(values_of(doc["sections"][0]), (std::map<std::string, json>{{"int", 7}}));
    }
  }
}

// A stored value that today's types cannot take is dropped: the rest is shown, and the
// status says that not all of the file was.
TEST_F(CmdDumpTest, ATypeMissingTodayLoadsAsALocalType) {
  // tLocal exists only in the saving command: the load registers it from the stored
  // definitions and keeps its value.
  ASSERT_EQ(run("object", {"-d", "tLocal=int:3", "tLocal=1 2 3", "int=4", "-o", path_}).status, 0);
  run_result r = run("dump", {path_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tLocal :\n{\n\t1,\n\t2,\n\t3\n}\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("int :\n4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("E_QUARB_TEMP_PROTO"), std::string::npos) << r.err;
}

// quarb dump --json: every kind in its form, numbers exact and in their shortest form
// (a float as the shortest text that reads back as it), nested arrays, char arrays as
// strings, keyed lists in the numeric order of their keys.
TEST_F(CmdDumpTest, JsonShowsEveryValueExactly) {
  run_result w = run("object", {"--lenient", // a tName from two chars, zero-filled
                                "int=-5",
                                "tStringList=alpha\\nbeta",
                                "tName=h i",
                                "opaque=0a ff 10",
                                "char=x",
                                "tBool=1",
                                "double=0.1",
                                "float=0.4",
                                "tVec3=1 2.5 -0 1e-45",
                                "tFrame=1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
                                "-d",
                                "tK=tStringList:0",
                                "tK[2]=a",
                                "tK[-1]=b",
                                "tK[10]=c",
                                "-d",
                                "tD=double:3",
                                "tD=nan -inf 4.9e-324",
                                "-o",
                                path_});
  ASSERT_EQ(w.status, 0) << w.err;
  run_result r = run("dump", {"--json", path_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["file"], path_);
  EXPECT_EQ(doc["layout"], "current");
  EXPECT_EQ(doc["end"], read_file(path_).size());
  bool keyed_def = false;
  for (const json &d : doc["definitions"])
    if (d["name"] == "tK") {
      keyed_def = true;
      EXPECT_EQ(d["kind"], "string");
      EXPECT_EQ(d["dims"], json::array({0, 0, 1}));
      EXPECT_EQ(d["slots"], 2);
    }
  EXPECT_TRUE(keyed_def) << r.out;
  ASSERT_EQ(doc["sections"].size(), 1u);
  const json &section = doc["sections"][0];
  const run_result text = run("dump", {path_});
  EXPECT_NE(text.out.find("section 1 at byte " + std::to_string(section["offset"].get<int>()) +
                          ", current layout, 12 records:"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(section["records"], 12);
  EXPECT_EQ(section["loaded"], 12);
  std::map<std::string, json> v = values_of(section);
  EXPECT_EQ(v["int"], -5);
  EXPECT_EQ(v["tStringList"], json::array({"alpha", "beta"}));
  EXPECT_EQ(v["tName"], "hi");
  EXPECT_EQ(v["opaque"], "0aff10");
  EXPECT_EQ(v["char"], "x");
  EXPECT_EQ(v["tBool"], true);
  EXPECT_EQ(v["double"].get<double>(), 0.1);
  EXPECT_EQ(float(v["float"].get<double>()), 0.4f);
  EXPECT_EQ(v["tFrame"][3], json::array({13, 14, 15, 16}));
  EXPECT_EQ(v["tK"], json::parse(R"([{"key": [-1], "value": ["b"]}, {"key": [2], "value": ["a"]},
                                      {"key": [10], "value": ["c"]}])"));
  EXPECT_EQ(v["tD"][0], "NaN");
  EXPECT_EQ(v["tD"][1], "-Infinity");
  EXPECT_EQ(v["tD"][2].get<double>(), 4.9e-324);
  // The shortest forms, as written.
  for (const char *form :
       {R"("value": 0.1})", R"("value": 0.4})", R"("value": [1, 2.5, -0, 1e-45])",
        R"("value": ["NaN", "-Infinity", 5e-324])"})
    EXPECT_NE(r.out.find(form), std::string::npos) << form << "\n" << r.out;
  const json kind_of = [&] {
    json k;
    for (const json &a : section["attributes"])
      k[a["name"].get<std::string>()] = a["kind"];
    return k;
  }();
  EXPECT_EQ(kind_of["tName"], "char");
  EXPECT_EQ(kind_of["tBool"], "tBool");
  EXPECT_EQ(kind_of["tK"], "string");
}

// Stored text that JSON cannot carry as it is: a null string is null; bytes that are not
// UTF-8, or a char array with a zero byte inside, are shown as hex.
TEST_F(CmdDumpTest, JsonShowsNullAndForeignTextExactly) {
  bb file;
  file.header().i32(4);
  file.rec("tStringList", 10000, QB_F_LIST | QB_K_STRING, 10014, 0, {0, 1});
  file.rec("string", 10014, QB_K_STRING, -1, 8, {1});
  file.rec("tName", 10002, QB_F_FIXED | QB_K_CHAR, 10019, 256, {256, 1});
  file.rec("char", 10019, QB_K_CHAR, -1, 1, {1});
  file.header().i32(2);
  file.str("tStringList").i32(3).null_str().str("caf\xE9").str("caf\xC3\xA9");
  file.str("tName").raw({'a', 0, 'b'}).zeros(253);
  write_file(path_, std::string(file.bytes().begin(), file.bytes().end()));
  run_result r = run("dump", {"--json", path_});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::map<std::string, json> v = values_of(json::parse(r.out)["sections"][0]);
  EXPECT_EQ(v.at("tStringList"), json::parse(R"([null, {"hex": "636166e9"}, "caf\u00e9"])"));
  EXPECT_EQ(v.at("tName"), json({{"hex", "610062" + std::string(2 * 253, '0')}}));
}

TEST_F(CmdDumpTest, ObjectSaveFailures) {
  // Not every attribute set: nothing is written.
  run_result r = run("object", {"int=99999999999", "double=0.5", "-o", path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not written"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(path_));

  r = run("object", {"int=1", "-o", path_ + ".nodir/x.qb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open '" + path_ + ".nodir/x.qb' for writing"), std::string::npos)
      << r.err;

  for (auto args :
       {std::initializer_list<std::string>{"int=1", "-o"}, {"-o", path_, "-o", path_, "int=1"}}) {
    r = run("object", args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(exists(path_));
  }

#if !defined(_WIN32)
  // A full disk shows only when the stream's buffer goes out, at the close.
  if (exists("/dev/full")) {
    r = run("object", {"int=1", "-o", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    // The reason: the library's report when a seek flushed the buffer, else the close's.
    bool reason = r.err.find(strerror(ENOSPC)) != std::string::npos;
    for (const test_report &t : take_reports())
      reason = reason || (t.code == "E_QUARB_WRITE_ERROR" && t.params.size() == 1 &&
                          t.params[0] == strerror(ENOSPC));
    EXPECT_TRUE(reason) << r.err;
    EXPECT_TRUE(exists("/dev/full")); // a device is never removed
  }
#endif
}

// A start-up that could not read a definitions file fails the dump, in both forms, while
// what could be read is still printed.
TEST_F(CmdDumpTest, IncompleteStartUpFailsTheDumpAndStillPrints) {
  ASSERT_EQ(run("object", {"int=5", "-o", path_}).status, 0);
  const std::pair<const char *, std::string> settings[] = {
      {"ATTRIBUTES", "/quarb-no-such-dir/attributes"},
      {"USER_ATTRIBUTES", "quarb-no-such-user-file"},
  };
  for (const auto &[name, value] : settings) {
    SCOPED_TRACE(name);
    qh_env_override(name, value.c_str());
    run_result r = run("dump", {path_});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("current layout, 1 record:\nint :\n5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("quarb dump: start-up was incomplete"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("E_QUARB_OPEN_4_RD"), std::string::npos) << r.err;

    run_result j = run("dump", {"--json", path_});
    EXPECT_EQ(j.status, 1) << j.out;
    EXPECT_NE(j.err.find("quarb dump: start-up was incomplete"), std::string::npos) << j.err;
    const json doc = json::parse(j.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << j.out;
    EXPECT_EQ(doc["startup"].at(0)["code"], "E_QUARB_OPEN_4_RD") << j.out;
    EXPECT_EQ(values_of(doc["sections"].at(0)), (std::map<std::string, json>{{"int", 5}}));
    qh_env_clear_overrides();
  }
}

// What the reader reports of a file that a load cannot carry whole makes the dump fail,
// with the report on the standard error stream (text) or in the document (JSON), the
// attributes that did load still shown.
TEST_F(CmdDumpTest, WhatTheReaderSaysOfAFileFailsTheDump) {
  // A keyed list holding key 2 twice (key 5 made 2): the later entry is kept.
  ASSERT_EQ(run("object", {"-d", "tK=tStringList:0", "tK[2]=a", "tK[5]=b", "-o", path_}).status, 0);
  std::string keyed = read_file(path_);
  const std::string entry = le32(1) + le32(5) + std::string("\x01\x00", 2) + "b";
  ASSERT_NE(keyed.find(entry), std::string::npos);
  keyed.replace(keyed.find(entry), entry.size(),
                le32(1) + le32(2) + std::string("\x01\x00", 2) + "b");
  // The stored int's base id (-1, right after its flags) made 77: no stored definition.
  ASSERT_EQ(run("object", {"int=5", "-o", path_}).status, 0);
  std::string based = read_file(path_);
  const size_t int_at = based.find(std::string("\x03\x00", 2) + "int"); // its name, id, flags
  ASSERT_NE(int_at, std::string::npos);
  ASSERT_EQ(based.substr(int_at + 13, 4), le32(-1));
  based.replace(int_at + 13, 4, le32(77));
  // Two old types of one id today: the old definitions give tA 5000 and tB 5001, today's
  // tB has 5000; a headerless section holds both.
  write_file(path_ + ".old", "tA i 5000\ntB i 5001\n");
  write_file(path_ + ".site", "tB i 5000\n");
  const std::string older = std::string("\x02", 1) + le32(5000) + le32(7) + le32(5001) + le32(8);

  const struct {
    const char *name;
    std::string bytes;
    bool old_defs;
    std::string report, shown;
  } cases[] = {
      {"a key stored twice", keyed, false,
       "E_QUARB_DUPLICATE_KEY: stored 'tK': key [2] is stored more than once; the later entry "
       "is kept\n",
       "tK :\n[2] =\n{\n\tb\n}\n"},
      {"a base id that names nothing", based, false,
       "E_QUARB_UNDEFINED_BASE: stored definition 'int': base id 77 names no stored "
       "definition\n",
       "int :\n5\n"},
      {"two records on one type", older, true,
       "E_QUARB_ATTR_REPLACED: stored 'tB' lands on 'tB', which stored 'tA' gave a value "
       "earlier in the section;",
       "tB :\n8\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    qh_env_clear_overrides();
    if (c.old_defs) {
      qh_env_override("OLD_ATTRIBUTES", (path_ + ".old").c_str());
      qh_env_override("ATTRIBUTES", (path_ + ".site").c_str());
    }
    write_file(path_, c.bytes);
    run_result r = run("dump", {path_});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("quarb dump: " + c.report), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("end of file"), std::string::npos) << "read to its end";

    run_result j = run("dump", {"--json", path_});
    EXPECT_EQ(j.status, 1) << j.out;
    EXPECT_EQ(j.err, "");
    const std::string code = c.report.substr(0, c.report.find(':'));
    EXPECT_NE(j.out.find("\"code\": \"" + code + "\""), std::string::npos) << j.out;
    EXPECT_TRUE(json::parse(j.out).contains("end")) << j.out;
  }
}

} // namespace
