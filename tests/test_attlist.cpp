// Attribute lists: finding, deleting, removing and putting back records; entry tables
// in key order; usage counts.
#include <string.h>

#include <algorithm>
#include <string>

#include "attr_fixture.h"

namespace {

class AttlistTest : public AttrTest {
protected:
  void SetUp() override {
    AttrTest::SetUp();
    ll = define("tLL", "tStringList", 0); // two count slots: slot 1 is the key
    qh_err_clear();
  }
  int32_t ll = 0;

  // Unregisters a prototype, as removing a local type does, so that its records can no
  // longer be released.
  static void drop_proto(int32_t id) {
    qb_proto *p = reg_proto_at(id);
    tt_free_attr_proto(p, 1);
    reg_free_block(p);
    reg_release_slot(id);
  }
};

} // namespace

TEST_F(AttlistTest, LookupIsExactDeletionTakesTheAbsoluteId) {
  test_obj o;
  int32_t i = id_of("tInt"), r = id_of("tReal");
  EXPECT_EQ(t_with_attr(nullptr), 0);
  EXPECT_EQ(t_with_attr(o.cell()), 0);
  EXPECT_EQ(t_is_in_attlist(nullptr, i), 0);
  t_set_val(o.cell(), i, 1);
  t_set_val(o.cell(), r, 1.0);
  EXPECT_EQ(t_with_attr(o.cell()), 1);
  EXPECT_EQ(t_is_in_attlist(o.cell(), i), 1);
  EXPECT_EQ(t_is_in_attlist(o.cell(), -i), 0) << "not made absolute";
  EXPECT_EQ(t_del_attr(o.cell(), id_of("tBool")), 0) << "absent";
  // INT32_MIN has no positive int32_t counterpart, so no absolute id can be formed; the result is
  // the same 0 as for an absent attribute.
  EXPECT_EQ(t_del_attr(o.cell(), INT32_MIN), 0);
  EXPECT_EQ(t_del_attr(nullptr, i), 0);
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{i, r}));
  // Deletion accepts -i although the lookup above did not. Its 0 is also the result for an absent
  // record, so only the list check shows that the record went.
  EXPECT_EQ(t_del_attr(o.cell(), -i), 0);
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{r}));
  EXPECT_EQ(reg_proto_at(i)->n_users, 0u);
  EXPECT_EQ(tt_find_attr(o.cell(), r), o.head);
  EXPECT_EQ(tt_find_attr(o.cell(), -r), nullptr);
}

TEST_F(AttlistTest, EntriesAreOrderedByTheBytesOfTheirKeys) {
  test_obj o;
  // Stored little-endian, 256 is 00 01 00 00, 1 is 01 00 00 00 and 2 is 02 00 00 00, so a byte
  // comparison puts 256 first.
  for (int32_t k : {2, 256, 1})
    ASSERT_EQ(t_set_val(o.cell(), ll, k, 0, ""), 1);
  EXPECT_EQ(keys_of(tt_find_attr(o.cell(), ll)), (std::vector<int32_t>{256, 1, 2}));
  // tt_add_attr_value (loading) inserts in the same order.
  test_obj l;
  qb_proto *p = reg_proto_at(ll);
  // In each vector slot 0 is the number of strings, here 1, and slot 1 is the key k.
  for (int32_t k : {3, 1, 2})
    ASSERT_EQ(tt_add_attr_value(l.cell(), p, strings({"s"}), vec({1, k}), 3), 0);
  ASSERT_EQ(ids_in(l.head), (std::vector<int32_t>{ll}));
  EXPECT_EQ(keys_of(l.head), (std::vector<int32_t>{1, 2, 3}));
  // The two users are the records in o and l, although they hold six entries between them.
  EXPECT_EQ(p->n_users, 2u) << "one per record, not per entry";
  // Slot 0 differs from the stored 1 in both vectors. The first is still found by its key 2, so
  // slot 0 takes no part in the match.
  int32_t two[2] = {0, 2}, four[2] = {9, 4};
  qb_entry *e = tt_find_attr_entry(l.head, two, 2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->counts[1], 2);
  EXPECT_EQ(tt_find_attr_entry(l.head, four, 2), nullptr);
}

