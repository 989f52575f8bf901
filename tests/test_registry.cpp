// Prototype registry: built-in types, creation, comparison, ids, sizes and queries.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "str_service.h"
#include "test_util.h"

namespace {
// Copies the dimension array into a vector, so that a test can compare the length and the values
// in one EXPECT_EQ.
std::vector<int32_t> dims_of(const qb_proto *p) { return {p->dims, p->dims + p->n_dims}; }
qb_proto *named(const char *name) { return tt_find_attr_proto(name); }
} // namespace

// The table is checked from its top slot downwards: the registry starts with 10020 slots, the
// first built-in type takes 10019 and the others follow one by one. The order of the rows is
// therefore part of the test, and a moved row fails on its id even if the rest of it is right.
TEST_F(RegistryTest, BuiltinTypesHaveTheirExactRows) {
  struct row {
    const char *name;
    std::vector<int32_t> dims;
    uint32_t flags;
    int32_t n_counts, size, vesk;
  };
  // For the plain numeric rows size is the product of the dimensions and the element size, so
  // tVec2 with {3, 1} floats has 3 * 4 = 12 bytes and tFrame 4 * 4 * 4 = 64. A leading dimension 0
  // marks a list, whose size is 0 and which has one count slot; opaque also has dimension 0 but no
  // count slot.
  const std::vector<row> rows = {
      {"char", {1}, 0x1, 0, 1, 1},
      {"int", {1}, 0x2, 0, 4, 2},
      {"tBool", {1}, 0x8, 0, 4, 4},
      {"float", {1}, 0x4, 0, 4, 3},
      {"double", {1}, 0x40, 0, 8, 31},
      {"string", {1}, 0x10, 0, 8, 5},
      {"opaque", {0}, 0x20, 0, 0, 6},
      {"tChar", {1}, 0x1, 0, 1, 1},
      {"tInt", {1}, 0x2, 0, 4, 2},
      {"tReal", {1}, 0x4, 0, 4, 3},
      {"tString", {1}, 0x10, 0, 8, 5},
      {"tVec2", {3, 1}, 0x204, 0, 12, 10},
      {"tVec3", {4, 1}, 0x204, 0, 16, 11},
      {"tFrame", {4, 4, 1}, 0x204, 0, 64, 13},
      {"tPose", {256, 1}, 0x204, 0, 1024, 15},
      {"tIntPose", {256, 1}, 0x202, 0, 1024, 16},
      {"tFile", {256, 1}, 0x201, 0, 256, 22},
      {"tName", {256, 1}, 0x201, 0, 256, 27},
      {"tID", {256, 1}, 0x201, 0, 256, 29},
      {"tStringList", {0, 1}, 0x410, 1, 0, 26},
      {"tNameList", {0, 256, 1}, 0x601, 1, 0, 28},
      {"tIDList", {0, 256, 1}, 0x601, 1, 0, 30},
  };
  int32_t id = 10019;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    qb_proto *p = named(r.name);
    ASSERT_NE(p, nullptr);
    // The expected id goes down with each row, so the 22 rows cover 10019 to 9998.
    EXPECT_EQ(p->id, id--);
    EXPECT_EQ(reg_proto_at(p->id), p);
    EXPECT_EQ(dims_of(p), r.dims);
    EXPECT_EQ(p->flags, r.flags);
    EXPECT_EQ(p->n_counts, r.n_counts);
    EXPECT_EQ(p->size, r.size);
    EXPECT_EQ(p->vesk_code, r.vesk);
    EXPECT_EQ(p->n_users, 0u);
  }
  // 10019 less 22 rows is 9997. A row missing from the table above shows up here, and the next
  // line proves that the registry itself has no further built-in type below 9998.
  EXPECT_EQ(id, 9997);
  EXPECT_EQ(t_create_attribute_def("tNext", "int", 0, nullptr), 9997) << "next automatic id";
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(RegistryTest, IdenticalDefinitionsShareOnePrototype) {
  // A dimension above 0 gives a fixed array and 0 a list. In both cases a second identical call
  // has to return the first id without using a slot or leaving a report.
  int32_t a = t_create_attribute_array_def("tTriple", "tName", 3, 0, nullptr);
  ASSERT_NE(a, 0);
  EXPECT_EQ(t_create_attribute_array_def("tTriple", "tName", 3, 0, nullptr), a);
  // Lists and bounded lists over bases with dimensions of their own match too.
  int32_t l = t_create_attribute_array_def("tTags", "tName", 0, 0, nullptr);
  EXPECT_EQ(t_create_attribute_array_def("tTags", "tName", 0, 0, nullptr), l);
  int32_t b = t_create_attribute_array_def("tFive", "tStringList", 5, 0, nullptr);
  EXPECT_EQ(t_create_attribute_array_def("tFive", "tStringList", 5, 0, nullptr), b);
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(RegistryTest, ConflictingDefinitionsAreRefused) {
  ASSERT_NE(t_create_attribute_array_def("tX", "float", 3, 0, nullptr), 0);
  // Unlike the array definitions of the test before, this alias cannot be repeated: the same call
  // is among the refused attempts below.
  ASSERT_NE(t_create_attribute_def("tAlias", "tName", 0, nullptr), 0);
  struct attempt {
    const char *what;
    int32_t (*call)();
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // attempt. The last one repeats the definition of tX exactly and differs only in passing a
  // pointer to 0 as the id, and that alone is enough for a refusal.
  const attempt attempts[] = {
      {"another base", [] { return t_create_attribute_array_def("tX", "int", 3, 0, nullptr); }},
      {"another dimension",
       [] { return t_create_attribute_array_def("tX", "float", 4, 0, nullptr); }},
      {"a list instead", [] { return t_create_attribute_array_def("tX", "float", 0, 0, nullptr); }},
      {"alias of a 256-array again",
       [] { return t_create_attribute_def("tAlias", "tName", 0, nullptr); }},
      {"requested id 0",
       [] {
         int32_t id = 0;
         return t_create_attribute_array_def("tX", "float", 3, 0, &id);
       }},
  };
  for (const attempt &a : attempts) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(a.call(), 0);
    // Reports are taken inside the loop, so that exactly one is expected for each attempt and none
    // is carried over to the next.
    auto r = take_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, "E_QUARB_MYLTIPLY_DEF");
    EXPECT_EQ(r[0].func, "tt_create_attr_proto");
    EXPECT_EQ(r[0].file, "src\\attr");
  }
  EXPECT_EQ(named("tX")->base_id, named("float")->id) << "the first definition stays";
}

