// Fixture for the quarb command's subcommands: each runs in the test program with its
// output and error streams caught in temporary files and handed back as text.
#ifndef QUARB_TEST_CMD_FIXTURE_H
#define QUARB_TEST_CMD_FIXTURE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "commands.h"
#include "test_util.h"

// What a subcommand gave: its exit status and the text of its two streams.
struct run_result {
  int status;
  std::string out, err;
};

// Every byte of f from its start; closes f.
inline std::string read_all(FILE *f) {
  std::string s;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;)
    s += char(c);
  fclose(f);
  return s;
}

// The bytes of the file at path, empty when it cannot be opened.
inline std::string read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  return f != nullptr ? read_all(f) : std::string();
}

// A stream on a new file under the test's temporary directory, its name unique to the
// process and the call (tmpfile() is not used: on Windows it creates its file in the
// drive root, where test processes running side by side collide).
inline FILE *capture_stream(std::string *path) {
  static int serial = 0;
#if defined(_WIN32)
  int pid = _getpid();
#else
  int pid = int(getpid());
#endif
  *path = ::testing::TempDir() + "quarb_capture_" + std::to_string(pid) + "_" +
          std::to_string(++serial);
  return fopen(path->c_str(), "w+b");
}

// Writes bytes as the whole file at path.
inline void write_file(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(fclose(f), 0);
}

inline bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// An int32 as the four little-endian bytes of a data file.
inline std::string le32(int32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i)
    s += char((uint32_t(v) >> (8 * i)) & 0xFF);
  return s;
}

// Runs a subcommand as `name args...`: call(out, err, argc, argv) is its entry point,
// quarb_cmd_object_to and the like, or a wrapper around one. args is any range of
// strings or C strings.
template <class Args, class Call>
run_result run_command(const char *name, const Args &args, Call &&call) {
  std::vector<std::string> store = {name};
  for (const auto &a : args)
    store.emplace_back(a);
  std::vector<char *> argv;
  for (std::string &s : store)
    argv.push_back(s.data());
  std::string out_path, err_path;
  FILE *out = capture_stream(&out_path), *err = capture_stream(&err_path);
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "no temporary file";
    if (out != nullptr) fclose(out);
    if (err != nullptr) fclose(err);
    remove(out_path.c_str());
    remove(err_path.c_str());
    return {-1, "", ""};
  }
  int status = call(out, err, int(argv.size()), argv.data());
  run_result r{status, read_all(out), read_all(err)};
  remove(out_path.c_str());
  remove(err_path.c_str());
  return r;
}

// The error stack silent and emptied after each test, attribute undo recording back on
// (the subcommands switch it off).
class CmdTest : public ::testing::Test {
protected:
  void SetUp() override { qh_err_set_quiet(1); }
  void TearDown() override {
    qh_err_clear();
    t_set_attributes_undo(1);
  }
};

#endif
