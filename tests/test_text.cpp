// Text access: one attribute read and set as text, token counting, text lists of all
// attributes and their stream form.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <random>
#include <set>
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

// ---- the strict reading: t_set_attr_text ----

// A random value of p put into the object as the memory setters put it: a single value,
// one entry of a list, or up to four entries of distinct keys of a keyed list (an entry
// of a keyed list may be empty).
class value_maker {
public:
  explicit value_maker(std::mt19937_64 &rng) : rng_(rng) {}

  void put(qb_attr **cell, qb_proto *p) {
    const qb_shape s = shape_of(p, nullptr);
    if (!s.multi) {
      void *buf = mem_alloc_value(s.bytes);
      fill(buf, s.n_elems, s.kind, p->n_dims == 1);
      ASSERT_EQ(tt_replace_attr_value(cell, p, buf, nullptr), 0);
      return;
    }
    const int32_t slots = proto_count_slots(p);
    const int32_t entries = s.n_keys > 0 ? pick(1, 4) : 1;
    std::set<std::vector<int32_t>> keys;
    for (int32_t e = 0; e < entries; ++e) {
      auto *counts = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
      std::vector<int32_t> key;
      do {
        key.clear();
        for (int32_t k = 1; k < slots; ++k)
          key.push_back(counts[k] = pick(-40, 40));
      } while (!keys.insert(key).second);
      const int32_t most = p->dims[0] < 0 ? -p->dims[0] : 5;
      counts[0] = pick(s.n_keys > 0 ? 0 : 1, most);
      void *buf = mem_alloc_value(shape_bytes(p, counts));
      fill(buf, shape_elems(p, counts), s.kind, false);
      ASSERT_EQ(tt_replace_attr_value(cell, p, buf, counts), 0);
    }
  }

private:
  int32_t pick(int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng_);
  }
  // Elements of every sort: any byte or int, tBool words of any value, reals that print
  // exactly (multiples of 1/64, whole numbers of any size, infinities, NaN, -0), strings
  // of separators, braces, brackets, tabs and commas (a newline only in a single string).
  void fill(void *buf, int64_t n, uint32_t kind, bool single) {
    static const char kChars[] = "ab ,;\t{}[]=-'\r\x80";
    auto *b = static_cast<unsigned char *>(buf);
    for (int64_t i = 0; i < n; ++i) {
      switch (kind) {
      case QB_K_CHAR:
      case QB_K_OPAQUE: b[i] = static_cast<unsigned char>(pick(0, 255)); break;
      case QB_K_INT:
      case QB_K_BOOL: {
        int32_t v = kind == QB_K_BOOL && pick(0, 3) != 0 ? pick(0, 1) : int32_t(rng_());
        memcpy(b + 4 * i, &v, 4);
        break;
      }
      case QB_K_FLOAT: {
        float v = float(real());
        memcpy(b + 4 * i, &v, 4);
        break;
      }
      case QB_K_DOUBLE: {
        double v = real();
        memcpy(b + 8 * i, &v, 8);
        break;
      }
      case QB_K_STRING: {
        std::string t;
        for (int32_t k = pick(0, 6); k > 0; --k)
          t += single && pick(0, 4) == 0 ? '\n' : kChars[pick(0, int32_t(sizeof kChars) - 2)];
        char *c = strdup(t.c_str());
        memcpy(b + sizeof(char *) * size_t(i), &c, sizeof c);
        break;
      }
      default: break;
      }
    }
  }
  double real() {
    switch (pick(0, 9)) {
    case 0: return ldexp(double(pick(1, 1 << 20)), pick(53, 1000)) * (pick(0, 1) ? 1 : -1);
    case 1: return std::array<double, 4>{HUGE_VAL, -HUGE_VAL, NAN, -0.0}[size_t(pick(0, 3))];
    default: return double(pick(-(1 << 24), 1 << 24)) / 64.0;
    }
  }
  std::mt19937_64 &rng_;
};