TEST_F(RegistryTest, NullIdPointerFindsTheExistingPrototype) {
  int32_t a = t_create_attribute_def("tSame", "int", 0, nullptr);
  // The id pointer has three meanings for a name that exists: a null pointer matches it, a pointer
  // to -1 matches it and receives its id, and a pointer to 0 is refused and stays 0.
  int32_t id = 0;
  EXPECT_EQ(t_create_attribute_def("tSame", "int", 0, &id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(t_create_attribute_def("tSame", "int", 0, nullptr), a);
  id = -1;
  // The class argument differs from the first definition (1 instead of 0), yet the call matches.
  // The prototype is returned as it was, so the mark asked for here is not added to it.
  EXPECT_EQ(t_create_attribute_def("tSame", "int", 1, &id), a) << "class marks are not compared";
  EXPECT_EQ(id, a);
  EXPECT_EQ(named("tSame")->flags & QB_F_PMARK, 0u) << "the existing marks stay";
}

TEST_F(RegistryTest, RecordTypesCompareFieldsInOrder) {
  // Builds a record template by hand, a float field followed by an int field, and passes it to
  // tt_create_attr_proto directly. Base 0 and id -1 ask for a record with an automatic id. The
  // first field is filled in before the second is appended and not touched afterwards, so nothing
  // here depends on whether the append moves the list.
  auto make = [](const char *name, const char *f1, const char *f2) {
    qb_proto t{};
    str_assign(&t.name, name);
    t.base_id = 0;
    t.id = -1;
    auto *a = static_cast<qb_field *>(tt_list_append(&t.fields, sizeof(qb_field)));
    str_assign(&a->name, f1);
    a->type_id = named("float")->id;
    a->dim = 1;
    auto *b = static_cast<qb_field *>(tt_list_append(&t.fields, sizeof(qb_field)));
    str_assign(&b->name, f2);
    b->type_id = named("int")->id;
    b->dim = 1;
    t.n_fields = 2;
    return tt_create_attr_proto(&t, 1);
  };
  int32_t r = make("tRec", "a", "b");
  ASSERT_NE(r, 0);
  EXPECT_EQ(make("tRec", "a", "b"), r);
  // Only the names trade places; the types stay float, then int. The refusal thus shows that field
  // names are compared position by position.
  EXPECT_EQ(make("tRec", "b", "a"), 0);
  ASSERT_EQ(take_reports().size(), 1u);
  qb_proto *p = named("tRec");
  // A record has no kind bit and its size is -1, so its type letter 'R' cannot come from the kind
  // flags that the built-in types carry.
  EXPECT_EQ(p->flags & QB_KIND_MASK, 0u);
  EXPECT_EQ(p->size, -1);
  EXPECT_EQ(t_att_type(r), 'R');
}

TEST_F(RegistryTest, FixedIds) {
  int32_t id = 500;
  EXPECT_EQ(t_create_attribute_def("tFixed", "int", 0, &id), 500);
  EXPECT_EQ(id, 500);
  // The id is set again before the second call because the pointer is both input and output: a
  // refused fixed id comes back as 0.
  id = 500;
  EXPECT_EQ(t_create_attribute_def("tOther", "int", 0, &id), 0);
  EXPECT_EQ(id, 0);
  auto r = take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "E_QUARB_MULTIPLY_FIXED_ID");
  EXPECT_EQ(r[0].func, "tt_find_unused_attr_proto");
  EXPECT_EQ(r[0].params, std::vector<std::string>{"500"});
  // Slot 500 is taken by now, but that does not matter to the automatic choice, which starts from
  // the top and finds 9997 directly below the built-in types.
  id = -40;
  EXPECT_EQ(t_create_attribute_def("tAuto", "int", 0, &id), 9997) << "0 or below: highest free id";
}

TEST_F(RegistryTest, BaseNotFoundLeavesTheIdPointerAlone) {
  // A missing base is a different failure from a taken id: there the pointer is set to 0, here it
  // keeps the caller's 77. The report names the base first and the new type second.
  int32_t id = 77;
  EXPECT_EQ(t_create_attribute_def("tY", "tMissing", 0, &id), 0);
  EXPECT_EQ(id, 77);
  auto r = take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "E_QUARB_BASE_NOT_FOUND");
  EXPECT_EQ(r[0].func, "t_create_attr_proto");
  EXPECT_EQ(r[0].params, (std::vector<std::string>{"tMissing", "tY"}));
  EXPECT_EQ(named("tY"), nullptr);
}

