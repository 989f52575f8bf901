// The attribute package on the module bus, called through the default bus: the library is
// module 1 (package 10), the test is module 2 and calls it. Every call's reply is read
// back as the caller sees it; the pending count vector is null after every call.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "attr_fixture.h"
#include "test_hooks.h"
#include "qh_bus.h"
#include "remote.h"

namespace {

// Calls function code of package 10 with the given packing descriptors (the closing 0 is
// added); the dispatcher's result.
#define CALL(code, ...) bus_call(lib_, QB_BUS_PACKAGE, code __VA_OPT__(, ) __VA_ARGS__, 0)

// Fixture for the bus tests. SetUp leaves two modules on the bus: lib_, which runs the package,
// and peer_, which is current when a test body starts, so each CALL crosses from one module to the
// other. A reply's value can be read repeatedly through value(), but its results are taken in
// order by qh_bus_reply_get, so a test has to read them in the sequence the handler sent them.
class RemoteTest : public AttrTest {
protected:
  void SetUp() override {
    AttrTest::SetUp();
    saved_init_ = g_qb.init_done;
    // The old value is kept in saved_init_ and put back in TearDown, before the base fixture's own
    // teardown runs.
    g_qb.init_done = 1; // the fixture's registry stands for a library already brought up
    qh_bus_reset();
    lib_ = qh_bus_add_module();
    // lib_ has to be the current module while start_pack_attr runs, because a package is added for
    // the module that is current. peer_ is entered only afterwards and then stays current.
    ASSERT_EQ(qh_bus_enter(lib_), 1);
    ASSERT_EQ(start_pack_attr(), 1);
    peer_ = qh_bus_add_module();
    ASSERT_EQ(qh_bus_enter(peer_), 1);
    cell_ = obj_.cell();
    other_cell_ = other_.cell();
  }
  void TearDown() override {
    t_clr_rem_attrs(cell_); // while their prototypes exist
    t_clr_rem_attrs(other_cell_);
    qh_bus_reset();
    g_qb.init_done = saved_init_;
    AttrTest::TearDown();
  }

  // The reply's value, or a marker when there was none.
  static int32_t value() { return qh_bus_replied() != 0 ? qh_bus_reply_value() : -99999; }
  // Whether the reply holds no (further) results.
  static bool no_more_results() {
    int32_t x = 0;
    bool none =
        qh_bus_reply_get(QB_BUS_INT, &x, 0) == 0 && qh_bus_reply_get(QB_BUS_STRING, &x, 0) == 0;
    // This also drains any reports gathered earlier. A test that checks reports must take them
    // before it calls this helper, as the short-array test does.
    take_reports(); // the failed reads' own reports
    return none;
  }
  // An int32 array result (by element type t), copied out and released.
  template <class T> static std::vector<T> array_result(int32_t t) {
    int32_t n = -1;
    void *p = nullptr;
    EXPECT_EQ(qh_bus_reply_get(QB_BUS_ARRAY, t, &n, &p, 0), 1);
    // A failed read leaves p null, and the range is then empty whatever n says, so the initial -1
    // never becomes a length. T has to be the C++ type that matches the bus type t, for example
    // float with QB_BUS_FLOAT.
    std::vector<T> v(static_cast<T *>(p), static_cast<T *>(p) + (p != nullptr ? n : 0));
    // One free is enough here because the elements are plain values. An array of strings goes
    // through bus_free instead, see string_array_result.
    free(p);
    return v;
  }
  // Reads the next result as an array of strings and copies it into a vector. A null element
  // becomes the marker text <null>, so a comparison can tell it from an empty string.
  static std::vector<std::string> string_array_result() {
    int32_t n = -1;
    void *p = nullptr;
    EXPECT_EQ(qh_bus_reply_get(QB_BUS_ARRAY, QB_BUS_STRING, &n, &p, 0), 1);
    std::vector<std::string> v;
    auto **s = static_cast<char **>(p);
    for (int32_t i = 0; p != nullptr && i < n; ++i)
      v.push_back(s[i] != nullptr ? s[i] : "<null>");
    // bus_free gets the same array and element types as the read, plus the address of the count,
    // so that it can release the strings along with the array that holds them.
    bus_free(QB_BUS_ARRAY, QB_BUS_STRING, &n, p, 0);
    return v;
  }
  // Reduces reports to their codes, in the order they were raised, so that a test can compare a
  // whole sequence at once.
  static std::vector<std::string> codes(const std::vector<test_report> &r) {
    std::vector<std::string> v;
    for (const auto &x : r)
      v.push_back(x.code);
    return v;
  }
  // The strings of a keyless or keyed string list entry.
  static std::vector<std::string> strings_of(qb_attr **cell, int32_t id, int32_t key = -1) {
    int32_t n = -1;
    char **buf = nullptr;
    // A keyed type needs one more argument in t_get_val, so a negative key stands for "no key" and
    // selects the shorter call. The default of -1 therefore suits keyless types, and a negative
    // key cannot be asked for through this helper.
    int32_t rc = key < 0 ? t_get_val(cell, id, &n, &buf) : t_get_val(cell, id, key, &n, &buf);
    EXPECT_EQ(rc, 1);
    std::vector<std::string> v;
    for (int32_t i = 0; buf != nullptr && i < n; ++i)
      v.push_back(buf[i] != nullptr ? buf[i] : "<null>");
    free_strings(buf, buf != nullptr ? n : 0);
    return v;
  }

