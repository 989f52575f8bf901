// Undo recording: the frames and items the library gives the undo service, and the
// default service's replay and release of them.
#include <stdio.h>
#include <string.h>

#include <functional>

#include "attr_fixture.h"
#include "undo_service.h"

namespace {

// Attribute lists are changed with recording switched on, and the frames this opens are either
// compared item by item or replayed with qh_undo_undo and checked against a text dump of the
// earlier list. item_view is a comparable copy of one item, and small builders make the expected
// ones. The frame history and the switch are global, so a test calls qh_undo_clear after its
// preparation; otherwise the preparing sets would count as frames too. Clearing also releases the
// records the frames hold, so a record pointer taken from a frame is dead afterwards.
struct item_view {
  int32_t kind, value, arg;
  void *ptr;
  bool operator==(const item_view &o) const {
    return kind == o.kind && value == o.value && arg == o.arg && ptr == o.ptr;
  }
};

// Copies the items in index order, so a comparison checks their sequence as well as their content.
std::vector<item_view> items_of(int32_t frame) {
  std::vector<item_view> v;
  for (int32_t k = 0; k < qh_undo_item_count(frame); ++k) {
    qh_undo_item it{};
    qh_undo_get_item(frame, k, &it);
    v.push_back({it.kind, it.value, it.arg, it.ptr});
  }
  return v;
}

// The frame codes from the oldest, at index 0, to the newest.
std::vector<int32_t> codes() {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < qh_undo_count(); ++i)
    v.push_back(qh_undo_frame_code(i));
  return v;
}

// The builders fill the fields a kind does not use with zero or null, since the comparison covers
// all four.
item_view ptr(void *p) { return {QH_UNDO_PTR, 0, 0, p}; }
// Used for a detached record or chain, while ptr is used for the object's cell. The same address
// under the other kind compares unequal.
item_view block(void *p) { return {QH_UNDO_BLOCK, 0, 0, p}; }
item_view num(int32_t v, int32_t a) { return {QH_UNDO_INT, v, a, nullptr}; }
item_view lng(int32_t v, int32_t a) { return {QH_UNDO_LONG, v, a, nullptr}; }

// The elements of a value or entry as text.
std::string elems(qb_proto *p, const void *data, const int32_t *counts) {
  // "-" marks missing data; data of zero bytes gives an empty string instead, so the two stay
  // distinct in a dump.
  if (data == nullptr) return "-";
  int64_t bytes = shape_bytes(p, counts);
  std::string out;
  if (proto_kind(p) == QB_K_STRING) {
    // A string value is an array of 8-byte pointers, so bytes / 8 is their number. The texts are
    // dumped, not the addresses, which differ between copies.
    for (int64_t i = 0; i < bytes / 8; ++i) {
      const char *s = static_cast<char *const *>(data)[i];
      out += s != nullptr ? std::string("\"") + s + "\"" : "null";
      out += ",";
    }
    return out;
  }
  char hex[4];
  for (int64_t i = 0; i < bytes; ++i) {
    // Through a signed char the byte ff would widen to ffffffff, and the four-byte buffer would
    // keep "fff" of it.
    snprintf(hex, sizeof hex, "%02x", static_cast<const unsigned char *>(data)[i]);
    out += hex;
  }
  return out;
}

// The whole list in order: ids, entries with their count vectors, elements.
std::string dump(const qb_attr *head) {
  std::string out;
  for (; head != nullptr; head = head->next) {
    qb_proto *p = reg_proto_at(head->id);
    out += std::to_string(head->id) + "=";
    // For these types data is an array of n_entries entries, each with its own count vector and
    // elements; for the others it is the value itself.
    if (proto_is_multi(p)) {
      const auto *t = static_cast<const qb_entry *>(head->data);
      for (int32_t i = 0; i < head->n_entries; ++i) {
        out += "[";
        for (int32_t s = 0; s < proto_count_slots(p); ++s)
          out += std::to_string(t[i].counts[s]) + " ";
        out += "|" + elems(p, t[i].data, t[i].counts) + "]";
      }
    } else {
      out += elems(p, head->data, nullptr);
    }
    out += "; ";
  }
  return out;
}