TEST_F(RegistryTest, FullTableGrowsByOneStep) {
  // Exactly 9997 definitions fill slots 9997 down to 1, so p1 gets the highest id and p9997 the
  // lowest. Slot 0 is not given out, as 0 is the return value for failure.
  for (int32_t i = 1; i < 9998; ++i) {
    std::string n = "p" + std::to_string(i);
    ASSERT_NE(t_create_attribute_def(n.c_str(), "int", 0, nullptr), 0);
  }
  EXPECT_EQ(named("p1")->id, 9997);
  EXPECT_EQ(named("p9997")->id, 1);
  EXPECT_EQ(reg_slot_count(), 10020);
  // With no slot free the table grows by 100, from 10020 to 10120, and the new id is the new top
  // slot, 10119, not the first added one. The following creation continues downwards from there.
  EXPECT_EQ(t_create_attribute_def("pNext", "int", 0, nullptr), 10119);
  EXPECT_EQ(reg_slot_count(), 10120);
  EXPECT_EQ(t_create_attribute_def("pThen", "int", 0, nullptr), 10118);
}

TEST_F(RegistryTest, FreedSlotIsFoundAgainByTheDownwardScan) {
  int32_t a = t_create_attribute_def("tA1", "int", 0, nullptr);
  int32_t b = t_create_attribute_def("tA2", "int", 0, nullptr);
  ASSERT_EQ(b, a - 1);
  qb_proto *p = named("tA1");
  // Removing a prototype by hand takes three steps: free what it holds, free the prototype itself,
  // then release its slot by id. The id has to be known beforehand, since p is gone when the slot
  // is released.
  tt_free_attr_proto(p, 1);
  free(p);
  reg_release_slot(a);
  EXPECT_EQ(named("tA1"), nullptr);
  // The scan would go on at a - 2 if it only moved down; getting a back shows that a released slot
  // above the last one given counts again.
  EXPECT_EQ(t_create_attribute_def("tA3", "int", 0, nullptr), a);
}

TEST_F(RegistryTest, IdsBeyondTheTable) {
  int32_t id = 20000; // grows the table to hold it
  EXPECT_EQ(t_create_attribute_def("tFar", "int", 0, &id), 20000);
  // Growth goes in whole steps of 100 until the id fits: 20000 - 10020 is 9980, which needs 100
  // steps, giving 10020 + 10000 = 20020 slots.
  EXPECT_EQ(reg_slot_count(), 20020);
  EXPECT_EQ(t_tratt_id_to_name(20000), std::string("tFar"));
  EXPECT_EQ(t_create_attribute_def("tAfter", "int", 0, nullptr), 20019);
  // 1000020 is the first id past the largest table, whose last slot is 1000019. INT32_MAX checks
  // that rounding up to a growth step does not overflow into an acceptable number.
  for (int32_t far : {1000020, INT32_MAX}) {
    id = far;
    EXPECT_EQ(t_create_attribute_def("tTooFar", "int", 0, &id), 0);
    EXPECT_EQ(id, 0);
    auto r = take_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, "E_QUARB_ID_OUT_OF_RANGE");
    EXPECT_EQ(r[0].params, std::vector<std::string>{std::to_string(far)});
  }
  EXPECT_EQ(reg_slot_count(), 20020) << "a refused id does not grow the table";
  EXPECT_EQ(named("tTooFar"), nullptr);
}

