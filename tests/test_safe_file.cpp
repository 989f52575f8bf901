// Replacing a user's file: quarb::safe_file, and the writers that use it (quarb::save to a
// path, quarb object -o, quarb upgrade). A write that fails at any byte leaves the previous
// file as it was and no temporary file behind; a killed writer leaves the old file or the
// whole new one, and its temporary file goes with the next write; links are written
// through, permissions kept, devices and pipes written directly.
#include "quarb_safe_file.hpp" // first: it needs nothing but the standard library

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "failing_new.h"
#include "quarb.hpp"
#include "state.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
const long kOwnPid = long(_getpid());
#else
const long kOwnPid = long(getpid());
#endif
// No process has this id: above every system's largest (and a multiple of four, as the
// ids of Windows are).
const long kNoPid = 2147483644L;

// Each test in a directory of its own, removed afterwards.
class SafeFileTest : public CmdTest {
protected:
  void SetUp() override {
    CmdTest::SetUp();
    dir_ = temp_file_path("quarb_safe_file_");
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    state_reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    CmdTest::TearDown();
  }
  std::string at(const std::string &name) const { return (dir_ / name).string(); }
  // The temporary files in dir (the test's directory when empty), by name.
  std::vector<std::string> leftovers(const fs::path &dir = {}) const {
    std::vector<std::string> v;
    for (const fs::directory_entry &e : fs::directory_iterator(dir.empty() ? dir_ : dir)) {
      const std::string n = e.path().filename().string();
      if (n.find(".quarb-tmp-") != std::string::npos || n.find(".upgrade-") != std::string::npos)
        v.push_back(n);
    }
    return v;
  }
  // Replaces path by bytes through a safe_file; the failure's message, or "" on success.
  static std::string replace(const fs::path &path, const std::string &bytes) {
    quarb::safe_file out(path);
    if (!out.open()) return out.message();
    if (fwrite(bytes.data(), 1, bytes.size(), out.stream()) != bytes.size()) {
      // the stream's error flag fails commit()
    }
    if (!out.commit()) return out.message();
    return "";
  }
  fs::path dir_;
};

// ---- the steps of one replacement ----

// Between finish() and commit() the new file is complete beside the old one, which
// stays as it was; commit() puts it in place. Without commit() nothing changes.
TEST_F(SafeFileTest, FinishedFileCanBeReadBackBeforeItIsPutInPlace) {
  const std::string target = at("a.qb");
  write_file(target, "old");
  {
    quarb::safe_file out(target);
    ASSERT_TRUE(out.open()) << out.message();
    EXPECT_FALSE(out.direct());
    EXPECT_TRUE(out.replacing());
    ASSERT_NE(out.stream(), nullptr);
    ASSERT_GE(fputs("new bytes", out.stream()), 0);
    ASSERT_TRUE(out.finish()) << out.message();
    EXPECT_EQ(out.stream(), nullptr);
    EXPECT_EQ(out.temp_path().parent_path(), dir_);
    EXPECT_EQ(out.temp_path().filename().string().rfind(
                  "a.qb.quarb-tmp-" + std::to_string(kOwnPid) + "-", 0),
              0u)
        << out.temp_path();
    EXPECT_EQ(read_file(out.temp_path().string()), "new bytes");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_TRUE(out.commit()) << out.message();
    EXPECT_TRUE(out.replaced());
    EXPECT_EQ(*out.message(), '\0');
  }
  EXPECT_EQ(read_file(target), "new bytes");
  EXPECT_TRUE(leftovers().empty());

  for (bool finish : {false, true}) { // given up: the old file stays, the new one goes
    {
      quarb::safe_file out(target);
      ASSERT_TRUE(out.open());
      fputs("abandoned", out.stream());
      if (finish) {
        ASSERT_TRUE(out.finish());
      }
    }
    EXPECT_EQ(read_file(target), "new bytes");
    EXPECT_TRUE(leftovers().empty());
  }

  // A new file; a target in a directory that does not exist.
  EXPECT_EQ(replace(at("new.qb"), "fresh"), "");
  EXPECT_EQ(read_file(at("new.qb")), "fresh");
  const std::string why = replace(dir_ / "no" / "b.qb", "x");
  EXPECT_NE(why.find("cannot open '" + (dir_ / "no" / "b.qb").string() +
                     "' for writing: cannot create '" + (dir_ / "no" / "b.qb").string() +
                     ".quarb-tmp-"),
            std::string::npos)
      << why;
  EXPECT_EQ(why.find("untouched"), std::string::npos) << "nothing was there: " << why;
}

