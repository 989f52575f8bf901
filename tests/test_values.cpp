// Values in memory: the walker's memory modes, count vectors, get and set for one object
// and for many, merges and duplicates.
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>

#include "attr_fixture.h"

namespace {

// Fixture for tests of attribute values in memory. On top of what AttrTest prepares it registers
// four list types that differ in how many count slots they have and in whether a level is bounded,
// so a test can pick the layout whose rule it checks. In a count vector slot 0 holds the number of
// elements and the higher slots hold the keys, while the arguments of a set run from the highest
// slot down.
class ValuesTest : public AttrTest {
protected:
  // The base set-up has to run first, since define() adds to the registry it prepares. The order
  // of the definitions matters too: tLB is built on tB5 and finds it by name.
  void SetUp() override {
    AttrTest::SetUp();
    ll = define("tLL", "tStringList", 0);      // list of string lists: dims 0 0 1, 2 slots
    bounded = define("tB5", "tStringList", 5); // dims -5 0 1, 2 slots
    lb = define("tLB", "tB5", 0);              // dims 0 -5 0 1, 3 slots
    ints = define("tInts", "int", 0);          // dims 0 1, 1 slot
    // Tests here compare the exact number of reports, so anything left on the error stack by the
    // definitions would be counted as theirs.
    qh_err_clear();
  }
  // Type ids, valid only after SetUp. They also index the registry, as in reg_proto_at(lb). The
  // tables of captureless lambdas below cannot reach these members and look the types up by name
  // instead.
  int32_t ll = 0, bounded = 0, lb = 0, ints = 0;
};

// Reads element i of a buffer of string pointers. A null element becomes the text "(null)",
// because building a std::string from a null pointer is undefined. The buffer still belongs to the
// caller, who frees it.
std::string str_at(void *buf, int i) {
  char *s = static_cast<char **>(buf)[i];
  return s != nullptr ? s : "(null)";
}

} // namespace

// ---- the walker ----

TEST_F(ValuesTest, WalkerRefusesNullPointersAndUnknownModes) {
  qb_proto *p = proto("tInt");
  int32_t a = 1, b = 2;
  // Modes 0 to 5 are the accepted range, so in this loop the null pointer on one side or the other
  // is the reason for the refusal.
  for (int32_t mode = 0; mode <= 5; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(tt_walk_attr_value(nullptr, &b, p, nullptr, mode), -1);
    EXPECT_EQ(tt_walk_attr_value(&a, nullptr, p, nullptr, mode), -1);
  }
  // Both neighbours of the range and both ends of int32_t, with good pointers this time, so that
  // the mode alone is what is refused.
  for (int32_t mode : {6, -1, INT32_MIN, INT32_MAX})
    EXPECT_EQ(tt_walk_attr_value(&a, &b, p, nullptr, mode), -1);
  // The destination keeps its 2, which shows that the refused calls returned before transferring
  // anything.
  EXPECT_EQ(b, 2);
}

// The first buffer is the stored side in both modes and the second is the caller's; the mode alone
// gives the direction. GET copies stored to caller and turns a nonzero bool into 1, while SET
// copies caller to stored and keeps the word as it is.
TEST_F(ValuesTest, MemoryModesNormaliseBoolsOnGetAndDuplicateStrings) {
  int32_t bools_def = define("tBools", "tBool", 4);
  qb_proto *bp = reg_proto_at(bools_def);
  // The 9s in out are marks: an element that the walker skipped would still show 9, which is
  // neither 0 nor 1.
  int32_t stored[4] = {5, 0, -3, 1}, out[4] = {9, 9, 9, 9};
  EXPECT_EQ(tt_walk_attr_value(stored, out, bp, nullptr, QB_MODE_GET), 0);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{1, 0, 1, 1}));
  // The last element is 7 where the stored array has 1, so the comparison after the SET can only
  // hold if the copy really ran from in to stored.
  int32_t in[4] = {5, 0, -3, 7};
  EXPECT_EQ(tt_walk_attr_value(stored, in, bp, nullptr, QB_MODE_SET), 0);
  EXPECT_EQ(std::vector<int32_t>(stored, stored + 4), (std::vector<int32_t>{5, 0, -3, 7}));

  // Strings: the destination gets its own copies; null stays null.
  qb_proto *sl = proto("tStringList");
  char **src = strings({"a", nullptr, "ccc"});
  // tStringList has a single free level, so its count vector is one slot: the 3 strings to walk.
  // The fixed array above needed none and passed null.
  int32_t counts[1] = {3};
  char *dst[3] = {};
  EXPECT_EQ(tt_walk_attr_value(src, dst, sl, counts, QB_MODE_GET), 0);
  EXPECT_STREQ(dst[0], "a");
  EXPECT_EQ(dst[1], nullptr);
  EXPECT_STREQ(dst[2], "ccc");
  // Different addresses prove a deep copy. That is why the copies and the source strings are both
  // freed below without a double free.
  EXPECT_NE(dst[0], src[0]);
  for (char *s : dst)
    free(s);
  free_strings(src, 3);

  // A record type has no layout: nothing is transferred.
  int32_t rec_type = t_create_attribute_def("tRec", nullptr, 0, nullptr);
  // Distinct first bytes let the check on r2 tell an untouched destination from one that was
  // overwritten before the walker returned -1.
  char r1[8] = {1}, r2[8] = {2};
  EXPECT_EQ(tt_walk_attr_value(r1, r2, reg_proto_at(rec_type), nullptr, QB_MODE_GET), -1);
  EXPECT_EQ(r2[0], 2);
}

// ---- count vectors ----

TEST_F(ValuesTest, CountVectorsReadFreeSlotsFromTheHighestDown) {
  // Arguments are consumed in order while slots are filled downwards: 7 goes to slot 2, slot 1
  // belongs to the bounded level and stays 0 without using an argument, and 3 goes to slot 0. The
  // vector is therefore 3, 0, 7, and the next argument is 99.
  qb_proto *p = reg_proto_at(lb); // dims 0 -5 0 1: slots 2 and 0 are read, slot 1 is not
  qb_value_slot args[3];
  args[0].i = 7;
  args[1].i = 3;
  args[2].i = 99;
  tt_slot_args a(args, 3);
  int32_t *v = tt_get_attr_counts(p, &a, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{3, 0, 7}));
  EXPECT_EQ(a.next_int(), 99) << "the cursor stands after the counts";
  free(v);

  // With the last parameter 0 only the key is read: 7 goes to slot 2 and slot 0 stays 0, since a
  // reader learns the element count from the value. The cursor then stands at 3, one argument
  // earlier than in the setting case.
  tt_slot_args b(args, 3); // reading: slot 0 is not taken from the arguments
  v = tt_get_attr_counts(p, &b, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{0, 0, 7}));
  EXPECT_EQ(b.next_int(), 3);
  free(v);
}