TEST_F(RegistryTest, DimensionsCountSlotsAndVesk) {
  ASSERT_NE(t_create_attribute_array_def("tFiveLists", "tStringList", 5, 0, nullptr), 0);
  qb_proto *p = named("tFiveLists");
  // Five of a list is stored as -5 in front of the list's own dimensions. Both the -5 and the 0
  // need a count at run time, hence two count slots.
  EXPECT_EQ(dims_of(p), (std::vector<int32_t>{-5, 0, 1}));
  EXPECT_EQ(p->n_counts, 2);
  EXPECT_NE(p->flags & QB_F_LIST, 0u);
  ASSERT_NE(t_create_attribute_def("tAliasName", "tName", 0, nullptr), 0);
  ASSERT_NE(t_create_attribute_array_def("tFiveNames", "tName", 5, 0, nullptr), 0);
  ASSERT_NE(t_create_attribute_def("Record", "int", 0, nullptr), 0);
  // An alias of tName keeps the code 27 of its base, but an array of five falls back to 41. Record
  // gets 9 although its base is int, so here the type's own name decides before the base does.
  EXPECT_EQ(t_vesk_att_type(t_tratt_name_to_id("tAliasName")), 27);
  EXPECT_EQ(t_vesk_att_type(t_tratt_name_to_id("tFiveNames")), 41);
  EXPECT_EQ(t_vesk_att_type(t_tratt_name_to_id("Record")), 9);
  ASSERT_NE(t_create_attribute_def("tOpq", "opaque", 0, nullptr), 0);
  EXPECT_EQ(named("tOpq")->n_counts, 1) << "an opaque alias gets a count slot";
}

TEST_F(RegistryTest, ElementCounts) {
  int32_t seven[] = {7};
  // The count given for the list dimension multiplies the fixed ones: 7 * 256 * 1 = 1792. tFrame
  // has no list dimension, so the 7 is ignored and 4 * 4 * 1 = 16 remains.
  EXPECT_EQ(tt_attr_elem_count(named("tNameList"), seven), 1792);
  EXPECT_EQ(tt_attr_elem_count(named("tFrame"), seven), 16);
  qb_proto *inner = named("tStringList");
  ASSERT_NE(t_create_attribute_array_def("tLL", "tStringList", 0, 0, nullptr), 0);
  qb_proto *ll = named("tLL");
  EXPECT_EQ(dims_of(ll), (std::vector<int32_t>{0, 0, 1}));
  // For a list of lists only the outer count goes into the result: 2, not 2 * 4 = 8.
  int32_t v[] = {2, 4};
  EXPECT_EQ(tt_attr_elem_count(ll, v), 2);
  EXPECT_EQ(tt_attr_elem_size(inner), int32_t(sizeof(char *)));
}

TEST_F(RegistryTest, PrototypeWithoutBase) {
  // A null base name is allowed and gives base_id -1, whereas a name that is not registered makes
  // the creation fail. With no base there is no kind, and both the size and the element size are
  // -1, meaning unknown.
  int32_t id = t_create_attribute_def("tBare", nullptr, 0, nullptr);
  ASSERT_NE(id, 0);
  qb_proto *p = named("tBare");
  EXPECT_EQ(p->base_id, -1);
  EXPECT_EQ(p->flags & QB_KIND_MASK, 0u);
  EXPECT_EQ(p->fields, nullptr);
  EXPECT_EQ(dims_of(p), std::vector<int32_t>{1});
  EXPECT_EQ(p->size, -1);
  EXPECT_EQ(tt_attr_elem_size(p), -1);
}

TEST_F(RegistryTest, IdQueries) {
  int32_t seven = 7;
  ASSERT_EQ(t_create_attribute_def("tSeven", "double", 0, &seven), 7);
  // The sign of an id is ignored by the queries, so -7 finds the type in slot 7.
  EXPECT_STREQ(t_tratt_id_to_name(-7), "tSeven");
  EXPECT_STREQ(t_tratt_id_to_name(7), "tSeven");
  EXPECT_EQ(t_att_type(7), 0) << "double has no letter";
  // These letters only label a failure message; the expected results are in want, where double has
  // 0.
  const char letters[] = "cibrdso";
  const char *names[] = {"char", "int", "tBool", "float", "double", "string", "opaque"};
  const int32_t want[] = {'c', 'i', 'b', 'r', 0, 's', 'o'};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(t_att_type(t_tratt_name_to_id(names[i])), want[i]) << letters[i];
  // The bad ids are one past the last slot, the same negated, the unused slot 0, an empty slot
  // beside a used one, and both ends of the range. INT32_MIN matters because the queries accept
  // negative ids and its negation does not fit in an int32_t.
  for (int32_t bad : {reg_slot_count(), -reg_slot_count(), 0, 8, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(t_tratt_id_to_name(bad), nullptr);
    EXPECT_EQ(t_att_type(bad), 0);
    EXPECT_EQ(t_vesk_att_type(bad), 41);
  }
  EXPECT_EQ(t_tratt_name_to_id("nothing"), 0);
  EXPECT_EQ(t_tratt_name_to_id(""), 0);
  EXPECT_EQ(t_tratt_name_to_id(nullptr), 0);
  EXPECT_TRUE(take_reports().empty()) << "queries report nothing";
}

TEST_F(RegistryTest, DefinitionBlocks) {
  int32_t id = t_create_attribute_def("tP", "int", 1, nullptr);
  t_create_attribute_def("tT", "int", 2, nullptr);
  qb_proto *pt = named("tT");
  // The type was created with class 2, and this adds the mark of class 1 by hand to get a state
  // with both. The block read below must then report class 1.
  pt->flags |= QB_F_PMARK; // both marks: class 1
  qb_attr_def *d = nullptr;
  ASSERT_EQ(t_get_attr_def("tP", &d), 0);
  EXPECT_EQ(d->cls, 1);
  EXPECT_EQ(d->id, id);
  const char zero[16] = {};
  EXPECT_EQ(memcmp(d->reserved, zero, 16), 0);
  // The free function takes the address of the pointer and sets it to null, so d can be passed to
  // the next t_get_attr_def without a dangling value.
  EXPECT_EQ(t_free_attr_def(&d), 0);
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(t_get_attr_def("tT", &d), 0);
  EXPECT_EQ(d->cls, 1);
  t_free_attr_def(&d);
  ASSERT_EQ(t_get_attr_def("int", &d), 0);
  EXPECT_EQ(d->cls, 0);
  t_free_attr_def(&d);
  // The address of id is just a recognisable non-null value and is not read through. It shows that
  // a failed query leaves the caller's pointer as it was.
  qb_attr_def *untouched = reinterpret_cast<qb_attr_def *>(&id);
  EXPECT_EQ(t_get_attr_def("tNope", &untouched), -120);
  EXPECT_EQ(untouched, reinterpret_cast<qb_attr_def *>(&id));
  auto r = take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "E_QUARB_NOT_FOUND");
  EXPECT_EQ(r[0].func, "t_get_attr_def");
  EXPECT_EQ(r[0].file, "src\\attr_pub");
  EXPECT_EQ(r[0].params, std::vector<std::string>{"tNope"});
}