// The user counts of the occupied slots in id order. Two results can be compared only if no type
// was added or removed in between, since empty slots are skipped.
std::vector<uint32_t> usage_counts() {
  std::vector<uint32_t> v;
  for (int32_t i = 1; i < reg_slot_count(); ++i)
    if (reg_proto_at(i) != nullptr) v.push_back(reg_proto_at(i)->n_users);
  return v;
}

class UndoTest : public AttrTest {
protected:
  void SetUp() override {
    AttrTest::SetUp();
    ll = define("tLL", "tStringList", 0);
    i = id_of("tInt");
    s = id_of("tString");
    r = id_of("tReal");
    // Reports from the setup are dropped, and recording is switched on after the types exist.
    qh_err_clear();
    t_set_attributes_undo(1);
  }
  int32_t ll = 0, i = 0, s = 0, r = 0;
};

} // namespace

TEST_F(UndoTest, DeletionHandsTheRecordOverWithSixItems) {
  test_obj o;
  t_set_val(o.cell(), i, 1);
  t_set_val(o.cell(), s, "kept");
  qh_undo_clear();
  // Taken before the deletion, to show that the frame receives this very record and not a copy.
  qb_attr *rec = tt_find_attr(o.cell(), s);
  ASSERT_EQ(t_del_attr(o.cell(), s), 0);
  ASSERT_EQ(codes(), (std::vector<int32_t>{130}));
  EXPECT_EQ(items_of(0), (std::vector<item_view>{ptr(o.cell()), num(s, 0), num(0, 1), block(rec),
                                                 lng(0, 0), lng(1, 0)}));
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{i}));
  // A deleted record is uncounted at once although the frame keeps it alive. Removing a whole
  // list, in the next test, leaves the counts until the frame goes.
  EXPECT_EQ(reg_proto_at(s)->n_users, 0u);
  EXPECT_STREQ(*static_cast<char **>(rec->data), "kept") << "record and data still alive";

  // Switch off, or a refused frame: the record is freed, nothing recorded.
  qh_undo_clear();
  t_set_attributes_undo(0);
  EXPECT_EQ(t_del_attr(o.cell(), i), 0);
  EXPECT_EQ(qh_undo_count(), 0);
  t_set_attributes_undo(7); // any non-zero value is on
  t_set_val(o.cell(), i, 1);
  // The set just above ran with the switch on and opened a frame of its own.
  qh_undo_clear();
  qh_undo_set_accept(0);
  EXPECT_EQ(t_del_attr(o.cell(), i), 0);
  EXPECT_EQ(o.head, nullptr);
  EXPECT_EQ(qh_undo_count(), 0);
  EXPECT_EQ(reg_proto_at(i)->n_users, 0u);
}

TEST_F(UndoTest, RemovalHandsTheWholeChainOverStillCounted) {
  test_obj o;
  t_set_val(o.cell(), i, 1);
  t_set_val(o.cell(), s, "x");
  qh_undo_clear();
  qb_attr *first = o.head;
  auto before = usage_counts();
  ASSERT_EQ(t_rem_attrs(o.cell()), 0);
  EXPECT_EQ(o.head, nullptr);
  // The chain still counts as used while the frame owns it, so undo can hang it back without
  // counting.
  EXPECT_EQ(usage_counts(), before);
  ASSERT_EQ(codes(), (std::vector<int32_t>{135}));
  EXPECT_EQ(items_of(0), (std::vector<item_view>{ptr(o.cell()), block(first)}));
  EXPECT_EQ(t_rem_attrs(o.cell()), 0) << "an empty list still opens a frame";
  EXPECT_EQ(items_of(1), (std::vector<item_view>{ptr(o.cell()), block(nullptr)}));

  // Dropping the frames releases the chain and uncounts it.
  qh_undo_clear();
  EXPECT_EQ(reg_proto_at(i)->n_users, 0u);
  EXPECT_EQ(reg_proto_at(s)->n_users, 0u);

  t_set_attributes_undo(0);
  t_set_val(o.cell(), i, 1);
  EXPECT_EQ(t_rem_attrs(o.cell()), 0);
  EXPECT_EQ(reg_proto_at(i)->n_users, 0u);
  EXPECT_EQ(qh_undo_count(), 0);
}