// A null result is the refusal. The limits come from two places: the bound in the type's
// dimensions, and the byte size of the buffer the counts ask for, which must fit a signed 32-bit
// number.
TEST_F(ValuesTest, CountVectorsOverABoundOrWithoutAPossibleBufferAreRejected) {
  struct row {
    const char *what;
    const char *type;
    std::vector<int32_t> slots; // as passed, highest first
    bool ok;
  };
  // Worked sizes: 16777216 names of 256 bytes are 2^32 bytes, and 536870912 ints of 4 bytes are
  // 2^31, one more than fits. One int fewer gives 2147483644 bytes, which passes. For tLB the pair
  // 1, 5 means key 1 in slot 2 and 5 elements in slot 0.
  const std::vector<row> rows = {
      {"slot 0 at the bound", "tLB", {1, 5}, true},
      {"slot 0 over the bound of -5", "tLB", {1, 6}, false},
      {"negative element count", "tInts", {-1}, false},
      {"most negative element count", "tInts", {INT32_MIN}, false},
      {"2^32 bytes wrap to 0 in 32 bits", "tNameList", {16777216}, false},
      {"byte size just over 2^31-1", "tInts", {536870912}, false},
      {"largest int list", "tInts", {536870911}, true},
      {"empty list", "tInts", {0}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<qb_value_slot> args(r.slots.size());
    for (size_t i = 0; i < r.slots.size(); ++i)
      args[i].i = r.slots[i];
    tt_slot_args a(args.data(), args.size());
    int32_t *v = tt_get_attr_counts(proto(r.type), &a, 1);
    EXPECT_EQ(v != nullptr, r.ok);
    // Reached for refused rows as well, where v is null and free does nothing.
    free(v);
  }
  // The check itself: each negative dimension bounds the next slot, from slot 0.
  int32_t six[3] = {6, 0, 0}, five[3] = {5, 100, 100};
  // tLB has one negative dimension, -5, and it is checked against slot 0. So 6 fails, while 5
  // passes even with 100 in both of the other slots, which no bound covers.
  EXPECT_EQ(tt_check_attr_counts(reg_proto_at(lb), six), 0);
  EXPECT_EQ(tt_check_attr_counts(reg_proto_at(lb), five), 1);
  EXPECT_EQ(tt_check_attr_counts(reg_proto_at(ll), six), 1) << "no bound, every vector passes";
}

// A pending vector is one handed over beforehand by val_set_pending_counts. It takes the place of
// the arguments for a single call, and it is gone afterwards whether that call accepts or refuses
// it; otherwise a rejected vector would be applied to the next, unrelated value.
TEST_F(ValuesTest, APendingCountVectorIsTakenInsteadOfArgumentsAndAlwaysConsumed) {
  qb_value_slot arg{};
  arg.i = 42;
  tt_slot_args a(&arg, 1);
  val_set_pending_counts(vec({2, 9}), 2);
  int32_t *v = tt_get_attr_counts(reg_proto_at(ll), &a, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::vector<int32_t>(v, v + 2), (std::vector<int32_t>{2, 9}));
  EXPECT_EQ(val_pending_counts(), nullptr);
  // The cursor was not moved, so 42 is still the first argument. A caller that uses a pending
  // vector must not pass counts as well, or they would be read as what follows.
  EXPECT_EQ(a.next_int(), 42) << "no argument read";
  free(v);

  val_set_pending_counts(vec({6, 0, 0}), 3); // over the bound: rejected, still consumed
  EXPECT_EQ(tt_get_attr_counts(reg_proto_at(lb), &a, 1), nullptr);
  EXPECT_EQ(val_pending_counts(), nullptr);

  // A vector shorter than the type needs is accepted: the given 4 lands in slot 0 and the missing
  // higher slots are filled with 0.
  val_set_pending_counts(vec({4}), 1); // one slot from a peer for a three-slot type
  v = tt_get_attr_counts(reg_proto_at(lb), &a, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{4, 0, 0}));
  free(v);
}

// ---- one object ----

TEST_F(ValuesTest, PlainValuesOfEveryKindRoundTrip) {
  // Values go through the variadic t_set_val, so C's promotions apply: a char arrives as an int
  // and a float as a double. Arrays such as tVec3 are passed by pointer. The value must match the
  // type, because the compiler cannot check it.
  test_obj o;
  ASSERT_EQ(t_set_val(o.cell(), id_of("tChar"), 'x'), 1);
  ASSERT_EQ(t_set_val(o.cell(), id_of("tInt"), -77), 1);
  ASSERT_EQ(t_set_val(o.cell(), id_of("tBool"), 5), 1);
  ASSERT_EQ(t_set_val(o.cell(), id_of("tReal"), 2.5), 1);
  ASSERT_EQ(t_set_val(o.cell(), id_of("double"), 1.0 / 3.0), 1);
  ASSERT_EQ(t_set_val(o.cell(), id_of("tString"), "text"), 1);
  ASSERT_EQ(t_set_val(o.cell(), id_of("string"), static_cast<const char *>(nullptr)), 1);
  float vec3[4] = {1, 2, 3, 4};
  ASSERT_EQ(t_set_val(o.cell(), id_of("tVec3"), vec3), 1);

  char c = 0;
  EXPECT_EQ(t_get_val(o.cell(), id_of("tChar"), &c), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(get_int(o.cell(), id_of("tInt")), -77);
  // Looks at the record itself, past the getter. The set keeps the word 5 and only the read turns
  // it into 1, so code that reads data directly must accept any nonzero word as true.
  EXPECT_EQ(*static_cast<int32_t *>(tt_find_attr(o.cell(), id_of("tBool"))->data), 5)
      << "stored unchanged";
  EXPECT_EQ(get_int(o.cell(), id_of("tBool")), 1) << "read normalised";
  float f = 0;
  EXPECT_EQ(t_get_val(o.cell(), id_of("tReal"), &f), 1);
  EXPECT_EQ(f, 2.5f);
  double d = 0;
  EXPECT_EQ(t_get_val(o.cell(), id_of("double"), &d), 1);
  EXPECT_EQ(d, 1.0 / 3.0);
  char *s = nullptr;
  EXPECT_EQ(t_get_val(o.cell(), id_of("tString"), &s), 1);
  ASSERT_STREQ(s, "text");
  free(s); // a copy: the stored string stays
  EXPECT_STREQ(*static_cast<char **>(tt_find_attr(o.cell(), id_of("tString"))->data), "text");
  // An invalid non-null pointer as the starting value: the later null can only have been written
  // by the call. It is never dereferenced.
  s = reinterpret_cast<char *>(1);
  EXPECT_EQ(t_get_val(o.cell(), id_of("string"), &s), 1);
  EXPECT_EQ(s, nullptr);
  float back[4] = {};
  // t_get_val takes the absolute value of the id, so a negated one finds the same record. The
  // many-object getter further down does not do this.
  EXPECT_EQ(t_get_val(o.cell(), -id_of("tVec3"), back), 1) << "negated id";
  EXPECT_EQ(memcmp(back, vec3, sizeof vec3), 0);
  EXPECT_TRUE(take_reports().empty());
}

// Setting an attribute that is present takes the old record out and appends the new one. The int
// was set first, yet the order ends as real, int. The user count stays at 1 because the old
// record's use is given back.
TEST_F(ValuesTest, SettingAgainLeavesOneRecordAtTheEnd) {
  test_obj o;
  int32_t a = id_of("tInt"), b = id_of("tReal");
  t_set_val(o.cell(), a, 1);
  t_set_val(o.cell(), b, 1.0);
  ASSERT_EQ(t_set_val(o.cell(), a, 2), 1);
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{b, a}));
  EXPECT_EQ(get_int(o.cell(), a), 2);
  EXPECT_EQ(reg_proto_at(a)->n_users, 1u);
}

