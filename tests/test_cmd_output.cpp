// The quarb command's standard output: a write that is lost (a full device, a file-size
// limit) is reported and fails the command, whichever subcommand wrote it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_fixture.h"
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
                       long long limit = -1) {
  std::string err_path;
  FILE *err = capture_stream(&err_path);
  if (err == nullptr) return {};
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fileno(err), 2) < 0) _exit(99);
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