TEST_F(RegistryTest, LocalMarkIsClearedByANonLocalDefinition) {
  // The local mark can only be lost in this sequence: repeating the local definition keeps it, and
  // one ordinary definition of the same type clears it while the id stays the same.
  int32_t id = reg_create_named("tLoc", "int", 1, 0, nullptr, QB_F_LOCAL);
  ASSERT_NE(id, 0);
  EXPECT_EQ(reg_create_named("tLoc", "int", 1, 0, nullptr, QB_F_LOCAL), id);
  EXPECT_NE(named("tLoc")->flags & QB_F_LOCAL, 0u) << "a local definition changes nothing";
  EXPECT_EQ(t_create_attribute_def("tLoc", "int", 0, nullptr), id);
  EXPECT_EQ(named("tLoc")->flags & QB_F_LOCAL, 0u);
}

// A removed local type keeps its id for the records that may still use it: no new type
// gets the id, automatically or as a fixed id, while its name is free for a new one.
TEST_F(RegistryTest, ARemovedLocalTypesIdIsNeverGivenAgain) {
  const int32_t loc = reg_create_named("tLoc", "tVec3", 1, 0, nullptr, QB_F_LOCAL);
  ASSERT_NE(loc, 0);
  ASSERT_EQ(t_clear_local_attrs(), 0);
  EXPECT_EQ(named("tLoc"), nullptr);
  EXPECT_EQ(reg_proto_at(loc), nullptr);
  // The slot looks empty to reg_proto_at, yet asking for its id is refused with the same code as
  // for a slot in use.
  int32_t id = loc;
  EXPECT_EQ(t_create_attribute_def("tThere", "int", 0, &id), 0);
  auto r = take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "E_QUARB_MULTIPLY_FIXED_ID");
  // The name is free again, but the automatic scan skips the kept slot and gives the one below it.
  // The type letter 'i' then shows that the name leads to the new int type and not to the old
  // tVec3.
  EXPECT_EQ(t_create_attribute_def("tLoc", "int", 0, nullptr), loc - 1);
  EXPECT_EQ(t_att_type(t_tratt_name_to_id("tLoc")), 'i');
  // No flag given to a creation makes a type removed.
  const int32_t flagged = reg_create_named("tFlagged", "int", 1, 0, nullptr, QB_F_RETIRED);
  ASSERT_NE(flagged, 0);
  EXPECT_EQ(reg_proto_at(flagged), named("tFlagged"));
}

TEST(RegistryAbsentTest, NoTableMeansNothingIsFound) {
  // With the table gone the queries give the same answers as for an unknown name or id. 10018 is
  // the id of int while a table exists, so the empty result comes from the missing table and not
  // from a bad id.
  reg_destroy();
  EXPECT_EQ(t_tratt_name_to_id("int"), 0);
  EXPECT_EQ(t_tratt_id_to_name(10018), nullptr);
  EXPECT_EQ(t_att_type(10018), 0);
  EXPECT_EQ(t_vesk_att_type(10018), 41);
  EXPECT_EQ(t_create_attribute_def("tNew", nullptr, 0, nullptr), 0);
  qh_err_clear();
}