TEST_F(UndoTest, EachChangeOpensTheFramesOfItsKind) {
  test_obj o, src, dst;
  struct step {
    const char *what;
    std::function<void()> run;
    std::vector<int32_t> frames;
  };
  qb_proto *lp = reg_proto_at(ll);
  // The steps share o, src and dst and run in order, each building on the lists left before. A new
  // record opens frame 138, replacing or extending one opens 130, a detached chain 135.
  const std::vector<step> steps = {
      {"set a new attribute", [&] { t_set_val(o.cell(), i, 1); }, {138}},
      {"set it again", [&] { t_set_val(o.cell(), i, 2); }, {130}},
      {"new list entry", [&] { t_set_val(o.cell(), ll, 1, 0, ""); }, {138}},
      {"second list entry", [&] { t_set_val(o.cell(), ll, 2, 0, ""); }, {130}},
      {"load five entries",
       [&] {
         // Five loads but one frame: the first creates the record and the other four add entries
         // to it.
         for (int32_t k = 1; k <= 5; ++k)
           tt_add_attr_value(src.cell(), lp, strings({}), vec({0, k}), 5);
       },
       {138}},
      {"load into an existing record",
       [&] {
         tt_add_attr_value(src.cell(), lp, strings({}), vec({0, 9}), 1);
       },
       {}},
      {"put a record back over one",
       [&] {
         qb_attr g{nullptr, i, 0, calloc(1, 4)};
         t_set_attr_value(o.cell(), i, 1, &g);
       },
       {130}},
      {"put a record back",
       [&] {
         qb_attr g{nullptr, r, 0, calloc(1, 4)};
         t_set_attr_value(o.cell(), r, 1, &g);
       },
       {}},
      {"merge",
       [&] {
         t_set_val(src.cell(), s, "m");
         t_set_val(src.cell(), i, 3);
         // Clears the frames of the two sets above, so that the merge's own remain.
         qh_undo_clear();
         // o already holds i and ll, so of the three source attributes just s is new and opens a
         // frame.
         t_merge_attrs(o.cell(), src.cell());
       },
       {138}},
      {"duplicate",
       [&] {
         t_set_val(dst.cell(), r, 1.0);
         qh_undo_clear();
         // One frame 135 for dst's old chain with r, then a 138 for each of the copies ll, s and
         // i.
         t_dupl_attlist(src.cell(), dst.cell());
       },
       {135, 138, 138, 138}},
  };
  for (const step &st : steps) {
    SCOPED_TRACE(st.what);
    qh_undo_clear();
    st.run();
    EXPECT_EQ(codes(), st.frames);
  }
  EXPECT_EQ(ids_in(dst.head), (std::vector<int32_t>{ll, s, i}));
  qh_undo_clear();
  t_set_val(o.cell(), id_of("tChar"), 'c');
  // A frame for a new attribute needs no record, just the cell and the id to take out again.
  EXPECT_EQ(items_of(0), (std::vector<item_view>{ptr(o.cell()), num(id_of("tChar"), 0)}));
}

