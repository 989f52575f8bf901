// The quarb call subcommand: one call of the attribute package over the default module
// bus, its reply printed; presets of the sample object, keys, and the exit statuses.
#include <initializer_list>
#include <string>

#include "cmd_fixture.h"
#include "store_fixture.h"
#include "qh_env.h"
#include "registry.h"

// The command's entry point with its streams given (tools/cmd_call.cpp).
int quarb_cmd_call_to(FILE *out, FILE *err, int argc, char **argv);

namespace {

// Each test here runs the call subcommand inside the test process through quarb_cmd_call_to and
// checks its exit status and its two output texts. The -s settings fill the sample object first,
// then the code and its arguments make the one call. Every run starts with an empty object, so a
// test that needs a value must set it in the same run. Status 0 stands for an answered call, 1 for
// a refused one and 2 for wrong usage.
class CmdCallTest : public CmdTest {
protected:
  static run_result run(std::initializer_list<const char *> args) {
    return run_command("call", args, quarb_cmd_call_to);
  }
  // Takes the argument lists that FunctionsByName keeps as strings; a braced list of literals
  // still picks the other overload.
  static run_result run(const std::vector<std::string> &args) {
    return run_command("call", args, quarb_cmd_call_to);
  }
  static bool has(const std::string &s, const char *part) {
    return s.find(part) != std::string::npos;
  }
};

TEST_F(CmdCallTest, DescribesATypeAsThePackageReportsIt) {
  run_result r = run({"1", "tVec3"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The expected text stops at "base id: ", so the id's number is left open.
  EXPECT_TRUE(has(r.out, "reply: 0\nname: \"tVec3\"\nflags: 0x204\nbase id: ")) << r.out;
  // The value size is the whole array's: 4 elements of 4 bytes give 16.
  EXPECT_TRUE(has(r.out, "\nfields: 0\nvalue size: 16\ncount slots: 0\ndimensions: 4 1\n"))
      << r.out;
  // An id without type: the package's -120 is a failure.
  r = run({"1", "-3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "reply: -120\n");
}

TEST_F(CmdCallTest, SetsAndGetsValuesOfTheSampleObject) {
  // The command receives a backslash and an n and turns them into a newline. The comma stands
  // after alpha only, so "be\nta" stays one element with a line break inside it.
  run_result r = run({"4", "tStringList", "alpha", "be\\nta"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reply: 1\nobject:\ntStringList :\nalpha,\nbe\nta\n\n");
  r = run({"-s", "tVec3=1 2 3 4", "5", "tVec3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reply: 1\nelements (4): 1 2 3 4\n");
  // A keyed list: keys in brackets, the entry's count before its elements.
  r = run({"-s", "tStringList=x", "4", "tStringList", "only"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"4", "int", "-7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reply: 1\nobject:\nint :\n-7\n\n");
  r = run({"4", "tName", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "reply: 1\nobject:\ntName :\n")) << r.out;
  // Characters are given as elements parted by spaces, so "h i" is stored as "hi", while the count
  // is the array's full 256.
  r = run({"-s", "tName=h i", "5", "tName"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reply: 1\nelements (256):\n  \"hi\"\n");
  r = run({"12", "tReal", "2.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reply: 1\nobject:\ntReal :\n2.500000\n\n");
  r = run({"-s", "tInt=17", "13", "tInt"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The attribute's text ends in a newline, which the reply prints escaped.
  EXPECT_EQ(r.out, "reply: 1\ntext: \"17\\n\"\n");
  r = run({"-s", "tInt=3", "-s", "tReal=1", "14"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Just the two types set in this run are listed; the values of the runs above are gone.
  EXPECT_TRUE(has(r.out, "reply: 0\nattributes (2):\n  tInt: \"3\\n\"\n  tReal: ")) << r.out;
}

TEST_F(CmdCallTest, KeyedListsTakeTheirKeysInBrackets) {
  // A keyed list type from a user definitions file.
  const std::string defs = temp_file_path("quarb_call_user_defs_").string();
  write_file(defs, "tTable  tStringList[0]  -1\n");
  // The override must stand before the first run, and the file must exist until the last one,
  // because the type tTable comes from it alone.
  qh_env_override("USER_ATTRIBUTES", defs.c_str());
  run_result r = run({"4", "tTable[4]", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reply: 1\nobject:\ntTable :\n[4] =\n{\n\ta,\n\tb\n}\n\n");
  // Unlike a VALUE argument of set, the text of -s is split at its newline, so "p\nq" becomes two
  // elements and the count is 2. The entry under key 5 shows that get picks by key.
  r = run({"-s", "tTable[4]=p\\nq", "-s", "tTable[5]=r", "5", "tTable[4]"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reply: 1\ncount: 2\nelements (2):\n  \"p\"\n  \"q\"\n");
  // A key without entry: the count 0 and no elements.
  r = run({"-s", "tTable[4]=p", "5", "tTable[9]"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reply: 1\ncount: 0\nelements (0):\n");
  // Setting key 2 must leave the entry under key 1 in place, so both are looked for.
  r = run({"-s", "tTable[1]=x", "12", "tTable[2]", "y\\nz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "[1] =")) << r.out;
  EXPECT_TRUE(has(r.out, "[2] =")) << r.out;
  // Keys are counted: a keyed list wants its one, other types none.
  r = run({"5", "tTable"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "takes 1 key")) << r.err;
  r = run({"5", "tStringList[3]"});
  EXPECT_EQ(r.status, 2);
  r = run({"7", "tInt[1]"});
  EXPECT_EQ(r.status, 2);
  // Later tests would otherwise be pointed at the removed file. The checks above are EXPECTs, so a
  // failed one still reaches this cleanup.
  qh_env_clear_overrides();
  remove(defs.c_str());
}

TEST_F(CmdCallTest, CreatesTypesAndCopiesObjects) {
  run_result r = run({"15", "tNew", "int", "3", "1", "-1", "0x200"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "reply: ")) << r.out;
  // The reply of create is the new type's id, whose number is not fixed here; 0 means that no type
  // was made.
  EXPECT_FALSE(has(r.out, "reply: 0\n")) << r.out;
  // A list dimension wants the list flag.
  r = run({"15", "tNew", "int", "0", "0", "-1", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "reply: 0\n");
  EXPECT_TRUE(has(r.err, "E_QUARB_DIM_FLAG_MISMATCH")) << r.err;
  // The same arguments as the refused call except for the flags: with 0x400 the dimension 0 is
  // accepted.
  r = run({"15", "tNew", "int", "0", "0", "-1", "0x400"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"15", "tNew", "nothing", "1", "0", "0", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "E_QUARB_BASE_NOT_FOUND")) << r.err;
  r = run({"-s", "tInt=5", "8"});
  EXPECT_EQ(r.status, 0) << r.err;
  // For copy the reply 0 is success, unlike for create, where it is the failure.
  EXPECT_EQ(r.out, "reply: 0\nobject:\ntInt :\n5\n\ncopy:\ntInt :\n5\n\n");
  r = run({"9"});
  EXPECT_EQ(r.status, 0); // an answer, not a failure
  EXPECT_EQ(r.out, "reply: 0\n");
  r = run({"11", "tVec3"});
  // The kind is a character code, printed as a number and as the letter: 114 is 'r'.
  EXPECT_EQ(r.out, "reply: 114 ('r')\n");
}

TEST_F(CmdCallTest, RefusedCallsFailAndUsageErrorsGiveTwo) {
  // The package refuses a fixed array with too few elements.
  run_result r = run({"4", "tVec3", "1", "2", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "reply: -1\n")) << r.out;
  EXPECT_TRUE(has(r.err, "E_QUARB_SHORT_ARRAY")) << r.err;
  // No reply for a code outside the package.
  r = run({"17"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "no reply")) << r.out;
  // An -s the library refuses stops before the call.
  r = run({"-s", "tInt=99999999999", "9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The first entry spells out its type because the nested braces after it give the compiler
  // nothing to deduce args from. An unknown type name counts as wrong usage, whereas the unknown
  // id -3 above goes to the package and gives status 1.
  for (auto args : {std::initializer_list<const char *>{},
                    {"x"},
                    {"1"},
                    {"1", "tNoSuchType"},
                    {"1", "tVec3", "extra"},
                    {"4", "tInt"},
                    {"4", "tInt", "1", "2"},
                    {"4", "tInt", "one"},
                    {"15", "a", "b", "c", "0", "0", "0"},
                    {"-s"},
                    {"-s", "noequals", "2"},
                    {"2", "extra"}}) {
    std::string joined;
    for (const char *a : args)
      joined += std::string(a) + " ";
    // Names the failing argument list in the message, since all cases share the same checks.
    SCOPED_TRACE(joined);
    r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "usage: quarb call")) << r.err;
  }
}

TEST_F(CmdCallTest, HelpExplainsEveryCode) {
  run_result r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  // The trailing blank after a signature guards against a longer argument list passing as a match;
  // for create the newline does this.
  for (const char *line :
       {"  1  describe TYPE ", "  2  startup ", "  3  id NAME ", "  4  set TYPE VALUE... ",
        "  5  get TYPE ", "  6  clear ", "  7  delete TYPE ", "  8  copy ", "  9  any ",
        "  10 has TYPE ", "  11 kind TYPE ", "  12 set-text TYPE TEXT ", "  13 text TYPE ",
        "  14 texts ", "  15 create NAME BASE DIM CLASS ID FLAGS\n", "  16 vesk TYPE ",
        "Exit status"})
    EXPECT_TRUE(has(r.out, line)) << line;
  EXPECT_FALSE(reg_ready()); // nothing was brought up
}

// A function's name stands for its code.
TEST_F(CmdCallTest, FunctionsByName) {
  const struct {
    std::vector<std::string> by_name, by_code;
  } cases[] = {
      {{"describe", "tVec3"}, {"1", "tVec3"}},
      {{"-s", "tStringList=p\\nq", "get", "tStringList"},
       {"-s", "tStringList=p\\nq", "5", "tStringList"}},
      {{"set", "tVec3", "1", "2", "3", "4"}, {"4", "tVec3", "1", "2", "3", "4"}},
      {{"set-text", "int", "7"}, {"12", "int", "7"}},
      {{"kind", "int"}, {"11", "int"}},
  };
  for (const auto &c : cases) {
    // The trace shows the function's name: index 2 after an -s and its setting, as in "-s",
    // "tStringList=p\nq", "get", otherwise index 0.
    SCOPED_TRACE(c.by_name[c.by_name.size() > 2 && c.by_name[0] == "-s" ? 2 : 0]);
    // The two runs are compared with each other, not with fixed texts, so a changed output format
    // does not touch this test.
    run_result a = run(c.by_name), b = run(c.by_code);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
  }
  run_result r = run({"nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "CODE is a number or a function's name, not 'nope'")) << r.err;
}

} // namespace
