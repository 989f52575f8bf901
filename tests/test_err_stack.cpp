// Tests of the default error-stack service (host/err_stack.cpp) through its C
// interface and the inspection API.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "err_stack.h"
#include "failing_new.h"
#include "qh_err.h"

namespace {

// The service keeps its reports and settings outside the fixture, so a test would see what the one
// before it left. Clearing in both SetUp and TearDown makes index 0 the first report a test
// pushes.
class ErrStack : public ::testing::Test {
protected:
  void SetUp() override {
    // Quiet keeps err_prompt from writing to the stream, yet it still marks the pending reports as
    // printed; PromptMarksPendingReportsPrinted relies on that.
    qh_err_set_quiet(1);
    qh_err_clear();
  }
  void TearDown() override { qh_err_clear(); }

  // Returns the report by value, but its texts remain pointers into the service's own storage. The
  // check inside is not fatal: for an index out of range the test goes on with a zeroed report,
  // whose text pointers are null.
  static qh_err_report get(int32_t i) {
    qh_err_report r{};
    EXPECT_EQ(qh_err_get(i, &r), 1) << "report " << i;
    return r;
  }
};

// The null check comes first because building a std::string from a null pointer is undefined; a
// null text counts as not containing the part.
bool contains(const char *text, const std::string &part) {
  return text != nullptr && std::string(text).find(part) != std::string::npos;
}

TEST_F(ErrStack, FormatsStringAndIntParamsAndCopiesTexts) {
  // Writable arrays rather than literals, so that the test can overwrite them once the service has
  // seen them.
  char file[] = "src\\skip_bad_id", func[] = "old_AV_load", name[] = "UNKNOWN ATTR NAME";
  ASSERT_NE(err_push("E_QUARB_DIM_INCONSISTANT", 812, file, func), 0);
  // The least int32_t is written as a subtraction because 2147483648 does not fit in an int. The
  // value checks that the sign and all ten digits survive formatting.
  err_push_parm(4, name, int32_t{2}, int32_t{3}, int32_t{-2147483647 - 1});
  // The last byte is left alone in each array, so the strings stay terminated. A service that had
  // kept the pointers would now show runs of 'x' below.
  memset(file, 'x', sizeof file - 1); // the service keeps copies
  memset(func, 'x', sizeof func - 1);
  memset(name, 'x', sizeof name - 1);

  qh_err_report r = get(0);
  EXPECT_STREQ(r.code, "E_QUARB_DIM_INCONSISTANT");
  EXPECT_EQ(r.line, 812);
  EXPECT_STREQ(r.file, "src\\skip_bad_id");
  EXPECT_STREQ(r.func, "old_AV_load");
  ASSERT_EQ(r.n_params, 4);
  EXPECT_STREQ(r.params[0], "UNKNOWN ATTR NAME");
  EXPECT_STREQ(r.params[1], "2");
  EXPECT_STREQ(r.params[2], "3");
  EXPECT_STREQ(r.params[3], "-2147483648");
  EXPECT_STREQ(r.message, "'UNKNOWN ATTR NAME' of type 2: 3 elements expected, -2147483648 stored");
  EXPECT_EQ(r.printed, 0);
}

TEST_F(ErrStack, NullStringParamShowsNull) {
  ASSERT_NE(err_push("E_QUARB_BASE_NOT_FOUND", 1, "src\\attr", "t_create_attr_proto"), 0);
  // The cast gives the null the pointer type that the service reads for a string parameter; a bare
  // nullptr carries no character type through a variable argument list.
  err_push_parm(2, static_cast<const char *>(nullptr), "tA");
  qh_err_report r = get(0);
  EXPECT_STREQ(r.params[0], "(null)");
  EXPECT_STREQ(r.params[1], "tA");
  EXPECT_STREQ(r.message, "base prototype '(null)' of 'tA' not found");
}

TEST_F(ErrStack, KeepsOrderAndStablePointers) {
  ASSERT_NE(err_push("E_QUARB_READ_ERROR", 10, "src\\attr", "tt_load_store_attr_ptr"), 0);
  err_push_parm(1, "Input/output error");
  ASSERT_NE(err_push("E_QUARB_READ_ERROR", 20, "src\\attr_load", "tt_load_attr_value"), 0);
  err_push_parm(1, "Input/output error");
  ASSERT_NE(err_push("E_QUARB_NO_MEMORY", 30, "src\\attr", "t_get_attr_def"), 0);
  // Taken before the 200 pushes below, so its text pointers date from a stack of three reports. If
  // growth moved or freed the texts, the last two checks would read stale memory.
  const qh_err_report first = get(0);
  for (int i = 0; i < 200; ++i)
    err_push("E_QUARB_NO_MEMORY", i, "f", "g");

  // Three reports pushed one by one and 200 in the loop make 203; the limit of the stack is not
  // reached, so index 0 is still the first push.
  EXPECT_EQ(qh_err_count(), 203);
  EXPECT_EQ(get(0).line, 10);
  EXPECT_STREQ(get(1).func, "tt_load_attr_value");
  EXPECT_STREQ(get(2).message, "out of memory");
  EXPECT_STREQ(first.func, "tt_load_store_attr_ptr"); // still valid after more pushes
  EXPECT_STREQ(first.message, "read error: Input/output error");
}

TEST_F(ErrStack, ClearForgetsEverything) {
  err_push("E_QUARB_NO_MEMORY", 1, "f", "g");
  qh_err_clear();
  EXPECT_EQ(qh_err_count(), 0);
  qh_err_report r{};
  // Once the stack is empty, index 0 is as much out of range as -1. qh_err_get answers 0 for both,
  // while qh_err_format answers -1, since 0 or more is a length there.
  EXPECT_EQ(qh_err_get(0, &r), 0);
  EXPECT_EQ(qh_err_get(-1, &r), 0);
  EXPECT_EQ(qh_err_format(0, nullptr, 0), -1);
  err_push_parm(1, "ignored"); // nothing pending after a clear
  EXPECT_EQ(qh_err_count(), 0);
  // The clear must not leave the service refusing parameters: a new push starts again at index 0
  // and takes its own set.
  ASSERT_NE(err_push("E_QUARB_NOT_FOUND", 2, "f", "g"), 0);
  err_push_parm(1, "tX");
  EXPECT_STREQ(get(0).params[0], "tX");
}

TEST_F(ErrStack, UnknownAndNullCodes) {
  // A null code is refused with 0 and leaves no record, unlike an unknown code further down, which
  // is recorded and returns nonzero.
  EXPECT_EQ(err_push(nullptr, 1, "f", "g"), 0);
  err_push_parm(1, "not attached"); // attaches to nothing
  EXPECT_EQ(qh_err_count(), 0);

  ASSERT_NE(err_push("E_QUARB_NO_SUCH_CODE", 5, nullptr, nullptr), 0);
  err_push_parm(2, int32_t{1}, "x"); // types unknown: nothing is read
  qh_err_report r = get(0);
  EXPECT_STREQ(r.code, "E_QUARB_NO_SUCH_CODE");
  EXPECT_STREQ(r.file, "(null)");
  EXPECT_STREQ(r.func, "(null)");
  EXPECT_EQ(r.n_params, 0);
  // Parameter slots past n_params are null, so a caller that loops too far meets a null pointer
  // and not an old text.
  EXPECT_EQ(r.params[0], nullptr);
  EXPECT_TRUE(contains(r.message, "unknown error code"));
  // -1 sets an unknown code apart from a known one without parameters, such as E_QUARB_NO_MEMORY,
  // for which the count is 0.
  EXPECT_EQ(qh_err_catalogue_params("E_QUARB_NO_SUCH_CODE"), -1);
  EXPECT_EQ(qh_err_catalogue_params(nullptr), -1);
  EXPECT_EQ(qh_err_catalogue_types("E_QUARB_NO_SUCH_CODE"), nullptr);
}

TEST_F(ErrStack, CountMismatchReadsAtMostTheCatalogue) {
  ASSERT_NE(err_push("E_QUARB_FIELD_NOT_FOUND", 1, "src\\attr", "tt_parse_attr_struct"), 0);
  // The service reads the smaller of the given and the listed count, here min(1, 3) = 1. The
  // places in the message that got no value show '?', and a note gives both counts.
  err_push_parm(1, "x"); // fewer than the three listed
  qh_err_report r = get(0);
  EXPECT_EQ(r.n_params, 1);
  EXPECT_TRUE(contains(r.message, "type 'x' of field '?'"));
  EXPECT_TRUE(contains(r.message, "parameter count 1 given, 3 expected"));

  ASSERT_NE(err_push("E_QUARB_NOT_FOUND", 2, "src\\attr_pub", "t_get_attr_def"), 0);
  // Here min(3, 1) = 1: "tB" and "tC" are passed but not read, because the catalogue has no type
  // for them.
  err_push_parm(3, "tA", "tB", "tC"); // more than the one listed: only one is read
  r = get(1);
  EXPECT_EQ(r.n_params, 1);
  EXPECT_EQ(r.params[1], nullptr);
  EXPECT_TRUE(contains(r.message, "parameter count 3 given, 1 expected"));

  ASSERT_NE(err_push("E_QUARB_MULTIPLY_FIXED_ID", 3, "src\\attr", "tt_find_unused_attr_proto"), 0);
  // A negative count reads nothing, but it still uses up the report's one parameter set. That is
  // why the well-formed set after it is ignored and n_params stays 0.
  err_push_parm(-5);
  EXPECT_EQ(get(2).n_params, 0);
  err_push_parm(1, int32_t{7}); // a second set for one report is not read
  r = get(2);
  EXPECT_EQ(r.n_params, 0);
  EXPECT_TRUE(contains(r.message, "second parameter set was ignored"));
}

TEST_F(ErrStack, LongStringIsCut) {
  // The length has to exceed QH_ERR_MAX_TEXT for the cut to happen. The kept text is
  // QH_ERR_MAX_TEXT characters plus "...", and the cut of one parameter must not disturb the next.
  std::string path(5000, 'p');
  ASSERT_NE(err_push("E_QUARB_OPEN_4_RD", 1, "src\\attr", "tt_load_file"), 0);
  err_push_parm(2, path.c_str(), "No such file or directory");
  qh_err_report r = get(0);
  EXPECT_EQ(std::string(r.params[0]), std::string(QH_ERR_MAX_TEXT, 'p') + "...");
  EXPECT_STREQ(r.params[1], "No such file or directory");
}

// A full stack keeps the newest reports: each new one takes the place of the oldest, and
// the ones that went are counted.
TEST_F(ErrStack, FullStackKeepsTheNewest) {
  // Fills the stack exactly to its limit without dropping anything. The line number equals the
  // push index, so later checks can tell which reports were kept.
  for (int32_t i = 0; i < QH_ERR_MAX_REPORTS; ++i)
    ASSERT_NE(err_push("E_QUARB_NO_MEMORY", i, "f", "g"), 0);
  // Index 2 becomes index 0 after the two pushes that follow, each of which pushes out one report
  // from the front.
  const qh_err_report oldest_kept = get(2);
  // Negative line numbers cannot be confused with those of the loop, which start at 0.
  ASSERT_NE(err_push("E_QUARB_NOT_FOUND", -1, "f", "g"), 0);
  err_push_parm(1, "tNewest");
  ASSERT_NE(err_push("E_QUARB_NOT_FOUND", -2, "f", "g"), 0);
  err_push_parm(1, "tLast");
  EXPECT_EQ(qh_err_count(), QH_ERR_MAX_REPORTS);
  EXPECT_EQ(qh_err_dropped(), 2);
  EXPECT_EQ(get(0).line, 2) << "the two oldest went";
  // Reads through the pointer fetched while the report was still at index 2; its index has
  // changed, its text has not moved.
  EXPECT_STREQ(get(0).func, oldest_kept.func) << "a kept report's texts stay put";
  EXPECT_STREQ(get(QH_ERR_MAX_REPORTS - 2).message, "prototype 'tNewest' not found");
  EXPECT_STREQ(get(QH_ERR_MAX_REPORTS - 1).params[0], "tLast");
  // Taken off the end and pushed again, the ring keeps its order.
  EXPECT_EQ(qh_err_forget_since(qh_err_position() - 3), 3);
  ASSERT_NE(err_push("E_QUARB_NO_MEMORY", -3, "f", "g"), 0);
  // Of QH_ERR_MAX_REPORTS reports three were taken off and one was added. The three were lines -2,
  // -1 and QH_ERR_MAX_REPORTS - 1, so the newest survivor is line QH_ERR_MAX_REPORTS - 2, directly
  // before the new -3.
  EXPECT_EQ(qh_err_count(), QH_ERR_MAX_REPORTS - 2);
  EXPECT_EQ(get(0).line, 2);
  EXPECT_EQ(get(QH_ERR_MAX_REPORTS - 3).line, -3);
  EXPECT_EQ(get(QH_ERR_MAX_REPORTS - 4).line, QH_ERR_MAX_REPORTS - 2);
  // The count of dropped reports belongs to the content of the stack and starts again at 0 with a
  // clear; the position does not, as the next test shows.
  qh_err_clear();
  EXPECT_EQ(qh_err_dropped(), 0);
}

// The reports of a span of calls are found by the position before them and taken off
// the stack; a clear in between takes nothing of what came after it.
TEST_F(ErrStack, ReportsSinceAPositionAreTaken) {
  err_push("E_QUARB_NO_MEMORY", 1, "f", "g");
  // A position is a running number that the next report will get, not an index. qh_err_first_since
  // turns it into an index of the present stack.
  const int64_t at = qh_err_position();
  // With no report at or after the position the answer is the count, here 1, so a loop from there
  // up to qh_err_count() runs zero times.
  EXPECT_EQ(qh_err_first_since(at), 1);
  ASSERT_NE(err_push("E_QUARB_NOT_FOUND", 2, "f", "g"), 0);
  ASSERT_NE(err_push("E_QUARB_NOT_FOUND", 3, "f", "g"), 0);
  EXPECT_EQ(qh_err_position(), at + 2);
  EXPECT_EQ(qh_err_first_since(at), 1);
  EXPECT_EQ(qh_err_first_since(at + 1), 2);
  EXPECT_EQ(qh_err_first_since(at + 2), 3);
  // Takes off both reports numbered at and at + 1, and leaves the one pushed before the position
  // was read.
  EXPECT_EQ(qh_err_forget_since(at), 2);
  EXPECT_EQ(qh_err_count(), 1);
  EXPECT_EQ(get(0).line, 1);
  // The remaining report must not be given a parameter set meant for a later one; taking reports
  // off also ends the wait for parameters.
  err_push_parm(1, "tX"); // the report it would attach to is gone
  EXPECT_EQ(get(0).n_params, 0);
  EXPECT_EQ(qh_err_dropped(), 0) << "taken reports are not lost ones";
  EXPECT_EQ(qh_err_position(), at + 2) << "numbers are not given again";

  const int64_t before_clear = qh_err_position();
  qh_err_clear();
  ASSERT_NE(err_push("E_QUARB_NO_MEMORY", 4, "f", "g"), 0);
  // This works only because a clear does not restart the numbering. Were the new report numbered
  // from 0 again, it would lie below before_clear and the answer would be 1, the count.
  EXPECT_EQ(qh_err_first_since(before_clear), 0);
  EXPECT_EQ(qh_err_first_since(qh_err_position()), 1);
  EXPECT_EQ(qh_err_forget_since(qh_err_position()), 0);
  EXPECT_EQ(qh_err_forget_since(before_clear), 1);
  EXPECT_EQ(qh_err_count(), 0);
}

TEST_F(ErrStack, PromptMarksPendingReportsPrinted) {
  err_push("E_QUARB_DATA_INCONSISTANT", 77, "src\\attr_load", "t_read_attrs");
  err_push_parm(2, int32_t{2}, int32_t{1});
  err_prompt(1);
  EXPECT_EQ(get(0).printed, 1);
  err_push("E_QUARB_NO_MEMORY", 78, "src\\attr", "t_get_attr_def");
  EXPECT_EQ(get(1).printed, 0);
  // Only the second report is still pending here; a prompt passes over those already marked.
  err_prompt(1);
  EXPECT_EQ(get(1).printed, 1);
  EXPECT_EQ(qh_err_count(), 2); // printed reports stay inspectable

  char line[256];
  // The return value is the full length of the line without its terminator, whatever the size of
  // the buffer, so a caller can size a buffer from it.
  int32_t n = qh_err_format(0, line, sizeof line);
  EXPECT_STREQ(line, "quarb: E_QUARB_DATA_INCONSISTANT in t_read_attrs (src\\attr_load:77): "
                     "2 attributes stored, 1 loaded");
  EXPECT_EQ(n, static_cast<int32_t>(strlen(line)));
  char small[8];
  // Eight bytes hold the seven characters of "quarb: " and the terminator: the text is cut, still
  // terminated, and the result is the same n as before.
  EXPECT_EQ(qh_err_format(0, small, sizeof small), n);
  EXPECT_STREQ(small, "quarb: ");
}

// The printing of reports, into a file of the test's own in place of stderr.
class ErrPrinting : public ErrStack {
protected:
  void SetUp() override {
    // The base turns quiet on and clears the stack; quiet is turned off again only at the end,
    // when the stream already points to the test's file.
    ErrStack::SetUp();
    // A name of its own: builds of other trees may run the same test at the same time.
    path_ = (std::filesystem::temp_directory_path() /
             ("quarb_err_print_" + std::to_string(std::random_device{}())))
                .string();
    // Opened for both writing and reading because printed() reads back through the same FILE.
    // Binary mode keeps "\n" a single byte, so that read_ can count bytes as file offsets.
    out_ = fopen(path_.c_str(), "w+b");
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // out_ before closing it.
    ASSERT_NE(out_, nullptr);
    // The settings are shared by the whole process, so they are saved before a test changes them
    // and put back in TearDown.
    was_on_push_ = qh_err_print_on_push();
    was_on_prompt_ = qh_err_print_on_prompt();
    qh_err_set_stream(out_);
    qh_err_set_quiet(0);
  }
  void TearDown() override {
    qh_err_set_quiet(1);
    qh_err_set_print_on_push(was_on_push_);
    qh_err_set_print_on_prompt(was_on_prompt_);
    // The service has to let go of the stream before fclose, or it would hold a pointer to a
    // closed FILE.
    qh_err_set_stream(nullptr);
    if (out_ != nullptr) fclose(out_);
    // Removal comes after closing, since Windows does not delete a file that is open this way.
    std::filesystem::remove(path_);
    ErrStack::TearDown();
  }
  // What has been printed since the last call.
  std::string printed() {
    // C requires a flush or a positioning call between writing to a stream and reading from it;
    // the service has just written through this same FILE.
    fflush(out_);
    std::string text;
    fseek(out_, static_cast<long>(read_), SEEK_SET);
    // c is an int so that EOF stays distinct from every byte value.
    for (int c; (c = fgetc(out_)) != EOF;)
      text += static_cast<char>(c);
    read_ += text.size();
    // Leaves the stream at its end, where the next line the service prints belongs.
    fseek(out_, 0, SEEK_END);
    return text;
  }
  // The expected output for report i: its formatted line and a newline. It is built from the
  // record as it stands now, so a record changed after printing no longer gives the printed line.
  static std::string line(int32_t i) {
    char buf[512];
    EXPECT_GE(qh_err_format(i, buf, sizeof buf), 0);
    return std::string(buf) + "\n";
  }