TEST_F(UndoTest, EveryChangeIsUndoneToTheExactEarlierList) {
  test_obj o, other, extra;
  float v3[4] = {1, 2, 3, 4};
  t_set_val(extra.cell(), id_of("tVec3"), v3);
  t_set_val(extra.cell(), id_of("tBool"), 0);
  t_set_val(o.cell(), i, 7);
  t_set_val(o.cell(), s, "middle");
  char **ab = strings({"a", "b"});
  t_set_val(o.cell(), ll, 3, 2, ab);
  t_set_val(o.cell(), ll, 256, 1, ab);
  t_set_val(o.cell(), r, 0.5);
  t_set_val(other.cell(), s, "other");
  t_set_val(other.cell(), ll, 3, 1, ab);
  t_set_val(other.cell(), id_of("tBool"), 1);
  free_strings(ab, 2);
  qh_undo_clear();
  const std::string list0 = dump(o.head), other0 = dump(other.head);
  const auto counts0 = usage_counts();

  struct change {
    const char *what;
    std::function<void()> run;
  };
  char *str = nullptr;
  const std::vector<change> changes = {
      {"set a new attribute", [&] { t_set_val(o.cell(), id_of("tChar"), 'q'); }},
      {"set an attribute in the middle", [&] { t_set_val(o.cell(), s, "changed"); }},
      {"set a list entry", [&] { t_set_val(o.cell(), ll, 3, 1, &str); }},
      {"add a list entry", [&] { t_set_val(o.cell(), ll, 4, 1, &str); }},
      {"delete the first attribute", [&] { t_del_attr(o.cell(), i); }},
      {"delete one in the middle", [&] { t_del_attr(o.cell(), -ll); }},
      {"remove all attributes", [&] { t_rem_attrs(o.cell()); }},
      {"duplicate another list", [&] { t_dupl_attlist(other.cell(), o.cell()); }},
      // (a merge into attributes the list has already changes them unrecorded)
      {"merge new attributes in", [&] { t_merge_attrs(o.cell(), extra.cell()); }},
      {"several changes",
       [&] {
         t_del_attr(o.cell(), s);
         t_set_val(o.cell(), i, 8);
         t_rem_attrs(o.cell());
         t_set_val(o.cell(), s, "again");
       }},
  };
  for (const change &c : changes) {
    SCOPED_TRACE(c.what);
    c.run();
    const std::string list1 = dump(o.head);
    const auto counts1 = usage_counts();
    ASSERT_NE(list1, list0);
    ASSERT_GT(qh_undo_count(), 0);
    EXPECT_EQ(qh_undo_redo_steps(), 0) << "the change released what could be redone";
    const int32_t steps = qh_undo_steps();
    // Undone, redone, undone again: each time the exact list, order and counts included.
    for (int round = 0; round < 2; ++round) {
      while (qh_undo_steps() > 0)
        ASSERT_EQ(qh_undo_undo(), 0);
      EXPECT_EQ(dump(o.head), list0);
      EXPECT_EQ(dump(other.head), other0);
      EXPECT_EQ(usage_counts(), counts0) << "records held for the redo are not counted twice";
      if (round == 1) break;
      EXPECT_EQ(qh_undo_redo_steps(), steps);
      while (qh_undo_redo_steps() > 0)
        ASSERT_EQ(qh_undo_redo(), 0);
      EXPECT_EQ(dump(o.head), list1);
      EXPECT_EQ(usage_counts(), counts1);
      EXPECT_EQ(qh_undo_steps(), steps);
    }
  }
  EXPECT_EQ(qh_undo_undo(), -1) << "nothing left to undo";
}

TEST_F(UndoTest, TheHistoryIsBoundedAndReleasesWhatFallsOff) {
  test_obj o;
  t_set_val(o.cell(), i, 1);
  t_set_val(o.cell(), s, "s");
  t_set_val(o.cell(), ll, 1, 0, "");
  qh_undo_clear();
  // With room for two frames, the third deletion pushes out the oldest. The two undos then bring
  // back ll and s, and tInt stays lost.
  qh_undo_set_depth(2);
  t_del_attr(o.cell(), i);
  t_del_attr(o.cell(), s);
  t_del_attr(o.cell(), ll); // the frame of tInt falls off; its record is freed
  EXPECT_EQ(qh_undo_count(), 2);
  EXPECT_EQ(qh_undo_dropped(), 1);
  EXPECT_EQ(codes(), (std::vector<int32_t>{130, 130}));
  ASSERT_EQ(qh_undo_undo(), 0);
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{s, ll}));
  EXPECT_EQ(qh_undo_undo(), -1);

  // A detached chain that falls off is released and uncounted.
  t_rem_attrs(o.cell());
  // The list is detached but its frame still holds it, so the count is 1 until the depth of 0
  // drops the frame.
  EXPECT_EQ(reg_proto_at(s)->n_users, 1u);
  qh_undo_set_depth(0);
  EXPECT_EQ(qh_undo_count(), 0);
  EXPECT_EQ(reg_proto_at(s)->n_users, 0u);
  EXPECT_EQ(reg_proto_at(ll)->n_users, 0u);
  t_set_val(o.cell(), i, 1); // no frame can be opened: recorded as with the switch off
  t_del_attr(o.cell(), i);
  EXPECT_EQ(qh_undo_count(), 0);
  EXPECT_EQ(o.head, nullptr);
}

TEST_F(UndoTest, AnUnboundServiceOpensNoFrame) {
  test_obj o;
  t_set_val(o.cell(), i, 1);
  qh_undo_bind(nullptr);
  EXPECT_EQ(qh_undo_count(), 0);
  // With no service bound, opening a frame fails with 0, and the deletion below goes through
  // unrecorded.
  EXPECT_EQ(undo_push_frame(130), 0);
  EXPECT_EQ(t_del_attr(o.cell(), i), 0);
  EXPECT_EQ(o.head, nullptr);
  EXPECT_EQ(qh_undo_undo(), -1);
  // Puts the default service back; the binding is global and would stay null for the tests that
  // follow.
  qh_undo_bind_quarb();
  EXPECT_EQ(undo_push_frame(1), 1);
  EXPECT_EQ(qh_undo_undo(), -1) << "a frame of an unknown code is released, not replayed";
}