// Whether two records of p hold the same value: tBool words as true or false, reals bit
// for bit (NaN as NaN), strings by their text.
bool same_value(const qb_proto *p, const qb_attr *a, const qb_attr *b) {
  const uint32_t kind = proto_kind(p);
  const size_t esize = size_t(kind_elem_size(kind));
  auto same_elems = [&](const void *x, const void *y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      const char *u = static_cast<const char *>(x) + size_t(i) * esize;
      const char *v = static_cast<const char *>(y) + size_t(i) * esize;
      if (kind == QB_K_STRING) {
        char *s, *t;
        memcpy(&s, u, sizeof s);
        memcpy(&t, v, sizeof t);
        if (strcmp(s, t) != 0) return false;
      } else if (kind == QB_K_BOOL) {
        int32_t s, t;
        memcpy(&s, u, 4);
        memcpy(&t, v, 4);
        if ((s != 0) != (t != 0) || (t != 0 && t != 1)) return false; // b's words are 0 or 1
      } else if (kind == QB_K_FLOAT || kind == QB_K_DOUBLE) {
        double s, t;
        if (kind == QB_K_FLOAT) {
          float f, g;
          memcpy(&f, u, 4);
          memcpy(&g, v, 4);
          s = f, t = g;
        } else {
          memcpy(&s, u, 8);
          memcpy(&t, v, 8);
        }
        if (isnan(s) || isnan(t) ? !(isnan(s) && isnan(t)) : memcmp(u, v, esize) != 0) return false;
      } else if (memcmp(u, v, esize) != 0) {
        return false;
      }
    }
    return true;
  };
  if (!proto_is_multi(p)) return same_elems(a->data, b->data, shape_elems(p, nullptr));
  if (a->n_entries != b->n_entries) return false;
  const auto *x = static_cast<const qb_entry *>(a->data);
  const auto *y = static_cast<const qb_entry *>(b->data);
  for (int32_t i = 0; i < a->n_entries; ++i) {
    if (memcmp(x[i].counts, y[i].counts, sizeof(int32_t) * size_t(proto_count_slots(p))) != 0 ||
        !same_elems(x[i].data, y[i].data, shape_elems(p, x[i].counts)))
      return false;
  }
  return true;
}

// Print, then the strict reading, gives the value back: for random values of every kind
// in every shape (single values, fixed arrays of one and two levels, lists, keyed lists of
// one and two keys, lists and keyed lists of fixed arrays, bounded lists, opaque bytes).
TEST_F(TextTest, StrictTextReadsBackWhatPrints) {
  std::vector<qb_proto *> types = {proto("opaque"), reg_proto_at(define("r_o_l", "opaque", 0))};
  types.push_back(reg_proto_at(define("r_o_k", "r_o_l", 0)));
  for (const char *base : {"char", "int", "tBool", "float", "double", "string"}) {
    const std::string b = std::string("r_") + base;
    auto make = [&](const char *suffix, const std::string &of, int32_t dim) {
      const std::string name = b + suffix;
      types.push_back(reg_proto_at(define(name.c_str(), of.c_str(), dim)));
      return name;
    };
    types.push_back(proto(base));
    const std::string f = make("_f", base, 3), l = make("_l", base, 0);
    const std::string ff = make("_ff", f, 2), k = make("_k", l, 0);
    make("_k2", k, 0);
    const std::string lf = make("_lf", f, 0);
    make("_lff", ff, 0);
    make("_kf", lf, 0);
    make("_b", l, 3); // at most three items under a key
  }
  std::mt19937_64 rng(2024);
  value_maker values(rng);
  int32_t checked = 0;
  for (qb_proto *p : types) {
    ASSERT_NE(p, nullptr);
    SCOPED_TRACE(p->name);
    for (int round = 0; round < 40; ++round) {
      test_obj a, b;
      values.put(a.cell(), p);
      const std::string text = text_of(a.cell(), p->id);
      ASSERT_EQ(t_set_attr_text(b.cell(), p->id, nullptr, 0, text.c_str(), 0), 1)
          << "[" << text << "]";
      ASSERT_TRUE(same_value(p, tt_find_attr(a.cell(), p->id), tt_find_attr(b.cell(), p->id)))
          << "[" << text << "] read back as [" << text_of(b.cell(), p->id) << "]";
      ASSERT_EQ(text_of(b.cell(), p->id), text);
      ++checked;
    }
  }
  EXPECT_EQ(checked, int32_t(types.size()) * 40);
  EXPECT_TRUE(take_reports().empty());
}