TEST_F(RegistryTest, NameHashChainsKeepTheirOrderAcrossRemovals) {
  // Four new names of one bucket, found by trying names in turn.
  std::vector<std::string> same;
  // The first candidate is tChain0 itself, so the search has at least one hit. Its upper limit
  // turns a hash that never repeats the bucket into a failed assertion instead of an endless loop.
  int32_t bucket = reg_bucket_of("tChain0");
  for (int i = 0; same.size() < 4 && i < 200000; ++i) {
    std::string n = "tChain" + std::to_string(i);
    if (reg_bucket_of(n.c_str()) == bucket) same.push_back(n);
  }
  ASSERT_EQ(same.size(), 4u);
  // Walks the bucket's linked list directly, because a lookup by name cannot show the order. Other
  // names may share the bucket, so only those starting with tChain are kept.
  auto chain = [&] {
    std::vector<std::string> out;
    for (const qb_proto *p = g_qb.reg.hash[bucket]; p != nullptr; p = p->next)
      if (p->name != nullptr && strncmp(p->name, "tChain", 6) == 0) out.push_back(p->name);
    return out;
  };
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(reg_create_named(same[i].c_str(), "int", 1, 0, nullptr, 0), 0);
  EXPECT_EQ(chain(), (std::vector<std::string>{same[0], same[1], same[2]}));

  qb_proto *mid = named(same[1].c_str());
  ASSERT_NE(mid, nullptr);
  int32_t mid_id = mid->id;
  tt_free_attr_proto(mid, 1);
  free(mid);
  reg_release_slot(mid_id);
  EXPECT_EQ(named(same[1].c_str()), nullptr);
  EXPECT_EQ(chain(), (std::vector<std::string>{same[0], same[2]}));

  // New names go to the chain's tail, also after a removal and for a name seen before.
  ASSERT_NE(reg_create_named(same[3].c_str(), "int", 1, 0, nullptr, 0), 0);
  // The name returns with base float where it had int before. This would be refused as a conflict
  // if anything of the removed prototype could still be matched.
  ASSERT_NE(reg_create_named(same[1].c_str(), "float", 1, 0, nullptr, 0), 0);
  EXPECT_EQ(chain(), (std::vector<std::string>{same[0], same[2], same[3], same[1]}));
  for (const std::string &n : same) {
    qb_proto *p = named(n.c_str());
    ASSERT_NE(p, nullptr) << n;
    EXPECT_STREQ(p->name, n.c_str());
  }
  EXPECT_EQ(named(same[1].c_str())->base_id, named("float")->id);

  // Removing the tail: the next new name follows the node before it.
  qb_proto *last = named(same[1].c_str());
  // The id is read before the prototype is freed, as reg_release_slot needs it last.
  const int32_t last_id = last->id;
  tt_free_attr_proto(last, 1);
  free(last);
  reg_release_slot(last_id);
  EXPECT_EQ(chain(), (std::vector<std::string>{same[0], same[2], same[3]}));
  ASSERT_NE(reg_create_named(same[1].c_str(), "int", 1, 0, nullptr, 0), 0);
  EXPECT_EQ(chain(), (std::vector<std::string>{same[0], same[2], same[3], same[1]}));
}

TEST_F(RegistryTest, EveryRegisteredNameIsFoundAmongManyAndNoOtherIs) {
  // Enough names that most names absent from the registry share bits with present ones,
  // some of them removed again: each present name is found, by lookup and by a second
  // definition, and no absent one is.
  constexpr int kNames = 20000;
  auto name_of = [](const char *stem, int i) { return stem + std::to_string(i); };
  // Odd numbers are int and even ones float, and every tenth is local. The later passes work out
  // the expected base from the number in the same way. The names outnumber the 9997 free slots, so
  // the table also grows along the way.
  for (int i = 0; i < kNames; ++i)
    ASSERT_NE(reg_create_named(name_of("tMany", i).c_str(), i % 2 != 0 ? "int" : "float", 1, 0,
                               nullptr, i % 10 == 0 ? QB_F_LOCAL : 0u),
              0)
        << i;
  for (int i = 0; i < kNames; i += 10) { // the local ones go again
    qb_proto *p = named(name_of("tMany", i).c_str());
    ASSERT_NE(p, nullptr) << i;
    const int32_t id = p->id;
    tt_free_attr_proto(p, 1);
    free(p);
    reg_release_slot(id);
  }
  // Failures are counted and compared once at the end, so that a broken lookup gives three numbers
  // rather than thousands of messages.
  int missing = 0, wrong = 0, stray = 0;
  for (int i = 0; i < kNames; ++i) {
    const std::string n = name_of("tMany", i);
    const qb_proto *p = named(n.c_str());
    if (i % 10 == 0) {
      stray += p != nullptr ? 1 : 0;
      continue;
    }
    // Comparing the stored name as well catches a lookup that returns some other prototype.
    if (p == nullptr || n != p->name) {
      ++missing;
      continue;
    }
    // The same definition again gives the same prototype; another base is refused.
    if (reg_create_named(n.c_str(), i % 2 != 0 ? "int" : "float", 1, 0, nullptr, 0) != p->id)
      ++wrong;
  }
  for (int i = 0; i < kNames; ++i)
    stray += named(name_of("tAbsent", i).c_str()) != nullptr ? 1 : 0;
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(stray, 0);
  qh_err_clear();
  // tMany7 is odd and therefore int, so float conflicts with it. The reports are cleared before
  // and after, which makes the count of 1 belong to this call alone.
  EXPECT_EQ(reg_create_named("tMany7", "float", 1, 0, nullptr, 0), 0);
  EXPECT_EQ(qh_err_count(), 1u) << "a conflicting definition of a present name is refused";
  qh_err_clear();
  // A removed name can be registered anew.
  EXPECT_NE(reg_create_named("tMany10", "int", 1, 0, nullptr, 0), 0);
  EXPECT_EQ(named("tMany10")->base_id, named("int")->id);
}

