// Text access: one attribute read and set as text, token counting, text lists of all
// attributes and their stream form.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "attr_fixture.h"
#include "access.h"
#include "parse.h"
#include "print.h"

namespace {

// Text goes in through t_set_attr and comes back in two ways: as printed text from t_get_attr, or
// as plain memory from t_get_val, so splitting, storing and printing are checked against each
// other. The helpers text_of, int_list and string_list copy the returned buffers into C++ values
// and release them, which lets a test compare in one expression. Failures are read from a shared
// report list that take_reports empties, so a test drains it after a refusal before it checks the
// next one. The later tests cut raw buffers into tokens and walk or print an object's whole
// attribute list.
class TextTest : public AttrTest {
protected:
  // The attribute's text, or "<none>" when t_get_attr fails.
  static std::string text_of(qb_attr **cell, int32_t id) {
    // Starts null so that free below is harmless when the call fails and leaves it alone.
    char *t = nullptr;
    int32_t rc = t_get_attr(cell, id, &t);
    std::string s = rc == 1 && t != nullptr ? t : "<none>";
    free(t);
    return s;
  }
  // The ints of a keyless int list attribute.
  static std::vector<int32_t> int_list(qb_attr **cell, int32_t id) {
    int32_t n = -1;
    int32_t *buf = nullptr;
    EXPECT_EQ(t_get_val(cell, id, &n, &buf), 1);
    // With a null buffer the range must be empty: n may still be -1, and buf + n would then lie
    // before the start.
    std::vector<int32_t> v(buf, buf + (buf != nullptr ? n : 0));
    free(buf);
    return v;
  }
  // The strings of a keyless string list; a null element becomes "<null>" so that it can be
  // compared like the others. The array and its strings belong to the caller and are released
  // together.
  static std::vector<std::string> string_list(qb_attr **cell, int32_t id) {
    int32_t n = -1;
    char **buf = nullptr;
    EXPECT_EQ(t_get_val(cell, id, &n, &buf), 1);
    std::vector<std::string> v;
    for (int32_t i = 0; buf != nullptr && i < n; ++i)
      v.push_back(buf[i] ? buf[i] : "<null>");
    // The count falls back to 0 with a null array, so the initial -1 is not passed on as a length.
    free_strings(buf, buf != nullptr ? n : 0);
    return v;
  }
};

TEST_F(TextTest, SetAttrSplitsTheTextByTheKindsSeparators) {
  test_obj o;
  int32_t strs = id_of("tStringList");
  // Strings are split at the newline; the space inside "two words" belongs to the token.
  EXPECT_EQ(t_set_attr(o.cell(), strs, "two words\nthird"), 1);
  EXPECT_EQ(string_list(o.cell(), strs), (std::vector<std::string>{"two words", "third"}));

  int32_t ints = define("tIntList", "int", 0);
  // For ints a space, comma, semicolon and tab all separate. The comma and space after the 1 make
  // one gap, not an empty token between them.
  EXPECT_EQ(t_set_attr(o.cell(), ints, "1, 2;3\t4"), 1);
  EXPECT_EQ(int_list(o.cell(), ints), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(text_of(o.cell(), ints), "1,\n2,\n3,\n4\n");

  // Single values take as many tokens as they have elements; the rest stay zero.
  int32_t vec = id_of("tVec3");
  // The value has four floats: three tokens fill the first three and the fourth prints as
  // 0.000000.
  EXPECT_EQ(t_set_attr(o.cell(), vec, "1 2 3"), 1);
  EXPECT_EQ(text_of(o.cell(), vec), "{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t0.000000\n}\n");
  int32_t name = id_of("tName");
  EXPECT_EQ(t_set_attr(o.cell(), name, "a b c"), 1);
  // t_get_val is given no buffer size here, so the array has to hold the whole fixed-length value.
  char got[256];
  ASSERT_EQ(t_get_val(o.cell(), name, got), 1);
  // Each token gave one character. Comparing four bytes includes the zero after "abc", which a C
  // string comparison would not show.
  EXPECT_EQ(std::string(got, 4), std::string("abc\0", 4));
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(TextTest, SetAttrTakesTheIdsAbsoluteValueAndMovesTheAttributeToTheEnd) {
  test_obj o;
  int32_t i = id_of("int"), d = id_of("double");
  // The negated id stores under i itself, as get_int(i) shows two lines on.
  EXPECT_EQ(t_set_attr(o.cell(), -i, "12"), 1);
  EXPECT_EQ(t_set_attr(o.cell(), d, "0.5"), 1);
  EXPECT_EQ(get_int(o.cell(), i), 12);
  // The order was int, double; setting int again removes its old place and leaves double, int.
  EXPECT_EQ(t_set_attr(o.cell(), i, "-3"), 1);
  EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{d, i}));
  EXPECT_EQ(text_of(o.cell(), -i), "-3\n");
  // Two sets but one user: the count of the replaced record was given back.
  EXPECT_EQ(proto("int")->n_users, 1u);
}

TEST_F(TextTest, ARefusedTextLeavesTheAttributeAsItWas) {
  test_obj o;
  int32_t ints = define("tIntList", "int", 0), i = id_of("int");
  ASSERT_EQ(t_set_attr(o.cell(), ints, "5 6"), 1);
  ASSERT_EQ(t_set_attr(o.cell(), i, "9"), 1);
  struct row {
    int32_t id;
    const char *text, *code;
  };
  // 2147483648 is one above the int32 range and -2147483649 one below it. In "1 2 -2147483649" the
  // bad token comes last, so the valid 1 and 2 before it must not be stored either.
  const row rows[] = {
      {ints, "", "E_QUARB_NO_TOKENS"},
      {ints, " ,;\t\n", "E_QUARB_NO_TOKENS"},
      {i, "", "E_QUARB_NO_TOKENS"},
      {i, "2147483648", "E_QUARB_BAD_TOKEN"},
      {ints, "1 2 -2147483649", "E_QUARB_BAD_TOKEN"},
      {ints, "1 99999999999", "E_QUARB_BAD_TOKEN"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(t_set_attr(o.cell(), r.id, r.text), 0);
    auto reports = take_reports();
    // ASSERT, since the next line reads element 0.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, r.code);
    // A set that got through would move ints behind i. For the rows on i, which is last already,
    // the value check after the loop has to show it.
    EXPECT_EQ(ids_in(o.head), (std::vector<int32_t>{ints, i})) << "no record moved";
  }
  // A null text is refused without a report.
  EXPECT_EQ(t_set_attr(o.cell(), i, static_cast<const char *>(nullptr)), 0);
  EXPECT_TRUE(take_reports().empty());
  EXPECT_EQ(int_list(o.cell(), ints), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(get_int(o.cell(), i), 9);
}

TEST_F(TextTest, UnknownIdsAndAbsentAttributes) {
  test_obj o;
  int32_t i = id_of("int");
  ASSERT_EQ(t_set_attr(o.cell(), id_of("double"), "1"), 1);
  // t points at a local array, so a write to t by a failing call shows up in the pointer
  // comparisons below. It must not be freed.
  char sentinel[] = "untouched";
  char *t = sentinel;
  // A null cell or an id outside the table: 0, nothing reported, the text left alone.
  EXPECT_EQ(t_get_attr(nullptr, i, &t), 0);
  EXPECT_EQ(t_get_attr(o.cell(), reg_slot_count(), &t), 0);
  // INT32_MIN has no positive counterpart in int32, so no absolute id can be formed from it.
  EXPECT_EQ(t_get_attr(o.cell(), INT32_MIN, &t), 0);
  EXPECT_EQ(t_set_attr(nullptr, i, "1"), 0);
  // The absolute value equals the slot count, which is one past the last id.
  EXPECT_EQ(t_set_attr(o.cell(), -reg_slot_count(), "1"), 0);
  EXPECT_TRUE(take_reports().empty());
  EXPECT_EQ(t, sentinel);

  // An empty slot: E_QUARB_NOT_FOUND_ID with the absolute id.
  EXPECT_EQ(t_get_attr(o.cell(), -5, &t), 0);
  EXPECT_EQ(t_set_attr(o.cell(), -5, "1"), 0);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(reports[k].code, "E_QUARB_NOT_FOUND_ID");
    EXPECT_EQ(reports[k].file, "src\\attr_pub");
    EXPECT_EQ(reports[k].params, std::vector<std::string>{"5"});
  }
  EXPECT_EQ(reports[0].func, "t_get_attr");
  EXPECT_EQ(reports[1].func, "t_set_attr");

  // An attribute the object lacks.
  EXPECT_EQ(t_get_attr(o.cell(), i, &t), 0);
  reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  // This id is known to the registry but the object holds just a double, hence another code, with
  // the type's name as parameter instead of a number.
  EXPECT_EQ(reports[0].code, "E_QUARB_NOT_FOUND_IN");
  EXPECT_EQ(reports[0].func, "t_get_attr");
  EXPECT_EQ(reports[0].params, std::vector<std::string>{"int"});
  EXPECT_EQ(t, sentinel);
}

TEST_F(TextTest, KeyedListsTakeTheirKeysBeforeTheText) {
  test_obj o;
  define("tIntList", "int", 0);
  int32_t table = define("tIntTable", "tIntList", 0);
  EXPECT_EQ(t_set_attr(o.cell(), table, 4, "7 8"), 1);
  EXPECT_EQ(t_set_attr(o.cell(), table, 1, "9"), 1);
  // Key 4 was set first but prints second, because entries are kept in key order.
  EXPECT_EQ(text_of(o.cell(), table), "[1] =\n{\n\t9\n}\n[4] =\n{\n\t7,\n\t8\n}\n");
  EXPECT_EQ(t_set_attr(o.cell(), table, 4, "6"), 1); // replaces key 4, keeps key 1
  EXPECT_EQ(text_of(o.cell(), table), "[1] =\n{\n\t9\n}\n[4] =\n{\n\t6\n}\n");

  // A pending count vector stands in for the keys.
  val_set_pending_counts(vec({0, 3}), 2);
  // Slot 1 of the pending vector is the key, so "5" is stored under key 3 although the call passes
  // none.
  EXPECT_EQ(t_set_attr(o.cell(), table, "5"), 1);
  EXPECT_EQ(keys_of(tt_find_attr(o.cell(), table)), (std::vector<int32_t>{1, 3, 4}));

  // A bounded list takes at most its bound of tokens.
  int32_t five = define("tFive", "tIntList", 5);
  // The sixth token fails the whole call instead of being cut off, and no record is created.
  // Exactly five tokens pass.
  EXPECT_EQ(t_set_attr(o.cell(), five, 2, "1 2 3 4 5 6"), 0);
  EXPECT_EQ(t_is_in_attlist(o.cell(), five), 0);
  EXPECT_EQ(t_set_attr(o.cell(), five, 2, "1 2 3 4 5"), 1);
  EXPECT_EQ(text_of(o.cell(), five), "[2] =\n{\n\t1,\n\t2,\n\t3,\n\t4,\n\t5\n}\n");
}

TEST_F(TextTest, KeysAtTheEndsOfTheInt32RangePrint) {
  test_obj o;
  define("tIntList", "int", 0);
  int32_t table = define("tIntTable", "tIntList", 0);
  int32_t two[2] = {7, 8}, one[1] = {9};
  // The arguments are key, element count and source. INT32_MIN is the longest key to print: 11
  // characters with its sign, against 10 for INT32_MAX.
  ASSERT_EQ(t_set_val(o.cell(), table, INT32_MIN, 2, two), 1);
  ASSERT_EQ(t_set_val(o.cell(), table, INT32_MAX, 1, one), 1);
  // Keys sort by their bytes: INT32_MAX (ff ff ff 7f) after INT32_MIN (00 00 00 80).
  EXPECT_EQ(text_of(o.cell(), table),
            "[-2147483648] =\n{\n\t7,\n\t8\n}\n[2147483647] =\n{\n\t9\n}\n");
}

TEST_F(TextTest, ListsOfFixedArraysHoldTheItemsTheTokensFill) {
  test_obj o;
  int32_t points = define("tPoints", "tVec2", 0); // a list of three floats each
  struct row {
    const char *text;
    std::vector<float> want;
  };
  const row rows[] = {
      {"1 2 3, 4 5 6", {1, 2, 3, 4, 5, 6}},
      {"1 2 3 4", {1, 2, 3, 4, 0, 0}}, // the last item partly filled
      {"7", {7, 0, 0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    // The list has no key, so each round replaces the single entry and nothing of the previous row
    // remains.
    ASSERT_EQ(t_set_attr(o.cell(), points, r.text), 1);
    int32_t n = -1;
    float *buf = nullptr;
    ASSERT_EQ(t_get_val(o.cell(), points, &n, &buf), 1);
    // n counts items of three floats. "1 2 3 4" gives n = 2, so the buffer holds six floats, of
    // which the last two are zero.
    EXPECT_EQ(size_t(n) * 3, r.want.size());
    EXPECT_EQ(std::vector<float>(buf, buf + 3 * n), r.want);
    free(buf);
  }
  // A name list from one name's worth of tokens holds one name.
  int32_t names = id_of("tNameList");
  ASSERT_EQ(t_set_attr(o.cell(), names, "a b c"), 1);
  int32_t n = -1;
  char *buf = nullptr;
  ASSERT_EQ(t_get_val(o.cell(), names, &n, &buf), 1);
  EXPECT_EQ(n, 1);
  // Works as a C string because the characters after the three tokens are zero.
  EXPECT_STREQ(buf, "abc");
  free(buf);
}

TEST_F(TextTest, OpaqueValuesAreSetFromTheirPrintedBytes) {
  test_obj o;
  int32_t blob = define("tBlob", "opaque", 1);
  // Tokens are hexadecimal bytes; the single digit 7 is read as 07 and printed with two digits.
  EXPECT_EQ(t_set_attr(o.cell(), blob, "00 ff 10 7"), 1);
  EXPECT_EQ(text_of(o.cell(), blob), "\t00 ff 10 07\n");
  // "fff" does not fit into one byte, so the call fails with one report and the valid "00" before
  // it does not help.
  EXPECT_EQ(t_set_attr(o.cell(), blob, "00 fff"), 0);
  EXPECT_EQ(take_reports().size(), 1u);
  int32_t opaque = id_of("opaque");
  EXPECT_EQ(t_set_attr(o.cell(), opaque, "ab cd"), 1);
  EXPECT_EQ(text_of(o.cell(), opaque), "\tab cd\n");
}

TEST_F(TextTest, RecordValuesHaveNoTextForm) {
  test_obj o;
  // A type created with a null base name is a record type, which has no elements to fill from
  // tokens.
  int32_t rec = t_create_attribute_def("tRecord", nullptr, 0, nullptr);
  EXPECT_EQ(t_set_attr(o.cell(), rec, "1"), 0);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, "E_QUARB_NO_TEXT_FORM");
  // The refusal must come before a record is linked in, or the object would keep an empty one.
  EXPECT_EQ(o.head, nullptr);
}

TEST_F(TextTest, CountingCutsTheTextIntoTokens) {
  EXPECT_EQ(tt_count_attr_tokens(proto("int"), nullptr), 0);
  struct row {
    const char *type;
    std::string text, cut;
    int32_t n;
  };
  // Counting writes a zero over the separator that ends a token and leaves other separators alone:
  // in "1  2,3" the first space and the comma are cut, the second space stays. The literal is
  // split before the 3 because \03 would be read as one octal escape. For strings just the newline
  // cuts, so "x\r" keeps its \r.
  const row rows[] = {
      {"int", "", "", 0},
      {"int", " ,;\t\n", " ,;\t\n", 0},
      {"int", "1  2,3",
       std::string("1\0 2\0"
                   "3",
                   6),
       3},
      {"int", "1 ", std::string("1\0", 2), 1},
      {"string", "a b\n\nc,d\n", std::string("a b\0\nc,d\0", 9), 2},
      {"string", "x\r\ny", std::string("x\r\0y", 4), 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    // The call writes into the text, so it gets its own writable, zero-terminated copy.
    std::vector<char> t(r.text.begin(), r.text.end());
    t.push_back('\0');
    EXPECT_EQ(tt_count_attr_tokens(proto(r.type), t.data()), r.n);
    // Compared over the full length, since a C string comparison would stop at the first cut.
    EXPECT_EQ(std::string(t.data(), r.text.size()), r.cut);
  }
}

TEST_F(TextTest, AnyBytesSetThroughTextAreReadSafely) {
  // Random texts of every byte but zero, set on single values and lists of every kind:
  // 1 or 0, and whatever was stored prints.
  test_obj o;
  std::vector<int32_t> ids = {id_of("int"),
                              id_of("tBool"),
                              id_of("float"),
                              id_of("double"),
                              id_of("char"),
                              id_of("string"),
                              id_of("tVec3"),
                              id_of("tName"),
                              id_of("tStringList"),
                              id_of("tNameList"),
                              define("tIntList", "int", 0),
                              define("tRealList", "float", 0),
                              define("tBlob", "opaque", 1)};
  // The fixed seed gives the same texts on repeated runs of one build, so a failure can be
  // reproduced.
  std::mt19937 rng(2024);
  // Zero is left out because c_str() would end the text there. A length of 0 covers the empty
  // text.
  std::uniform_int_distribution<int> byte(1, 255), len(0, 48);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int n = len(rng); n > 0; --n)
      text += char(byte(rng));
    for (int32_t id : ids) {
      int32_t rc = t_set_attr(o.cell(), id, text.c_str());
      EXPECT_TRUE(rc == 0 || rc == 1);
      if (rc == 1) {
        EXPECT_NE(text_of(o.cell(), id), "<none>");
      }
    }
  }
  // Refused texts have left reports; how many depends on the random texts, so they are dropped
  // uncounted.
  take_reports();
}

TEST_F(TextTest, AttributeListsGiveNameAndTextInListOrder) {
  test_obj o;
  int32_t a = define("tA", "int", 1), pal = define("_PALETTE_colours", "tStringList", 1),
          b = define("tB", "tStringList", 1);
  ASSERT_EQ(t_set_attr(o.cell(), a, "3"), 1);
  ASSERT_EQ(t_set_attr(o.cell(), pal, "red\ngreen"), 1);
  ASSERT_EQ(t_set_attr(o.cell(), b, "x y"), 1);
  // A bogus address that the call has to overwrite; where the list is empty, head must become
  // null.
  qb_text_node *head = reinterpret_cast<qb_text_node *>(1);
  ASSERT_EQ(t_get_attlist(o.cell(), &head), 0);
  std::vector<std::pair<std::string, std::string>> got;
  for (qb_text_node *n = head; n != nullptr; n = n->next)
    got.emplace_back(n->name, n->text);
  // The palette attribute holds red and green, yet its text is a bare newline, while tB with the
  // same base type prints its content.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"tA", "3\n"}, {"_PALETTE_colours", "\n"}, {"tB", "x y\n"}}));
  EXPECT_EQ(t_free_attlist(head), 0);

  // An object without attributes, a null cell: an empty list. A null head address: -1.
  test_obj none;
  head = reinterpret_cast<qb_text_node *>(1);
  EXPECT_EQ(t_get_attlist(none.cell(), &head), 0);
  EXPECT_EQ(head, nullptr);
  head = reinterpret_cast<qb_text_node *>(1);
  EXPECT_EQ(t_get_attlist(nullptr, &head), 0);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(t_get_attlist(o.cell(), nullptr), -1);
  EXPECT_EQ(t_free_attlist(nullptr), 0);
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(TextTest, AnAttributeWithoutItsTypeStopsTheListAfterTheNodesBefore) {
  test_obj o;
  int32_t a = define("tA", "int", 1);
  ASSERT_EQ(t_set_attr(o.cell(), a, "3"), 1);
  ASSERT_EQ(reg_proto_at(5), nullptr);
  // Slot 5 holds no type, so the walk cannot name or print this record.
  qb_attr stray{nullptr, 5, 0, nullptr};
  o.head->next = &stray;
  qb_text_node *head = nullptr;
  EXPECT_EQ(t_get_attlist(o.cell(), &head), -1);
  // Despite the -1 the nodes built so far are handed out, and the caller has to free them.
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->name, "tA");
  EXPECT_EQ(head->next, nullptr);
  t_free_attlist(head);
  FILE *f = tmpfile();
  if (f != nullptr) {
    EXPECT_EQ(t_pr_attlist(f, o.cell()), -1);
    fclose(f);
  }
  // stray is a local and goes out of scope before o does, so it has to be unlinked first.
  o.head->next = nullptr;
}

TEST_F(TextTest, WritingTheListGivesNameColonAndText) {
  test_obj o;
  int32_t x = define("tX", "int", 1), s = define("tS", "tStringList", 1);
  ASSERT_EQ(t_set_attr(o.cell(), x, "3"), 1);
  ASSERT_EQ(t_set_attr(o.cell(), s, "a\nb"), 1);
  EXPECT_EQ(t_pr_attlist(nullptr, o.cell()), -1);
  FILE *f = tmpfile();
  if (f == nullptr) GTEST_SKIP() << "no temporary file";
  ASSERT_EQ(t_pr_attlist(f, o.cell()), 0);
  // A stream that was written must be repositioned before it is read.
  rewind(f);
  std::string out;
  // c is an int so that EOF stays distinct from the byte 0xff.
  for (int c; (c = fgetc(f)) != EOF;)
    out += char(c);
  fclose(f);
  // Each attribute is its name with " :", the text with its own final newline, and an empty line.
  EXPECT_EQ(out, "tX :\n3\n\ntS :\na,\nb\n\n");
}

} // namespace