  std::string path_;
  FILE *out_ = nullptr;
  // Offset of the first byte that printed() has not yet returned.
  size_t read_ = 0;
  int was_on_push_ = 0;
  int was_on_prompt_ = 0;
};

TEST_F(ErrPrinting, OnPushEachReportIsPrintedOnceWhenComplete) {
  qh_err_set_print_on_push(1);
  EXPECT_EQ(qh_err_print_on_push(), 1);
  // The catalogue lists two strings for this code, so the push alone leaves the report incomplete
  // and it has to wait.
  ASSERT_NE(err_push("E_QUARB_OPEN_4_RD", 40, "src\\attr", "tt_load_file"), 0);
  EXPECT_EQ(printed(), "") << "its parameters have not arrived";
  EXPECT_EQ(get(0).printed, 0);
  err_push_parm(2, "/no/such/attributes", "No such file or directory");
  EXPECT_EQ(printed(), "quarb: E_QUARB_OPEN_4_RD in tt_load_file (src\\attr:40): cannot open "
                       "'/no/such/attributes' for reading: No such file or directory\n")
      << "the line err_prompt prints";
  EXPECT_EQ(get(0).printed, 1);

  ASSERT_NE(err_push("E_QUARB_NO_MEMORY", 41, "src\\attr", "t_get_attr_def"), 0);
  EXPECT_EQ(printed(), line(1)) << "a code without parameters is complete at once";
  ASSERT_NE(err_push("E_QUARB_NO_SUCH_CODE", 42, "f", "g"), 0);
  EXPECT_EQ(printed(), "") << "an unknown code may still take parameters";
  ASSERT_NE(err_push("E_QUARB_NOT_FOUND", 43, "src\\attr_pub", "t_get_attr_def"), 0);
  // Only the unknown code at index 2 comes out. The report just pushed, index 3, lists one string
  // and waits for it in turn.
  EXPECT_EQ(printed(), line(2)) << "the next push completes it";
  err_push_parm(1, "tX");
  err_push_parm(1, "tY"); // a second set changes the record, not what was printed
  // The ignored second set added a note in brackets to the record after the line was printed.
  // Cutting line(3) at " [" gives back the line as it was when its first set arrived.
  EXPECT_EQ(printed(), line(3).substr(0, line(3).find(" [")) + "\n");
  err_prompt(1);
  EXPECT_EQ(printed(), "") << "nothing is printed twice";
}

// Without QUARB_REPORTS and without a request of the host, nothing is printed: not on
// push, not on the library's err_prompt. The reports stay pending for the host.
TEST_F(ErrPrinting, NothingIsPrintedUnlessAsked) {
  // The variable changes the default settings, which are what this test checks.
  if (getenv("QUARB_REPORTS") != nullptr) GTEST_SKIP() << "QUARB_REPORTS is set";
  EXPECT_EQ(qh_err_print_on_push(), 0);
  EXPECT_EQ(qh_err_print_on_prompt(), 0);
  ASSERT_NE(err_push("E_QUARB_DATA_INCONSISTANT", 1, "src\\attr_load", "t_read_attrs"), 0);
  err_push_parm(2, int32_t{2}, int32_t{1});
  // With both settings off the prompt does not mark the report, in contrast to quiet, where it
  // counts as printed without being written.
  err_prompt(1);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(get(0).printed, 0) << "still pending";
  qh_err_set_print_on_prompt(1); // the host asks
  err_prompt(1);
  EXPECT_EQ(printed(), line(0));
}

TEST_F(ErrPrinting, ReportsWaitForThePromptUnlessPrintedOnPush) {
  // Both settings are given outright, so the result does not depend on QUARB_REPORTS.
  qh_err_set_print_on_push(0);
  qh_err_set_print_on_prompt(1);
  ASSERT_NE(err_push("E_QUARB_NOT_FOUND", 1, "src\\attr_pub", "t_get_attr_def"), 0);
  err_push_parm(1, "tA");
  ASSERT_NE(err_push("E_QUARB_NO_MEMORY", 2, "src\\attr", "f"), 0);
  EXPECT_EQ(printed(), "");
  // Switched on, the waiting reports come out in order with the next complete one.
  qh_err_set_print_on_push(1);
  // This push is itself incomplete, yet it brings out the two reports before it: no more
  // parameters can arrive for them. Its own line follows with its parameter set.
  ASSERT_NE(err_push("E_QUARB_NOT_FOUND", 3, "src\\attr_pub", "t_get_attr_def"), 0);
  EXPECT_EQ(printed(), line(0) + line(1));
  err_push_parm(1, "tB");
  EXPECT_EQ(printed(), line(2));
  // Switched off again, err_prompt prints to the stream that is set.
  qh_err_set_print_on_push(0);
  ASSERT_NE(err_push("E_QUARB_NO_MEMORY", 4, "src\\attr", "f"), 0);
  EXPECT_EQ(printed(), "");
  err_prompt(1);
  EXPECT_EQ(printed(), line(3));
  // Quiet prints nothing, either way.
  qh_err_set_quiet(1);
  qh_err_set_print_on_push(1);
  ASSERT_NE(err_push("E_QUARB_NO_MEMORY", 5, "src\\attr", "f"), 0);
  err_prompt(1);
  EXPECT_EQ(printed(), "");
  // Quiet uses the report up: it is marked as printed although the file got nothing, so it will
  // not appear if quiet is turned off later.
  EXPECT_EQ(get(4).printed, 1);
}

// Reports pushed out of a full stack before they were printed are noted at the prompt;
// printing as pushed, a report that cannot be recorded is noted at once.
TEST_F(ErrPrinting, ReportsLostUnprintedAreNoted) {
  qh_err_set_print_on_prompt(1);
  for (int32_t i = 0; i < QH_ERR_MAX_REPORTS + 2; ++i)
    ASSERT_NE(err_push("E_QUARB_NO_MEMORY", i, "f", "g"), 0);
  err_prompt(1);
  const std::string text = printed();
  const std::string note =
      "quarb: 2 reports dropped before they were printed (error stack full or out of memory)\n";
  // Stops the test before the subtraction below could wrap around on a text shorter than the note.
  ASSERT_GE(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  // rfind with start position 0 can match only at the beginning, so this is a test for a prefix.
  // The reports come first and the note last.
  EXPECT_EQ(text.rfind("quarb: E_QUARB_NO_MEMORY in g (f:2): ", 0), 0u) << "the newest are kept";
  // A printed report pushed out is no loss to note.
  ASSERT_NE(err_push("E_QUARB_NO_MEMORY", -1, "f", "g"), 0);
  err_prompt(1);
  // This push too dropped a report, but one already printed, so the prompt writes the new line
  // alone and no note.
  EXPECT_EQ(printed(), line(QH_ERR_MAX_REPORTS - 1));

  qh_err_clear();
  qh_err_set_print_on_prompt(0);
  qh_err_set_print_on_push(1);
  {
    // While this object lives both pushes fail with 0, and each counts as a dropped report. The
    // scope ends before the checks, which build strings and need memory themselves.
    failing_new fail(0, true);
    EXPECT_EQ(err_push("E_QUARB_NOT_FOUND", 1, "f", "g"), 0);
    EXPECT_EQ(err_push("E_QUARB_NOT_FOUND", 2, "f", "g"), 0);
  }
  EXPECT_EQ(qh_err_dropped(), 2);
  // The first failed push was noted at once and the second was held back, so the note says 1
  // although two were dropped. The prompt below reports the other one.
  EXPECT_EQ(printed(),
            "quarb: 1 reports dropped before they were printed (error stack full or out of "
            "memory)\n");
  err_prompt(1);
  EXPECT_EQ(printed(),
            "quarb: 1 reports dropped before they were printed (error stack full or out of "
            "memory)\n")
      << "the later drops, at the prompt";
}

// Every code the library reports, with its parameter types.
struct CodeRow {
  const char *code;
  // One letter for each parameter in call order: 's' for a string, 'i' for an int32_t. An empty
  // string means that the code takes none.
  const char *types;
};
// The catalogue test compares this table both ways, so a code added to the service needs a row
// here, and a new combination of types also needs a branch in push_with. Codes are matched
// exactly, spelling included; the order of rows does not matter.
constexpr CodeRow kCodes[] = {
    {"E_QUARB_BASE_NOT_FOUND", "ss"},
    {"E_QUARB_MYLTIPLY_DEF", "s"},
    {"E_QUARB_MULTIPLY_FIXED_ID", "i"},
    {"E_QUARB_NOT_FOUND", "s"},
    {"E_QUARB_OPEN_4_RD", "ss"},
    {"E_QUARB_BASE_NOT_SPEC", "s"},
    {"E_QUARB_ID_NOT_SPEC", "s"},
    {"E_QUARB_PARENTHESES_DIM", "s"},
    {"E_QUARB_WRONG_DIM", "s"},
    {"E_QUARB_WRONG_OLD_NAME", "s"},
    {"E_QUARB_PARENTHESES_ST", "s"},
    {"E_QUARB_DUPLICATE_FIELD", "ss"},
    {"E_QUARB_FIELD_NOT_SPEC", "s"},
    {"E_QUARB_FIELD_NOT_FOUND", "sss"},
    {"E_QUARB_CANOT_BE_NESTED", "ss"},
    {"E_QUARB_FIELDS_NOT_SPEC", "s"},
    {"E_QUARB_OLD_ATTR_FAILED", "s"},
    {"E_QUARB_NOT_FOUND_ID", "i"},
    {"E_QUARB_ILLEGAL_LIST_OP", "s"},
    {"E_QUARB_NOT_FOUND_IN", "s"},
    {"E_QUARB_WRITE_ERROR", "s"},
    {"E_QUARB_READ_ERROR", "s"},
    {"E_QUARB_DATA_INCONSISTANT", "ii"},
    {"E_QUARB_UNDEFINED_ID", "i"},
    {"E_QUARB_UNDEFINED_NAME", "s"},
    {"E_QUARB_CAST_LIST", "s"},
    {"E_QUARB_CAST_ERROR", "s"},
    {"E_QUARB_CAST_WARN", "s"},
    {"E_QUARB_CAST_FAILED", "ss"},
    {"E_QUARB_TEMP_PROTO", "s"},
    {"E_QUARB_DIM_INCONSISTANT", "siii"},
    {"E_QUARB_ID_OUT_OF_RANGE", "i"},
    {"E_QUARB_NO_MEMORY", ""},
    {"E_QUARB_BAD_TOKEN", "ss"},
    {"E_QUARB_NO_TOKENS", "s"},
    {"E_QUARB_NO_TEXT_FORM", "s"},
    {"E_QUARB_UNDO_FRAME_LOST", "i"},
    {"E_QUARB_BUS_BAD_MESSAGE", "is"},
    {"E_QUARB_BUS_PARAMS", "iis"},
    {"E_QUARB_BUS_NO_PACKAGE", "ii"},
    {"E_QUARB_SHORT_ARRAY", "sii"},
    {"E_QUARB_DIM_FLAG_MISMATCH", "si"},
    {"E_QUARB_BAD_CLASS", "ss"},
    {"E_QUARB_UNDEFINED_BASE", "si"},
    {"E_QUARB_DUPLICATE_KEY", "ss"},
    {"E_QUARB_ATTR_REPLACED", "sss"},
    {"E_QUARB_OUTER_BOUND", "s"},
    {"E_QUARB_RETIRED_TYPE", "i"},
    {"E_QUARB_DATA_DIR_UNKNOWN", "s"},
    {"E_QUARB_VALUE_KIND", "sss"},
    {"E_QUARB_VALUE_SHAPE", "ss"},
    {"E_QUARB_VALUE_RANGE", "ss"},
    {"E_QUARB_UNDO_LIST_GONE", "i"},
    {"E_QUARB_UNDO_GROUP_OPEN", ""},
    {"E_QUARB_TOKEN_POSITION", "iis"},
    {"E_QUARB_KEY_COUNT", "sii"},
};

// Pushes code and attaches distinct values of the given types: "s0", "s1", ... and 100, 101, ...
void push_with(const char *code, const std::string &types) {
  // The digit in a value is its position: "sii" sends "s0", 101, 102. The calls are written out
  // one by one because C++ cannot build a variable argument list from a string at run time.
  ASSERT_NE(err_push(code, 1, "src\\attr", "f"), 0);
  // Sends no parameter set at all, since a code without parameters is complete with its push.
  if (types == "") return;
  if (types == "s") return err_push_parm(1, "s0");
  if (types == "ss") return err_push_parm(2, "s0", "s1");
  if (types == "sss") return err_push_parm(3, "s0", "s1", "s2");
  if (types == "i") return err_push_parm(1, int32_t{100});
  if (types == "ii") return err_push_parm(2, int32_t{100}, int32_t{101});
  if (types == "is") return err_push_parm(2, int32_t{100}, "s1");
  if (types == "iis") return err_push_parm(3, int32_t{100}, int32_t{101}, "s2");
  if (types == "sii") return err_push_parm(3, "s0", int32_t{101}, int32_t{102});
  if (types == "si") return err_push_parm(2, "s0", int32_t{101});
  if (types == "siii") return err_push_parm(4, "s0", int32_t{101}, int32_t{102}, int32_t{103});
  // An unlisted combination fails the test here, so a new row cannot pass without its parameters
  // being checked.
  FAIL() << "no call form for types " << types;
}

TEST_F(ErrStack, CatalogueHasEveryCodeWithItsTypesAndMessage) {
  std::set<std::string> listed;
  // Index of the report that the current row pushes. It matches because the fixture starts with an
  // empty stack and each row adds one report; it would drift if the table outgrew
  // QH_ERR_MAX_REPORTS.
  int32_t i = 0;
  for (const CodeRow &row : kCodes) {
    SCOPED_TRACE(row.code);
    listed.insert(row.code);
    ASSERT_NE(qh_err_catalogue_types(row.code), nullptr);
    EXPECT_STREQ(qh_err_catalogue_types(row.code), row.types);
    EXPECT_EQ(qh_err_catalogue_params(row.code), static_cast<int32_t>(strlen(row.types)));
    push_with(row.code, row.types);
    qh_err_report r = get(i++);
    ASSERT_EQ(r.n_params, static_cast<int32_t>(strlen(row.types)));
    ASSERT_NE(r.message, nullptr);
    EXPECT_NE(r.message[0], '\0');
    // Unfilled places show as '?', so this check also means that no message in the catalogue may
    // contain a question mark of its own.
    EXPECT_FALSE(contains(r.message, "?")) << r.message; // no placeholder left unfilled
    EXPECT_FALSE(contains(r.message, "parameter count")) << r.message; // no mismatch note
    for (int32_t k = 0; k < r.n_params; ++k)                           // every parameter is shown
      EXPECT_TRUE(contains(r.message, r.params[k])) << r.message;
  }
  // ... and nothing else.
  int32_t n = 0;
  // Codes are numbered from 0 without gaps up to the first null. Each must be in the table, and
  // the equal totals below rule out a code listed twice.
  for (; qh_err_catalogue_code(n) != nullptr; ++n)
    EXPECT_EQ(listed.count(qh_err_catalogue_code(n)), 1u);
  EXPECT_EQ(n, static_cast<int32_t>(sizeof kCodes / sizeof kCodes[0]));
  EXPECT_EQ(qh_err_catalogue_code(-1), nullptr);
}

} // namespace
