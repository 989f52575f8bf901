// The quarb command's standard output: a write that is lost (a full device, a file-size
// limit) is reported and fails the command, whichever subcommand wrote it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd_fixture.h"
#include "qh_env.h"
#include "quarb_cmd.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

struct child_result {
  int status = -1; // exit status, -1 when the child did not exit
  std::string err;
};

// Runs `quarb args...` in a child whose standard output is the file at out_path (opened
// for writing), under a file-size limit of limit bytes when limit >= 0, and ends it as the
// program's main does.
child_result run_quarb(const std::vector<std::string> &args, const char *out_path,
                       long long limit = -1, const std::string *input = nullptr) {
  std::string err_path;
  FILE *err = capture_stream(&err_path);
  if (err == nullptr) return {};
  // The standard input, when given, is a pipe holding input (less than a pipe's buffer).
  int in[2] = {-1, -1};
  if (input != nullptr &&
      (pipe(in) != 0 || write(in[1], input->data(), input->size()) != ssize_t(input->size()))) {
    fclose(err);
    return {};
  }
  if (in[1] >= 0) close(in[1]);
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fileno(err), 2) < 0) _exit(99);
    if (in[0] >= 0 && dup2(in[0], 0) < 0) _exit(99);
    if (limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl {
        rlim_t(limit), rlim_t(limit)
      };
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(99);
    }
    std::vector<std::string> store = {"quarb"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : store)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    const int status = quarb_main(int(store.size()), argv.data());
    _exit(quarb_finish_output(stdout, stderr, status));
  }
  if (in[0] >= 0) close(in[0]);
  child_result r;
  int ws = 0;
  if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.err = read_all(err);
  remove(err_path.c_str());
  return r;
}

class CmdOutputTest : public CmdTest {
protected:
  void SetUp() override {
    CmdTest::SetUp();
    data_ = ::testing::TempDir() + "quarb_output_" + std::to_string(getpid()) + ".qb";
    // A data file whose listing is some kilobytes long.
    std::string text;
    for (int i = 0; i < 200; ++i)
      text += "line number " + std::to_string(i) + "\\n";
    const std::vector<std::string> args = {"-o", data_, "tStringList=" + text};
    run_result r = run_command("object", args, quarb_cmd_object_to);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override {
    remove(data_.c_str());
    CmdTest::TearDown();
  }
  std::string data_;
};

TEST_F(CmdOutputTest, EveryCommandFailsWhenItsOutputIsLost) {
  const std::string defs = QUARB_SOURCE_DIR "/data/attributes";
  const std::vector<std::vector<std::string>> commands = {
      {"types"},
      {"types", "--old"},
      {"check", defs},
      {"object", "int=5"},
      {"dump", data_},
      {"dump", "--json", data_},
      {"upgrade", "--dry-run", data_},
      {"diff-defs", defs, defs},
      {"diff-defs", data_},
      {"call", "1", "tVec3"},
      {"help"},
      {"help", "dump"},
      {"--help"},
      {"dump", "--help"},
      {"--version"},
  };
  for (const auto &args : commands) {
    std::string line;
    for (const std::string &a : args)
      line += " " + a;
    SCOPED_TRACE("quarb" + line);
    // Each succeeds when its output can be written...
    const std::string out_path = data_ + ".out";
    child_result ok = run_quarb(args, out_path.c_str());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_FALSE(read_file(out_path).empty());
    remove(out_path.c_str());
    // ...and fails, saying why, when it cannot.
    child_result full = run_quarb(args, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("quarb: the standard output could not be written"), std::string::npos)
        << full.err;
  }
}

TEST_F(CmdOutputTest, AListingCutByAFileSizeLimitFails) {
  const std::string out_path = data_ + ".out";
  child_result whole = run_quarb({"dump", data_}, out_path.c_str());
  ASSERT_EQ(whole.status, 0) << whole.err;
  const size_t size = read_file(out_path).size();
  ASSERT_GT(size, 2048u);
  child_result cut = run_quarb({"dump", data_}, out_path.c_str(), 1024);
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("could not be written: File too large"), std::string::npos) << cut.err;
  EXPECT_EQ(read_file(out_path).size(), 1024u);
  remove(out_path.c_str());
}

} // namespace
#endif

