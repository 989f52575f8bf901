// The subcommands when memory runs out: a failed allocation of the command ends it with
// status 1 and a report on its error stream, never with an exception, and leaves nothing
// allocated (quarb object's sample object and pending count vector, quarb dump --json's
// lists and document, quarb diff-defs' tables).
//
// Allocations are made to fail through the test program's replaced operator new.
#include <stdio.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd_fixture.h"
#include "store_fixture.h"
#include "failing_new.h"
#include "registry.h"
#include "values.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QB_TEST_LEAK_CHECK)
#define QB_TEST_LEAK_CHECK 1
#endif
#ifdef QB_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// True when the leak checker finds unreachable blocks now (false without one).
bool leaks_now() {
#ifdef QB_TEST_LEAK_CHECK
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

class CmdOomTest : public CmdTest {
protected:
  // Runs quarb object with args; operator new is armed (succeed, sticky) only while the
  // command runs. *failed tells whether an allocation failed.
  static run_result run(const std::vector<std::string> &args, long succeed, bool sticky,
                        bool *failed) {
    return run_command("object", args, [&](FILE *out, FILE *err, int argc, char **argv) {
      failing_new fail(succeed, sticky);
      const int status = quarb_cmd_object_to(out, err, argc, argv);
      *failed = fail.disarm();
      return status;
    });
  }
};

// True when the error stack holds an out-of-memory report (the stack is cleared).
bool library_ran_out() {
  bool found = false;
  for (const test_report &r : take_reports())
    found = found || r.code.find("NO_MEMORY") != std::string::npos;
  return found;
}

// Definitions, keys and escapes, with names and texts too long to be kept inside a short
// string, so that the command's own strings allocate.
const std::vector<std::string> kArgs = {"-d",
                                        "tIntegerListOfMine=int:0",
                                        "-d",
                                        "tTableOfIntegerLists=tIntegerListOfMine:0",
                                        "tTableOfIntegerLists[-1]=7,\\t8",
                                        "tStringList=alpha beta gamma\\ndelta epsilon",
                                        "int=5"};
const char *const kOut = "tTableOfIntegerLists :\n[-1] =\n{\n\t7,\n\t8\n}\n\n"
                         "tStringList :\nalpha beta gamma,\ndelta epsilon\n\n"
                         "int :\n5\n\n";
const char *const kOutOfMemory = "quarb object: out of memory\n";

// Every allocation of a run is failed in turn. One of the command's own ends it with
// status 1, the report and nothing printed; one of start-up is the library's to report
// (no start-up: status 1; a partial one: the run goes on and says so). Either way the
// object, a pending count vector and the library's state are released.
TEST_F(CmdOomTest, AFailedAllocationEndsTheCommandWithStatusOne) {
  const bool leaked_before = leaks_now();
  bool failed = false;
  run_result whole = run(kArgs, -1, false, &failed);
  ASSERT_FALSE(failed);
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_EQ(whole.out, kOut);
  ASSERT_EQ(whole.err, "");

  long first_own = -1, n_own = 0;
  for (long k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    ASSERT_LT(k, 1000) << "the command keeps allocating";
    run_result r = run(kArgs, k, false, &failed);
    EXPECT_EQ(val_pending_counts(), nullptr) << "no count vector is left pending";
    EXPECT_FALSE(reg_ready()) << "the library's state is released";
    if (!failed) { // every allocation succeeded
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kOut);
      break;
    }
    if (r.err == kOutOfMemory) { // the command's own
      if (first_own < 0) first_own = k;
      ++n_own;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      qh_err_clear();
      continue;
    }
    EXPECT_TRUE(library_ran_out()) << r.err;
    if (r.status == 1) {
      EXPECT_EQ(r.err, "quarb object: the library could not be brought up\n");
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "quarb object: start-up was incomplete: types of the definitions "
                       "files may be missing\n");
      EXPECT_EQ(r.out, kOut) << "the built-in and defined types are there";
    }
  }
  EXPECT_GE(n_own, 5) << "the command's own allocations were failed";
  if (!leaked_before) {
    EXPECT_FALSE(leaks_now()) << "a failed run leaked";
  }

  // From the command's first allocation on, every one fails: reporting and releasing
  // need none.
  ASSERT_GE(first_own, 0);
  run_result r = run(kArgs, first_own, true, &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kOutOfMemory);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(reg_ready());
  if (!leaked_before) {
    EXPECT_FALSE(leaks_now()) << "a failed run leaked";
  }
}