// The strict reading takes the printed form and other layouts of the same value: braces
// left out (or kept for some levels), blanks, one ',' or ';' between numbers, '+' and the
// other forms of reals, bare or quoted chars, string lines without their commas, keyed
// entries on one line.
TEST_F(TextTest, StrictTextTakesOtherLayoutsOfTheSameValue) {
  define("tInts", "int", 0);
  define("tTable", "tInts", 0);
  define("tVecs", "tVec3", 0);
  define("tVecTable", "tVecs", 0);
  define("tBox", "tVec3", 2);
  struct row {
    const char *type, *text, *printed;
  };
  const row rows[] = {
      {"tVec3", "1 2 3 4", "{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t4.000000\n}\n"},
      {"tVec3", "{1;2, 3\t4}", "{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t4.000000\n}\n"},
      {"tBox", "{1 2 3 4} {5 6 7 8}", nullptr},
      {"tBox", "{1 2 3 4 5 6 7 8}", nullptr},
      {"tBox", "1 2 3 4, {5 6 7 8}", nullptr},
      {"tVecs", "{1 2 3 4}, 5 6 7 8",
       "{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t4.000000\n},\n"
       "{\n\t5.000000,\n\t6.000000,\n\t7.000000,\n\t8.000000\n}\n"},
      {"tVecTable", "[2] = {1 2 3 4}, {5 6 7 8}", nullptr},
      {"tVecTable", "[2] = {{1 2 3 4} {5 6 7 8}}", nullptr},
      {"tVecTable", "[2] = 1 2 3 4 5 6 7 8", nullptr},
      {"int", "+7", "7\n"},
      {"int", " -0012 \n", "-12\n"},
      {"double", "0x1.8p1", "3.000000\n"},
      {"double", "-inf", "-inf\n"},
      {"float", "2.5e1", "25.000000\n"},
      {"tBool", "0", "0\n"},
      {"tChar", "x", "'x'\n"},
      {"tChar", "' '", "' '\n"},
      {"tChar", "'", "'\n"}, // the zero character, as it prints
      {"opaque", "0A f 10", "\t0a 0f 10\n"},
      {"tStringList", "alpha\nbeta gamma", "alpha,\nbeta gamma\n"},
      {"tStringList", "a,,\nb,", "a,,\nb,\n"},     // one ',' leaves each line but the last
      {"tString", "two\nlines\n", "two\nlines\n"}, // a single string: the whole text
      {"tTable", "[4] = 7 8 [1] = 9", "[1] =\n{\n\t9\n}\n[4] =\n{\n\t7,\n\t8\n}\n"},
      {"tTable", "[4] = {}", "[4] =\n{\n}\n"},
  };
  const std::string box =
      "{\n\t{\n\t\t1.000000,\n\t\t2.000000,\n\t\t3.000000,\n\t\t4.000000\n\t},\n"
      "\t{\n\t\t5.000000,\n\t\t6.000000,\n\t\t7.000000,\n\t\t8.000000\n\t}\n}\n";
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.type) + " [" + r.text + "]");
    test_obj o;
    int32_t id = id_of(r.type);
    ASSERT_EQ(t_set_attr_text(o.cell(), id, nullptr, 0, r.text, 0), 1);
    const std::string want = r.printed != nullptr          ? r.printed
                             : strcmp(r.type, "tBox") == 0 ? box
                                                           : "[2] =\n" + box;
    EXPECT_EQ(text_of(o.cell(), id), want);
  }
  EXPECT_TRUE(take_reports().empty());
}