#if !defined(_WIN32)
namespace {

// "-" reads a data file from the standard input, a pipe: dump (both forms), diff-defs and
// upgrade give what they give for the file itself.
TEST_F(CmdOutputTest, TheStandardInputIsADataFile) {
  const std::string bytes = read_file(data_), out_path = data_ + ".out";
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"dump"}, {"dump", "--json"}, {"diff-defs"}, {"upgrade", "--dry-run"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    std::vector<std::string> by_name = args, by_pipe = args;
    by_name.push_back(data_);
    by_pipe.push_back("-");
    child_result named = run_quarb(by_name, out_path.c_str());
    const std::string want = read_file(out_path);
    child_result piped = run_quarb(by_pipe, out_path.c_str(), -1, &bytes);
    EXPECT_EQ(piped.status, named.status) << piped.err;
    std::string got = read_file(out_path), expected = want;
    for (std::string *t : {&got, &expected}) // the file's name as the output gives it
      for (const std::string &name : {data_, std::string("-")})
        for (size_t at; (at = t->find(name)) != std::string::npos;)
          t->replace(at, name.size(), "FILE");
    EXPECT_EQ(got, expected);
  }
  remove(out_path.c_str());
}

} // namespace
#endif

namespace {

// After an incomplete start-up the command says which setting named each file it could
// not read, how the name became a path, and what to set.
TEST(CmdSettings, AFileThatCannotBeReadIsExplainedBySetting) {
  qh_err_set_quiet(1);
  qh_env_override("ATTRIBUTES", "v2.defs");
  qh_env_override("USER_ATTRIBUTES", "mine.defs");
  qh_env_override("QUARB_USER_DIR", ::testing::TempDir().c_str());
  std::string path;
  FILE *f = capture_stream(&path); // an empty data file
  fclose(f);
  run_result r = run_command("dump", std::vector<std::string>{path}, quarb_cmd_dump_to);
  qh_env_clear_overrides();
  remove(path.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quarb: ATTRIBUTES='v2.defs' names '"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("v2.defs': a relative name is taken from the data directory "
                       "(QUARB_DATA_DIR, else the shipped definitions), not the current "
                       "directory; that file cannot be read: set ATTRIBUTES to the file to "
                       "read (an absolute path is taken as it is), or QUARB_DATA_DIR\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("quarb: USER_ATTRIBUTES='mine.defs' names '"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("OLD_ATTRIBUTES"), std::string::npos) << r.err; // it was read
  qh_err_clear();
}

} // namespace

#if !defined(_WIN32)
namespace {

// check --json and types --json: one document each, with the command, its status and what
// the text form says.
TEST_F(CmdOutputTest, CheckAndTypesWriteOneJsonDocument) {
  const std::string defs = data_ + ".defs", out_path = data_ + ".out";
  write_file(defs, "tA i 5000 todo\ntB i 5001\n");
  child_result r = run_quarb({"check", "--json", defs, defs + ".missing"}, out_path.c_str());
  EXPECT_EQ(r.status, 1) << r.err;
  nlohmann::json doc = nlohmann::json::parse(read_file(out_path));
  EXPECT_EQ(doc["command"], "check");
  EXPECT_EQ(doc["status"], 1);
  EXPECT_EQ(doc["types_defined"], 2);
  EXPECT_EQ(doc["lines_refused"], 1);
  EXPECT_EQ(doc["class_only"], 1);
  EXPECT_EQ(doc["unreadable"], 1);
  ASSERT_EQ(doc["reports"].size(), 2u);
  EXPECT_EQ(doc["reports"][0]["line"], 1);
  EXPECT_EQ(doc["reports"][0]["code"], "E_QUARB_BAD_CLASS");
  EXPECT_TRUE(doc["reports"][1]["line"].is_null());
  EXPECT_EQ(doc["reports"][1]["code"], "E_QUARB_OPEN_4_RD");

  r = run_quarb({"types", "--json"}, out_path.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  doc = nlohmann::json::parse(read_file(out_path));
  EXPECT_EQ(doc["command"], "types");
  EXPECT_EQ(doc["startup"]["complete"], true);
  bool found = false;
  for (const auto &t : doc["types"])
    if (t["name"] == "tVec3") {
      found = true;
      EXPECT_EQ(t["kind"], "float");
      EXPECT_EQ(t["dims"], nlohmann::json::array({4, 1}));
    }
  EXPECT_TRUE(found) << doc.dump();
  remove(defs.c_str());
  remove(out_path.c_str());
}

} // namespace
#endif
