// The record I/O service's extension as the library uses it: found in the default service,
// the same bytes and the same failures whether items move as blocks or one per call, and
// stored names read into the reader's own buffer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bit>
#include <string>
#include <vector>

#include "attr_fixture.h"
#include "rec_ext.h"
#include "rec_io.h"
#include "state.h"
#include "store.h"
#include "store_fixture.h"

namespace {

// Counts the names read through the extension and forwards them to the default service.
struct name_spy {
  int calls = 0;
  int into_buf = 0; // results left in the caller's buffer
  int heap = 0;     // results on the heap
};
name_spy g_spy;

int spy_read_str_into(FILE *f, char *buf, size_t cap, char **s) {
  ++g_spy.calls;
  const int r = rec_io_ext()->read_str_into(f, buf, cap, s);
  if (r == 1 && *s != nullptr) ++(*s == buf ? g_spy.into_buf : g_spy.heap);
  return r;
}

class RecExtTest : public AttrTest {
protected:
  void SetUp() override {
    AttrTest::SetUp();
    store_forget_rec_ext();
    g_spy = name_spy{};
  }
  void TearDown() override {
    store_forget_rec_ext();
    AttrTest::TearDown();
  }

  // Every kind the file modes move, single values and lists, one to seventeen elements,
  // in one object.
  void fill(qb_attr **cell) {
    const struct {
      const char *name, *base;
      int32_t dim;
      const char *text;
    } single[] = {
        {"tOneInt", "int", 1, "-7"},
        {"tTwoInts", "int", 2, "1 2147483647"},
        {"tManyInts", "int", 17, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 -17"},
        {"tOneReal", "float", 1, "0.5"},
        {"tReals", "float", 5, "1.5 -2.25 3e30 -0 7"},
        {"tDoubles", "double", 3, "0.1 -1e300 2.5"},
        {"tFlags", "tBool", 5, "1 0 1 1 0"},
        {"tChars", "char", 10, "a b c"},
        {"tWords", "string", 3, "one\ntwo\nthree"},
        {"tIntList", "int", 0, "4 5 6 7"},
        {"tRealList", "float", 0, "0.25"},
        {"tDoubleList", "double", 0, "1 2 3 4 5 6 7 8 9"},
    };
    for (const auto &t : single) {
      const int32_t id = define(t.name, t.base, t.dim);
      ASSERT_EQ(t_set_attr(cell, id, t.text), 1) << t.name;
    }
    ASSERT_EQ(t_set_attr(cell, id_of("tFrame"), "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"), 1);
    ASSERT_EQ(t_set_attr(cell, id_of("tName"), "a name"), 1);
    const int32_t table = define("tRealTable", "tRealList", 0);
    ASSERT_EQ(t_set_attr(cell, table, 4, "7 8 9"), 1);
    ASSERT_EQ(t_set_attr(cell, table, -1, "0.5"), 1);
    EXPECT_TRUE(take_reports().empty());
  }

  // The definitions section and the object's list section.
  static std::string save(qb_attr **cell) {
    temp_stream out("quarb_rec_ext_");
    if (out.get() == nullptr) return "";
    EXPECT_EQ(t_store_attrs_definition(out.get()), 0);
    EXPECT_EQ(t_write_attrs(out.get(), cell, 0), 1);
    return out.bytes();
  }

  // The texts of the records of the file's list section, "name = text" each, or the codes
  // of the reports when the section fails.
  static std::vector<std::string> load(const std::string &file) {
    temp_stream in("quarb_rec_ext_");
    in.hold(file);
    qb_proto *defs = nullptr;
    int32_t n = 0;
    std::vector<std::string> out;
    if (t_load_attrs_definition(in.get(), &defs, &n) != 0) return {"definitions failed"};
    test_obj o;
    qb_load_ctx ctx{};
    if (t_read_attrs(in.get(), &ctx, defs, n) < 0) out.push_back("section failed");
    o.head = ctx.head;
    for (const qb_attr *rec = o.head; rec != nullptr; rec = rec->next) {
      char *text = nullptr;
      EXPECT_EQ(t_get_attr(o.cell(), rec->id, &text), 1);
      out.push_back(std::string(reg_proto_at(rec->id)->name) + " = " + (text ? text : "?"));
      free(text);
    }
    for (const test_report &r : take_reports())
      out.push_back(r.code + " " + r.func);
    t_free_attrs_definition(&defs, n);
    return out;
  }
};

TEST_F(RecExtTest, TheDefaultServiceHasIt) {
  const rec_io_ext_table *t = store_rec_ext();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t, rec_io_ext());
  EXPECT_EQ(t->size, sizeof(rec_io_ext_table));
  EXPECT_NE(t->flags & REC_IO_PLAIN_ITEMS, 0u);
  EXPECT_NE(t->read_str_into, nullptr);
  EXPECT_EQ(store_plain_items(), std::endian::native == std::endian::little);