// Junk that t_set_attr takes silently is refused by the strict reading with its token,
// and the attribute stays as it was; the lenient reading on request is t_set_attr's.
TEST_F(TextTest, StrictTextRefusesWhatTheLenientReadingTakes) {
  struct row {
    const char *type, *text, *lenient, *token;
  };
  const row rows[] = {
      {"tReal", "abc", "0.000000\n", "abc"},
      {"tBool", "yes", "0\n", "yes"},
      {"tBool", "-2", "1\n", "-2"},
      {"tInt", "12abc", "12\n", "12abc"},
      {"tInt", "2.9", "2\n", "2.9"},
      {"tVec2", "1 2 3 4", "{\n\t1.000000,\n\t2.000000,\n\t3.000000\n}\n", "4"},
      {"tVec3", "1 2 3", "{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t0.000000\n}\n", ""},
      {"tName", "a b c", nullptr, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.type) + " [" + r.text + "]");
    test_obj o;
    const int32_t id = id_of(r.type), other = id_of("int");
    ASSERT_EQ(t_set_attr(o.cell(), other, "1"), 1);
    EXPECT_EQ(t_set_attr_text(o.cell(), id, nullptr, 0, r.text, 0), 0);
    auto reports = take_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, "E_QUARB_BAD_TOKEN");
    EXPECT_EQ(reports[0].func, "t_set_attr_text");
    EXPECT_EQ(reports[0].params, (std::vector<std::string>{r.type, r.token}));
    EXPECT_EQ(ids_in(o.head), std::vector<int32_t>{other});
    // Leniently, as t_set_attr reads it.
    ASSERT_EQ(t_set_attr_text(o.cell(), id, nullptr, 0, r.text, 1), 1);
    const std::string lenient = text_of(o.cell(), id);
    if (r.lenient != nullptr) {
      EXPECT_EQ(lenient, r.lenient);
    }
    test_obj old;
    ASSERT_EQ(t_set_attr(old.cell(), id, r.text), 1);
    EXPECT_EQ(text_of(old.cell(), id), lenient);
    if (strcmp(r.type, "tBool") == 0) { // t_set_attr keeps the word it read
      EXPECT_EQ(*static_cast<int32_t *>(tt_find_attr(old.cell(), id)->data),
                strcmp(r.text, "-2") == 0 ? -2 : 0);
    }
  }
  // Printed text: t_set_attr reads the brace of a tVec3 as 0 and keeps the string list's
  // commas; the strict reading gives the values back.
  test_obj o;
  const int32_t vec = id_of("tVec3"), strs = id_of("tStringList"), flag = id_of("tBool");
  const std::string v = "{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t4.000000\n}\n";
  ASSERT_EQ(t_set_attr(o.cell(), vec, v.c_str()), 1);
  EXPECT_EQ(text_of(o.cell(), vec), "{\n\t0.000000,\n\t1.000000,\n\t2.000000,\n\t3.000000\n}\n");
  ASSERT_EQ(t_set_attr_text(o.cell(), vec, nullptr, 0, v.c_str(), 0), 1);
  EXPECT_EQ(text_of(o.cell(), vec), v);
  ASSERT_EQ(t_set_attr(o.cell(), strs, "p,\nq\n"), 1);
  EXPECT_EQ(string_list(o.cell(), strs), (std::vector<std::string>{"p,", "q"}));
  ASSERT_EQ(t_set_attr_text(o.cell(), strs, nullptr, 0, "p,\nq\n", 0), 1);
  EXPECT_EQ(string_list(o.cell(), strs), (std::vector<std::string>{"p", "q"}));
  ASSERT_EQ(t_set_attr_text(o.cell(), flag, nullptr, 0, "1", 0), 1);
  EXPECT_EQ(*static_cast<int32_t *>(tt_find_attr(o.cell(), flag)->data), 1);
  EXPECT_TRUE(take_reports().empty());
}