TEST_F(AttlistTest, WithOneCountSlotATableHoldsOneEntry) {
  test_obj o;
  qb_proto *p = proto("tStringList");
  ASSERT_EQ(tt_add_attr_value(o.cell(), p, strings({"a", "b"}), vec({2}), 0), 0);
  qb_attr *rec = o.head;
  // The only slot holds the string count, which leaves no key to tell entries apart: both the put
  // and the insert replace the entry before them.
  ASSERT_EQ(tt_put_attr_entry(p, rec, strings({"c"}), vec({1})), 0);
  ASSERT_EQ(tt_insert_attr_entry(p, rec, strings({"d", "e", "f"}), vec({3})), 0);
  EXPECT_EQ(rec->n_entries, 1);
  auto *t = static_cast<qb_entry *>(rec->data);
  EXPECT_EQ(t[0].counts[0], 3);
  EXPECT_STREQ(static_cast<char **>(t[0].data)[2], "f");
  int32_t any[1] = {99};
  EXPECT_EQ(tt_find_attr_entry(rec, any, 1), &t[0]) << "any vector finds it";
  qb_attr empty{};
  EXPECT_EQ(tt_find_attr_entry(&empty, any, 1), nullptr);
}

TEST_F(AttlistTest, LoadedSingleValuesReplaceTheBufferAndBoundTheRoom) {
  test_obj o;
  qb_proto *s = proto("tString");
  ASSERT_EQ(tt_add_attr_value(o.cell(), s, strings({"first"}), nullptr, 0), 0);
  ASSERT_EQ(tt_add_attr_value(o.cell(), s, strings({"second"}), nullptr, 0), 0);
  EXPECT_STREQ(*static_cast<char **>(o.head->data), "second");
  EXPECT_EQ(s->n_users, 1u);
  // A stored entry count is outside input: the room made for it stays bounded.
  ASSERT_EQ(tt_add_attr_value(o.cell(), reg_proto_at(ll), strings({}), vec({0, 1}), INT32_MAX), 0);
  ASSERT_EQ(tt_add_attr_value(o.cell(), proto("tIDList"), calloc(1, 1), vec({0}), -5), 0);
  // Refused stores free what they were given.
  EXPECT_EQ(tt_add_attr_value(nullptr, s, strings({"x"}), nullptr, 0), -1);
  // A null count vector is refused for this type, while tString above is stored without one.
  EXPECT_EQ(tt_add_attr_value(o.cell(), proto("tNameList"), calloc(1, 1), nullptr, 1), -1);
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{s->id, ll, id_of("tIDList")}));
}

TEST_F(AttlistTest, RemovingAllAttributesLowersEachCountOnce) {
  test_obj o;
  int32_t i = id_of("tInt"), str = id_of("tString");
  test_obj other;
  // This second tInt record must survive: clearing o has to bring the count from 2 to 1, not to 0.
  t_set_val(other.cell(), i, 1);
  t_set_val(o.cell(), i, 2);
  t_set_val(o.cell(), str, "s");
  t_set_val(o.cell(), ll, 1, 0, "");
  EXPECT_EQ(reg_proto_at(i)->n_users, 2u);
  // Set to 0 while o still holds a tString record, so the removal meets a count it cannot lower.
  reg_proto_at(str)->n_users = 0; // never below 0
  EXPECT_EQ(t_clr_rem_attrs(o.cell()), 0);
  EXPECT_EQ(o.head, nullptr);
  EXPECT_EQ(reg_proto_at(i)->n_users, 1u);
  EXPECT_EQ(reg_proto_at(str)->n_users, 0u);
  EXPECT_EQ(reg_proto_at(ll)->n_users, 0u);
  EXPECT_EQ(t_clr_rem_attrs(nullptr), -1);
  EXPECT_EQ(t_rem_attrs(nullptr), -1);
  t_set_val(o.cell(), i, 3);
  EXPECT_EQ(t_rem_attrs(o.cell()), 0);
  EXPECT_EQ(o.head, nullptr);
  EXPECT_EQ(reg_proto_at(i)->n_users, 1u);
}

