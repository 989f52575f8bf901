// The quarb object subcommand: attributes of a sample object set from text, its
// attribute list printed; keys, definitions, escapes and the exit statuses.
#include <initializer_list>
#include <string>

#include "cmd_fixture.h"
#include "init.h"
#include "registry.h"

namespace {

class CmdObjectTest : public CmdTest {
protected:
  static run_result run(std::initializer_list<const char *> args) {
    return run_command("object", args, quarb_cmd_object_to);
  }
};

TEST_F(CmdObjectTest, SetsAttributesFromTextAndPrintsTheList) {
  run_result r = run({"tVec3=1 2 3 1", "tStringList=alpha\\nbeta", "int=5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tVec3 :\n{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t1.000000\n}\n\n"
                   "tStringList :\nalpha,\nbeta\n\n"
                   "int :\n5\n\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CmdObjectTest, DefinesTypesAndTakesKeysInBrackets) {
  run_result r =
      run({"-d", "tIntList=int:0", "-d", "tTable=tIntList:0", "tTable[4]=7, 8", "tTable[1]=9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tTable :\n[1] =\n{\n\t9\n}\n[4] =\n{\n\t7,\n\t8\n}\n\n");
}

TEST_F(CmdObjectTest, FailuresAndUsageErrors) {
  // A refused text: status 1, the other attributes still set and printed.
  run_result r = run({"int=99999999999", "double=0.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "double :\n0.500000\n\n");
  EXPECT_NE(r.err.find("'int' was not set"), std::string::npos) << r.err;

  for (auto args : {std::initializer_list<const char *>{"nosuch=1"},
                    {"tStringList[3]=a"},
                    {"int"},
                    {"-d"},
                    {"tVec3[x]=1"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 2) << *args.begin();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: quarb object"), std::string::npos);
  }
  r = run({"-d", "tBad=nosuch", "int=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "int :\n1\n\n");
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: quarb object", 0), 0u);
  EXPECT_EQ(run({}).status, 2);
}

} // namespace