  int32_t lib_ = 0, peer_ = 0, saved_init_ = 0;
  test_obj obj_, other_;
  qb_attr **cell_ = nullptr, **other_cell_ = nullptr;
};

// ---- one call of each code ----

constexpr int32_t kAnyValue = INT32_MIN; // the case's check looks at the value

// One row of the table test. setup runs on cleared lists and may be null; call makes the bus call
// and gives the dispatcher's result; value is compared with the reply unless it is kAnyValue;
// check may be null, and otherwise has to read every result the reply carries, because the loop
// then demands that none is left.
struct code_case {
  const char *what;
  std::function<void(RemoteTest &)> setup;
  std::function<int()> call;
  int32_t value;                         // the reply's value
  std::function<void()> check = nullptr; // of the results and the state
};

// Adds nothing to RemoteTest; it gives the tests below their suite name.
class RemoteCodes : public RemoteTest {};

// Runs codes 1 to 16 once each with parameters that unpack, and checks the reply together with the
// effect on the lists or the registry. The lambdas capture the ids and cells by reference, so the
// table must not outlive this body.
TEST_F(RemoteCodes, EveryCodeRunsItsOperationAndReplies) {
  const int32_t vec3 = id_of("tVec3"), tint = id_of("tInt"), real = id_of("tReal"),
                strings = id_of("tStringList");
  char text17[] = "17";
  std::vector<code_case> cases = {
      {"1 describes tVec3", nullptr, [&] { return CALL(1, QB_BUS_INT, vec3); }, 0,
       [&] {
         char *name = nullptr;
         int32_t flags = 0, base = 0, fields = -1, size = 0, slots = -1;
         ASSERT_EQ(qh_bus_reply_get(QB_BUS_STRING, &name, QB_BUS_INT, &flags, QB_BUS_INT, &base,
                                    QB_BUS_INT, &fields, QB_BUS_INT, &size, QB_BUS_INT, &slots, 0),
                   1);
         EXPECT_STREQ(name, "tVec3");
         free(name);
         EXPECT_EQ(flags, 0x204);
         EXPECT_EQ(base, id_of("float"));
         EXPECT_EQ(fields, 0);
         // Four floats of 4 bytes each give 16. The array read below starts with the same 4.
         EXPECT_EQ(size, 16);
         EXPECT_EQ(slots, 0);
         // The array comes after the six scalars in the reply, so it can only be read once they
         // have been taken.
         EXPECT_EQ(array_result<int32_t>(QB_BUS_INT), (std::vector<int32_t>{4, 1}));
       }},
      {"2 answers start-up", nullptr, [&] { return CALL(2); }, 0},
      {"3 finds an id by name", nullptr, [&] { return CALL(3, QB_BUS_STRING, "tVec3"); }, vec3},
      {"4 sets an int", nullptr,
       [&] { return CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, tint, QB_BUS_INT, 42); }, 1,
       [&] { EXPECT_EQ(get_int(cell_, tint), 42); }},
      {"5 gets an int", [&](RemoteTest &) { t_set_val(cell_, tint, 7); },
       [&] { return CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, tint); }, 1,
       [&] { EXPECT_EQ(array_result<int32_t>(QB_BUS_INT), (std::vector<int32_t>{7})); }},
      {"6 removes every attribute",
       [&](RemoteTest &) {
         t_set_val(cell_, tint, 7);
         t_set_val(cell_, real, 1.5);
       },
       [&] { return CALL(6, QB_BUS_RAW, 8, &cell_); }, 0, [&] { EXPECT_EQ(obj_.head, nullptr); }},
      {"7 deletes one attribute",
       [&](RemoteTest &) {
         t_set_val(cell_, tint, 7);
         t_set_val(cell_, real, 1.5);
       },
       [&] { return CALL(7, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, tint); }, 0,
       [&] { EXPECT_EQ(ids_in(obj_.head), (std::vector<int32_t>{real})); }},
      {"8 duplicates a list", [&](RemoteTest &) { t_set_val(cell_, tint, 7); },
       [&] { return CALL(8, QB_BUS_RAW, 8, &cell_, QB_BUS_RAW, 8, &other_cell_); }, 0,
       [&] { EXPECT_EQ(get_int(other_cell_, tint), 7); }},
      {"9 tells an object has attributes", [&](RemoteTest &) { t_set_val(cell_, tint, 7); },
       [&] { return CALL(9, QB_BUS_RAW, 8, &cell_); }, 1},
      {"10 tells the object has the attribute", [&](RemoteTest &) { t_set_val(cell_, tint, 7); },
       [&] { return CALL(10, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, tint); }, 1},
      {"11 gives the kind's letter", nullptr, [&] { return CALL(11, QB_BUS_INT, vec3); }, 'r'},
      {"12 sets from text", nullptr,
       [&] { return CALL(12, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, tint, QB_BUS_STRING, text17); }, 1,
       [&] { EXPECT_EQ(get_int(cell_, tint), 17); }},
      {"13 gives the text", [&](RemoteTest &) { t_set_val(cell_, tint, 17); },
       [&] { return CALL(13, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, tint); }, 1,
       [&] {
         char *text = nullptr;
         ASSERT_EQ(qh_bus_reply_get(QB_BUS_STRING, &text, 0), 1);
         // The text form ends with a newline, although the value was set as a plain 17.
         EXPECT_STREQ(text, "17\n");
         free(text);
       }},
      {"14 lists names and texts",
       [&](RemoteTest &) {
         t_set_val(cell_, tint, 3);
         t_set_attr(cell_, strings, "x y");
         t_set_val(cell_, real, 1.5);
       },
       [&] { return CALL(14, QB_BUS_RAW, 8, &cell_); }, 0,
       [&] {
         // Two arrays arrive, names first and texts second. Both follow the order in which setup
         // stored the values, so entry i of one belongs to entry i of the other.
         EXPECT_EQ(string_array_result(),
                   (std::vector<std::string>{"tInt", "tStringList", "tReal"}));
         std::vector<std::string> texts = string_array_result();
         ASSERT_EQ(texts.size(), 3u);
         EXPECT_EQ(texts[0], "3\n");
         EXPECT_EQ(texts[1], "x y\n");
       }},
      {"15 creates a prototype", nullptr,
       [&] {
         return CALL(15, QB_BUS_STRING, "tNew", QB_BUS_STRING, "int", QB_BUS_INT, 3, QB_BUS_INT, 1,
                     QB_BUS_INT, -1, QB_BUS_INT, 0x200);
       },
       kAnyValue,
       [&] {
         qb_proto *p = proto("tNew");
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(qh_bus_reply_value(), p->id);
         // The caller passed only 0x200. The kind bits come from the base type int, and QB_F_PMARK
         // is added on creation.
         EXPECT_EQ(p->flags, 0x200u | QB_K_INT | QB_F_PMARK);
         // Three ints of 4 bytes each.
         EXPECT_EQ(p->size, 12);
       }},
      {"16 gives the vesk code", nullptr, [&] { return CALL(16, QB_BUS_INT, vec3); }, 11},
  };
  for (code_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both lists are emptied before each row because rows leave values behind: most write to
    // cell_, and the duplicate row writes to other_cell_. Without this, the listing row would also
    // show values from earlier rows.
    t_clr_rem_attrs(cell_);
    t_clr_rem_attrs(other_cell_);
    if (c.setup) c.setup(*this);
    EXPECT_EQ(c.call(), 1);
    ASSERT_EQ(qh_bus_replied(), 1);
    if (c.value != kAnyValue) {
      EXPECT_EQ(qh_bus_reply_value(), c.value);
    }
    if (c.check) c.check();
    // This has to follow check, which takes the expected results. Run earlier, it would consume
    // one of them itself.
    EXPECT_TRUE(no_more_results());
    EXPECT_EQ(val_pending_counts(), nullptr);
  }
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(RemoteCodes, CodesOutsideThePackageRunNothingAndSendNoReply) {
  for (int32_t code : {0, 17, -1, INT32_MAX}) {
    SCOPED_TRACE(code);
    // An unknown code is no failure for the dispatcher: it returns 1, and only the absent reply
    // shows that nothing ran. A parameter that does not unpack gives 0 instead, as the next test
    // shows.
    EXPECT_EQ(CALL(code, QB_BUS_INT, 5), 1);
    EXPECT_EQ(qh_bus_replied(), 0);
  }
}

