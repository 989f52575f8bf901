// The quarb object subcommand: attributes of a sample object set from text, its
// attribute list printed; keys, definitions, escapes and the exit statuses. Also the
// command line every subcommand shares: its help and its usage errors.
#include <initializer_list>
#include <string>

#include "cmd_fixture.h"
#include "init.h"
#include "quarb_cmd.h"
#include "registry.h"

namespace {

class CmdObjectTest : public CmdTest {
protected:
  static run_result run(std::initializer_list<const char *> args) {
    return run_command("object", args, quarb_cmd_object_to);
  }
  // The quarb command itself, as `quarb args...`, its standard streams caught.
  static run_result quarb(std::initializer_list<const char *> args) {
    std::vector<std::string> store = {"quarb"};
    for (const char *a : args)
      store.emplace_back(a);
    std::vector<char *> argv;
    for (std::string &s : store)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = quarb_main(int(store.size()), argv.data());
    run_result r{status, ::testing::internal::GetCapturedStdout(), ""};
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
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

  // A malformed -d is a usage error like any other, found before anything is set.
  for (auto args : {std::initializer_list<const char *>{"nosuch=1"},
                    {"tStringList[3]=a"},
                    {"int"},
                    {"-d"},
                    {"tVec3[x]=1"},
                    {"int=1", "-d", "bad"},
                    {"-d", "=int", "int=1"},
                    {"-d", "tX=", "int=1"},
                    {"-d", "tX=int:y", "int=1"},
                    {"-d", "tX=:3", "int=1"},
                    {"int=1", "-o", "a", "-o", "b"},
                    {"int=1", "--no-such"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 2) << *args.begin();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: quarb object"), std::string::npos);
  }
  r = run({"-d", "tBad=nosuch", "int=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "int :\n1\n\n");
  EXPECT_EQ(run({}).status, 2);
}

// Texts are read strictly: what the command prints for an attribute sets it back, junk
// is refused with its token and place (status 1, the other attributes still set), and
// --lenient reads as t_set_attr does.
TEST_F(CmdObjectTest, ReadsTextsStrictlyUnlessLenient) {
  const std::initializer_list<const char *> defs = {"-d", "tScores=int:0", "-d",
                                                    "tTable=tScores:0"};
  std::vector<const char *> args = defs;
  for (const char *a : {"tVec3={1 2 3 1}", "tStringList=p,\nq", "tTable[4]=7 8", "tTable[1]=9",
                        "tBool=1", "tChar=x"})
    args.push_back(a);
  run_result r = run_command("object", args, quarb_cmd_object_to);
  ASSERT_EQ(r.status, 0) << r.err;
  // Each attribute's printed text, given back as its TEXT, gives the same list.
  std::vector<const char *> again = defs;
  std::vector<std::string> settings;
  for (size_t at = 0; at < r.out.size();) {
    const size_t colon = r.out.find(" :\n", at), end = r.out.find("\n\n", colon);
    settings.push_back(r.out.substr(at, colon - at) + "=" +
                       r.out.substr(colon + 3, end - colon - 2));
    at = end + 2;
  }
  for (const std::string &a : settings)
    again.push_back(a.c_str());
  const run_result back = run_command("object", again, quarb_cmd_object_to);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, r.out);
  EXPECT_NE(r.out.find("tTable :\n[1] =\n{\n\t9\n}\n[4] =\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tStringList :\np,\nq\n"), std::string::npos) << r.out;

  qh_err_clear();
  r = run({"tInt=12abc", "tBool=yes", "tVec3=1 2 3", "int=5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "int :\n5\n\n");
  EXPECT_NE(r.err.find("'tInt' was not set from its text"), std::string::npos) << r.err;
  std::string reports; // the reasons the command presented
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report e{};
    if (qh_err_get(i, &e) != 0) reports += std::string(e.message) + "\n";
  }
  for (const char *part : {"token '12abc'", "not an int", "token 'yes'", "a tBool is 0 or 1",
                           "line 1, column 6", "element 4 of 4"})
    EXPECT_NE(reports.find(part), std::string::npos) << part << "\n" << reports;
  r = run({"--lenient", "tInt=12abc", "tBool=yes", "tVec3=1 2 3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tInt :\n12\n\ntBool :\n0\n\n"
                   "tVec3 :\n{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t0.000000\n}\n\n");
  // Keys: for one entry in brackets, or leniently for every count slot; no keys and no
  // keyed text leniently is a usage error as before.
  r = run({"-d", "tScores=int:0", "-d", "tTable=tScores:0", "--lenient", "tTable=[4] = 7"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("type 'tTable' takes 1 key in brackets"), std::string::npos) << r.err;
}

// The help names every option and argument and gives the text forms with examples; -h
// anywhere gives the same.
TEST_F(CmdObjectTest, HelpShowsEveryOptionAndTheTextForms) {
  const run_result r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("usage: quarb object [-d NAME=BASE[:DIM]]... [-o FILE] [--lenient] "
                        "ATTR=TEXT...\n\n"
                        "set attributes of a sample object from text and print its attribute "
                        "list.\n",
                        0),
            0u)
      << r.out;
  for (const char *part :
       {"\n  ATTR=TEXT ", "\n  -d NAME=BASE[:DIM]  ", "\n  -o FILE ", "\n  --lenient ",
        "\n  -h, --help ", "\nText forms (TEXT):\n", "'tTable[4]=7 8'",
        "\\n, \\t and \\\\ stand for", "\nExamples:\n",
        "  quarb object -d tScores=int:0 -d tTable=tScores:0", "\nExit status: "})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  EXPECT_EQ(run({"int=5", "-h"}).out, r.out);
}

// 'quarb help CMD' prints what 'quarb CMD --help' prints, for every subcommand;
// what is not a command, or not one command, is a usage error.
TEST_F(CmdObjectTest, HelpOfTheQuarbCommand) {
  const run_result list = quarb({"help"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(quarb({"--help"}).out, list.out);
  for (const quarb_command *c = quarb_commands(); c != nullptr; c = c->next) {
    EXPECT_NE(list.out.find(std::string("\n  ") + c->name + " "), std::string::npos) << c->name;
    const run_result help = quarb({"help", c->name});
    EXPECT_EQ(help.status, 0) << c->name;
    EXPECT_EQ(help.out.rfind(std::string("usage: quarb ") + c->name, 0), 0u) << help.out;
    const run_result own = quarb({c->name, "--help"});
    EXPECT_EQ(own.status, 0) << c->name;
    EXPECT_EQ(own.out, help.out) << c->name;
  }
  EXPECT_NE(quarb({"help", "object"}).out.find("\nText forms (TEXT):\n"), std::string::npos);
  // --version: the command's version and the library's it runs with.
  const run_result version = quarb({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("quarb ") + QUARB_VERSION_STRING + " (library " +
                             t_version_string() + ")\n");
  EXPECT_NE(list.out.find("quarb --version"), std::string::npos);
  for (auto args : {std::initializer_list<const char *>{},
                    {"nosuch"},
                    {"help", "nosuch"},
                    {"help", "object", "dump"},
                    {"object", "-d", "bad", "int=1"},
                    {"--version", "now"}}) {
    const run_result r = quarb(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: quarb "), std::string::npos) << r.err;
  }
}

// Every subcommand answers alike: --help to the output stream with status 0, in one
// layout; a usage error to the error stream with the reason, the usage lines and where
// the help is, status 2, nothing on the output.
TEST_F(CmdObjectTest, EverySubcommandAnswersHelpAndUsageErrorsAlike) {
  using entry = int (*)(FILE *, FILE *, int, char **);
  const struct {
    const char *name, *usage;
    entry run;
  } commands[] = {
      {"object", "usage: quarb object [-d NAME=BASE[:DIM]]... [-o FILE] [--lenient] ATTR=TEXT...\n",
       quarb_cmd_object_to},
      {"dump", "usage: quarb dump [--json] FILE\n", quarb_cmd_dump_to},
      {"upgrade", "usage: quarb upgrade [--dry-run] IN OUT\n       quarb upgrade --dry-run IN\n",
       quarb_cmd_upgrade_to},
      {"diff-defs",
       "usage: quarb diff-defs OLD NEW\n       quarb diff-defs DATAFILE\n"
       "       quarb diff-defs --against DEFS DATAFILE\n",
       quarb_cmd_diff_defs_to},
  };
  for (const auto &c : commands) {
    run_result r = run_command(c.name, std::initializer_list<const char *>{"--help"}, c.run);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
    for (const char *part :
         {"\noptions:\n", "\n  -h, --help          show this help and exit\n", "\nExit status: "})
      EXPECT_NE(r.out.find(part), std::string::npos) << c.name << ": " << part << "\n" << r.out;

    r = run_command(c.name, std::initializer_list<const char *>{"--no-such", "x"}, c.run);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, std::string("quarb ") + c.name +
                         ": unknown option '--no-such' (use -- before an argument beginning "
                         "with -)\n" +
                         c.usage + "(quarb help " + c.name + " shows more)\n");
  }
}

} // namespace