// Frames that hold records of a local type removed since: a removed chain comes back
// whole (its records still unusable), a deleted record cannot be put back and is freed
// by its own shape when its frame goes, as is one of a frame that is cleared.
TEST_F(UndoTest, FramesHoldingRecordsOfARemovedLocalTypeFreeThemByTheirOwnShape) {
  int32_t loc = 0;
  ASSERT_NE(reg_create_named("tLocInts", "int", 4, 0, &loc, QB_F_LOCAL | QB_F_FIXED), 0);
  int32_t four[4] = {1, 2, 3, 4}; // as string pointers these would be freed
  test_obj a, b, c;
  for (test_obj *o : {&a, &b, &c})
    ASSERT_EQ(t_set_val(o->cell(), loc, four), 1);
  ASSERT_EQ(t_set_val(b.cell(), i, 1), 1);
  ASSERT_EQ(t_del_attr(c.cell(), loc), 0); // the oldest frame that holds a record
  ASSERT_EQ(t_del_attr(a.cell(), loc), 0);
  ASSERT_EQ(t_rem_attrs(b.cell()), 0);
  EXPECT_EQ(t_clear_local_attrs(), 0);
  ASSERT_NE(define("tStrs", "string", 4), loc) << "the removed type's id stays its own";
  qh_err_clear();

  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(ids_in(b.head), (std::vector<int32_t>{loc, i}));
  EXPECT_EQ(qh_undo_undo(), -1);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, "E_QUARB_RETIRED_TYPE");
  EXPECT_EQ(a.head, nullptr);
  qh_undo_clear(); // c's record goes with its frame
  EXPECT_EQ(t_clr_rem_attrs(b.cell()), 0);
  EXPECT_EQ(b.head, nullptr);
  EXPECT_TRUE(take_reports().empty());
}

// A list that goes away (qh_undo_forget): every frame of either history that holds its
// cell releases its records and stays as a gone frame, found through the index by cell
// whatever the frames between; the frames of other lists are untouched. An undo of a step
// with gone frames replays the rest of the step and reports the gone ones.
TEST_F(UndoTest, AForgottenListsFramesReleaseTheirRecordsAndAreNeverReplayed) {
  test_obj a, b, c;
  t_set_val(a.cell(), s, "a's string"); // 138 a
  t_set_val(b.cell(), i, 1);            // 138 b
  t_set_val(a.cell(), i, 1);            // 138 a
  t_set_val(c.cell(), i, 1);            // 138 c
  t_set_val(a.cell(), i, 2);            // 130 a: the old record
  qh_undo_begin_group();                // one step over a and b
  t_set_val(b.cell(), s, "b's string"); // 138 b
  t_rem_attrs(a.cell());                // 135 a: the chain, still counted
  qh_undo_end_group();
  t_set_val(c.cell(), i, 2);    // 130 c
  ASSERT_EQ(qh_undo_undo(), 0); // redo: the 130 of c's record that the replay displaced
  ASSERT_EQ(codes(), (std::vector<int32_t>{138, 138, 138, 138, 130, 138, 135}));
  ASSERT_EQ(qh_undo_steps(), 6);
  EXPECT_EQ(reg_proto_at(s)->n_users, 2u) << "a's chain counts";

  qh_undo_forget(nullptr);
  qh_undo_forget(reinterpret_cast<qb_attr **>(&codes)); // a cell no frame holds
  qh_undo_forget(a.cell());
  EXPECT_EQ(codes(), (std::vector<int32_t>{0, 138, 0, 138, 0, 138, 0}));
  for (int32_t f : {0, 2, 4, 6})
    EXPECT_EQ(qh_undo_item_count(f), 0);
  EXPECT_EQ(qh_undo_steps(), 6) << "the steps stay, to say why they cannot be undone";
  EXPECT_EQ(reg_proto_at(s)->n_users, 1u) << "a's chain is released";
  EXPECT_EQ(a.head, nullptr) << "the list itself is the host's";

  // The redo history's frames of a cell go the same way.
  EXPECT_EQ(qh_undo_redo_steps(), 1);
  qh_undo_forget(c.cell());
  for (int32_t f = 0; f < qh_undo_redo_count(); ++f)
    EXPECT_EQ(qh_undo_redo_frame_code(f), 0);
  EXPECT_EQ(qh_undo_redo(), -1);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, "E_QUARB_UNDO_LIST_GONE");
  EXPECT_EQ(reports[0].func, "qh_undo_redo");
  EXPECT_EQ(reports[0].params, std::vector<std::string>{"1"});

  // The group: b's part is undone, a's is reported.
  ASSERT_EQ(qh_undo_undo(), -1);
  reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params, std::vector<std::string>{"1"});
  EXPECT_EQ(ids_in(b.head), (std::vector<int32_t>{i}));
  EXPECT_EQ(qh_undo_redo_steps(), 1) << "what was undone can be redone";
  ASSERT_EQ(qh_undo_redo(), 0);
  EXPECT_EQ(ids_in(b.head), (std::vector<int32_t>{i, s}));
  ASSERT_EQ(qh_undo_undo(), 0) << "the redone step holds b's part only";
  EXPECT_EQ(ids_in(b.head), (std::vector<int32_t>{i}));
  // The steps left, newest first: a's, c's, a's, b's, a's; only b's is replayed.
  std::vector<int32_t> results;
  while (qh_undo_steps() > 0)
    results.push_back(qh_undo_undo());
  EXPECT_EQ(results, (std::vector<int32_t>{-1, -1, -1, 0, -1}));
  EXPECT_EQ(b.head, nullptr);
  take_reports();
}