TEST_F(RemoteCodes, ParametersThatDoNotUnpackStopTheHandlerWithoutReply) {
  t_set_val(cell_, id_of("tInt"), 7);
  // Every code but 2 takes parameters: a call without any, or with a string where the
  // first parameter goes, does not unpack.
  for (int32_t code = 1; code <= QB_BUS_LAST_CODE; ++code) {
    if (code == 2) continue;
    SCOPED_TRACE(code);
    EXPECT_EQ(CALL(code), 0);
    EXPECT_EQ(qh_bus_replied(), 0);
    // Each code's first parameter is an int, a raw block or a string, so a double in that place
    // fits none of them.
    EXPECT_EQ(CALL(code, QB_BUS_DOUBLE, 1.0), 0);
    EXPECT_EQ(qh_bus_replied(), 0);
    EXPECT_EQ(val_pending_counts(), nullptr);
  }
  // The value stored at the start survives, so the codes that delete, clear or overwrite stopped
  // before they touched the list.
  EXPECT_EQ(get_int(cell_, id_of("tInt")), 7);
  for (const std::string &c : codes(take_reports()))
    EXPECT_EQ(c, "E_QUARB_BUS_PARAMS");
}

TEST_F(RemoteCodes, TheSecondAndThirdStepsThatDoNotUnpackStopTheHandler) {
  const int32_t strings = id_of("tStringList"), tint = id_of("tInt");
  // The count vector has one slot and announces two strings, which the second call below then
  // leaves out.
  int32_t n1 = 1, counts[] = {2};
  // Code 4: no count vector; a count vector but no elements; a scalar of the wrong type.
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, strings), 0);
  EXPECT_EQ(
      CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, strings, QB_BUS_ARRAY, QB_BUS_INT, &n1, counts),
      0);
  // The text "5" is not converted to an int on this path: the bus type has to be the one that
  // belongs to the attribute's kind. Setting from text is code 12's work.
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, tint, QB_BUS_STRING, "5"), 0);
  // Code 5 and 12: no key vector.
  EXPECT_EQ(CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, strings), 0);
  EXPECT_EQ(CALL(12, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, strings, QB_BUS_STRING, "a b"), 0);
  EXPECT_EQ(qh_bus_replied(), 0);
  EXPECT_EQ(obj_.head, nullptr);
  EXPECT_EQ(val_pending_counts(), nullptr);
  take_reports();
}

// Makes each bus allocation of a call fail in turn. The calls use a keyed list because it takes
// the most unpacking steps: cell and id, then the key vector, then for a set the strings.
TEST_F(RemoteCodes, AFailedBusAllocationInAnyStepLeavesNothingBehind) {
  const int32_t keyed = define("tIntLL", "tStringList", 0);
  // Slot 0 is the number of strings, 2, and slot 1 is the key, 4. n2 serves as the length of both
  // this vector and the string array.
  int32_t n2 = 2, key4[] = {2, 4};
  const char *two[] = {"a", "b"};
  struct step_call {
    const char *what;
    std::function<int()> call;
  };
  std::vector<step_call> calls = {
      {"set",
       [&] {
         return CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n2,
                     key4, QB_BUS_ARRAY, QB_BUS_STRING, &n2, two);
       }},
      {"get",
       [&] {
         return CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n2,
                     key4);
       }},
      {"text",
       [&] {
         return CALL(12, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_STRING, "x", QB_BUS_ARRAY,
                     QB_BUS_INT, &n2, key4);
       }},
  };
  // n is the allocation that is made to fail. It grows until a call finishes without reaching it:
  // if a call makes three allocations, n = 1, 2 and 3 fail, and n = 4 runs whole and ends the
  // loop.
  for (step_call &c : calls)
    for (int32_t n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << c.what << ", allocation " << n);
      t_clr_rem_attrs(cell_);
      // A get needs something to find, and the line above has just emptied the list. The value is
      // stored before the failure is armed, so that n counts only the allocations of the call
      // under test.
      if (std::string(c.what) == "get") t_set_attr(cell_, keyed, 4, "kept");
      qh_bus_fail_heap_at(n);
      int rc = c.call();
      // Passing 0 disarms the failure and tells whether it struck. This comes straight after the
      // call, so that the checks below run with a working heap.
      const bool failed = qh_bus_fail_heap_at(0) != 0;
      EXPECT_EQ(val_pending_counts(), nullptr);
      if (!failed) { // every allocation of the call was made: it ran whole
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(value(), 1);
        break;
      }
      // The step whose unpacking failed stops the handler: no reply, nothing stored.
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(qh_bus_replied(), 0);
      if (std::string(c.what) == "get") {
        // The get failed, but the entry it was meant to read is still there unchanged.
        EXPECT_EQ(strings_of(cell_, keyed, 4), (std::vector<std::string>{"kept"}));
      } else {
        EXPECT_EQ(obj_.head, nullptr);
      }
      take_reports();
    }
}

// ---- descriptions ----

TEST_F(RemoteCodes, DescribingAnIdWithoutPrototypeReplies120WithoutResults) {
  // Slot 5 is expected to be unused, and the assertion below stops the test should the built-in
  // types ever fill it. Later tests rely on the same slot.
  int32_t empty = 5;
  ASSERT_EQ(reg_proto_at(empty), nullptr);
  for (int32_t id : {-3, 0, empty, reg_slot_count(), -id_of("tVec3")}) {
    SCOPED_TRACE(id);
    // The ids cover a negative number, zero, an empty slot, the first number past the last slot,
    // and the negative of a real id. Code 5 accepts a negated id, as the getting test shows, but
    // code 1 does not.
    EXPECT_EQ(CALL(1, QB_BUS_INT, id), 1);
    EXPECT_EQ(value(), -120);
    EXPECT_TRUE(no_more_results());
  }
}

// ---- setting values ----

