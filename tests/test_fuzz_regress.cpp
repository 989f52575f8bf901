// Regressions found by the fuzz targets (fuzz/): each case replays a reduced input as
// the call sequence or the bytes the target handed to the library.
#include <stdlib.h>
#include <string.h>

#include "attr_fixture.h"
#include "defs_text.h"
#include "store_fixture.h"

namespace {

class FuzzRegress : public AttrTest {
protected:
  // Today's types, as fuzz_file defines them without its set-up bits.
  void define_file_target_types() {
    define("tIL", "int", 0);
    define("tKL", "tIL", 0);
    define("tF4", "float", 4);
    define("tStr", "string", 1);
    std::string rec = "tRec { a int b float[3] s string c char[2] } 7001";
    tt_parse_attr_proto(rec.data());
  }
  // Reads bytes as fuzz_file does: the definitions section, then up to 8 attribute
  // sections, each list released. Whatever is refused is reported, never read past.
  void read_as_file_target(const std::string &bytes) {
    temp_stream file("quarb_fuzz_regress_");
    ASSERT_NE(file.get(), nullptr);
    file.hold(bytes);
    qb_proto *defs = nullptr;
    int32_t n_defs = 0;
    if (t_load_attrs_definition(file.get(), &defs, &n_defs) != 0) { // refused whole: sound
      EXPECT_EQ(defs, nullptr);
      take_reports();
      return;
    }
    for (int32_t section = 0; section < 8; ++section) {
      qb_load_ctx ctx{};
      const int32_t n = t_read_attrs(file.get(), &ctx, defs, n_defs);
      t_clr_rem_attrs(&ctx.head);
      if (n < 0 || feof(file.get())) break;
    }
    t_free_attrs_definition(&defs, n_defs);
    take_reports();
  }
};

// Found by fuzz_ops: the replay of a recorded deletion must count the record it puts
// back, not restore the usage count saved when it was deleted; the users may have
// changed since, unrecorded (t_clr_rem_attrs) or by an older frame falling off the
// bounded history and releasing the records it held.
TEST_F(FuzzRegress, UndoOfDeletionCountsTheRecordBack) {
  const int32_t id = id_of("int");
  {
    test_obj a, b;
    t_set_attributes_undo(1);
    ASSERT_EQ(t_set_val(a.cell(), id, 1), 1);
    ASSERT_EQ(t_set_val(b.cell(), id, 2), 1);
    ASSERT_EQ(t_del_attr(a.cell(), id), 0);
    ASSERT_EQ(t_clr_rem_attrs(b.cell()), 0); // not recorded
    ASSERT_EQ(qh_undo_undo(), 0);
    EXPECT_EQ(get_int(a.cell(), id), 1);
    EXPECT_EQ(proto("int")->n_users, 1u);
    qh_undo_clear();
  }
  EXPECT_EQ(proto("int")->n_users, 0u);
  {
    test_obj a, b, c;
    const int32_t tint = id_of("tInt"); // another prototype: the first case leaves int's count
    qh_undo_set_depth(3);
    ASSERT_EQ(t_set_val(a.cell(), tint, 1), 1);              // frame 1: added
    ASSERT_EQ(t_rem_attrs(a.cell()), 0);                     // frame 2: all removed, still counted
    ASSERT_EQ(t_set_val(b.cell(), tint, 2), 1);              // frame 3: added
    ASSERT_EQ(t_set_val(b.cell(), tint, 3), 1);              // frame 4: deleted; frame 1 falls off
    ASSERT_EQ(t_set_val(c.cell(), id_of("double"), 1.0), 1); // frame 2 falls off
    EXPECT_EQ(proto("tInt")->n_users, 1u);
    ASSERT_EQ(qh_undo_undo(), 0);
    ASSERT_EQ(qh_undo_undo(), 0); // the deletion of frame 4
    EXPECT_EQ(get_int(b.cell(), tint), 2);
    EXPECT_EQ(proto("tInt")->n_users, 1u);
    qh_undo_clear();
  }
  EXPECT_EQ(proto("tInt")->n_users, 0u);
  {
    // Records added unrecorded after the deletion: the saved count is too low, and a
    // count below the records would leave int out of a definitions section while in use.
    test_obj a, b, c;
    ASSERT_EQ(t_set_val(a.cell(), id, 1), 1);
    ASSERT_EQ(t_del_attr(a.cell(), id), 0); // saves the count 0
    t_set_attributes_undo(0);
    ASSERT_EQ(t_set_val(b.cell(), id, 2), 1);
    ASSERT_EQ(t_set_val(c.cell(), id, 3), 1);
    t_set_attributes_undo(1);
    ASSERT_EQ(qh_undo_undo(), 0);
    EXPECT_EQ(proto("int")->n_users, 3u);
    qh_undo_clear();
  }
  EXPECT_EQ(proto("int")->n_users, 0u);
}

// A host's own count for t_set_attr_value holds when it is at least the records of the
// prototype; a lower one is raised to them.
TEST_F(FuzzRegress, PutBackRecordNeverCountsBelowTheRecords) {
  const int32_t id = id_of("int");
  struct row {
    int32_t given;
    uint32_t want;
  };
  for (const row &r : {row{5, 5}, row{2, 2}, row{1, 2}, row{0, 2}, row{-7, 2}}) {
    SCOPED_TRACE(r.given);
    test_obj a, b;
    ASSERT_EQ(t_set_val(a.cell(), id, 1), 1);
    auto *rec = static_cast<qb_attr *>(calloc(1, sizeof(qb_attr)));
    ASSERT_NE(rec, nullptr);
    rec->id = id;
    rec->data = calloc(1, sizeof(int32_t)); // an int value of 0, taken over by the list
    ASSERT_EQ(t_set_attr_value(b.cell(), id, r.given, rec), 1);
    free(rec);
    EXPECT_EQ(proto("int")->n_users, r.want);
    EXPECT_EQ(get_int(b.cell(), id), 0);
  }
  t_set_attr_value(nullptr, id, 0, nullptr); // refused: nothing counted
  EXPECT_EQ(proto("int")->n_users, 0u);
}

// Found by fuzz_bus: a prototype created over the bus (code 15) with the list flag and
// dimension 1, or a negative dimension (negated into a fixed level), has no list level for
// slot 0 to count, so a set stores the fixed element count whatever slot 0 says, and
// printing took its extent from slot 0 and read past the buffer.
TEST_F(FuzzRegress, ListFlagWithoutListLevelDoesNotOverreadOnPrint) {
  struct row {
    const char *name;
    int32_t dim, slot0, stored;
  };
  for (const row &r : {row{"tNoLevel", 1, 2, 1}, row{"tNegDim", -2, 3, 2}}) {
    SCOPED_TRACE(r.name);
    int32_t id = -1;
    const int32_t made = reg_create_named(r.name, "int", r.dim, 0, &id, QB_F_LIST);
    take_reports();
    if (made == 0) continue; // refused at creation: nothing can be stored wrongly
    test_obj o;
    const int32_t elems[3] = {7, 9, 11};
    val_set_pending_counts(vec({r.slot0}), 1);           // as the bus hands a peer's vector on
    if (t_set_val(o.cell(), made, elems) != 1) continue; // refused: as sound
    char *text = nullptr;
    EXPECT_EQ(t_get_attr(o.cell(), made, &text), 1);
    ASSERT_NE(text, nullptr);
    int32_t commas = 0;
    for (const char *c = text; *c != '\0'; ++c)
      commas += *c == ',' ? 1 : 0;
    EXPECT_LT(commas, r.stored) << "more than the stored elements printed:\n" << text;
    free(text);
  }
}

// Found by fuzz_file: a data file whose stored definition of tIL has kind bits that name
// no kind (flags 0x4FF), or the record kind with the list flag (0x400), so its elements
// have no size. Casting its value to today's tIL walked the stored value with a negative
// stride and read far before its buffer (and for minutes, over 2^31 steps). The section
// may fail or the value be dropped; nothing may be read outside a buffer.
TEST_F(FuzzRegress, StoredKindWithoutElementSizeIsNotCast) {
  define_file_target_types();
  static const unsigned char kFile[] = {
      0xff, 0xee, 0xfe, 0xff, 0xff, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x74, 0x4b, 0x4c, 0x0c,
      0x27, 0x00, 0x00, 0x00, 0x1e, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x74, 0x49, 0x4c, 0x0d, 0x27, 0x00, 0x00, 0xff, 0x04,
      0x00, 0x00, 0x22, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x25, 0x03, 0x00, 0x69, 0x6e, 0x74, 0x22, 0x27, 0x00,
      0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
      0x00, 0x00, 0x03, 0x00, 0x74, 0x49, 0x4c, 0x0d, 0x27, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00};
  constexpr size_t kFlagsOfTil = 43; // low byte of the stored tIL's flags
  for (unsigned char flags : {0xff, 0x00}) {
    SCOPED_TRACE(int(flags));
    std::string bytes(reinterpret_cast<const char *>(kFile), sizeof kFile);
    bytes[kFlagsOfTil] = char(flags);
    read_as_file_target(bytes);
  }
}

// Found by fuzz_file: a stored type whose extents multiply past 2^62 made the cast's
// stride (elements of one step times the element size) overflow int64. Counts beyond
// any buffer's size are now held at one more than the largest value size.
TEST_F(FuzzRegress, HugeStoredExtentsDoNotOverflowTheCastStride) {
  define_file_target_types();
  static const unsigned char kFile[] = {
      0xff, 0xee, 0xfe, 0xff, 0xff, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x74, 0x4b, 0x4c, 0x0c,
      0x27, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x0d, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0xef,
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04,
      0x00, 0x03, 0x00, 0x21, 0x27, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x02, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x27, 0x12, 0x00, 0x29, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,
      0x01, 0x00, 0x00, 0x00, 0x43, 0x00, 0x69, 0x6e, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x27, 0x10, 0x02, 0x00, 0x00, 0x00, 0xff, 0xff, 0x3b, 0xff, 0x04, 0x0a, 0x00, 0x00, 0x03,
      0x00, 0x74, 0x4b, 0x4c, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x27,
      0x00, 0x00, 0x00, 0x00, 0xff, 0x45, 0x51, 0x55, 0x41, 0x52, 0x42, 0x5f, 0x4e, 0x4f, 0x54,
      0x5f, 0x46, 0x4f, 0x55, 0x4e, 0x44, 0x5f, 0x49, 0x4e, 0x08, 0x36, 0x00, 0x00, 0x00, 0x00,
      0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x43,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x74, 0x50, 0x6f, 0x73, 0x65, 0x00, 0x00,
      0x00, 0x00, 0x00, 0xfb, 0xff, 0xff, 0xff, 0x03, 0x00, 0x00, 0x00, 0x01, 0x88, 0x9d, 0x00,
      0x20, 0x63, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0xfb, 0xff, 0xff, 0xff, 0x03, 0x00, 0x00, 0x00, 0x03, 0x23, 0x74, 0x49,
      0x00, 0x00, 0x00, 0x0c};
  read_as_file_target(std::string(reinterpret_cast<const char *>(kFile), sizeof kFile));
}

} // namespace