// A group makes one step of every frame recorded in it (nested groups too): undone and
// redone whole, dropped whole when it falls off the history (whose bound counts steps).
// Undo and redo are refused while a group is open; an empty group makes no step.
TEST_F(UndoTest, AGroupIsOneStep) {
  test_obj o, src;
  t_set_val(src.cell(), i, 1);
  t_set_val(src.cell(), s, "src");
  t_set_val(src.cell(), r, 0.25);
  t_set_val(o.cell(), ll, 1, 0, "");
  qh_undo_clear();
  const std::string before = dump(o.head);

  EXPECT_EQ(qh_undo_end_group(), -1) << "no group is open";
  EXPECT_EQ(qh_undo_begin_group(), 1);
  EXPECT_EQ(qh_undo_end_group(), 0);
  EXPECT_EQ(qh_undo_steps(), 0) << "nothing recorded, no step";

  EXPECT_EQ(qh_undo_begin_group(), 1);
  ASSERT_EQ(t_dupl_attlist(src.cell(), o.cell()), 0); // 135 and three 138
  EXPECT_EQ(qh_undo_begin_group(), 2);
  t_set_val(o.cell(), i, 5); // 130
  EXPECT_EQ(qh_undo_end_group(), 1);
  EXPECT_EQ(qh_undo_undo(), -1);
  EXPECT_EQ(qh_undo_redo(), -1);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].code, "E_QUARB_UNDO_GROUP_OPEN");
  t_del_attr(o.cell(), r); // 130
  EXPECT_EQ(qh_undo_end_group(), 0);
  const std::string after = dump(o.head);
  EXPECT_EQ(codes(), (std::vector<int32_t>{135, 138, 138, 138, 130, 130}));
  EXPECT_EQ(qh_undo_steps(), 1);

  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(dump(o.head), before);
  EXPECT_EQ(qh_undo_steps(), 0);
  ASSERT_EQ(qh_undo_redo(), 0);
  EXPECT_EQ(dump(o.head), after);
  EXPECT_EQ(qh_undo_steps(), 1);

  // Two single steps after it: with a bound of two steps the group falls off whole.
  const int32_t group_frames = qh_undo_count(); // the redo's reverse of the reverse
  t_set_val(o.cell(), id_of("tChar"), 'x');
  qh_undo_set_depth(2);
  EXPECT_EQ(qh_undo_steps(), 2);
  t_set_val(o.cell(), id_of("tChar"), 'y');
  EXPECT_EQ(qh_undo_steps(), 2);
  EXPECT_EQ(codes(), (std::vector<int32_t>{138, 130}));
  EXPECT_EQ(qh_undo_dropped(), group_frames) << "frames released with their step";

  // Cleared in the middle of a group: the group goes on with a new step.
  qh_undo_begin_group();
  t_set_val(o.cell(), i, 6);
  qh_undo_clear();
  t_set_val(o.cell(), i, 7);
  t_set_val(o.cell(), s, "in the group");
  qh_undo_end_group();
  EXPECT_EQ(qh_undo_steps(), 1);
  EXPECT_EQ(qh_undo_count(), 2);
}