// For a keyed list the arguments are the key, the element count and the source, which is the order
// of the slots from the highest down. A new key adds an entry to the same record instead of adding
// a second record for the type.
TEST_F(ValuesTest, ListEntriesAreSetAndReadByKey) {
  test_obj o;
  char **src = strings({"x", "y"});
  ASSERT_EQ(t_set_val(o.cell(), ll, 4, 2, src), 1);
  char **src3 = strings({"p", nullptr, "r"});
  ASSERT_EQ(t_set_val(o.cell(), ll, 7, 3, src3), 1);
  free_strings(src, 2);
  free_strings(src3, 3);
  qb_attr *rec = tt_find_attr(o.cell(), ll);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(keys_of(rec), (std::vector<int32_t>{4, 7}));

  int32_t n = -1;
  void *buf = nullptr;
  ASSERT_EQ(t_get_val(o.cell(), ll, 4, &n, &buf), 1);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(str_at(buf, 0), "x");
  EXPECT_EQ(str_at(buf, 1), "y");
  free_strings(static_cast<char **>(buf), n);
  ASSERT_EQ(t_get_val(o.cell(), ll, 7, &n, &buf), 1);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(str_at(buf, 1), "(null)");
  free_strings(static_cast<char **>(buf), n);

  // Both outputs hold something else beforehand, so 0 and null must come from the call. A key
  // without an entry still returns 1 when the attribute is present; a caller has to look at the
  // buffer, not at the return value, to notice it.
  buf = &n;
  ASSERT_EQ(t_get_val(o.cell(), ll, 5, &n, &buf), 1) << "no entry with key 5";
  EXPECT_EQ(n, 0);
  EXPECT_EQ(buf, nullptr);

  // A list without key holds one entry: a second set replaces it.
  int32_t v3[3] = {1, 2, 3}, v1[1] = {9};
  ASSERT_EQ(t_set_val(o.cell(), ints, 3, v3), 1);
  ASSERT_EQ(t_set_val(o.cell(), ints, 1, v1), 1);
  // The count in the record is the number of entries, not of ints. The second set replaced the
  // entry of three ints by one int, and the attribute kept its place after tLL.
  EXPECT_EQ(tt_find_attr(o.cell(), ints)->n_entries, 1);
  ASSERT_EQ(t_get_val(o.cell(), ints, &n, &buf), 1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(*static_cast<int32_t *>(buf), 9);
  free(buf);
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{ll, ints}));
}

// Like a list without a key, opaque has one entry, and a second set replaces it whole. Five bytes
// are followed by three, taken from offset 2, so the result is 3, 4, 5 with nothing left of the
// longer value.
TEST_F(ValuesTest, TheOpaqueBaseTypeHoldsOneEntryOfBytes) {
  test_obj o;
  int32_t op = id_of("opaque");
  const char bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(t_set_val(o.cell(), op, 5, bytes), 1);
  ASSERT_EQ(t_set_val(o.cell(), op, 3, bytes + 2), 1);
  qb_attr *rec = tt_find_attr(o.cell(), op);
  ASSERT_EQ(rec->n_entries, 1);
  int32_t n = 0;
  void *buf = nullptr;
  ASSERT_EQ(t_get_val(o.cell(), op, &n, &buf), 1);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(memcmp(buf, bytes + 2, 3), 0);
  free(buf);
}

TEST_F(ValuesTest, KeysFollowByteOrderWhateverTheInsertionOrder) {
  test_obj o;
  std::vector<int32_t> keys;
  // 37 and 1000 have no common factor, so the 600 keys are distinct and lie between -100 and 899.
  // For example k = 28 gives 1036 % 1000 - 100 = -64. Negative keys are included on purpose, as
  // their bytes differ most from those of small positive ones.
  for (int32_t k = 0; k < 600; ++k)
    keys.push_back(k * 37 % 1000 - 100);
  // A fixed seed keeps the insertion order the same from run to run for a given library, so a
  // failure can be repeated.
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (int32_t k : keys)
    ASSERT_EQ(t_set_val(o.cell(), ll, k, 0, ""), 1);
  qb_attr *rec = tt_find_attr(o.cell(), ll);
  ASSERT_EQ(rec->n_entries, 600);
  // The order append-and-sort with the entry comparison gives.
  std::vector<qb_entry> sorted(static_cast<qb_entry *>(rec->data),
                               static_cast<qb_entry *>(rec->data) + rec->n_entries);
  // Sorts a shallow copy of the entries. Each entry keeps its own counts pointer, so comparing
  // these pointers below identifies entries and not merely equal keys.
  std::sort(sorted.begin(), sorted.end(),
            [](const qb_entry &a, const qb_entry &b) { return tt_cmp_attr_entry(&a, &b, 4) < 0; });
  for (size_t i = 0; i < sorted.size(); ++i)
    ASSERT_EQ(sorted[i].counts, static_cast<qb_entry *>(rec->data)[i].counts) << i;
  // Every key is found again.
  for (int32_t k : keys) {
    int32_t n = -1;
    void *buf = nullptr;
    ASSERT_EQ(t_get_val(o.cell(), ll, k, &n, &buf), 1);
    EXPECT_EQ(n, 0);
    // This is how an empty entry is told from a missing one: both give a count of 0, but only the
    // missing key gives a null buffer.
    EXPECT_NE(buf, nullptr) << "an empty entry still has a buffer";
    free(buf);
  }
}

// Each row is one refused call on an object holding a single int. A refusal returns 0 and leaves
// the head pointer unchanged, which rules out a remove and re-add as well as a changed value. Only
// an id inside the table that names no type is reported; the other refusals are silent.
TEST_F(ValuesTest, BadInputIsRefusedWithoutTouchingTheList) {
  test_obj o;
  ASSERT_EQ(t_set_val(o.cell(), id_of("tInt"), 5), 1);
  qb_attr *before = o.head;
  struct call {
    const char *what;
    int32_t (*run)(qb_attr **cell);
    bool reported;
  };
  // INT32_MIN has a row of its own because its absolute value does not fit in 32 bits, so the step
  // that makes ids positive cannot handle it. reg_slot_count() is the first index past the table.
  const call calls[] = {
      {"null cell", [](qb_attr **) { return t_set_val(nullptr, t_tratt_name_to_id("tInt"), 1); },
       false},
      {"get, null cell",
       [](qb_attr **) {
         int32_t v;
         return t_get_val(nullptr, t_tratt_name_to_id("tInt"), &v);
       },
       false},
      {"id at the slot count", [](qb_attr **c) { return t_set_val(c, reg_slot_count(), 1); },
       false},
      {"most negative id", [](qb_attr **c) { return t_set_val(c, INT32_MIN, 1); }, false},
      {"get, most negative id",
       [](qb_attr **c) {
         int32_t v;
         return t_get_val(c, INT32_MIN, &v);
       },
       false},
      {"unknown id", [](qb_attr **c) { return t_set_val(c, 5, 1); }, true},
      {"id 0", [](qb_attr **c) { return t_set_val(c, 0, 1); }, true},
      {"get, unknown id",
       [](qb_attr **c) {
         int32_t v;
         return t_get_val(c, -5, &v);
       },
       true},
      {"get, absent attribute",
       [](qb_attr **c) {
         int32_t v;
         return t_get_val(c, t_tratt_name_to_id("tReal"), &v);
       },
       false},
      {"get into a null buffer",
       [](qb_attr **c) { return t_get_val(c, t_tratt_name_to_id("tInt"), nullptr); }, false},
      {"list, negative count",
       [](qb_attr **c) {
         int32_t v = 0;
         return t_set_val(c, t_tratt_name_to_id("tInts"), -1, &v);
       },
       false},
      {"list, null source",
       [](qb_attr **c) { return t_set_val(c, t_tratt_name_to_id("tInts"), 1, nullptr); }, false},
      {"bounded list over its bound",
       [](qb_attr **c) {
         return t_set_val(c, t_tratt_name_to_id("tLB"), 1, 6, static_cast<void *>(nullptr));
       },
       false},
      {"record type",
       [](qb_attr **c) { return t_set_val(c, t_create_attribute_def("tR", nullptr, 0, nullptr)); },
       false},
  };
  for (const call &c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(o.cell()), 0);
    auto reports = take_reports();
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported && !reports.empty()) {
      EXPECT_EQ(reports[0].code, "E_QUARB_NOT_FOUND_ID");
      EXPECT_EQ(reports[0].file, "src\\attr_pub");
      // The id is reported after it was made positive: the get with -5 and the set with 5 both
      // give "5".
      EXPECT_EQ(reports[0].params,
                (std::vector<std::string>{std::string(c.what) == "id 0" ? "0" : "5"}));
    }
    EXPECT_EQ(o.head, before);
    EXPECT_EQ(o.head->next, nullptr);
  }
  int32_t v = 0;
  EXPECT_EQ(t_get_val(o.cell(), 5, &v), 0);
  EXPECT_EQ(take_reports()[0].func, "dt_get_val");
  EXPECT_EQ(t_set_val(o.cell(), 5, 1), 0);
  EXPECT_EQ(take_reports()[0].func, "dt_set_val");
  // List reads with null out-pointers.
  int32_t one[1] = {1};
  // The attribute must be present for the next two checks. Without it the gets would return 0 for
  // absence and show nothing about the null pointers.
  ASSERT_EQ(t_set_val(o.cell(), ints, 1, one), 1);
  void *buf = nullptr;
  EXPECT_EQ(t_get_val(o.cell(), ints, static_cast<int32_t *>(nullptr), &buf), 0);
  EXPECT_EQ(t_get_val(o.cell(), ints, &v, static_cast<void **>(nullptr)), 0);
}