TEST_F(AttlistTest, ClearingDataFreesEveryPartAndLeavesTheFields) {
  test_obj o;
  char **ab = strings({"a", "b"}), **ce = strings({"c", nullptr, "e"});
  ASSERT_EQ(t_set_val(o.cell(), ll, 1, 2, ab), 1);
  ASSERT_EQ(t_set_val(o.cell(), ll, 2, 3, ce), 1);
  // The caller keeps ownership of the arrays given to t_set_val. Freeing them before the clear
  // shows that the record holds its own strings.
  free_strings(ab, 2);
  free_strings(ce, 3);
  qb_attr copy = *o.head;
  EXPECT_EQ(t_clear_attr_data(o.head), 0); // the sanitizers check that nothing is left
  // The data pointer no longer points at freed memory; every other field stays.
  EXPECT_EQ(o.head->data, nullptr);
  // data is the one field allowed to differ, so it is levelled before the bytewise comparison.
  copy.data = nullptr;
  EXPECT_EQ(memcmp(&copy, o.head, sizeof copy), 0);
  // A later release of the record frees nothing twice.
  EXPECT_EQ(t_clear_attr_data(o.head), 0);
  // n_entries still says 2 while data is null; zeroing it makes them agree before o goes out of
  // scope.
  o.head->n_entries = 0;
  EXPECT_EQ(t_clear_attr_data(nullptr), -1);
  qb_attr orphan{nullptr, 5, 0, nullptr};
  EXPECT_EQ(t_clear_attr_data(&orphan), -1);
}

TEST_F(AttlistTest, RecordsWhoseTypeIsGoneStayInTheirList) {
  int32_t gone = define("tGone", "int", 1);
  int32_t i = id_of("tInt");
  test_obj o;
  t_set_val(o.cell(), gone, 1);
  t_set_val(o.cell(), i, 2);
  qb_attr *orphan = o.head;
  drop_proto(gone);
  EXPECT_EQ(t_del_attr(o.cell(), gone), -1);
  EXPECT_EQ(o.head, orphan);
  // The orphan comes first, so the tInt record behind it is not removed either.
  EXPECT_EQ(t_clr_rem_attrs(o.cell()), -1);
  EXPECT_EQ(o.head, orphan) << "the walk stops at the record it cannot release";
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{gone, i}));
  // The test cleans up what the library cannot.
  o.head = orphan->next;
  free(orphan->data);
  free(orphan);
}

TEST_F(AttlistTest, PuttingARecordBackSetsTheGivenUsageCount) {
  test_obj o;
  int32_t i = id_of("tInt"), r = id_of("tReal");
  t_set_val(o.cell(), i, 1);
  t_set_val(o.cell(), r, 1.0);
  auto *buf = static_cast<int32_t *>(malloc(4));
  *buf = 42;
  qb_attr given{nullptr, i, 0, buf};
  ASSERT_EQ(t_set_attr_value(o.cell(), i, 5, &given), 1);
  EXPECT_EQ(reg_proto_at(i)->n_users, 5u);
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{r, i}));
  EXPECT_EQ(o.head->next->data, buf) << "the new record took the data over";
  EXPECT_NE(o.head->next, &given);
  EXPECT_EQ(get_int(o.cell(), i), 42);

  qb_attr none{nullptr, 5, 0, nullptr};
  EXPECT_EQ(t_set_attr_value(o.cell(), 5, 1, &none), 0);
  EXPECT_EQ(t_set_attr_value(o.cell(), i, 1, &none), 0) << "the record's own id is unknown";
  EXPECT_EQ(reg_proto_at(i)->n_users, 5u);
  EXPECT_EQ(t_set_attr_value(o.cell(), -i, 1, &given), 0) << "the id is taken as given";
  EXPECT_EQ(t_set_attr_value(o.cell(), INT32_MIN, 1, &given), 0);
  EXPECT_EQ(t_set_attr_value(o.cell(), i, 1, nullptr), 0);
  EXPECT_EQ(t_set_attr_value(nullptr, i, 1, &given), 0);
  auto *b2 = static_cast<int32_t *>(calloc(1, 4));
  qb_attr g2{nullptr, i, 0, b2};
  ASSERT_EQ(t_set_attr_value(o.cell(), i, -3, &g2), 1);
  EXPECT_EQ(reg_proto_at(i)->n_users, 1u) << "a negative count is taken as 0, then raised to "
                                             "the one record that exists";

  qb_attr *chain = o.head;
  o.head = nullptr;
  t_insert_all_attptr(o.cell(), chain);
  EXPECT_EQ(o.head, chain);
  t_insert_all_attptr(nullptr, chain);
}