  // What a table declares, and how far it goes, decides what the library takes from it.
  const rec_io_ext_table plain{sizeof(rec_io_ext_table), REC_IO_PLAIN_ITEMS, nullptr};
  const rec_io_ext_table framed{sizeof(rec_io_ext_table), 0, nullptr};
  const rec_io_ext_table too_short{offsetof(rec_io_ext_table, flags), REC_IO_PLAIN_ITEMS, nullptr};
  store_use_rec_ext(&plain);
  EXPECT_EQ(store_plain_items(), std::endian::native == std::endian::little);
  store_use_rec_ext(&framed);
  EXPECT_FALSE(store_plain_items());
  store_use_rec_ext(&too_short);
  EXPECT_FALSE(store_plain_items());
  store_use_rec_ext(nullptr);
  EXPECT_FALSE(store_plain_items());
  store_forget_rec_ext();
  EXPECT_EQ(store_rec_ext(), rec_io_ext());
}

// Items moved as blocks and items moved one per call: the same file, byte for byte, and
// every value read back by either path from it.
TEST_F(RecExtTest, BlocksAndItemCallsWriteAndReadTheSameBytes) {
  test_obj o;
  fill(o.cell());
  const std::string with_blocks = save(o.cell());
  store_use_rec_ext(nullptr);
  const std::string with_items = save(o.cell());
  ASSERT_FALSE(with_items.empty());
  EXPECT_EQ(with_blocks, with_items);

  // The bytes are the service's items: a float array's elements as four-byte reals.
  bb reals;
  for (float v : {1.5f, -2.25f, 3e30f, -0.0f, 7.0f})
    reals.f32(v);
  const std::string expect(reals.bytes().begin(), reals.bytes().end());
  EXPECT_NE(with_blocks.find(expect), std::string::npos);

  const std::vector<std::string> read_by_items = load(with_items);
  store_forget_rec_ext();
  ASSERT_TRUE(store_plain_items());
  const std::vector<std::string> read_by_blocks = load(with_items);
  EXPECT_EQ(read_by_blocks, read_by_items);
  ASSERT_EQ(read_by_blocks.size(), 15u) << ::testing::PrintToString(read_by_blocks);
  EXPECT_EQ(read_by_blocks[2], "tManyInts = {\n\t1,\n\t2,\n\t3,\n\t4,\n\t5,\n\t6,\n\t7,\n\t8,\n\t9,"
                               "\n\t10,\n\t11,\n\t12,\n\t13,\n\t14,\n\t15,\n\t16,\n\t-17\n}\n");
}

// A file cut anywhere in its list section fails alike on both paths: the same result and
// reports, nothing left in the list.
TEST_F(RecExtTest, ACutFileFailsAlikeOnBothPaths) {
  test_obj o;
  fill(o.cell());
  const std::string file = save(o.cell());
  temp_stream probe("quarb_rec_ext_");
  ASSERT_EQ(t_store_attrs_definition(probe.get()), 0);
  const size_t defs_end = probe.bytes().size();
  ASSERT_LT(defs_end, file.size());
  for (size_t cut = defs_end; cut < file.size(); ++cut) {
    const std::string part = file.substr(0, cut);
    store_use_rec_ext(nullptr);
    const std::vector<std::string> by_items = load(part);
    store_forget_rec_ext();
    const std::vector<std::string> by_blocks = load(part);
    ASSERT_EQ(by_blocks, by_items) << "cut at " << cut;
    if (cut > defs_end) {
      ASSERT_FALSE(by_blocks.empty());
      EXPECT_EQ(by_blocks[0], "section failed") << "cut at " << cut;
    }
  }
}

// Stored names go through read_str_into, into the reader's buffer while they fit and to
// the heap beyond; value strings stay heap strings of rec_read_str.
TEST_F(RecExtTest, StoredNamesAreReadIntoTheReadersBuffer) {
  const std::string long_name = "t" + std::string(300, 'L');
  test_obj o;
  const int32_t words = define("tWords", "string", 2);
  const int32_t longer = define(long_name.c_str(), "int", 1);
  ASSERT_EQ(t_set_attr(o.cell(), words, "left\nright"), 1);
  ASSERT_EQ(t_set_attr(o.cell(), longer, "5"), 1);
  const std::string file = save(o.cell());

  const rec_io_ext_table spy{sizeof(rec_io_ext_table), REC_IO_PLAIN_ITEMS, spy_read_str_into};
  store_use_rec_ext(&spy);
  const std::vector<std::string> got = load(file);
  EXPECT_EQ(got,
            (std::vector<std::string>{"tWords = {\n\tleft,\n\tright\n}\n", long_name + " = 5\n"}));
  EXPECT_EQ(g_spy.calls, 2);
  EXPECT_EQ(g_spy.into_buf, 1);
  EXPECT_EQ(g_spy.heap, 1);

  // A name that no stored definition has is reported whole, from the heap as from the
  // buffer, and fails the section.
  temp_stream defs_only("quarb_rec_ext_");
  ASSERT_EQ(t_store_attrs_definition(defs_only.get()), 0);
  const std::string defs = defs_only.bytes();
  for (const std::string &name : {std::string("tGone"), "tGone" + std::string(200, 'x')}) {
    bb section;
    section.header().i32(1).str(name).i32(5);
    const std::vector<std::string> r =
        load(defs + std::string(section.bytes().begin(), section.bytes().end()));
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], "section failed");
    EXPECT_EQ(r[1], "E_QUARB_UNDEFINED_NAME tt_load_attr_prefix");
    EXPECT_EQ(take_reports().size(), 0u);
  }
  qh_err_clear();

  // A table that ends before read_str_into is not asked for names.
  g_spy = name_spy{};
  const rec_io_ext_table older{offsetof(rec_io_ext_table, read_str_into), REC_IO_PLAIN_ITEMS,
                               spy_read_str_into};
  store_use_rec_ext(&older);
  EXPECT_EQ(load(file), got);
  EXPECT_EQ(g_spy.calls, 0);
}

} // namespace