// Slot 0 is taken from the arguments only for a free outer level. A type whose outer level
// is fixed or bounded while a level below varies gets no element count from t_set_val,
// so whatever is passed would be stored as an empty value: such a set is refused and the
// object keeps what it had. The same value with a count (a text, a pending vector) is set.
TEST_F(ValuesTest, ASetThatCannotGiveTheCountOfItsVariableLevelIsRefused) {
  // Both types have a bounded outer level over a free one. t_set_val takes no argument for slot 0
  // of such a type, so the element count would stay 0.
  const int32_t names4 = define("tN4", "tNameList", 4);  // -4 0 256 1
  const int32_t bytes4 = define("tBytes4", "opaque", 4); // -4 0
  // A fixed level over a level of extent 0 without the list flag (the bus's code 15 makes
  // one): single-valued, its values always empty.
  const int32_t zero = reg_create_named("tZero", "int", 0, 0, nullptr, QB_F_FIXED);     // 0 1
  const int32_t zero5 = reg_create_named("tZero5", "tZero", 5, 0, nullptr, QB_F_FIXED); // 5 0 1
  ASSERT_NE(zero5, 0);
  ASSERT_FALSE(proto_is_multi(reg_proto_at(zero5)));
  test_obj o;
  // Stores one string under key 7, the key that the refused sets below also use. A set that
  // slipped through would replace this entry, and the text read after each row would show it.
  ASSERT_EQ(t_set_attr(o.cell(), bounded, 7, "kept"), 1);
  ASSERT_EQ(t_set_val(o.cell(), id_of("tInt"), 3), 1);
  const std::vector<int32_t> order = ids_in(o.head);
  qh_err_clear();

  char **three = strings({"a", "b", "c"});
  char name[256] = "n";
  const char bytes[4] = {1, 2, 3, 4};
  int32_t ints[5] = {1, 2, 3, 4, 5};
  qb_value_slot slot{};
  slot.p = ints;
  qb_attr **cells[1] = {o.cell()};
  struct row {
    const char *what;
    const char *type;
    std::function<int32_t()> set;
  };
  // In the second row the caller does pass the 3, but for this layout it is not read as a count,
  // so the set is refused just like the first. The final row goes through t_set_val_list and is
  // still reported under dt_set_val, the function both ways share.
  const std::vector<row> rows = {
      {"a fixed array of string lists, the key given", "tB5",
       [&] { return t_set_val(o.cell(), bounded, 7, three); }},
      {"the same with the count the description puts last", "tB5",
       [&] { return t_set_val(o.cell(), bounded, 7, 3, three); }},
      {"a fixed array of name lists", "tN4", [&] { return t_set_val(o.cell(), names4, 1, name); }},
      {"a fixed opaque array", "tBytes4", [&] { return t_set_val(o.cell(), bytes4, bytes); }},
      {"a fixed array over a level without extent", "tZero5",
       [&] { return t_set_val(o.cell(), zero5, ints); }},
      {"that level alone", "tZero", [&] { return t_set_val(o.cell(), zero, ints); }},
      {"many objects", "tZero5", [&] { return t_set_val_list(cells, 1, zero5, &slot); }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.set(), 0);
    auto reports = take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, "E_QUARB_OUTER_BOUND");
    EXPECT_EQ(reports[0].func, "dt_set_val");
    EXPECT_EQ(reports[0].params, (std::vector<std::string>{r.type}));
    EXPECT_EQ(ids_in(o.head), order);
    char *text = nullptr;
    ASSERT_EQ(t_get_attr(o.cell(), bounded, &text), 1);
    EXPECT_STREQ(text, "[7] =\n{\n\tkept\n}\n");
    free(text);
  }

  // With a count the value is set: from a text, or from a pending vector (a peer's).
  ASSERT_EQ(t_set_attr(o.cell(), names4, 2, "x y"), 1);
  // Slot 0 is 3 elements and slot 1 is key 7. Since the vector supplies both, the call that
  // follows passes only the source, and the entry "kept" is replaced by the three strings.
  val_set_pending_counts(vec({3, 7}), 2);
  ASSERT_EQ(t_set_val(o.cell(), bounded, three), 1);
  int32_t n = 0;
  void *buf = nullptr;
  ASSERT_EQ(t_get_val(o.cell(), bounded, 7, &n, &buf), 1);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(str_at(buf, 2), "c");
  free_strings(static_cast<char **>(buf), n);
  // A free outer level over a bounded one takes its count as before.
  ASSERT_EQ(t_set_val(o.cell(), lb, 1, 2, three), 1);
  EXPECT_TRUE(take_reports().empty());
  free_strings(three, 3);
}

// ---- many objects ----