TEST_F(RemoteCodes, ScalarsArriveByTheirKindsBusType) {
  qb_proto *p = proto("tChar");
  ASSERT_NE(p, nullptr);
  const int32_t tbool = define("tFlag", "tBool", 1), dbl = define("tDbl", "double", 1);
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, p->id, QB_BUS_BYTE, 0xFD), 1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, tbool, QB_BUS_INT, 5), 1);
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, id_of("tReal"), QB_BUS_FLOAT, 2.5), 1);
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, dbl, QB_BUS_DOUBLE, 0.1), 1);
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, id_of("tString"), QB_BUS_STRING, "hi"), 1);
  EXPECT_EQ(value(), 1);
  char c = 0;
  ASSERT_EQ(t_get_val(cell_, p->id, &c), 1);
  // The byte 0xFD is 253, which as a signed char is 253 - 256 = -3.
  EXPECT_EQ(c, -3);
  // tBool is stored as received; the get normalises it.
  qb_attr *rec = tt_find_attr(cell_, tbool);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(*static_cast<int32_t *>(rec->data), 5);
  float f = 0;
  ASSERT_EQ(t_get_val(cell_, id_of("tReal"), &f), 1);
  EXPECT_EQ(f, 2.5f);
  double d = 0;
  ASSERT_EQ(t_get_val(cell_, dbl, &d), 1);
  // 0.1 has no exact binary form, so equality holds only if the value stayed a double all the way.
  // The 2.5 above is exact in a float and can be compared directly.
  EXPECT_EQ(d, 0.1);
  char *s = nullptr;
  ASSERT_EQ(t_get_val(cell_, id_of("tString"), &s), 1);
  EXPECT_STREQ(s, "hi");
  free(s);
  // A null string is stored as a null string.
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, id_of("tString"), QB_BUS_STRING,
                 static_cast<const char *>(nullptr)),
            1);
  // A non-null start value proves that the get wrote the null itself. It is not a real address and
  // must never be freed.
  s = reinterpret_cast<char *>(1);
  ASSERT_EQ(t_get_val(cell_, id_of("tString"), &s), 1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(val_pending_counts(), nullptr);
}

TEST_F(RemoteCodes, ArraysListsAndOpaqueValuesArriveAsElementArrays) {
  const int32_t vec3 = id_of("tVec3"), strings = id_of("tStringList"), opaque = id_of("opaque");
  const int32_t keyed = define("tIntLL", "tStringList", 0), blob = define("tBlob", "opaque", 1);
  // A fixed array: its elements alone.
  float v[] = {1, 2, 3, 4};
  int32_t n4 = 4;
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, vec3, QB_BUS_ARRAY, QB_BUS_FLOAT, &n4, v),
            1);
  EXPECT_EQ(value(), 1);
  float got[4] = {};
  ASSERT_EQ(t_get_val(cell_, vec3, got), 1);
  EXPECT_EQ(memcmp(got, v, sizeof v), 0);
  // A string list: the count vector, then the strings, stored as copies.
  int32_t n1 = 1, n2 = 2, c3[] = {3}, key4[] = {2, 4}, key7[] = {1, 7};
  const char *three[] = {"a", nullptr, "c"};
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, strings, QB_BUS_ARRAY, QB_BUS_INT, &n1, c3,
                 QB_BUS_ARRAY, QB_BUS_STRING, &c3[0], three),
            1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(strings_of(cell_, strings), (std::vector<std::string>{"a", "<null>", "c"}));
  // A keyed list: slot 0 then the key; a second key keeps the first entry.
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n2, key4,
                 QB_BUS_ARRAY, QB_BUS_STRING, &key4[0], three),
            1);
  // three + 2 skips to the last string, so the one element sent is "c".
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n2, key7,
                 QB_BUS_ARRAY, QB_BUS_STRING, &key7[0], three + 2),
            1);
  EXPECT_EQ(strings_of(cell_, keyed, 4), (std::vector<std::string>{"a", "<null>"}));
  EXPECT_EQ(strings_of(cell_, keyed, 7), (std::vector<std::string>{"c"}));
  // Opaque values are bytes: the built-in type (count-slot number 0) takes a count vector
  // of one slot, its byte count, as a type derived from it (count-slot number 1) does.
  const char bytes[] = {'x', 0, 'z'};
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, opaque, QB_BUS_ARRAY, QB_BUS_INT, &n1, c3,
                 QB_BUS_ARRAY, QB_BUS_BYTE, &c3[0], bytes),
            1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, blob, QB_BUS_ARRAY, QB_BUS_INT, &n1, c3,
                 QB_BUS_ARRAY, QB_BUS_BYTE, &c3[0], bytes),
            1);
  EXPECT_EQ(value(), 1);
  for (int32_t id : {opaque, blob}) {
    int32_t n = 0;
    char *b = nullptr;
    ASSERT_EQ(t_get_val(cell_, id, &n, &b), 1);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(memcmp(b, bytes, 3), 0);
    free(b);
  }
  // An empty entry: no elements to read.
  int32_t zero[] = {0}, n0 = 0;
  // The count vector still has its one slot, holding 0, and the string array is still sent with
  // length 0. An empty list leaves out neither parameter.
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, strings, QB_BUS_ARRAY, QB_BUS_INT, &n1, zero,
                 QB_BUS_ARRAY, QB_BUS_STRING, &n0, static_cast<const char **>(nullptr)),
            1);
  EXPECT_EQ(value(), 1);
  EXPECT_TRUE(strings_of(cell_, strings).empty());
  EXPECT_EQ(val_pending_counts(), nullptr);
  EXPECT_TRUE(take_reports().empty());
}

// Each row announces fewer elements than the type or its count vector needs. The handler must
// notice this from the lengths sent, report it and refuse, rather than read on to the length it
// expects.
TEST_F(RemoteCodes, ShortArraysAreRefusedWithoutReadingPastThem) {
  const int32_t vec3 = id_of("tVec3"), strings = id_of("tStringList");
  const int32_t keyed = define("tIntLL", "tStringList", 0);
  t_set_attr(cell_, keyed, 4, "kept");
  struct short_case {
    const char *what;
    std::function<int()> call;
    // The parameters are the type's name, the number of elements sent and the number needed.
    std::vector<std::string> params; // of the SHORT_ARRAY report
  };
  // c5 holds a count of 5 and a key of 4 but is sent with length 1, so the key is not part of the
  // message. The report then gives 1 sent and 2 needed.
  int32_t n0 = 0, n1 = 1, n2 = 2, n3 = 3, c3[] = {3}, c5[] = {5, 4};
  float v[] = {1, 2, 3};
  const char *two[] = {"a", "b"};
  std::vector<short_case> cases = {
      {"a fixed array of 3 elements for 4",
       [&] {
         return CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, vec3, QB_BUS_ARRAY, QB_BUS_FLOAT, &n3,
                     v);
       },
       {"tVec3", "3", "4"}},
      {"an empty count vector",
       [&] {
         return CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, strings, QB_BUS_ARRAY, QB_BUS_INT, &n0,
                     c3, QB_BUS_ARRAY, QB_BUS_STRING, &n2, two);
       },
       {"tStringList", "0", "1"}},
      {"two strings for a count of 3",
       [&] {
         // The count vector is complete and says 3, while the string array carries only 2.
         return CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, strings, QB_BUS_ARRAY, QB_BUS_INT, &n1,
                     c3, QB_BUS_ARRAY, QB_BUS_STRING, &n2, two);
       },
       {"tStringList", "2", "3"}},
      {"a keyed list's vector without its key",
       [&] {
         return CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n1, c5,
                     QB_BUS_ARRAY, QB_BUS_STRING, &n2, two);
       },
       {"tIntLL", "1", "2"}},
      {"a get's key vector without the key",
       [&] {
         return CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n1,
                     c5);
       },
       {"tIntLL", "1", "2"}},
      {"a text's key vector without the key",
       [&] {
         return CALL(12, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_STRING, "x", QB_BUS_ARRAY,
                     QB_BUS_INT, &n1, c5);
       },
       {"tIntLL", "1", "2"}},
  };
  for (short_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The call gives 1 because the parameters did unpack. The refusal is in the reply's value,
    // unlike an unpacking failure, which gives 0 and no reply.
    EXPECT_EQ(c.call(), 1);
    // Taken before no_more_results, which would throw these reports away.
    auto reports = take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, "E_QUARB_SHORT_ARRAY");
    EXPECT_EQ(reports[0].params, c.params);
    // Code 4 and 12 refuse with -1, code 5 with 0; no results either way.
    EXPECT_TRUE(value() == -1 || value() == 0);
    EXPECT_TRUE(no_more_results());
    EXPECT_EQ(val_pending_counts(), nullptr);
  }
  // Nothing was stored or lost.
  EXPECT_EQ(ids_in(obj_.head), (std::vector<int32_t>{keyed}));
  EXPECT_EQ(strings_of(cell_, keyed, 4), (std::vector<std::string>{"kept"}));
  // The replies' values: -1 for the sets, 0 for the get.
  EXPECT_EQ(CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n1, c5),
            1);
  EXPECT_EQ(value(), 0);
  EXPECT_EQ(CALL(12, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_STRING, "x", QB_BUS_ARRAY,
                 QB_BUS_INT, &n1, c5),
            1);
  EXPECT_EQ(value(), -1);
  take_reports();
}