TEST_F(RegistryTest, VeskCodesByName) {
  // 41 is the answer for a name that is not known. The rows at the end are near misses: wrong
  // case, one character too many, one too few, another first letter. They fail if the match is
  // made on a prefix, a length or a few characters only.
  const std::vector<std::pair<const char *, int32_t>> rows = {
      {"tVoid", 0},    {"double", 31}, {"char", 1},          {"tChar", 1},
      {"tReal", 3},    {"float", 3},   {"int", 2},           {"tInt", 2},
      {"ROPAQ", 6},    {"opaque", 6},  {"Record", 9},        {"tBool", 4},
      {"tString", 5},  {"string", 5},  {"tStringList", 26},  {"tVec2", 10},
      {"tVec3", 11},   {"tFrame", 13}, {"tPose", 15},        {"tIntPose", 16},
      {"tFile", 22},   {"tName", 27},  {"tNameList", 28},    {"tID", 29},
      {"tIDList", 30}, {"", 41},       {"tVec4", 41},        {"tvoid", 41},
      {"tVoidX", 41},  {"tVoi", 41},   {"tStringLists", 41}, {"xVec2", 41},
      {"tVec", 41},    {"i", 41},      {"tIDLisT", 41},
  };
  for (const auto &[name, code] : rows)
    EXPECT_EQ(tt_vesk_type_code(name), code) << name;
  EXPECT_EQ(tt_vesk_type_code(nullptr), 41);
}

TEST(DefaultStringHashTest, StaysInRangeAndSpreadsNames) {
  // A bucket count of 0 or below gives 0, so there is no division by zero and no negative index.
  EXPECT_EQ(str_hash("tName", 0), 0);
  EXPECT_EQ(str_hash("tName", -5), 0);
  for (int32_t n : {1, 2, 3019, INT32_MAX}) {
    EXPECT_GE(str_hash(nullptr, n), 0);
    EXPECT_LT(str_hash(nullptr, n), n);
    std::string s;
    // The string grows by one letter after each pass, which covers every length from 0 to 40,
    // including the empty string.
    for (int len = 0; len <= 40; ++len, s += char('a' + len % 26)) {
      const int32_t b = str_hash(s.c_str(), n);
      EXPECT_GE(b, 0) << len;
      EXPECT_LT(b, n) << len;
      // The copy has the same bytes at another address, so a hash that mixed in the pointer would
      // fail here.
      EXPECT_EQ(str_hash(std::string(s).c_str(), n), b) << "the same way every time";
    }
  }
  // Names that differ in one byte, at any place of any length, land in buckets spread
  // like random ones: no bucket of 3019 gets many more than the 3.3 names of the mean.
  std::vector<int> load(3019);
  int names = 0;
  for (const char *stem : {"tFixed", "tAlias", "tList", "tRec"})
    for (int i = 0; i < 2500; ++i, ++names)
      ++load[size_t(str_hash((stem + std::to_string(i)).c_str(), 3019))];
  EXPECT_EQ(names, 10000);
  // 10000 names in 3019 buckets average about 3.3, so 16 leaves room for random variation and
  // still catches clustering.
  EXPECT_LE(*std::max_element(load.begin(), load.end()), 16);
}

namespace {

// The prototype table as the contract keeps it: a slot count that starts at 10020 and
// grows by 100 up to 1,000,020, and its empty slots; an automatic id is the highest empty
// slot, the new top after a growth when none is empty.
struct slot_model {
  int32_t slots = 10020;
  // The set is ordered, so its last element is the highest empty slot and takes the place of the
  // registry's downward scan.
  std::set<int32_t> empty;
  slot_model() {
    for (int32_t s = 1; s < 9998; ++s) // 9998 to 10019: the built-in types
      empty.insert(s);
  }
  void grow_to(int32_t n) {
    for (; slots < n; ++slots)
      empty.insert(slots);
  }
  // The id a creation gets (0: refused), marking it taken.
  int32_t create(int32_t requested) {
    // The table must have more slots than the highest id. With 10020 slots, id 10020 needs (0 /
    // 100 + 1) * 100 = 100 more, giving 10120. The sum is done in 64 bits because an id near
    // INT32_MAX would overflow, and the bound is tested before growing so that a refused id
    // changes nothing.
    if (requested > 0) {
      const int64_t want =
          requested < slots ? slots : slots + ((int64_t(requested) - slots) / 100 + 1) * 100;
      if (want > 1000020) return 0;
      grow_to(int32_t(want));
      // erase returns 0 when the slot was not in the set, which means the id is taken.
      return empty.erase(requested) == 1 ? requested : 0;
    }
    if (empty.empty()) {
      if (slots + 100 > 1000020) return 0;
      grow_to(slots + 100);
    }
    const int32_t s = *empty.rbegin();
    empty.erase(s);
    return s;
  }
};

} // namespace