TEST_F(ValuesTest, ManyObjectCallsSetAndGetOneValuePerObject) {
  // Cells, values and destinations are parallel arrays: index i of each belongs to the same
  // object. The type decides which member of a value slot is read: s for strings, i for ints, d
  // for floats and p for arrays.
  test_obj a, b, c;
  qb_attr **cells[3] = {a.cell(), b.cell(), c.cell()};
  int32_t id = id_of("tString");
  qb_value_slot vals[3];
  vals[0].s = "one";
  vals[1].s = nullptr;
  vals[2].s = "three";
  ASSERT_EQ(t_set_val_list(cells, 3, id, vals), 1);
  char *out[3] = {};
  // The getter writes through these pointers, so for a string type each one is the address of a
  // char pointer. The strings it stores there are copies that the test frees.
  void *dests[3] = {&out[0], &out[1], &out[2]};
  ASSERT_EQ(t_get_val_list(cells, 3, id, dests), 1);
  EXPECT_STREQ(out[0], "one");
  EXPECT_EQ(out[1], nullptr);
  EXPECT_STREQ(out[2], "three");
  for (char *s : out)
    free(s);

  // Fixed arrays travel by pointer; floats as doubles.
  float v3[4] = {1, 2, 3, 4};
  qb_value_slot pv[1];
  pv[0].p = v3;
  ASSERT_EQ(t_set_val_list(cells, 1, id_of("tVec3"), pv), 1);
  qb_value_slot fv[2];
  fv[0].d = 0.5;
  fv[1].d = -1.25;
  ASSERT_EQ(t_set_val_list(cells, 2, id_of("tReal"), fv), 1);
  float f = 0;
  EXPECT_EQ(t_get_val(b.cell(), id_of("tReal"), &f), 1);
  EXPECT_EQ(f, -1.25f);

  // A failing object stops the walk: earlier objects keep what was done.
  qb_attr **holes[3] = {a.cell(), nullptr, c.cell()};
  qb_value_slot iv[3];
  iv[0].i = 10;
  iv[1].i = 20;
  iv[2].i = 30;
  EXPECT_EQ(t_set_val_list(holes, 3, id_of("tInt"), iv), 0);
  EXPECT_EQ(get_int(a.cell(), id_of("tInt")), 10);
  EXPECT_EQ(t_is_in_attlist(c.cell(), id_of("tInt")), 0);
  EXPECT_TRUE(take_reports().empty());
}

// The type is checked before the count. With zero or fewer objects a known single-valued type
// gives 1 without work, but an unknown id still fails.
TEST_F(ValuesTest, ManyObjectCallsRefuseUnknownAndMultiEntryTypes) {
  test_obj a;
  qb_attr **cells[1] = {a.cell()};
  void *dests[1] = {nullptr};
  qb_value_slot vals[1] = {};
  EXPECT_EQ(t_get_val_list(cells, 0, id_of("tInt"), dests), 1);
  EXPECT_EQ(t_set_val_list(cells, -4, id_of("tInt"), vals), 1);
  EXPECT_EQ(t_get_val_list(cells, 0, 5, dests), 0);
  auto r = take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "E_QUARB_NOT_FOUND_ID");
  EXPECT_EQ(r[0].func, "t_get_val_list");
  EXPECT_EQ(t_get_val_list(cells, 1, -id_of("tInt"), dests), 0) << "the id is not made absolute";
  EXPECT_EQ(take_reports().size(), 1u);
  // The two calls differ here: the getter reports an unknown id, whereas the setter refuses it
  // silently.
  EXPECT_EQ(t_set_val_list(cells, 1, 5, vals), 0);
  EXPECT_EQ(t_set_val_list(cells, 1, INT32_MIN, vals), 0);
  EXPECT_TRUE(take_reports().empty());
  // These calls carry one value per object and have no room for a key or an element count, so
  // types that hold entries are refused, with the type's name as the parameter. That covers opaque
  // as well as the keyed list.
  EXPECT_EQ(t_get_val_list(cells, 1, ll, dests), 0);
  EXPECT_EQ(t_set_val_list(cells, 1, id_of("opaque"), vals), 0);
  r = take_reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, "E_QUARB_ILLEGAL_LIST_OP");
  EXPECT_EQ(r[0].params, (std::vector<std::string>{"tLL"}));
  EXPECT_EQ(r[1].func, "t_set_val_list");
  EXPECT_EQ(t_get_val_list(nullptr, 2, id_of("tInt"), dests), 0);
  EXPECT_EQ(a.head, nullptr);
}

// ---- merges and duplicates ----