TEST_F(RemoteCodes, LongerArraysGiveWhatIsNeededAndTheRestIsIgnored) {
  const int32_t vec3 = id_of("tVec3"), strings = id_of("tStringList");
  float v[] = {1, 2, 3, 4, 5, 6};
  // Only slot 0 counts for this type, so 2 of the 3 strings are stored and the 99 and 98 are
  // ignored.
  int32_t n6 = 6, n3 = 3, counts[] = {2, 99, 98};
  const char *three[] = {"a", "b", "c"};
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, vec3, QB_BUS_ARRAY, QB_BUS_FLOAT, &n6, v),
            1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, strings, QB_BUS_ARRAY, QB_BUS_INT, &n3,
                 counts, QB_BUS_ARRAY, QB_BUS_STRING, &n3, three),
            1);
  EXPECT_EQ(value(), 1);
  float got[4] = {};
  ASSERT_EQ(t_get_val(cell_, vec3, got), 1);
  // The size is that of got, 16 bytes for four floats. v is longer, and its last two elements were
  // not stored.
  EXPECT_EQ(memcmp(got, v, sizeof got), 0);
  EXPECT_EQ(strings_of(cell_, strings), (std::vector<std::string>{"a", "b"}));
  // The stored count vector has the type's one slot.
  qb_attr *rec = tt_find_attr(cell_, strings);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->n_entries, 1);
  EXPECT_EQ(static_cast<qb_entry *>(rec->data)[0].counts[0], 2);
  EXPECT_TRUE(take_reports().empty());
}

// A peer's count vector gives slot 0, so a bounded outer level takes the value it counts;
// a type whose variable level no vector counts (single-valued) refuses the value rather
// than storing it empty.
TEST_F(RemoteCodes, ASetTakesTheCountOfABoundedOuterLevelFromTheVector) {
  const int32_t b5 = define("tB5", "tStringList", 5); // -5 0 1
  ASSERT_NE(reg_create_named("tZero", "int", 0, 0, nullptr, QB_F_FIXED), 0);
  const int32_t zero5 = reg_create_named("tZero5", "tZero", 5, 0, nullptr, QB_F_FIXED); // 5 0 1
  int32_t n2 = 2, n3 = 3, n5 = 5, c37[] = {3, 7}, ints[] = {1, 2, 3, 4, 5};
  const char *three[] = {"a", "b", "c"};
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, b5, QB_BUS_ARRAY, QB_BUS_INT, &n2, c37,
                 QB_BUS_ARRAY, QB_BUS_STRING, &n3, three),
            1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(strings_of(cell_, b5, 7), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(take_reports().empty());

  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, zero5, QB_BUS_ARRAY, QB_BUS_INT, &n5, ints),
            1);
  EXPECT_EQ(value(), 0);
  EXPECT_EQ(codes(take_reports()), (std::vector<std::string>{"E_QUARB_OUTER_BOUND"}));
  EXPECT_EQ(ids_in(obj_.head), (std::vector<int32_t>{b5}));
  EXPECT_EQ(val_pending_counts(), nullptr);
}

// The answer is already known once the id has been looked up, so the handler replies without
// asking for a value. On a set, 0 means the id is unknown and -1 means a record type or a list of
// them; a get answers 0 for both.
TEST_F(RemoteCodes, UnknownIdsAndRecordValuesAreAnsweredWithoutUnpackingMore) {
  const int32_t rec = t_create_attribute_def("tRec", nullptr, 0, nullptr);
  const int32_t rec_list = t_create_attribute_array_def("tRecList", "tRec", 0, 0, nullptr);
  ASSERT_NE(rec, 0);
  ASSERT_NE(rec_list, 0);
  ASSERT_EQ(reg_proto_at(5), nullptr);
  // Only the list cell and the id are sent: a handler that unpacked more would fail.
  struct answer {
    int32_t code, id, value;
  };
  // INT32_MIN is among the ids because its negation does not fit an int32_t, so it cannot be
  // treated like other negative ids by dropping the sign.
  for (answer a : {answer{4, 5, 0}, answer{4, reg_slot_count(), 0}, answer{4, INT32_MIN, 0},
                   answer{5, 5, 0}, answer{5, -reg_slot_count(), 0}, answer{4, rec, -1},
                   answer{4, rec_list, -1}, answer{5, rec, 0}, answer{5, rec_list, 0}}) {
    SCOPED_TRACE(testing::Message() << "code " << a.code << " id " << a.id);
    EXPECT_EQ(CALL(a.code, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, a.id), 1);
    EXPECT_EQ(value(), a.value);
    EXPECT_TRUE(no_more_results());
  }
  EXPECT_EQ(obj_.head, nullptr);
  EXPECT_TRUE(take_reports().empty());
  // Code 12 unpacks no key vector for an unknown id, and t_set_attr refuses the id.
  EXPECT_EQ(CALL(12, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, 5, QB_BUS_STRING, "1"), 1);
  EXPECT_EQ(value(), 0);
  // Here the refusal leaves a report, while codes 4 and 5 answered the same id silently above.
  EXPECT_EQ(codes(take_reports()), (std::vector<std::string>{"E_QUARB_NOT_FOUND_ID"}));
}

// ---- getting values ----