// A write error stays with the stream: finish() finds it, removes the new file and says
// the old one is untouched. A failed rename does the same.
TEST_F(SafeFileTest, FailuresRemoveTheNewFileAndSaySo) {
  const std::string target = at("a.qb");
  write_file(target, "old");
#if !defined(_WIN32)
  {
    quarb::safe_file out(target);
    ASSERT_TRUE(out.open());
    fputs("partial", out.stream());
    fflush(out.stream());
    // A read from a write-only stream sets its error flag, as a failed write does.
    EXPECT_EQ(fgetc(out.stream()), EOF);
    ASSERT_NE(ferror(out.stream()), 0);
    EXPECT_FALSE(out.finish());
    EXPECT_FALSE(out.commit());
    const std::string why = out.message();
    EXPECT_EQ(why.rfind("cannot write '" + out.temp_path().string() + "': ", 0), 0u) << why;
    EXPECT_NE(why.find("; '" + target + "' is untouched"), std::string::npos) << why;
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_EQ(read_file(target), "old");
#endif

  // The target became a directory that is not empty before the rename.
  {
    quarb::safe_file out(target);
    ASSERT_TRUE(out.open());
    fputs("new", out.stream());
    ASSERT_TRUE(out.finish());
    ASSERT_TRUE(fs::remove(target));
    ASSERT_TRUE(fs::create_directory(target));
    write_file(target + "/inside", "x");
    EXPECT_FALSE(out.commit());
    EXPECT_FALSE(out.replaced());
    const std::string why = out.message();
    EXPECT_EQ(
        why.rfind("cannot put '" + out.temp_path().string() + "' in place of '" + target + "': ",
                  0),
        0u)
        << why;
    EXPECT_NE(out.error(), 0);
  }
  EXPECT_EQ(read_file(target + "/inside"), "x");
  EXPECT_TRUE(leftovers().empty());
}

// A new file that another program holds open (a virus scanner) cannot be renamed on
// Windows: the target stays as it was and the message says what failed, and that the new
// file could not be removed while it was held. Elsewhere the rename goes ahead.
TEST_F(SafeFileTest, ANewFileHeldOpenElsewhere) {
  const std::string target = at("a.qb");
  write_file(target, "old");
  quarb::safe_file out(target);
  ASSERT_TRUE(out.open());
  fputs("new", out.stream());
  ASSERT_TRUE(out.finish());
  const std::string temp = out.temp_path().string();
  FILE *held = fopen(temp.c_str(), "rb");
  ASSERT_NE(held, nullptr);
  const bool ok = out.commit();
  fclose(held);
#if defined(_WIN32)
  EXPECT_FALSE(ok);
  EXPECT_EQ(read_file(target), "old");
  const std::string why = out.message();
  EXPECT_EQ(why.rfind("cannot put '" + temp + "' in place of '" + target + "': ", 0), 0u) << why;
  EXPECT_NE(why.find("'" + target + "' is untouched"), std::string::npos) << why;
#else
  EXPECT_TRUE(ok) << out.message();
  EXPECT_EQ(read_file(target), "new");
#endif
}

// Every allocation of a replacement failed in turn: a failure is ENOMEM with the old file
// as it was and nothing left behind, never an exception.
TEST_F(SafeFileTest, AFailedAllocationLeavesTheOldFile) {
  const fs::path target = dir_ / "a.qb";
  write_file(target.string(), "old");
  bool done = false;
  for (long k = 0; k < 1000 && !done; ++k) {
    SCOPED_TRACE(k);
    quarb::safe_file out(target);
    bool ok = false;
    {
      failing_new fail(k);
      ok = out.open() && fputs("new", out.stream()) >= 0 && out.commit();
      done = !fail.disarm();
    }
    EXPECT_EQ(ok, done) << out.message();
    if (!ok) {
      EXPECT_EQ(out.error(), ENOMEM);
      EXPECT_STREQ(out.message(), "out of memory");
      EXPECT_EQ(read_file(target.string()), "old");
    }
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(read_file(target.string()), "new");
}

// ---- temporary files of writers that were killed ----

// The next write of a target removes its temporary files whose process is gone, of this
// helper and of earlier upgrade commands; those of a live process, of other targets, and
// names of another form stay.
TEST_F(SafeFileTest, StaleTemporaryFilesOfTheTargetAreRemoved) {
  const std::string dead = std::to_string(kNoPid), live = std::to_string(kOwnPid);
  const std::vector<std::string> gone = {"a.qb.quarb-tmp-" + dead + "-1",
                                         "a.qb.quarb-tmp-" + dead + "-20", "a.qb.upgrade-" + dead};
  const std::vector<std::string> kept = {
      "a.qb.quarb-tmp-" + live + "-99", // a writer of this process, at work
      "a.qb.upgrade-" + live,
      "b.qb.quarb-tmp-" + dead + "-1", // another target's
      "a.qb.quarb-tmp-" + dead,        // no serial number
      "a.qb.quarb-tmp-" + dead + "-1x", "a.qb.quarb-tmp--1",
      "a.qb.upgrade-" + dead + "-1",    "xa.qb.upgrade-" + dead,
  };
  write_file(at("a.qb"), "old");
  for (const std::string &n : gone)
    write_file(at(n), "stale");
  for (const std::string &n : kept)
    write_file(at(n), "kept");
  ASSERT_TRUE(fs::create_directory(at("a.qb.quarb-tmp-" + dead + "-2"))); // not a file
  EXPECT_EQ(replace(at("a.qb"), "new"), "");
  EXPECT_EQ(read_file(at("a.qb")), "new");
  for (const std::string &n : gone)
    EXPECT_FALSE(exists(at(n))) << n;
  for (const std::string &n : kept)
    EXPECT_EQ(read_file(at(n)), "kept") << n;
  EXPECT_TRUE(fs::is_directory(at("a.qb.quarb-tmp-" + dead + "-2")));
}

#if !defined(_WIN32)

// ---- links, permissions, devices and pipes ----

// A chain of symbolic links is written through: the links stay, the final target is
// replaced, and its temporary file was beside it. A dangling link makes its target.
TEST_F(SafeFileTest, SymbolicLinksAreWrittenThrough) {
  fs::create_directory(dir_ / "real");
  fs::create_directory(dir_ / "links");
  write_file(at("real/a.qb"), "old");
  fs::create_symlink("../real/a.qb", dir_ / "links" / "one");
  fs::create_symlink(dir_ / "links" / "one", dir_ / "two"); // absolute
  {
    quarb::safe_file out(dir_ / "two");
    ASSERT_TRUE(out.open()) << out.message();
    EXPECT_EQ(out.temp_path().parent_path(), dir_ / "links" / ".." / "real");
    fputs("new", out.stream());
    ASSERT_TRUE(out.commit()) << out.message();
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "two"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "one"));
  EXPECT_EQ(read_file(at("real/a.qb")), "new");
  for (const char *d : {"", "real", "links"})
    EXPECT_TRUE(leftovers(dir_ / d).empty()) << d;

  fs::create_symlink("real/new.qb", dir_ / "dangling");
  EXPECT_EQ(replace(dir_ / "dangling", "made"), "");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(read_file(at("real/new.qb")), "made");

  fs::create_symlink("loop", dir_ / "loop");
  const std::string why = replace(dir_ / "loop", "x");
  EXPECT_NE(why.find("cannot follow the symbolic link"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop"));
}

// A replaced file keeps its permission bits (and, where the writer may set them, its
// owner and group); a new file gets 0666 less the umask, as fopen gives it.
TEST_F(SafeFileTest, PermissionsAreKept) {
  const mode_t umask_before = umask(022);
  for (mode_t mode : {0600, 0640, 0664, 0751, 0444}) {
    SCOPED_TRACE(mode);
    const std::string target = at("a.qb");
    write_file(target, "old");
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    const std::string why = replace(target, "new");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (mode == 0444 && geteuid() != 0) { // a file the writer may not write stays
      EXPECT_NE(why.find("Permission denied; '" + target + "' is untouched"), std::string::npos)
          << why;
      EXPECT_EQ(read_file(target), "old");
    } else {
      EXPECT_EQ(why, "");
      EXPECT_EQ(read_file(target), "new");
    }
    fs::remove(target);
  }
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
    umask(mask);
    const std::string target = at("new" + std::to_string(mask) + ".qb");
    EXPECT_EQ(replace(target, "new"), "");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << mask;
  }
  umask(umask_before);
  if (geteuid() == 0) { // the owner and group stay
    const std::string target = at("owned.qb");
    write_file(target, "old");
    ASSERT_EQ(chown(target.c_str(), 4321, 8765), 0);
    EXPECT_EQ(replace(target, "new"), "");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
}

// A device or a pipe is written directly: no temporary file, the device or pipe stays,
// and a failure of its writes is told.
TEST_F(SafeFileTest, DevicesAndPipesAreWrittenDirectly) {
  {
    quarb::safe_file out("/dev/null");
    ASSERT_TRUE(out.open()) << out.message();
    EXPECT_TRUE(out.direct());
    EXPECT_TRUE(out.temp_path().empty());
    fputs("gone", out.stream());
    EXPECT_TRUE(out.finish());
    EXPECT_TRUE(out.commit());
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(leftovers("/dev").empty());

  // A pipe with its reader open: the bytes arrive there.
  const std::string fifo = at("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  EXPECT_EQ(replace(fifo, "through the pipe"), "");
  char buf[64] = {};
  EXPECT_EQ(read(rd, buf, sizeof buf), ssize_t(strlen("through the pipe")));
  EXPECT_STREQ(buf, "through the pipe");
  close(rd);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(leftovers().empty());

  // A name of an open pipe (as /dev/stdout is one) is the pipe, not a file to follow.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(replace("/dev/fd/" + std::to_string(fds[1]), "through the descriptor"), "");
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(read(fds[0], buf, sizeof buf), ssize_t(strlen("through the descriptor")));
  EXPECT_STREQ(buf, "through the descriptor");
  close(fds[0]);
  close(fds[1]);

  if (exists("/dev/full")) {
    const std::string why = replace("/dev/full", "x");
    EXPECT_EQ(why, "cannot write '/dev/full': " + std::string(strerror(ENOSPC)));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
  }
}

// ---- every writer, its writes failed at every byte ----

// What a child process gave: its exit status (-1: it did not exit) and what it wrote to
// its error stream.
struct child_result {
  int status;
  std::string err;
};

// Runs fn in a child process whose files cannot grow past limit bytes (a write beyond
// fails with EFBIG; SIGXFSZ is ignored). fn writes its reasons to the stream it is given,
// a pipe, and returns the exit status.
child_result run_limited(rlim_t limit, const std::function<int(FILE *err)> &fn) {
  int fds[2];
  if (pipe(fds) != 0) return {-2, "no pipe"};
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      limit, limit
    };
    FILE *err = fdopen(fds[1], "w");
    if (err == nullptr || setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(99);
    const int status = fn(err);
    fflush(err);
    _exit(status);
  }
  close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    err.append(buf, size_t(n));
  }
  close(fds[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return {-2, "no child"};
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, err};
}

// Runs a subcommand with out to /dev/null and err as given.
int run_cmd(int (*cmd)(FILE *, FILE *, int, char **), const std::vector<std::string> &args,
            FILE *err) {
  std::vector<std::string> store(args);
  std::vector<char *> argv;
  for (std::string &s : store)
    argv.push_back(s.data());
  FILE *out = fopen("/dev/null", "w");
  const int status = cmd(out, err, int(argv.size()), argv.data());
  fclose(out);
  return status;
}

// The writer, run with its files' size limited at every byte from 0 to the new file's
// size: below it the save fails with status 1 and says that the previous file (path,
// holding previous) is untouched, which it is, byte for byte; at it the new file is
// there. No temporary file is ever left.
void sweep(const std::string &path, const std::string &previous,
           const std::function<int(FILE *)> &writer,
           const std::function<std::vector<std::string>()> &leftovers) {
  write_file(path, previous);
  const child_result whole = run_limited(RLIM_INFINITY, writer);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string next = read_file(path);
  ASSERT_NE(next, previous);
  ASSERT_FALSE(next.empty());
  for (size_t n = 0; n <= next.size(); ++n) {
    SCOPED_TRACE("files limited to " + std::to_string(n) + " of " + std::to_string(next.size()) +
                 " bytes");
    write_file(path, previous);
    const child_result r = run_limited(rlim_t(n), writer);
    if (n < next.size()) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(read_file(path), previous);
      EXPECT_NE(r.err.find(strerror(EFBIG)), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("'" + path + "' is untouched"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(path), next);
    }
    EXPECT_TRUE(leftovers().empty());
    if (::testing::Test::HasFailure()) break; // one offset tells it
  }
}

TEST_F(SafeFileTest, EveryWriterLeavesThePreviousFileWhenItsWritesFail) {
  // The previous file: a data file of other values.
  const std::string previous_file = at("previous.qb");
  ASSERT_EQ(run_command("object", std::vector<std::string>{"int=1", "-o", previous_file},
                        quarb_cmd_object_to)
                .status,
            0);
  const std::string previous = read_file(previous_file);
  const auto left = [this] { return leftovers(); };
  const std::string target = at("a.qb");

  {
    SCOPED_TRACE("quarb::save");
    state_reset();
    ASSERT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
    quarb::object o;
    ASSERT_TRUE(o.set(*quarb::type::find("int"), 5).ok());
    ASSERT_TRUE(o.set(*quarb::type::find("tStringList"), {"alpha", "beta gamma"}).ok());
    sweep(
        target, previous,
        [&](FILE *err) {
          quarb::status s = quarb::save(target, {&o});
          if (!s) fprintf(err, "%s\n", std::string(s.message()).c_str());
          return s ? 0 : s.reason() == quarb::errc::io_error ? 1 : 3;
        },
        left);
    o = quarb::object();
    state_reset();
  }
  {
    SCOPED_TRACE("quarb object -o");
    sweep(
        target, previous,
        [&](FILE *err) {
          return run_cmd(quarb_cmd_object_to,
                         {"object", "int=5", "tStringList=alpha\\nbeta gamma", "-o", target}, err);
        },
        left);
  }
  {
    // Stored as ints, today doubles: converted without a loss, the new file differs.
    SCOPED_TRACE("quarb upgrade");
    const std::string in = at("in.qb");
    ASSERT_EQ(run_command("object",
                          std::vector<std::string>{"-d", "tX=int:3", "tX=1 2 3", "-o", in},
                          quarb_cmd_object_to)
                  .status,
              0);
    const std::string stored = read_file(in);
    state_reset();
    ASSERT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_NE(t_create_attribute_array_def("tX", "double", 3, 0, nullptr), 0);
    qh_err_clear();
    sweep(
        target, previous,
        [&](FILE *err) {
          return run_cmd(quarb_cmd_upgrade_to, {"upgrade", in, target}, err);
        },
        left);
    SCOPED_TRACE("in place");
    sweep(
        in, stored,
        [&](FILE *err) {
          return run_cmd(quarb_cmd_upgrade_to, {"upgrade", in, in}, err);
        },
        left);
    state_reset();
  }
}

// An upgrade of a large file killed at random points: OUT is the old file or the whole
// new one, never a mix, and the next upgrade to OUT leaves no temporary file behind.
TEST_F(SafeFileTest, AKilledUpgradeLeavesTheOldFileOrTheNewOne) {
  const std::string in = at("big.qb"), out = at("out.qb"), ref = at("ref.qb");
  {
    state_reset();
    ASSERT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
    quarb::result<quarb::type> big =
        quarb::type::define("tBig", *quarb::type::find("int"), quarb::dim::list());
    ASSERT_TRUE(big.ok()) << big.status().describe();
    std::vector<int32_t> v(1500000); // 6 MB
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = int32_t(i * 7);
    quarb::object o;
    ASSERT_TRUE(o.set(*big, v).ok());
    ASSERT_TRUE(quarb::save(in, {&o}).ok());
    o = quarb::object();
    big = quarb::type();
    state_reset();
  }
  const std::string old_bytes = "the old file";
  // Today tBig holds doubles: every value is converted and the new file is larger.
  state_reset();
  ASSERT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_NE(t_create_attribute_array_def("tBig", "double", 0, 0, nullptr), 0);
  qh_err_clear();
  auto upgrade_to = [&](const std::string &to) {
    return [&in, to](FILE *err) { return run_cmd(quarb_cmd_upgrade_to, {"upgrade", in, to}, err); };
  };
  // The whole run, and how long it takes.
  const auto t0 = std::chrono::steady_clock::now();
  const child_result whole = run_limited(RLIM_INFINITY, upgrade_to(ref));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string new_bytes = read_file(ref);
  ASSERT_GT(new_bytes.size(), 6000000u);

  std::mt19937 rng(20240611);
  const long span_us =
      std::max(1L, long(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  bool stale_seen = false;
  for (int point = 0; point < 6; ++point) {
    SCOPED_TRACE("point " + std::to_string(point));
    write_file(out, old_bytes);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      FILE *err = fopen("/dev/null", "w");
      _exit(upgrade_to(out)(err));
    }
    ASSERT_GT(pid, 0);
    if (point == 0) { // once while its new file is being written
      while (leftovers().empty() && waitpid(pid, nullptr, WNOHANG) == 0)
        usleep(200);
    } else {
      usleep(useconds_t(std::uniform_int_distribution<long>(0, span_us)(rng)));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string now = read_file(out);
    EXPECT_TRUE(now == old_bytes || now == new_bytes) << now.size() << " bytes";
    stale_seen = stale_seen || !leftovers().empty();
  }
  EXPECT_TRUE(stale_seen) << "no run was killed while it wrote";
  write_file(out, old_bytes);
  const child_result next = run_limited(RLIM_INFINITY, upgrade_to(out));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(read_file(out), new_bytes);
  EXPECT_TRUE(leftovers().empty());
  state_reset();
}

#endif

} // namespace