TEST_F(ValuesTest, MergeReplacesCopiesAndAppendsInSourceOrder) {
  // The destination starts as string, int, list with keys 1 and 2; the source is bool, string,
  // list with keys 2 and 3. Types in both keep the destination's position, and the bool, present
  // only in the source, goes to the end although it comes first there.
  test_obj src, dst;
  int32_t i = id_of("tInt"), s = id_of("tString"), b = id_of("tBool");
  t_set_val(dst.cell(), s, "old");
  t_set_val(dst.cell(), i, 1);
  char **x = strings({"x"}), **y = strings({"y1", "y2"}), **z = strings({"z"});
  t_set_val(dst.cell(), ll, 1, 1, x);
  t_set_val(dst.cell(), ll, 2, 1, y);
  t_set_val(src.cell(), b, 5);
  t_set_val(src.cell(), s, "new");
  t_set_val(src.cell(), ll, 2, 2, y);
  t_set_val(src.cell(), ll, 3, 1, z);
  free_strings(x, 1);
  free_strings(y, 2);
  free_strings(z, 1);

  ASSERT_EQ(t_merge_attrs(dst.cell(), src.cell()), 0);
  EXPECT_EQ(ids_in(dst.head), (std::vector<int32_t>{s, i, ll, b}));
  char *got = nullptr;
  t_get_val(dst.cell(), s, &got);
  EXPECT_STREQ(got, "new");
  free(got);
  // The two lists must not share a string, or freeing one object would leave the other with a
  // dangling pointer.
  EXPECT_NE(*static_cast<char **>(tt_find_attr(dst.cell(), s)->data),
            *static_cast<char **>(tt_find_attr(src.cell(), s)->data));
  // The source holds 5 and the copy holds 1: a merge copies the way a get reads, so it does not
  // preserve the stored word bit for bit.
  EXPECT_EQ(*static_cast<int32_t *>(tt_find_attr(dst.cell(), b)->data), 1) << "copied as read";
  qb_attr *l = tt_find_attr(dst.cell(), ll);
  EXPECT_EQ(keys_of(l), (std::vector<int32_t>{1, 2, 3}));
  int32_t n = 0;
  void *buf = nullptr;
  t_get_val(dst.cell(), ll, 2, &n, &buf);
  // Entries are merged by key. Key 2 had one string in the destination and now has the source's
  // two, while key 1 stays and key 3 is added.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(str_at(buf, 1), "y2");
  free_strings(static_cast<char **>(buf), n);
  EXPECT_EQ(reg_proto_at(b)->n_users, 2u);
  // Users are counted per record and not per entry: two lists hold the type, so the count is 2
  // although there are five entries between them.
  EXPECT_EQ(reg_proto_at(ll)->n_users, 2u);

  EXPECT_EQ(t_merge_attrs(dst.cell(), nullptr), 0);
  // Source and destination are the same list here, so replacing a record would free the one being
  // read. The call has to succeed and leave order and keys as they were.
  EXPECT_EQ(t_merge_attrs(dst.cell(), dst.cell()), 0) << "a list merged into itself";
  EXPECT_EQ(ids_in(dst.head), (std::vector<int32_t>{s, i, ll, b}));
  EXPECT_EQ(keys_of(tt_find_attr(dst.cell(), ll)), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(t_merge_attrs(nullptr, src.cell()), -1);
}

// The source holds a type with the P mark, one with the T mark, one with both and one with
// neither. They are set with the wanted one in third place, so the filter has to pass over types
// before and after it.
TEST_F(ValuesTest, ProtoMergeTakesOnlyTypesWithThePMarkAlone) {
  int32_t p = t_create_attribute_def("tP", "int", 1, nullptr);
  int32_t t = t_create_attribute_def("tT", "int", 2, nullptr);
  int32_t pt = reg_create_named("tPT", "int", 1, 1, nullptr, QB_F_TMARK);
  ASSERT_NE(pt, 0);
  test_obj src, dst;
  t_set_val(src.cell(), pt, 1);
  t_set_val(src.cell(), id_of("tInt"), 2);
  t_set_val(src.cell(), p, 3);
  t_set_val(src.cell(), t, 4);
  ASSERT_EQ(t_merge_proto_attrs(dst.cell(), src.cell()), 0);
  EXPECT_EQ(ids_in(dst.head), (std::vector<int32_t>{p}));
  EXPECT_EQ(get_int(dst.cell(), p), 3);
}

// Unlike a merge, this drops what the destination had. The real is absent from the source, so its
// record goes and its user count returns to 0; the int's old value 9 gives way to 8, and the
// result follows the source's order.
TEST_F(ValuesTest, DuplicateReplacesTheDestinationByCopies) {
  test_obj src, dst;
  int32_t i = id_of("tInt"), r = id_of("tReal");
  t_set_val(src.cell(), i, 8);
  t_set_val(src.cell(), ll, 1, 0, "");
  t_set_val(dst.cell(), r, 1.0);
  t_set_val(dst.cell(), i, 9);
  ASSERT_EQ(t_dupl_attlist(src.cell(), dst.cell()), 0);
  EXPECT_EQ(ids_in(dst.head), (std::vector<int32_t>{i, ll}));
  EXPECT_EQ(get_int(dst.cell(), i), 8);
  EXPECT_EQ(reg_proto_at(r)->n_users, 0u);
  EXPECT_EQ(reg_proto_at(i)->n_users, 2u);

  // Duplicating a list onto itself must do nothing. Emptying the destination first, as for two
  // different lists, would destroy the source; the unchanged head pointer shows that the list was
  // not rebuilt either.
  qb_attr *head = src.head;
  EXPECT_EQ(t_dupl_attlist(src.cell(), src.cell()), 0);
  EXPECT_EQ(src.head, head);
  EXPECT_EQ(ids_in(src.head), (std::vector<int32_t>{i, ll}));
  EXPECT_EQ(t_dupl_attlist(nullptr, dst.cell()), -1);
  EXPECT_EQ(t_dupl_attlist(src.cell(), nullptr), -1);
}

// A record type has no memory layout, so the variadic set and get both refuse it. Its presence in
// a list can still be stored through t_set_attr_value, and a duplicate has to carry it along with
// its null data instead of stopping there and losing the attributes that follow.
TEST_F(ValuesTest, RecordValuesHaveNoMemoryFormButTheirAttributesCopy) {
  int32_t rt = t_create_attribute_def("tRec", nullptr, 0, nullptr);
  test_obj o, d;
  EXPECT_EQ(t_set_val(o.cell(), rt), 0);
  EXPECT_EQ(o.head, nullptr) << "nothing stored";
  qb_attr given{nullptr, rt, 0, nullptr}; // as a load leaves it: present, no bytes
  ASSERT_EQ(t_set_attr_value(o.cell(), rt, 1, &given), 1);
  char buf[8] = {};
  EXPECT_EQ(t_get_val(o.cell(), rt, buf), 0);
  t_set_val(o.cell(), id_of("tInt"), 4);
  ASSERT_EQ(t_dupl_attlist(o.cell(), d.cell()), 0);
  EXPECT_EQ(ids_in(d.head), ids_in(o.head));
  EXPECT_EQ(d.head->data, nullptr);
  EXPECT_EQ(get_int(d.cell(), id_of("tInt")), 4);
}

// ---- typed accessors ----

// Each value set through a typed accessor is the one the variadic get reads, and the typed
// get reads what the variadic set stored; lists under a bounded level take their count.
TEST_F(ValuesTest, TypedAccessorsSetAndReadEveryKindAndLayout) {
  // The element accessors share one argument order: key array, number of keys, buffer, number of
  // elements, and for gets an output for the count. The checks cross the two interfaces, so a
  // difference in what they store or read would show.
  test_obj o;
  const int32_t i = id_of("tInt"), b = id_of("tBool"), r = id_of("tReal"), d = id_of("double"),
                s = id_of("tString"), name = id_of("tName"), vec3 = id_of("tVec3"),
                sl = id_of("tStringList"), names = id_of("tNameList"), op = id_of("opaque");
  // Single values. An int given for a real converts as C converts it: 2 is 2.0.
  ASSERT_EQ(t_set_int(o.cell(), i, -77), 1);
  ASSERT_EQ(t_set_bool(o.cell(), b, 5), 1);
  ASSERT_EQ(t_set_real(o.cell(), r, 2), 1);
  ASSERT_EQ(t_set_real(o.cell(), -d, 1.0 / 3.0), 1) << "a negated id";
  ASSERT_EQ(t_set_string(o.cell(), s, "text"), 1);
  ASSERT_EQ(t_set_string(o.cell(), name, "steel"), 1);
  EXPECT_EQ(get_int(o.cell(), i), -77);
  // Here the typed set differs from t_set_val, which would have kept the 5: it stores 1 already.
  EXPECT_EQ(*static_cast<int32_t *>(tt_find_attr(o.cell(), b)->data), 1) << "stored as 1";
  float f = 0;
  ASSERT_EQ(t_get_val(o.cell(), r, &f), 1);
  EXPECT_EQ(f, 2.0f);
  char chars[256];
  ASSERT_EQ(t_get_val(o.cell(), name, chars), 1);
  EXPECT_STREQ(chars, "steel");
  EXPECT_EQ(chars[255], '\0');
  int32_t iv = 0, bv = 0;
  double dv = 0;
  EXPECT_EQ(t_get_int(o.cell(), i, &iv), 1);
  EXPECT_EQ(iv, -77);
  ASSERT_EQ(t_set_val(o.cell(), b, -2), 1); // a word other than 1, as the variadic set keeps it
  EXPECT_EQ(t_get_bool(o.cell(), b, &bv), 1);
  EXPECT_EQ(bv, 1);
  EXPECT_EQ(t_get_real(o.cell(), r, &dv), 1);
  EXPECT_EQ(dv, 2.0);
  EXPECT_EQ(t_get_real(o.cell(), d, &dv), 1);
  EXPECT_EQ(dv, 1.0 / 3.0);
  char *str = nullptr;
  ASSERT_EQ(t_get_string(o.cell(), s, &str), 1);
  EXPECT_STREQ(str, "text");
  free(str);
  ASSERT_EQ(t_get_string(o.cell(), name, &str), 1);
  EXPECT_STREQ(str, "steel");
  free(str);
  ASSERT_EQ(t_set_string(o.cell(), s, nullptr), 1);
  str = reinterpret_cast<char *>(1);
  ASSERT_EQ(t_get_string(o.cell(), s, &str), 1);
  EXPECT_EQ(str, nullptr) << "the null string";
  const std::string full(256, 'n'); // a char array filled to its length has no zero
  // All 256 characters are in use, so the stored array has no terminator. The getter has to return
  // a copy one byte longer with a zero added; the comparison below reads up to that zero.
  ASSERT_EQ(t_set_string(o.cell(), name, full.c_str()), 1);
  ASSERT_EQ(t_get_string(o.cell(), name, &str), 1);
  EXPECT_EQ(str, full);
  free(str);

  // A fixed array, and the number of its elements asked alone.
  const float v[4] = {1, 2, 3, 4};
  float fv[4] = {};
  int32_t n = -1;
  ASSERT_EQ(t_set_floats(o.cell(), vec3, nullptr, 0, v, 4), 1);
  ASSERT_EQ(t_get_val(o.cell(), vec3, fv), 1);
  EXPECT_EQ(memcmp(fv, v, sizeof v), 0);
  // With a null buffer and room 0 the call only gives the number of elements. A caller can ask
  // first, allocate, and then read with enough room.
  EXPECT_EQ(t_get_floats(o.cell(), vec3, nullptr, 0, nullptr, 0, &n), 1);
  EXPECT_EQ(n, 4);
  memset(fv, 0, sizeof fv);
  EXPECT_EQ(t_get_floats(o.cell(), vec3, nullptr, 0, fv, 4, &n), 1);
  EXPECT_EQ(memcmp(fv, v, sizeof v), 0);

  // Lists: strings with a null one, whole items of 256 chars, bytes, and an empty entry.
  const char *const words[] = {"a", nullptr, "c"};
  ASSERT_EQ(t_set_strings(o.cell(), sl, nullptr, 0, words, 3), 1);
  char *got[4] = {};
  ASSERT_EQ(t_get_strings(o.cell(), sl, nullptr, 0, got, 4, &n), 1);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(got[0], "a");
  EXPECT_EQ(got[1], nullptr);
  EXPECT_STREQ(got[2], "c");
  // The fourth pointer was never filled and is still null, as is the second; free accepts both.
  for (char *g : got)
    free(g);
  char two[512] = "iron";
  memcpy(two + 256, "tin", 4);
  // The count is in chars, not in names: 512 is two items of 256. "tin" is copied to offset 256
  // with its zero, which makes it the second item, and the record's slot 0 becomes 2.
  ASSERT_EQ(t_set_chars(o.cell(), names, nullptr, 0, two, 512), 1);
  void *buf = nullptr;
  ASSERT_EQ(t_get_val(o.cell(), names, &n, &buf), 1);
  EXPECT_EQ(n, 2) << "slot 0 counts items";
  EXPECT_STREQ(static_cast<char *>(buf) + 256, "tin");
  free(buf);
  const unsigned char bytes[3] = {1, 0, 255};
  unsigned char bback[3] = {};
  ASSERT_EQ(t_set_bytes(o.cell(), op, nullptr, 0, bytes, 3), 1);
  ASSERT_EQ(t_get_bytes(o.cell(), op, nullptr, 0, bback, 3, &n), 1);
  EXPECT_EQ(memcmp(bback, bytes, 3), 0);
  // A null source is accepted when the count is 0, because nothing is read from it. With a count
  // above 0 it is refused.
  ASSERT_EQ(t_set_ints(o.cell(), ints, nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(t_get_ints(o.cell(), ints, nullptr, 0, &iv, 1, &n), 1);
  EXPECT_EQ(n, 0) << "an empty entry";

  // Keyed lists: the key ints as t_set_val takes them; another key adds an entry.
  const int32_t four = 4, seven = 7, five = 5;
  ASSERT_EQ(t_set_strings(o.cell(), ll, &four, 1, words, 1), 1);
  ASSERT_EQ(t_set_strings(o.cell(), ll, &seven, 1, words + 2, 1), 1);
  EXPECT_EQ(keys_of(tt_find_attr(o.cell(), ll)), (std::vector<int32_t>{4, 7}));
  ASSERT_EQ(t_get_val(o.cell(), ll, 7, &n, &buf), 1);
  EXPECT_EQ(str_at(buf, 0), "c");
  free_strings(static_cast<char **>(buf), n);
  // Unlike t_get_val, which returns 1 for a key without an entry, the typed get returns 0, so the
  // return value alone tells the two cases apart.
  EXPECT_EQ(t_get_strings(o.cell(), ll, &five, 1, got, 4, &n), 0) << "no entry with key 5";
  EXPECT_EQ(n, 0);
  // A fixed level over a list (tStringList[5]): t_set_val cannot give its count, the
  // explicit count can.
  const char *const three[] = {"x", "y", "z"};
  ASSERT_EQ(t_set_strings(o.cell(), bounded, &seven, 1, three, 3), 1);
  ASSERT_EQ(t_get_val(o.cell(), bounded, 7, &n, &buf), 1);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(str_at(buf, 2), "z");
  free_strings(static_cast<char **>(buf), n);
  // Bools as words: stored and read as 0 or 1.
  const int32_t flags = define("tFlags", "tBool", 0);
  const int32_t words_in[3] = {5, 0, -3};
  int32_t words_out[3] = {};
  ASSERT_EQ(t_set_bools(o.cell(), flags, nullptr, 0, words_in, 3), 1);
  ASSERT_EQ(t_get_bools(o.cell(), flags, nullptr, 0, words_out, 3, &n), 1);
  EXPECT_EQ(std::vector<int32_t>(words_out, words_out + 3), (std::vector<int32_t>{1, 0, 1}));
  // Follows the record to its first entry and reads the third int there. The input was -3, so a
  // stored 1 shows that the set itself normalises and not just the getter.
  EXPECT_EQ(static_cast<int32_t *>(
                static_cast<qb_entry *>(tt_find_attr(o.cell(), flags)->data)[0].data)[2],
            1);
  EXPECT_TRUE(take_reports().empty());
}

// The variadic setters take whatever the arguments are (an int for a float type stores
// 0.0, a double for an int type a garbage word); the typed ones refuse every element type,
// key count and element count that does not fit the type, with a report, the object as it
// was and the undo history as it was.
TEST_F(ValuesTest, TypedAccessorsRefuseWhatDoesNotFitTheType) {
  const int32_t i = id_of("tInt"), r = id_of("tReal"), rgb = define("tRgb", "int", 3),
                vec3 = id_of("tVec3"), sl = id_of("tStringList"), names = id_of("tNameList"),
                name = id_of("tName"), rec = t_create_attribute_def("tRec", nullptr, 0, nullptr);
  test_obj o;
  ASSERT_EQ(t_set_int(o.cell(), i, 7), 1);
  // Refused with a report, which is why the error stack is cleared below before the rows start
  // counting.
  ASSERT_EQ(t_set_int(o.cell(), ints, 1), 0) << "a list takes no single value";
  const int32_t one = 1, two[2] = {1, 2}, four[4] = {1, 2, 3, 4};
  ASSERT_EQ(t_set_ints(o.cell(), ints, nullptr, 0, two, 2), 1);
  ASSERT_EQ(t_set_real(o.cell(), r, 1.5), 1);
  const float v4[4] = {1, 2, 3, 4};
  ASSERT_EQ(t_set_floats(o.cell(), vec3, nullptr, 0, v4, 4), 1);
  qh_err_clear();
  // Recording is switched on only after the object has been built, so a later change in the number
  // of frames can only come from one of the rows.
  t_set_attributes_undo(1);
  const std::vector<int32_t> order = ids_in(o.head);
  const int32_t frames = qh_undo_count();
  char *got[2] = {};
  int32_t iv = 0, n = 0;
  float fv[3] = {};
  const char *const strs[6] = {"1", "2", "3", "4", "5", "6"};
  const std::string long_name(257, 'x');
  struct row {
    const char *what;
    std::function<int32_t()> run;
    const char *code; // null: refused without a report
    std::vector<std::string> params;
  };
  using v = std::vector<std::string>;
  // The lambdas capture by reference and work on the one object, so the rows rely on each other's
  // refusals. Some limits: 257 chars are one item of 256 and one over, and -1e39 fits a double but
  // lies beyond the largest float, about 3.4e38, so it is refused instead of becoming infinity.
  const std::vector<row> rows = {
      {"an int for a float type", [&] { return t_set_int(o.cell(), r, 2); }, "E_QUARB_VALUE_KIND",
       v{"tReal", "int", "float"}},
      {"a real for an int type", [&] { return t_set_real(o.cell(), i, 2.5); }, "E_QUARB_VALUE_KIND",
       v{"tInt", "double", "int"}},
      {"floats for an int array", [&] { return t_set_floats(o.cell(), rgb, nullptr, 0, fv, 3); },
       "E_QUARB_VALUE_KIND", v{"tRgb", "float", "int"}},
      {"a string for a record type", [&] { return t_set_string(o.cell(), rec, "x"); },
       "E_QUARB_VALUE_KIND", v{"tRec", "string", "record"}},
      {"a get of another kind", [&] { return t_get_int(o.cell(), r, &iv); }, "E_QUARB_VALUE_KIND",
       v{"tReal", "int", "float"}},
      {"one int for an array", [&] { return t_set_int(o.cell(), rgb, 1); }, "E_QUARB_VALUE_SHAPE",
       v{"tRgb", "the type holds 3 elements, the call one: use an element accessor"}},
      {"one int read of a list", [&] { return t_get_int(o.cell(), ints, &iv); },
       "E_QUARB_VALUE_SHAPE",
       v{"tInts", "the type holds lists: use an element accessor with their count"}},
      {"a short array", [&] { return t_set_ints(o.cell(), rgb, nullptr, 0, two, 2); },
       "E_QUARB_VALUE_SHAPE", v{"tRgb", "the call gives 2 element(s), the type takes exactly 3"}},
      {"a long array", [&] { return t_set_ints(o.cell(), rgb, nullptr, 0, four, 4); },
       "E_QUARB_VALUE_SHAPE", v{"tRgb", "the call gives 4 element(s), the type takes exactly 3"}},
      {"a negative count", [&] { return t_set_ints(o.cell(), ints, nullptr, 0, two, -1); },
       "E_QUARB_VALUE_SHAPE", v{"tInts", "the call gives -1 elements"}},
      {"part of an item",
       [&] { return t_set_chars(o.cell(), names, nullptr, 0, long_name.c_str(), 257); },
       "E_QUARB_VALUE_SHAPE",
       v{"tNameList", "the call gives 257 element(s), the type takes whole items of 256"}},
      {"a text longer than its char array",
       [&] { return t_set_string(o.cell(), name, long_name.c_str()); }, "E_QUARB_VALUE_SHAPE",
       v{"tName", "the call gives 257 element(s), the type takes at most 256"}},
      {"keys for a list without", [&] { return t_set_ints(o.cell(), ints, &one, 1, two, 2); },
       "E_QUARB_VALUE_SHAPE", v{"tInts", "the call gives 1 key(s), the type takes 0"}},
      {"keys for an array", [&] { return t_set_ints(o.cell(), rgb, &one, 1, four, 3); },
       "E_QUARB_VALUE_SHAPE", v{"tRgb", "the call gives 1 key(s), the type takes none"}},
      {"a keyed list without its key",
       [&] { return t_set_strings(o.cell(), ll, nullptr, 0, strs, 1); }, "E_QUARB_VALUE_SHAPE",
       v{"tLL", "the call gives 0 key(s), the type takes 1"}},
      {"more items than the bound",
       [&] { return t_set_strings(o.cell(), bounded, &one, 1, strs, 6); }, "E_QUARB_VALUE_SHAPE",
       v{"tB5", "6 items given, the type takes at most 5"}},
      {"a float beyond its range", [&] { return t_set_real(o.cell(), r, -1e39); },
       "E_QUARB_VALUE_RANGE", v{"tReal", "-1e+39"}},
      {"less room than the value has",
       [&] { return t_get_floats(o.cell(), vec3, nullptr, 0, fv, 3, &n); }, "E_QUARB_VALUE_SHAPE",
       v{"tVec3", "room for 3 element(s), the value has 4"}},
      {"less room than the list has",
       [&] { return t_get_ints(o.cell(), ints, nullptr, 0, &iv, 1, &n); }, "E_QUARB_VALUE_SHAPE",
       v{"tInts", "room for 1 element(s), the value has 2"}},
      {"an unknown id", [&] { return t_set_int(o.cell(), 5, 1); }, "E_QUARB_NOT_FOUND_ID", v{"5"}},
      // Not reported, as for t_get_val and t_set_val.
      {"a null cell", [&] { return t_set_int(nullptr, i, 1); }, nullptr, v{}},
      {"an id outside the table", [&] { return t_set_int(o.cell(), reg_slot_count(), 1); }, nullptr,
       v{}},
      {"a null source", [&] { return t_set_ints(o.cell(), ints, nullptr, 0, nullptr, 2); }, nullptr,
       v{}},
      {"an absent attribute", [&] { return t_get_strings(o.cell(), sl, nullptr, 0, got, 2, &n); },
       nullptr, v{}},
      {"an absent entry", [&] { return t_get_strings(o.cell(), ll, &one, 1, got, 2, &n); }, nullptr,
       v{}},
      {"a null count", [&] { return t_get_ints(o.cell(), ints, nullptr, 0, &iv, 1, nullptr); },
       nullptr, v{}},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), 0);
    auto reports = take_reports();
    if (c.code == nullptr) {
      // The streamed text is evaluated only if the check fails, that is when a report exists, so
      // the index is never applied to an empty vector.
      EXPECT_TRUE(reports.empty()) << reports[0].code;
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].code, c.code);
      EXPECT_EQ(reports[0].file, "src\\attr_pub");
      EXPECT_EQ(reports[0].params, c.params);
    }
    EXPECT_EQ(ids_in(o.head), order);
    // A set that recorded its frame before checking its arguments would leave an undo step for a
    // change that never happened.
    EXPECT_EQ(qh_undo_count(), frames);
  }
  EXPECT_EQ(get_int(o.cell(), i), 7);
  EXPECT_EQ(t_get_ints(o.cell(), ints, nullptr, 0, nullptr, 0, &n), 1);
  EXPECT_EQ(n, 2) << "the list as it was";
  // The room refusal tells the number needed.
  EXPECT_EQ(t_get_ints(o.cell(), ints, nullptr, 0, &iv, 1, &n), 0);
  EXPECT_EQ(n, 2);
  take_reports();
  // The switch takes no object and so is not tied to this one; it is turned off again to keep
  // later sets from being recorded.
  t_set_attributes_undo(0);
}