TEST_F(RemoteCodes, GettingValuesGivesTheirElementsAndTheEntrysCount) {
  const int32_t vec3 = id_of("tVec3"), keyed = define("tIntLL", "tStringList", 0);
  float v[] = {1, 2, 3, 4};
  t_set_val(cell_, vec3, v);
  // The newline separates list elements, so this stores two strings under key 4, which is the
  // count of 2 read below.
  t_set_attr(cell_, keyed, 4, "p\nq");
  t_set_val(cell_, id_of("tString"), "s");
  EXPECT_EQ(CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, vec3), 1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(array_result<float>(QB_BUS_FLOAT), (std::vector<float>{1, 2, 3, 4}));
  // The negated id finds the same attribute. The type has no count slot to fill, so the reply
  // holds just the array, with no count in front of it.
  EXPECT_EQ(CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, -id_of("tString")), 1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(string_array_result(), (std::vector<std::string>{"s"}));
  // A keyed entry: slot 0 of the key vector is ignored.
  int32_t n2 = 2, key4[] = {77, 4}, key5[] = {0, 5};
  EXPECT_EQ(CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n2, key4),
            1);
  EXPECT_EQ(value(), 1);
  int32_t count = -1;
  ASSERT_EQ(qh_bus_reply_get(QB_BUS_INT, &count, 0), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(string_array_result(), (std::vector<std::string>{"p", "q"}));
  // A key without entry: 1, the count 0 and an empty array.
  EXPECT_EQ(CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n2, key5),
            1);
  EXPECT_EQ(value(), 1);
  ASSERT_EQ(qh_bus_reply_get(QB_BUS_INT, &count, 0), 1);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(string_array_result().empty());
  EXPECT_TRUE(no_more_results());
  // An object without the attribute: 0 without results, and the key vector released.
  EXPECT_EQ(
      CALL(5, QB_BUS_RAW, 8, &other_cell_, QB_BUS_INT, keyed, QB_BUS_ARRAY, QB_BUS_INT, &n2, key4),
      1);
  // An object that lacks the attribute gives 0 and no results. This differs from a missing key on
  // an object that has it, which gives 1, a count of 0 and an empty array.
  EXPECT_EQ(value(), 0);
  EXPECT_TRUE(no_more_results());
  EXPECT_EQ(val_pending_counts(), nullptr);
  EXPECT_EQ(CALL(5, QB_BUS_RAW, 8, &other_cell_, QB_BUS_INT, vec3), 1);
  EXPECT_EQ(value(), 0);
  EXPECT_TRUE(no_more_results());
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(RemoteCodes, TheOpaqueTypesEntryComesBackAsBytes) {
  const int32_t opaque = id_of("opaque");
  const char bytes[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(t_set_val(cell_, opaque, 5, bytes), 1);
  // The built-in opaque type takes a one-slot vector on a get as well. The slot is sent as 0, and
  // the entry's real count of 5 comes back as a result.
  int32_t n1 = 1, slot0[] = {0};
  EXPECT_EQ(
      CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, opaque, QB_BUS_ARRAY, QB_BUS_INT, &n1, slot0), 1);
  EXPECT_EQ(value(), 1);
  int32_t count = -1;
  ASSERT_EQ(qh_bus_reply_get(QB_BUS_INT, &count, 0), 1);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(array_result<char>(QB_BUS_BYTE), (std::vector<char>{1, 2, 3, 4, 5}));
}

// ---- text ----