// Keys: from the call for one entry, as t_set_attr takes them, or from the text for every
// entry, which then replace all the attribute's entries in one change that one undo takes
// back. A call with the wrong number of keys is refused with E_QUARB_KEY_COUNT.
TEST_F(TextTest, StrictTextTakesKeysFromTheCallOrFromTheText) {
  test_obj o;
  define("tInts", "int", 0);
  const int32_t table = define("tTable", "tInts", 0), ints = id_of("tInts");
  const int32_t four[] = {4}, one[] = {1}, two[] = {1, 2};
  ASSERT_EQ(t_set_attr_text(o.cell(), table, four, 1, "7, 8", 0), 1);
  ASSERT_EQ(t_set_attr_text(o.cell(), table, one, 1, "{9}", 0), 1);
  const std::string both = "[1] =\n{\n\t9\n}\n[4] =\n{\n\t7,\n\t8\n}\n";
  EXPECT_EQ(text_of(o.cell(), table), both);
  // The call's keys and keys in the text: refused.
  EXPECT_EQ(t_set_attr_text(o.cell(), table, four, 1, "[4] = 1", 0), 0);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].params[1], "[4]");

  // Every entry from the text: the attribute holds those and no others, and one undo
  // brings the old ones back.
  qh_undo_clear();
  t_set_attributes_undo(1);
  ASSERT_EQ(t_set_attr_text(o.cell(), table, nullptr, 0, "[5] = 1 [-3] = 2 3", 0), 1);
  EXPECT_EQ(text_of(o.cell(), table), "[5] =\n{\n\t1\n}\n[-3] =\n{\n\t2,\n\t3\n}\n");
  EXPECT_EQ(proto("tTable")->n_users, 1u);
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(text_of(o.cell(), table), both);
  EXPECT_EQ(proto("tTable")->n_users, 1u);
  // A new attribute from a keyed text is undone as an added one.
  test_obj fresh;
  ASSERT_EQ(t_set_attr_text(fresh.cell(), table, nullptr, 0, "[2] = 6", 0), 1);
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(t_is_in_attlist(fresh.cell(), table), 0);
  qh_undo_clear();
  t_set_attributes_undo(0);

  // Key counts other than the type takes; the lenient reading takes no keys from text.
  struct row {
    int32_t id;
    const int32_t *keys;
    int32_t n_keys, lenient, takes;
  };
  const row rows[] = {{table, two, 2, 0, 1},        {table, nullptr, 1, 0, 1},
                      {table, nullptr, 0, 1, 1},    {ints, one, 1, 0, 0},
                      {id_of("int"), one, 1, 0, 0}, {table, one, -1, 0, 1}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.n_keys);
    EXPECT_EQ(t_set_attr_text(o.cell(), r.id, r.keys, r.n_keys, "5", r.lenient), 0);
    reports = take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, "E_QUARB_KEY_COUNT");
    EXPECT_EQ(reports[0].params,
              (std::vector<std::string>{reg_proto_at(r.id)->name, std::to_string(r.takes),
                                        std::to_string(r.n_keys)}));
  }
  EXPECT_EQ(text_of(o.cell(), table), both);
  // A null text is refused without a report, as t_set_attr refuses it; items beyond a
  // list's bound with the first one too many.
  EXPECT_EQ(t_set_attr_text(o.cell(), table, one, 1, nullptr, 0), 0);
  EXPECT_TRUE(take_reports().empty());
  const int32_t three = define("tThree", "tInts", 3);
  EXPECT_EQ(t_set_attr_text(o.cell(), three, one, 1, "1 2 3 4", 0), 0);
  reports = take_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].params[1], "4");
  const int32_t rec = t_create_attribute_def("tRecord", nullptr, 0, nullptr);
  EXPECT_EQ(t_set_attr_text(o.cell(), rec, nullptr, 0, "1", 0), 0);
  reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, "E_QUARB_NO_TEXT_FORM");
  EXPECT_EQ(text_of(o.cell(), table), both);
}

// The issue of a host that sets a locale whose decimal point is ',': what prints reads
// back, by t_set_attr as by the strict reading.
TEST_F(TextTest, TextsReadBackUnderACommaLocale) {
  decimal_comma_locale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with another decimal point";
  test_obj o;
  const int32_t d = id_of("double"), reals = define("tReals", "double", 0);
  ASSERT_EQ(t_set_val(o.cell(), d, 1.5), 1);
  const double two[] = {1.5, 2.25};
  ASSERT_EQ(t_set_val(o.cell(), reals, 2, two), 1);
  EXPECT_EQ(text_of(o.cell(), d), "1.500000\n");
  EXPECT_EQ(text_of(o.cell(), reals), "1.500000,\n2.250000\n");
  for (int32_t lenient : {1, 0}) {
    test_obj back;
    ASSERT_EQ(t_set_attr_text(back.cell(), d, nullptr, 0, "1.500000\n", lenient), 1);
    ASSERT_EQ(t_set_attr_text(back.cell(), reals, nullptr, 0, "1.500000,\n2.250000\n", lenient), 1);
    double v = 0;
    ASSERT_EQ(t_get_val(back.cell(), d, &v), 1);
    EXPECT_EQ(v, 1.5);
    int32_t n = 0;
    double *list = nullptr;
    ASSERT_EQ(t_get_val(back.cell(), reals, &n, &list), 1);
    EXPECT_EQ(std::vector<double>(list, list + n), (std::vector<double>{1.5, 2.25}));
    free(list);
  }
  EXPECT_TRUE(take_reports().empty());
}

} // namespace