// Typed sets are recorded as t_set_val's are: a new attribute as added, a replaced value
// with the old record kept.
TEST_F(ValuesTest, TypedSetsAreUndoneLikeTheVariadicOnes) {
  // Four sets give four frames, undone from the last: the entry under key 4 goes from two strings
  // back to one, then the list attribute disappears, then the int returns from 2 to 1, and at last
  // it is removed, leaving an empty list.
  test_obj o;
  const int32_t i = id_of("tInt"), four = 4;
  const char *const a[] = {"a"}, *const b[] = {"b", "c"};
  t_set_attributes_undo(1);
  ASSERT_EQ(t_set_int(o.cell(), i, 1), 1);
  ASSERT_EQ(t_set_int(o.cell(), i, 2), 1);
  ASSERT_EQ(t_set_strings(o.cell(), ll, &four, 1, a, 1), 1);
  ASSERT_EQ(t_set_strings(o.cell(), ll, &four, 1, b, 2), 1);
  ASSERT_EQ(qh_undo_count(), 4);
  int32_t n = 0;
  ASSERT_EQ(qh_undo_undo(), 0);
  // A null buffer is enough here, as only the count is of interest: 1 means that the entry with
  // "a" is back in place of "b", "c".
  EXPECT_EQ(t_get_strings(o.cell(), ll, &four, 1, nullptr, 0, &n), 1);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_FALSE(t_is_in_attlist(o.cell(), ll));
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(get_int(o.cell(), i), 1);
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(o.head, nullptr);
  t_set_attributes_undo(0);
}