// The JSON of quarb dump and the verdicts of quarb diff-defs, every allocation of a run
// failed in turn: the report and status 1; a document is written whole or not at all;
// what quarb diff-defs had told before stays a beginning of its whole output.
TEST_F(CmdOomTest, JsonDumpAndDiffDefsFailWithStatusOne) {
  const std::string base = temp_file_path("quarb_cmd_oom_").string();
  const std::string data = base + ".qb", old_defs = base + "_old", new_defs = base + "_new";
  write_file(old_defs, "tX i[3] 5100\ntY s[0] 5101\ntZ r 5102\n");
  write_file(new_defs, "tX r[2] 5100\ntY i[0] 5101\n");
  ASSERT_EQ(run_command("object",
                        std::vector<std::string>{"-d", "tK=tStringList:0", "tK[2]=alpha beta gamma",
                                                 "tK[1]=delta", "tVec3=1 2 3 0", "-o", data},
                        quarb_cmd_object_to)
                .status,
            0);
  struct {
    const char *name;
    int (*run)(FILE *, FILE *, int, char **);
    std::vector<std::string> args;
    bool whole_or_nothing; // the output is written at the end, or not at all
  } commands[] = {
      {"dump", quarb_cmd_dump_to, {"--json", data}, true},
      {"diff-defs", quarb_cmd_diff_defs_to, {old_defs, new_defs}, false},
      {"diff-defs", quarb_cmd_diff_defs_to, {"--against", new_defs, data}, false},
  };
  const bool leaked_before = leaks_now();
  for (const auto &c : commands) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.front());
    auto armed = [&](long succeed, bool sticky, bool *failed) {
      return run_command(c.name, c.args, [&](FILE *out, FILE *err, int argc, char **argv) {
        failing_new fail(succeed, sticky);
        const int status = c.run(out, err, argc, argv);
        *failed = fail.disarm();
        return status;
      });
    };
    bool failed = false;
    const run_result whole = armed(-1, false, &failed);
    ASSERT_FALSE(failed);
    ASSERT_LE(whole.status, 1) << whole.err;
    const std::string out_of_memory = std::string("quarb ") + c.name + ": out of memory\n";
    for (long k = 0;; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
      ASSERT_LT(k, 100000) << "the command keeps allocating";
      const run_result r = armed(k, false, &failed);
      EXPECT_FALSE(reg_ready()) << "the library's state is released";
      qh_err_clear();
      if (!failed) {
        EXPECT_EQ(r.status, whole.status);
        EXPECT_EQ(r.out, whole.out);
        break;
      }
      if (r.err == out_of_memory) { // the command's own
        EXPECT_EQ(r.status, 1);
        if (c.whole_or_nothing) {
          EXPECT_EQ(r.out, "");
        } else {
          EXPECT_EQ(whole.out.rfind(r.out, 0), 0u) << r.out;
        }
        continue;
      }
      // The library's or the error stack's (a report dropped or cut short): the run goes
      // on as they let it, and the document is whole.
      EXPECT_LE(r.status, 1);
      if (c.whole_or_nothing) {
        EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded()) << r.out;
      }
    }
    if (!leaked_before) {
      EXPECT_FALSE(leaks_now()) << "a failed run leaked";
    }
    // Every allocation fails from the first on: reporting and releasing need none.
    const run_result r = armed(0, true, &failed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, out_of_memory);
    EXPECT_EQ(r.out, "");
  }
  for (const std::string *p : {&data, &old_defs, &new_defs})
    remove(p->c_str());
}

} // namespace