TEST_F(RemoteCodes, TextGoesInWithItsKeyAndComesOutByReference) {
  const int32_t keyed = define("tIntLL", "tStringList", 0);
  int32_t n2 = 2, key4[] = {0, 4};
  // The key vector follows the text in code 12. Its slot 0 is 0 here, yet two strings are stored:
  // the count comes from splitting the text at the newline.
  EXPECT_EQ(CALL(12, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_STRING, "a\nb", QB_BUS_ARRAY,
                 QB_BUS_INT, &n2, key4),
            1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(strings_of(cell_, keyed, 4), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(val_pending_counts(), nullptr);
  // A text t_set_attr refuses: 0, and the key vector is released all the same.
  EXPECT_EQ(CALL(12, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, keyed, QB_BUS_STRING, "", QB_BUS_ARRAY,
                 QB_BUS_INT, &n2, key4),
            1);
  EXPECT_EQ(value(), 0);
  EXPECT_EQ(val_pending_counts(), nullptr);
  take_reports();
  // An unknown id: 0 with a null text.
  EXPECT_EQ(CALL(13, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, 5), 1);
  EXPECT_EQ(value(), 0);
  // The start value is non-null so that the null has to come from the reply.
  char *text = reinterpret_cast<char *>(1);
  ASSERT_EQ(qh_bus_reply_get(QB_BUS_STRING, &text, 0), 1);
  EXPECT_EQ(text, nullptr);
  take_reports();
}

TEST_F(RemoteCodes, ListingAnObjectThatCannotBeListedRepliesMinusOneWithoutResults) {
  const int32_t tint = id_of("tInt");
  t_set_val(cell_, tint, 3);
  ASSERT_EQ(reg_proto_at(5), nullptr);
  // A record whose id has no prototype, linked by hand behind a good one. The listing meets tInt
  // first, so the name and text already gathered for it must not reach the caller.
  qb_attr stray{nullptr, 5, 0, nullptr};
  obj_.head->next = &stray;
  EXPECT_EQ(CALL(14, QB_BUS_RAW, 8, &cell_), 1);
  EXPECT_EQ(value(), -1);
  EXPECT_TRUE(no_more_results());
  // stray lives on this function's stack, so it has to be unlinked before TearDown clears the
  // list.
  obj_.head->next = nullptr;
  // An empty object: 0 and two empty arrays.
  EXPECT_EQ(CALL(14, QB_BUS_RAW, 8, &other_cell_), 1);
  EXPECT_EQ(value(), 0);
  EXPECT_TRUE(string_array_result().empty());
  EXPECT_TRUE(string_array_result().empty());
  take_reports();
}

// ---- creating prototypes ----

TEST_F(RemoteCodes, CreatingKeepsTheCallersFlagsButNotTheWrittenMark) {
  // The written mark is sent together with the local flag. Only the local flag and the base's kind
  // bits are left in the new prototype.
  EXPECT_EQ(CALL(15, QB_BUS_STRING, "tLoc", QB_BUS_STRING, "float", QB_BUS_INT, 1, QB_BUS_INT, 0,
                 QB_BUS_INT, 0, QB_BUS_INT, int32_t(QB_F_LOCAL | QB_F_WRITTEN)),
            1);
  qb_proto *p = proto("tLoc");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(value(), p->id);
  EXPECT_EQ(p->flags, QB_F_LOCAL | QB_K_FLOAT);
  // Refusals reply 0: an unknown base, a dimension that cannot be represented.
  EXPECT_EQ(CALL(15, QB_BUS_STRING, "tX", QB_BUS_STRING, "nothing", QB_BUS_INT, 1, QB_BUS_INT, 0,
                 QB_BUS_INT, 0, QB_BUS_INT, 0),
            1);
  EXPECT_EQ(value(), 0);
  // The 0x200 flag is present so that the dimension itself is what gets refused. Without it, the
  // mismatch between dimension and flag checked in the next test would also apply.
  EXPECT_EQ(CALL(15, QB_BUS_STRING, "tX", QB_BUS_STRING, "int", QB_BUS_INT, INT32_MIN, QB_BUS_INT,
                 0, QB_BUS_INT, 0, QB_BUS_INT, 0x200),
            1);
  EXPECT_EQ(value(), 0);
  EXPECT_EQ(proto("tX"), nullptr);
  // One report from each refused call, in call order.
  EXPECT_EQ(codes(take_reports()),
            (std::vector<std::string>{"E_QUARB_BASE_NOT_FOUND", "E_QUARB_WRONG_DIM"}));
}

TEST_F(RemoteCodes, ANewDimensionWithoutAFixedArrayOrListFlagIsRefused) {
  // Without the flag the value's size would count the dimension (0 bytes for a list
  // level) while a set takes the value for one element; with a level flag but no new
  // dimension the type would be multi-entry with no level its count slot bounds (the
  // printer took its extent from that slot): nothing may be created so.
  struct bad_case {
    int32_t dim, flags;
  };
  for (bad_case c :
       {bad_case{0, 0}, bad_case{3, 0}, bad_case{-2, 0}, bad_case{1, 0x400}, bad_case{1, 0x200},
        bad_case{1, 0x600}, bad_case{-2, 0x400}, bad_case{-2, 0x600}}) {
    SCOPED_TRACE(std::to_string(c.dim) + " " + std::to_string(c.flags));
    EXPECT_EQ(CALL(15, QB_BUS_STRING, "tOdd", QB_BUS_STRING, "int", QB_BUS_INT, c.dim, QB_BUS_INT,
                   0, QB_BUS_INT, -1, QB_BUS_INT, c.flags),
              1);
    EXPECT_EQ(value(), 0);
    EXPECT_EQ(proto("tOdd"), nullptr);
    EXPECT_EQ(codes(take_reports()), (std::vector<std::string>{"E_QUARB_DIM_FLAG_MISMATCH"}));
  }
  // The flag given, or taken over from the base, or a dimension of 1: created.
  struct ok_case {
    const char *name, *base;
    int32_t dim, flags;
  };
  for (ok_case c : {ok_case{"tA", "int", 0, 0x400}, ok_case{"tB", "int", 3, 0x200},
                    ok_case{"tC", "tStringList", 2, 0}, ok_case{"tD", "int", 1, 0},
                    ok_case{"tF", "tStringList", 1, 0x400},  // the base's own flag
                    ok_case{"tG", "tStringList", -2, 0x400}, // a fixed level over a list
                    ok_case{"tE", nullptr, 0, 0x20}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CALL(15, QB_BUS_STRING, c.name, QB_BUS_STRING, c.base, QB_BUS_INT, c.dim, QB_BUS_INT,
                   0, QB_BUS_INT, -1, QB_BUS_INT, c.flags),
              1);
    EXPECT_NE(value(), 0);
  }
  // A value of each stores and reads back whole.
  const int32_t one = 7;
  int32_t n1 = 1, c1[] = {1};
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, id_of("tD"), QB_BUS_INT, one), 1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(CALL(4, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, id_of("tA"), QB_BUS_ARRAY, QB_BUS_INT, &n1,
                 c1, QB_BUS_ARRAY, QB_BUS_INT, &n1, &one),
            1);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(get_int(cell_, id_of("tD")), 7);
  EXPECT_TRUE(take_reports().empty());
}

// ---- the pending count vector ----

TEST_F(RemoteCodes, APendingVectorLeftBeforeACallIsGoneAfterIt) {
  const int32_t tint = id_of("tInt");
  for (int32_t code = 1; code <= QB_BUS_LAST_CODE; ++code) {
    SCOPED_TRACE(code);
    // The vector is put in place afresh for each code, because the call before has removed it.
    val_set_pending_counts(vec({3, 4}), 2);
    // The result is left unchecked on purpose, since the same parameters suit some codes and not
    // others: code 1 stops at the raw block, and code 4 unpacks cell and id and then lacks its
    // value. The pending vector has to be gone on either path.
    CALL(code, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, tint);
    EXPECT_EQ(val_pending_counts(), nullptr);
  }
  take_reports();
}

// ---- start-up through the dispatcher ----

TEST_F(RemoteCodes, TheFirstCallBringsTheLibraryUp) {
  // Undoes the registry the fixture set up, so that the call below meets a library that is not
  // ready.
  state_reset();
  ASSERT_FALSE(reg_ready());
  EXPECT_EQ(CALL(3, QB_BUS_STRING, "tVec3"), 1);
  EXPECT_TRUE(reg_ready());
  // Compared with a direct lookup rather than an id taken earlier, because the registry has been
  // built anew since the fixture's.
  EXPECT_EQ(value(), t_tratt_name_to_id("tVec3"));
  EXPECT_NE(value(), 0);
  EXPECT_EQ(CALL(2), 1);
  EXPECT_EQ(value(), 0);
  take_reports();
  state_reset();
}

// ---- clearing local prototypes ----

int g_clear_calls[8];

// Shared by several modules. It finds out which one it is running for from bus_self_id, and counts
// only the clear function, so other codes leave the counters alone.
int count_clear_calls(int32_t code, void *, void *, void *) {
  int32_t self = bus_self_id();
  if (code == QB_BUS_CLEAR_FUNC && self >= 0 && self < 8) ++g_clear_calls[self];
  return 1;
}

// A module that answers by clearing through the library again (as a second copy of the
// library in the same process would).
int clear_back(int32_t code, void *a2, void *a3, void *a4) {
  count_clear_calls(code, a2, a3, a4);
  return t_clear_local_attrs();
}

TEST_F(RemoteCodes, ClearingRemovesLocalPrototypesAndAsksEveryOtherModuleOnce) {
  memset(g_clear_calls, 0, sizeof g_clear_calls);
  int32_t loc1 = 0, loc2 = 0;
  ASSERT_NE(reg_create_named("tLocA", "float", 1, 0, &loc1, QB_F_LOCAL), 0);
  ASSERT_NE(reg_create_named("tLocB", "tStringList", 0, 0, &loc2, QB_F_LOCAL | QB_F_LIST), 0);
  const int32_t tint = id_of("tInt");
  // Gives tInt a user, which the next line confirms. The later check that n_users is 0 everywhere
  // would otherwise prove nothing.
  t_set_val(cell_, tint, 1);
  ASSERT_NE(proto("tInt")->n_users, 0u);
  // Modules: the library (1), the test (2), two more; each but the library counts.
  ASSERT_EQ(bus_add_package(QB_BUS_CLEAR_PACKAGE, count_clear_calls), 1);
  int32_t m3 = qh_bus_add_module(), m4 = qh_bus_add_module();
  ASSERT_EQ(qh_bus_enter(m3), 1);
  ASSERT_EQ(bus_add_package(QB_BUS_CLEAR_PACKAGE, count_clear_calls), 1);
  ASSERT_EQ(qh_bus_enter(m4), 1);
  ASSERT_EQ(bus_add_package(QB_BUS_CLEAR_PACKAGE, clear_back), 1);
  // The library registers the handler too. Its counter staying at 0 then shows that it was skipped
  // as the caller, and not that it had no handler to run.
  ASSERT_EQ(qh_bus_enter(lib_), 1);
  ASSERT_EQ(bus_add_package(QB_BUS_CLEAR_PACKAGE, count_clear_calls), 1);

  EXPECT_EQ(t_clear_local_attrs(), 0);
  EXPECT_EQ(reg_proto_at(loc1), nullptr);
  EXPECT_EQ(reg_proto_at(loc2), nullptr);
  EXPECT_EQ(proto("tLocA"), nullptr);
  EXPECT_EQ(proto("tLocB"), nullptr);
  // Walks every slot in use rather than the two names alone, so that a local prototype left under
  // any other id would be found.
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id)) {
      EXPECT_EQ(p->flags & QB_F_LOCAL, 0u) << p->name;
      EXPECT_EQ(p->n_users, 0u) << p->name;
    }
  EXPECT_EQ(g_clear_calls[lib_], 0);
  EXPECT_EQ(g_clear_calls[peer_], 1);
  EXPECT_EQ(g_clear_calls[m3], 1);
  EXPECT_EQ(g_clear_calls[m4], 1);
  // The handlers ran with their own modules current, so the bus has to have switched back to the
  // caller.
  EXPECT_EQ(bus_self_id(), lib_);
  // The names are free again: a new definition is a new prototype.
  EXPECT_NE(t_create_attribute_def("tLocA", "int", 0, nullptr), 0);
  // The first tLocA was a float. The letter i shows that the name now leads to the new int
  // prototype.
  EXPECT_EQ(t_att_type(id_of("tLocA")), 'i');
  EXPECT_TRUE(take_reports().empty());
  // Makes the test's module current again, as SetUp left it.
  qh_bus_enter(peer_);
}