// The reverse of a replay is what the library records during it, and what the service
// adds: without recording, an undone addition (whose record the library then frees)
// cannot be redone, and neither can any step undone before it; an undone deletion can.
// Changes made without recording release nothing; any recorded change releases it all.
TEST_F(UndoTest, WhatCanBeRedoneDependsOnWhatTheReplayKept) {
  test_obj o;
  t_set_val(o.cell(), i, 1);
  t_set_val(o.cell(), s, "s");
  t_del_attr(o.cell(), i);
  ASSERT_EQ(qh_undo_undo(), 0); // the deletion: redo holds a 138
  EXPECT_EQ(qh_undo_redo_steps(), 1);
  t_set_attributes_undo(0);
  ASSERT_EQ(qh_undo_undo(), 0); // the addition of s: its record is freed
  EXPECT_EQ(qh_undo_redo_steps(), 0) << "nothing to redo, not even the earlier step";
  ASSERT_EQ(qh_undo_undo(), 0); // the addition of i, whose record is back
  EXPECT_EQ(o.head, nullptr);
  EXPECT_EQ(qh_undo_redo_steps(), 0);

  t_set_attributes_undo(1);
  t_set_val(o.cell(), i, 1);
  t_del_attr(o.cell(), i);
  t_set_attributes_undo(0);
  ASSERT_EQ(qh_undo_undo(), 0); // a deletion: the service adds the 138 itself
  EXPECT_EQ(qh_undo_redo_steps(), 1);
  t_set_val(o.cell(), r, 0.5); // not recorded: the redo stays
  EXPECT_EQ(qh_undo_redo_steps(), 1);
  ASSERT_EQ(qh_undo_redo(), 0);
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{r}));
  EXPECT_EQ(codes(), std::vector<int32_t>{138})
      << "the redo freed its record unrecorded: it added no step";

  t_set_attributes_undo(1);
  t_set_val(o.cell(), s, "t");
  t_rem_attrs(o.cell());
  ASSERT_EQ(qh_undo_undo(), 0); // the removal: redo holds the empty chain taken out
  t_set_val(o.cell(), s, "u");  // recorded: redo is released
  EXPECT_EQ(qh_undo_redo_steps(), 0);
  EXPECT_EQ(qh_undo_redo(), -1);
  ASSERT_EQ(qh_undo_undo(), 0);
  ASSERT_EQ(qh_undo_redo(), 0);
  qh_undo_clear();
  EXPECT_EQ(qh_undo_redo_steps(), 0) << "cleared with the history";
}

// A step with a frame that cannot be replayed (its record's local type was removed since):
// the frame is released and reported, the step's other frames are replayed, and the redo
// gives back exactly what the undo did.
TEST_F(UndoTest, AStepIsReplayedAsFarAsItsFramesCanBe) {
  int32_t loc = 0;
  ASSERT_NE(reg_create_named("tLocInt", "int", 1, 0, &loc, QB_F_LOCAL), 0);
  test_obj o;
  ASSERT_EQ(t_set_val(o.cell(), loc, 3), 1);
  ASSERT_EQ(t_set_val(o.cell(), i, 1), 1);
  qh_undo_clear();
  qh_undo_begin_group();
  ASSERT_EQ(t_set_val(o.cell(), i, 2), 1); // 130: the int 1
  ASSERT_EQ(t_del_attr(o.cell(), loc), 0); // 130: the local record
  qh_undo_end_group();
  EXPECT_EQ(t_clear_local_attrs(), 0);
  qh_err_clear();

  EXPECT_EQ(qh_undo_undo(), -1);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, "E_QUARB_RETIRED_TYPE");
  EXPECT_EQ(get_int(o.cell(), i), 1) << "the frame it could replay is replayed";
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{i}));
  EXPECT_EQ(qh_undo_steps(), 0);
  ASSERT_EQ(qh_undo_redo(), 0);
  EXPECT_EQ(get_int(o.cell(), i), 2);
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(get_int(o.cell(), i), 1);
}