// Automatic ids, fixed ids inside and beyond the table, taken ids, definitions met again
// and slots given back, in a long random mix and then up to the table's bound: every id
// and every slot count is the one the contract's scan and growth give.
TEST_F(RegistryTest, IdsFollowTheDownwardScanAndTheTableGrowsToItsBound) {
  slot_model model;
  // The fixed seed makes each run take the same steps, so a reported step can be reproduced. The
  // generator drops the low 8 bits, which in this kind of generator repeat after short periods.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<std::string> names;
  int32_t mismatches = 0;
  // Mismatches are all counted, but only the first five are printed, since one wrong id usually
  // makes the following ones wrong too.
  auto expect_id = [&](int32_t got, int32_t want, const std::string &what) {
    if (got != want && ++mismatches <= 5)
      ADD_FAILURE() << what << ": id " << got << ", the contract gives " << want;
  };
  for (int step = 0; step < 60000; ++step) {
    const uint32_t op = next(100);
    // Testing for an empty list here also protects the branches below, where next(0) would divide
    // by zero.
    if (op < 70 || names.empty()) { // a new name, automatic id
      names.push_back("tAuto" + std::to_string(step));
      expect_id(reg_create_named(names.back().c_str(), "int", 1, 0, nullptr, 0), model.create(-1),
                names.back());
    } else if (op < 85) { // a new name with a fixed id, some beyond the table
      int32_t id = int32_t(1 + next(uint32_t(reg_slot_count() + 3000)));
      const std::string n = "tFixed" + std::to_string(step);
      // The model has to be asked first: reg_create_named writes through the pointer and would
      // leave 0 in id after a refusal.
      const int32_t want = model.create(id);
      expect_id(reg_create_named(n.c_str(), "int", 1, 0, &id, 0), want, n);
      if (want != 0) names.push_back(n);
    } else if (op < 95) { // a definition met again: its own id, no slot
      const std::string &n = names[next(uint32_t(names.size()))];
      const qb_proto *p = named(n.c_str());
      ASSERT_NE(p, nullptr) << n;
      // Every name in the mix is defined over int, so repeating it with int matches, and the model
      // is left alone because no slot is used.
      expect_id(reg_create_named(n.c_str(), "int", 1, 0, nullptr, 0), p->id, n + " again");
    } else { // a slot given back
      const size_t k = next(uint32_t(names.size()));
      qb_proto *p = named(names[k].c_str());
      ASSERT_NE(p, nullptr) << names[k];
      const int32_t id = p->id;
      tt_free_attr_proto(p, 1);
      free(p);
      reg_release_slot(id);
      model.empty.insert(id);
      EXPECT_EQ(named(names[k].c_str()), nullptr) << names[k];
      // Moves the last name into the gap and shortens the list, which avoids shifting the rest;
      // the order of names has no meaning here.
      names[k] = names.back();
      names.pop_back();
    }
    if (reg_slot_count() != model.slots && ++mismatches <= 5)
      ADD_FAILURE() << "step " << step << ": " << reg_slot_count() << " slots, the contract has "
                    << model.slots;
  }
  qh_err_clear(); // the taken fixed ids were reported
  // Up to the bound, where the next automatic id is refused with the id it would need.
  for (int32_t i = 0;; ++i) {
    const std::string n = "tFill" + std::to_string(i);
    const int32_t want = model.create(-1);
    const int32_t got = reg_create_named(n.c_str(), "int", 1, 0, nullptr, 0);
    expect_id(got, want, n);
    // Stopping when either side gives 0 ends the loop even if the registry and the model disagree
    // about the bound.
    if (want == 0 || got == 0) break;
  }
  EXPECT_EQ(reg_slot_count(), 1000020);
  auto r = take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "E_QUARB_ID_OUT_OF_RANGE");
  // The table is full at 1000020 slots. One more step would make 1000120, whose top slot 1000119
  // is the id the refused creation would have needed.
  EXPECT_EQ(r[0].params, std::vector<std::string>{"1000119"});
  EXPECT_EQ(mismatches, 0);
  // Every name is still found, the last ones among a million.
  for (const char *n : {"tFill0", "tFill500000", "char", "tIDList"})
    EXPECT_NE(named(n), nullptr) << n;
}