// Records of a removed local type stay in the hosts' lists. Its id is never given to a new
// type, every use of such a record fails with a report and leaves the lists as they were,
// and deleting or freeing one frees it by its own shape.
TEST_F(RemoteCodes, RecordsOfARemovedLocalTypeAreNeverTakenForAnotherType) {
  int32_t loc = 0;
  // p-marked, so that the merge of p-marked types takes it too.
  ASSERT_NE(reg_create_named("tLocInts", "int", 4, 1, &loc, QB_F_LOCAL | QB_F_FIXED), 0);
  int32_t four[4] = {1, 2, 3, 4}; // as string pointers these would be freed
  const int32_t tint = id_of("tInt");
  ASSERT_EQ(t_set_val(cell_, loc, four), 1);
  ASSERT_EQ(t_set_val(cell_, tint, 9), 1);
  ASSERT_EQ(t_set_val(other_cell_, loc, four), 1);
  EXPECT_EQ(t_clear_local_attrs(), 0);
  // The slot emptied last used to be the one the next new type took.
  const int32_t strs = define("tStrs", "string", 4), after = define("tAfter", "int", 1);
  EXPECT_NE(strs, loc);
  EXPECT_NE(after, loc);
  EXPECT_EQ(reg_proto_at(loc), nullptr);
  EXPECT_EQ(t_tratt_id_to_name(loc), nullptr);
  EXPECT_EQ(t_att_type(loc), 0);
  EXPECT_EQ(proto("tLocInts"), nullptr);

  test_obj dst;
  ASSERT_EQ(t_set_val(dst.cell(), tint, 5), 1);
  qb_attr copy = *tt_find_attr(cell_, loc);
  copy.next = nullptr;
  qb_attr **cells[1] = {cell_};
  int32_t out[4] = {};
  void *dests[1] = {out};
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  qh_err_clear();
  struct use {
    const char *what;
    std::function<int32_t()> run;
    int32_t result;
  };
  const std::vector<use> uses = {
      {"get", [&] { return t_get_val(cell_, loc, out); }, 0},
      {"get by the negated id", [&] { return t_get_val(cell_, -loc, out); }, 0},
      {"get of many", [&] { return t_get_val_list(cells, 1, loc, dests); }, 0},
      {"text",
       [&] {
         char *text = nullptr;
         int32_t rc = t_get_attr(cell_, loc, &text);
         free(text);
         return rc;
       },
       0},
      {"text list",
       [&] {
         qb_text_node *head = nullptr;
         int32_t rc = t_get_attlist(cell_, &head);
         t_free_attlist(head);
         return rc;
       },
       -1},
      {"set", [&] { return t_set_val(cell_, loc, four); }, 0},
      {"set from text", [&] { return t_set_attr(cell_, loc, "1 2 3 4"); }, 0},
      {"merge", [&] { return t_merge_attrs(dst.cell(), cell_); }, -1},
      {"merge of p-marked types", [&] { return t_merge_proto_attrs(dst.cell(), cell_); }, -1},
      {"duplicate", [&] { return t_dupl_attlist(cell_, dst.cell()); }, -1},
      {"save", [&] { return t_write_attrs(f, cell_, 0); }, 0},
      {"put into another list", [&] { return t_set_attr_value(dst.cell(), loc, 1, &copy); }, 0},
      {"get over the bus",
       [&] {
         CALL(5, QB_BUS_RAW, 8, &cell_, QB_BUS_INT, loc);
         return value();
       },
       0},
  };
  for (const use &u : uses) {
    SCOPED_TRACE(u.what);
    EXPECT_EQ(u.run(), u.result);
    auto reports = take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, "E_QUARB_RETIRED_TYPE");
    EXPECT_EQ(reports[0].params, (std::vector<std::string>{std::to_string(loc)}));
    EXPECT_EQ(ids_in(obj_.head), (std::vector<int32_t>{loc, tint}));
    EXPECT_EQ(ids_in(dst.head), (std::vector<int32_t>{tint}));
    EXPECT_EQ(get_int(dst.cell(), tint), 5);
  }
  fclose(f);
  // The records go by their own shape.
  EXPECT_EQ(t_is_in_attlist(cell_, loc), 1);
  EXPECT_EQ(t_del_attr(cell_, loc), 0);
  EXPECT_EQ(ids_in(obj_.head), (std::vector<int32_t>{tint}));
  EXPECT_EQ(t_clr_rem_attrs(other_cell_), 0);
  EXPECT_EQ(other_.head, nullptr);
  EXPECT_TRUE(take_reports().empty());
}

} // namespace