// A load adds through its own index of the list (the tail, and from 16 records a map by
// id): the list, each add's outcome and each record's place are those of the adds that
// walk the list, also for a list that starts long and for records met again.
TEST_F(AttlistTest, AddsThroughALoadsIndexMatchTheAddsThatWalk) {
  std::vector<qb_proto *> types;
  for (int i = 0; i < 300; ++i)
    types.push_back(reg_proto_at(define(("tIx" + std::to_string(i)).c_str(), "int", 1)));
  // Each type once in a scrambled order, every seventh met again later.
  std::vector<int> order;
  for (int i = 0; i < 300; ++i)
    order.push_back((i * 113) % 300);
  for (int i = 0; i < 300; i += 7)
    order.push_back((i * 113) % 300);
  for (int start : {0, 20}) {
    SCOPED_TRACE("records before the index begins: " + std::to_string(start));
    test_obj walked, indexed;
    att_list_index ix;
    for (size_t k = 0; k < order.size(); ++k) {
      if (int(k) == start) att_index_begin(&ix, indexed.cell());
      qb_proto *p = types[size_t(order[k])];
      auto value = [&] {
        auto *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        *v = int32_t(k);
        return v;
      };
      att_added a = att_added::joined, b = att_added::joined;
      ASSERT_EQ(tt_add_attr_value(walked.cell(), p, value(), nullptr, 0, &a), 0);
      ASSERT_EQ(tt_add_attr_value(indexed.cell(), p, value(), nullptr, 0, &b,
                                  int(k) >= start ? &ix : nullptr),
                0);
      EXPECT_EQ(a, b) << k;
    }
    EXPECT_EQ(ids_in(indexed.head), ids_in(walked.head));
    int32_t pos = 0;
    for (const qb_attr *r = walked.head; r != nullptr; r = r->next, ++pos) {
      int32_t at = -1;
      qb_attr *found = att_index_find(&ix, indexed.cell(), r->id, &at);
      ASSERT_NE(found, nullptr) << r->id;
      EXPECT_EQ(at, pos);
      EXPECT_EQ(*static_cast<int32_t *>(found->data), *static_cast<int32_t *>(r->data));
    }
    EXPECT_EQ(att_index_find(&ix, indexed.cell(), id_of("tInt"), nullptr), nullptr);
    EXPECT_EQ(types[0]->n_users, 2u);
  }
}

// Entries of a keyed list that arrive in key order are appended; one of an equal key
// replaces the last, and one below the last finds its place among the others.
TEST_F(AttlistTest, EntriesInKeyOrderAreAppendedAndOthersFindTheirPlace) {
  // Keys whose bytes are in the order of k: the table's order is memcmp of the slots.
  auto key = [](uint32_t k) {
    return int32_t((k >> 24) | ((k >> 8) & 0xFF00u) | ((k << 8) & 0xFF0000u) | (k << 24));
  };
  qb_proto *p = reg_proto_at(ll);
  test_obj o;
  std::vector<int32_t> arrivals;
  for (uint32_t k = 0; k < 500; k += 2)
    arrivals.push_back(key(k));
  arrivals.push_back(key(498)); // the last key again
  arrivals.push_back(key(251)); // below the last, new
  arrivals.push_back(key(250)); // below the last, held
  arrivals.push_back(key(0));   // the first key
  arrivals.push_back(key(999)); // above the last again
  std::vector<att_added> how;
  for (int32_t k : arrivals) {
    att_added h = att_added::created;
    ASSERT_EQ(tt_add_attr_value(o.cell(), p, strings({"s"}), vec({1, k}), 0, &h), 0);
    how.push_back(h);
  }
  std::vector<int32_t> want;
  for (uint32_t k = 0; k < 500; k += 2)
    want.push_back(key(k));
  want.push_back(key(251));
  want.push_back(key(999));
  std::sort(want.begin(), want.end(),
            [](int32_t a, int32_t b) { return memcmp(&a, &b, sizeof a) < 0; });
  EXPECT_EQ(keys_of(o.head), want);
  const size_t n = arrivals.size();
  EXPECT_EQ(how[0], att_added::created);
  EXPECT_EQ(how[1], att_added::joined);
  EXPECT_EQ(how[n - 5], att_added::replaced);
  EXPECT_EQ(how[n - 4], att_added::joined);
  EXPECT_EQ(how[n - 3], att_added::replaced);
  EXPECT_EQ(how[n - 2], att_added::replaced);
  EXPECT_EQ(how[n - 1], att_added::joined);
}
