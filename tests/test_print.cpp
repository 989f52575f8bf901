// Print mode: the text of every kind, braces, tabs, separators, keys, and the printer's
// choices for lists of fixed arrays, many keys, the built-in opaque type and records.
#include <fenv.h>
#include <float.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "access.h"
#include "parse.h"
#include "print.h"
#include "attlist.h"
#include "mem.h"
#include "registry.h"
#include "shape.h"
#include "values.h"
#include "walker.h"

namespace {

qb_proto *named(const char *name) { return tt_find_attr_proto(name); }

// Registers a new array type over base and returns its prototype; dim 0 makes an open list and a
// positive dim a bounded one. The base is looked up by name, so a nested type needs its inner one
// registered first: tIntList, then tIntTable over it, then tIntCube over that.
qb_proto *list_of(const char *name, const char *base, int32_t dim = 0) {
  int32_t id = t_create_attribute_array_def(name, base, dim, 0, nullptr);
  EXPECT_NE(id, 0) << name;
  return reg_proto_at(id);
}

// The text tt_print_attr_value appends to a fresh empty text.
std::string printed(qb_attr *rec, qb_proto *p, const char *start = "") {
  // The text must be on the heap and is passed by address, because the printer grows it. Only t as
  // it stands after the call may be read and freed.
  char *t = strdup(start);
  EXPECT_EQ(tt_print_attr_value(rec, &t, p, nullptr, proto_kind(p)), 0);
  std::string s(t);
  free(t);
  return s;
}

std::string print_single(qb_proto *p, void *buf) {
  // A single value has an entry count of 0 and points straight at its buffer. entries::record
  // builds the other form, where the count is the table's size and the pointer leads to qb_entry
  // rows.
  qb_attr rec{nullptr, p->id, 0, buf};
  return printed(&rec, p);
}

// A multi-entry record over hand-built entries.
struct entries {
  // Borrowed pointers: nothing here copies or frees the values, so a test's buffers must outlive
  // its last print.
  std::vector<void *> data;
  std::vector<std::vector<int32_t>> counts;
  std::vector<qb_entry> table;
  // The counts run from the inside out: first the number of elements, then the keys. {2, 4} is two
  // elements under key 4, and {2, 5, 9} prints as [9][5] with two elements.
  void add(void *d, std::vector<int32_t> c) {
    data.push_back(d);
    counts.push_back(std::move(c));
  }
  // The record points into table, whose rows point into counts. It is therefore good only while
  // this object lives and until the next call rebuilds the table. An entry added later shows up
  // only in a new record.
  qb_attr record(const qb_proto *p) {
    table.clear();
    for (size_t i = 0; i < data.size(); ++i)
      table.push_back({data[i], counts[i].data()});
    return {nullptr, p->id, int32_t(table.size()), table.empty() ? nullptr : table.data()};
  }
};

// A tName-like block of 256 char lines holding str, at depth d (d - 1 tabs on the braces).
std::string name_block(const std::string &str, int d) {
  // d must be at least 1, since d - 1 is converted to an unsigned length.
  std::string in(size_t(d), '\t'), out(size_t(d - 1), '\t');
  std::string s = out + "{\n";
  for (int i = 0; i < 256; ++i) {
    // Positions past the end of str stand for the zero bytes that fill a name. A zero byte prints
    // as one lone quote, so "ab" gives two quoted lines and then 254 lines of a single quote.
    char c = i < int(str.size()) ? str[size_t(i)] : '\0';
    s += in + (c ? std::string("'") + c + "'" : std::string("'")) + (i < 255 ? ",\n" : "\n");
  }
  // No newline follows the closing brace, so a caller can add ",\n" between items or "\n" after
  // the last.
  return s + out + "}";
}

class PrintTest : public RegistryTest {};

TEST_F(PrintTest, WorkedExamples) {
  float vec3[4] = {1, 2, 3, 1};
  EXPECT_EQ(print_single(named("tVec3"), vec3),
            "{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t1.000000\n}\n");

  float frame[16];
  for (int i = 0; i < 16; ++i)
    frame[i] = float(i);
  std::string want = "{\n";
  // Every cell holds its own index, so a swapped row or column would show. Row b, column k is 4 *
  // b + k: row 2, column 1 reads 9.000000.
  for (int b = 0; b < 4; ++b) {
    want += "\t{\n";
    for (int k = 0; k < 4; ++k)
      want += "\t\t" + std::to_string(4 * b + k) + ".000000" + (k < 3 ? ",\n" : "\n");
    want += b < 3 ? "\t},\n" : "\t}\n";
  }
  EXPECT_EQ(print_single(named("tFrame"), frame), want + "}\n");

  int32_t five = 5;
  EXPECT_EQ(print_single(named("int"), &five), "5\n");

  // The entry's own elements form the outermost level, which has neither braces nor tabs. That is
  // why the strings stand flush left while the fixed arrays above are wrapped.
  const char *words[2] = {"alpha", "beta"};
  entries e;
  e.add(words, {2});
  qb_attr rec = e.record(named("tStringList"));
  EXPECT_EQ(printed(&rec, named("tStringList")), "alpha,\nbeta\n");

  qb_proto *blob = list_of("tBlob", "opaque", 1);
  // The one count is the number of bytes in an entry. With 20 bytes the expected text has a full
  // line of 16 and a second line of 4.
  ASSERT_EQ(blob->n_counts, 1);
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i)
    bytes[i] = static_cast<unsigned char>(i);
  entries b;
  b.add(bytes, {20});
  rec = b.record(blob);
  EXPECT_EQ(printed(&rec, blob),
            "\t00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n\t10 11 12 13\n");
}

TEST_F(PrintTest, ElementTextsByKind) {
  struct row {
    const char *type;
    std::vector<unsigned char> bytes;
    std::string want;
  };
  // Copies the bytes of the value itself, so rows of different types fit one table. For a string
  // that is only the pointer, and the characters must stay alive elsewhere, as with_comma's do.
  auto of = [](auto v) {
    std::vector<unsigned char> b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
  };
  const char *with_comma = "a, b\nc";
  const char *null_str = nullptr;
  const std::vector<row> rows = {
      {"tBool", of(int32_t{5}), "1\n"},
      {"tBool", of(int32_t{0}), "0\n"},
      {"int", of(int32_t{-7}), "-7\n"},
      {"int", of(INT32_MIN), "-2147483648\n"},
      {"float", of(-2.5f), "-2.500000\n"},
      {"double", of(0.1), "0.100000\n"},
      {"char", of('a'), "'a'\n"},
      {"char", of('\0'), "'\n"},
      {"string", of(null_str), "<null pointer>\n"},
      {"string", of(with_comma), "a, b\nc\n"}, // unchanged: no quotes, no escapes
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.want);
    std::vector<unsigned char> buf = r.bytes;
    EXPECT_EQ(print_single(named(r.type), buf.data()), r.want);
  }
  // Element texts have no length limit.
  double big = 1e300;
  std::string t = print_single(named("double"), &big);
  // 1e300 has 301 digits before the point; the point, six decimals and the newline make 309
  // characters.
  EXPECT_EQ(t.size(), 309u);
  EXPECT_EQ(t.substr(301), ".000000\n");
  EXPECT_EQ(t[0], '1');
}

TEST_F(PrintTest, OpaqueBytesAreTwoDigitsSixteenToALine) {
  qb_proto *blob = list_of("tBlob", "opaque", 1);
  // The bytes run from 0x80 to 0xa0, all negative when seen as signed char, so a sign extension
  // would show as extra digits. 33 of them make two full lines and one line with a single byte.
  unsigned char bytes[33];
  for (int i = 0; i < 33; ++i)
    bytes[i] = static_cast<unsigned char>(0x80 + i);
  entries e;
  e.add(bytes, {33});
  qb_attr rec = e.record(blob);
  EXPECT_EQ(printed(&rec, blob), "\t80 81 82 83 84 85 86 87 88 89 8a 8b 8c 8d 8e 8f\n"
                                 "\t90 91 92 93 94 95 96 97 98 99 9a 9b 9c 9d 9e 9f\n"
                                 "\ta0\n");
}

TEST_F(PrintTest, NamePrintsItsCharactersOnePerLine) {
  char name[256] = "ab";
  EXPECT_EQ(print_single(named("tName"), name), name_block("ab", 1) + "\n");
}

TEST_F(PrintTest, KeyedEntriesPrintTheirKeysInTableOrder) {
  list_of("tIntList", "int");
  qb_proto *table = list_of("tIntTable", "tIntList");
  // One count is the inner list's length and the other is the entry's key. Entries print in the
  // order they were added, so key 4 comes before key 1 below.
  ASSERT_EQ(table->n_counts, 2);
  int32_t a[2] = {7, 8}, b[1] = {9};
  entries e;
  e.add(a, {2, 4});
  e.add(b, {1, 1});
  qb_attr rec = e.record(table);
  EXPECT_EQ(printed(&rec, table), "[4] =\n{\n\t7,\n\t8\n}\n[1] =\n{\n\t9\n}\n");

  // A bounded list prints the entry's key, not its bound.
  qb_proto *bounded = list_of("tFive", "tIntList", 5);
  // A bound is stored negated in dims. The entry below has 2 elements and key 3, so neither the
  // bound 5 nor its sign may reach the text.
  ASSERT_EQ(bounded->dims[0], -5);
  entries f;
  f.add(a, {2, 3});
  rec = f.record(bounded);
  EXPECT_EQ(printed(&rec, bounded), "[3] =\n{\n\t7,\n\t8\n}\n");

  // No entries: nothing at all.
  qb_attr empty{nullptr, table->id, 0, nullptr};
  EXPECT_EQ(printed(&empty, table), "");
}

TEST_F(PrintTest, EveryPrintStartsAtTheOuterDepth) {
  float frame[16] = {};
  std::string once = print_single(named("tFrame"), frame);
  qb_attr rec{nullptr, named("tFrame")->id, 0, frame};
  char *t = strdup("x");
  ASSERT_EQ(tt_print_attr_value(&rec, &t, named("tFrame"), nullptr, QB_K_FLOAT), 0);
  ASSERT_EQ(tt_print_attr_value(&rec, &t, named("tFrame"), nullptr, QB_K_FLOAT), 0);
  EXPECT_EQ(std::string(t), "x" + once + once); // appended, indented alike
  free(t);
}

TEST_F(PrintTest, LevelAndElementPrintersMoveTheCursor) {
  // Each kind moves by its element size; a record element appends nothing and stays.
  struct row {
    uint32_t kind;
    size_t step;
  };
  const row rows[] = {{QB_K_CHAR, 1},   {QB_K_INT, 4},    {QB_K_BOOL, 4},
                      {QB_K_FLOAT, 4},  {QB_K_DOUBLE, 8}, {QB_K_STRING, sizeof(char *)},
                      {QB_K_OPAQUE, 1}, {QB_K_RECORD, 0}};
  char buf[16] = {'x'};
  for (const row &r : rows) {
    SCOPED_TRACE(r.kind);
    // A string element is read as a pointer. The 'x' left in buf would make a bad address, while
    // all zero bytes make a null pointer, which has a text of its own.
    if (r.kind == QB_K_STRING) memset(buf, 0, sizeof buf);
    const char *cursor = buf;
    char *t = strdup("");
    EXPECT_EQ(tt_print_attr_elem(&cursor, &t, r.kind), 0);
    EXPECT_EQ(size_t(cursor - buf), r.step);
    if (r.kind == QB_K_RECORD) {
      EXPECT_STREQ(t, "");
    }
    free(t);
  }
  // Two levels with an extent source: every level takes its extent from it.
  int32_t v[3] = {1, 2, 3}, dims[2] = {0, 1}, extent = -3;
  const char *cursor = reinterpret_cast<const char *>(v);
  char *t = strdup("");
  EXPECT_EQ(tt_print_attr_level(&cursor, &t, QB_K_INT, dims, 2, &extent), 0);
  EXPECT_STREQ(t, "{\n\t1,\n\t2,\n\t3\n}\n");
  EXPECT_EQ(cursor, reinterpret_cast<const char *>(v + 3));
  free(t);
}

TEST_F(PrintTest, ListsOfFixedArraysPrintEveryElement) {
  // Each name of a name list prints as a name value does; the items are separated as
  // list elements are.
  char names[2][256] = {"ab", "c"};
  entries e;
  e.add(names, {2});
  qb_attr rec = e.record(named("tNameList"));
  EXPECT_EQ(printed(&rec, named("tNameList")),
            name_block("ab", 1) + ",\n" + name_block("c", 1) + "\n");

  // Keyed: the whole entry in braces, each name one level deeper.
  qb_proto *table = list_of("tNameTable", "tNameList");
  ASSERT_EQ(table->n_counts, 2);
  entries k;
  k.add(names, {2, 6});
  rec = k.record(table);
  EXPECT_EQ(printed(&rec, table),
            "[6] =\n{\n" + name_block("ab", 2) + ",\n" + name_block("c", 2) + "\n}\n");

  // A list of fixed arrays of lists: the fixed extent is a level of its own.
  qb_proto *pairs = list_of("tPairs", "tVec2", 0);
  // tVec2 holds three floats, just as tVec3 holds four, so the two items take six floats in a row.
  float xy[2][3] = {{1, 2, 3}, {4, 5, 6}};
  entries pp;
  pp.add(xy, {2});
  rec = pp.record(pairs);
  EXPECT_EQ(printed(&rec, pairs), "{\n\t1.000000,\n\t2.000000,\n\t3.000000\n},\n"
                                  "{\n\t4.000000,\n\t5.000000,\n\t6.000000\n}\n");
}

TEST_F(PrintTest, MoreThanOneKeyPrintsEveryKeyAndOnlyTheEntrysElements) {
  list_of("tIntList", "int");
  list_of("tIntTable", "tIntList");
  qb_proto *cube = list_of("tIntCube", "tIntTable");
  ASSERT_EQ(cube->n_counts, 3);
  ASSERT_EQ(cube->n_dims, 4);
  int32_t v[2] = {1, 2};
  entries e;
  // Only the first count is an extent. Taking the keys 5 and 9 as extents too would ask for 2 * 5
  // * 9 = 90 elements and read far past v.
  e.add(v, {2, 5, 9});
  qb_attr rec = e.record(cube);
  EXPECT_EQ(printed(&rec, cube), "[9][5] =\n{\n\t1,\n\t2\n}\n");
}

TEST_F(PrintTest, BuiltInOpaqueValuesPrintLikeTheirDerivedTypes) {
  qb_proto *opaque = named("opaque");
  // The built-in type declares no counts, yet the entry below carries one, and the printer must
  // still take its length of 3 from there.
  ASSERT_EQ(opaque->n_counts, 0);
  unsigned char bytes[3] = {1, 2, 0xff};
  entries e;
  e.add(bytes, {3});
  qb_attr rec = e.record(opaque);
  EXPECT_EQ(printed(&rec, opaque), "\t01 02 ff\n");
}

TEST_F(PrintTest, ValuesWithoutATextFormPrintNothing) {
  qb_proto *record = reg_proto_at(t_create_attribute_def("tRecord", nullptr, 0, nullptr));
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(proto_kind(record), QB_K_RECORD);
  char data[8] = {};
  EXPECT_EQ(print_single(record, data), "");
  // A record without data, and entries no buffer can match, print nothing either.
  EXPECT_EQ(print_single(named("tVec3"), nullptr), "");
  qb_proto *list = list_of("tIntList", "int");
  int32_t v[1] = {1};
  entries e;
  // A negative count, and then a null buffer with a positive count. Neither entry may leave a
  // trace, not even a separator or the final newline.
  e.add(v, {-1});
  e.add(nullptr, {3});
  qb_attr rec = e.record(list);
  EXPECT_EQ(printed(&rec, list), "");
}

TEST_F(PrintTest, LongListsPrintWhole) {
  qb_proto *list = list_of("tIntList", "int");
  std::vector<int32_t> v(100000);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = int32_t(i);
  entries e;
  e.add(v.data(), {int32_t(v.size())});
  qb_attr rec = e.record(list);
  std::string t = printed(&rec, list);
  size_t digits = 0;
  for (int32_t i = 0; i < 100000; ++i)
    digits += std::to_string(i).size();
  // The first 99999 elements are each followed by a comma and a newline, the last by a newline
  // alone. The digits add up to 488890, so the whole text is 688889 characters.
  EXPECT_EQ(t.size(), digits + 2 * 99999 + 1);
  EXPECT_EQ(t.substr(0, 6), "0,\n1,\n");
  EXPECT_EQ(t.substr(t.size() - 13), "99998,\n99999\n");
}

// Element texts against the printf forms the printer used before it wrote them itself:
// "%f" for both real kinds (a float as the double it converts to) and "%d" for ints.
std::string printf_real(double v) {
  // The longest finite text is that of -DBL_MAX: a sign, 309 digits, the point and six decimals,
  // 317 characters in all, so it fits.
  char small[512];
  snprintf(small, sizeof small, "%f", v);
  return small;
}
std::string printf_int(int32_t v) {
  char small[16];
  snprintf(small, sizeof small, "%d", int(v));
  return small;
}

// Prints values as a flush-left list of kind and compares each line with want(value).
template <class T, class Want>
void expect_printed_as(uint32_t kind, const std::vector<T> &values, Want want) {
  const int32_t n = int32_t(values.size());
  const char *cursor = reinterpret_cast<const char *>(values.data());
  // A single level prints without braces or tabs, so each line is just the element's text and its
  // separator, which is what the loop below rebuilds.
  int32_t dims[1] = {n};
  char *t = strdup("");
  ASSERT_EQ(tt_print_attr_level(&cursor, &t, kind, dims, 1, nullptr), 0);
  std::string text(t);
  free(t);
  size_t at = 0;
  for (int32_t i = 0; i < n; ++i) {
    // want runs here, after the print, so a caller that changes the rounding mode or locale must
    // keep it in force for the whole call.
    const std::string line = want(values[size_t(i)]) + (i < n - 1 ? ",\n" : "\n");
    if (text.compare(at, line.size(), line) != 0) {
      // The raw bits tell apart values whose texts look alike, such as NaNs with different
      // payloads.
      T v = values[size_t(i)];
      uint64_t bits = 0;
      memcpy(&bits, &v, sizeof v);
      // FAIL leaves only this function, so a caller that should stop as well has to check
      // HasFailure itself.
      FAIL() << "element " << i << " (bits 0x" << std::hex << bits << "): printed "
             << text.substr(at, line.size()) << " for " << line;
    }
    at += line.size();
  }
  // Catches surplus text after the last element, which the line by line comparison would not see.
  EXPECT_EQ(at, text.size());
}

template <class T> T from_bits(uint64_t bits) {
  T v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

// Doubles of every class: random bit patterns (every exponent, subnormals, infinities,
// NaNs with any sign and payload), exact ties at the sixth decimal (odd multiples of 2^-7),
// values near millionths and of every magnitude, and the edges of the exact form.
std::vector<double> sample_doubles(std::mt19937_64 &rng, size_t n) {
  // Two of the ties worked out: 0.0078125 lies midway between 0.007812 and 0.007813 and rounds to
  // the even 0.007812, while 0.0234375 rounds up to the even 0.023438.
  std::vector<double> v = {0.0,
                           -0.0,
                           HUGE_VAL,
                           -HUGE_VAL,
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::signaling_NaN(),
                           from_bits<double>(0xfff0000000000123u),
                           DBL_MIN,
                           DBL_TRUE_MIN,
                           -DBL_TRUE_MIN,
                           DBL_MAX,
                           -DBL_MAX,
                           1e300,
                           0x1p63,
                           0x1p64,
                           nextafter(0x1p64, 0.0),
                           -nextafter(0x1p64, 0.0),
                           nextafter(0x1p64, HUGE_VAL),
                           0x1p-21,
                           nextafter(0x1p-21, 0.0),
                           -0x1p-22,
                           5e-7,
                           nextafter(5e-7, 0.0),
                           nextafter(5e-7, 1.0),
                           -5e-7,
                           0.0078125,
                           0.0234375,
                           -0.0078125,
                           0.9999995,
                           999999.9999995,
                           9.9999995,
                           4.35,
                           0.1,
                           1e22,
                           1e23,
                           -1e-10};
  std::uniform_int_distribution<uint64_t> bits;
  std::uniform_int_distribution<int64_t> odd(-(int64_t(1) << 45), int64_t(1) << 45);
  std::uniform_int_distribution<int64_t> millionths(-(int64_t(1) << 50), int64_t(1) << 50);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exp10(-12, 25), step(-2, 2);
  while (v.size() < n) {
    v.push_back(from_bits<double>(bits(rng)));
    // Setting the lowest bit makes the numerator odd. It stays far below 2^53, so both the
    // conversion and the division by 128 are exact and the value is a true tie: 3 / 128 is
    // 0.0234375.
    v.push_back(double(odd(rng) | 1) / 128.0);
    // The random shift of 0 to 39 bits spreads the sizes, as unshifted values would nearly all be
    // large. The loop below then moves the value up to two neighbouring doubles away, down for a
    // negative k and up for a positive one.
    double m = double(millionths(rng) >> (bits(rng) % 40)) * 1e-6;
    for (int k = step(rng); k != 0; k += k < 0 ? 1 : -1)
      m = nextafter(m, k < 0 ? -HUGE_VAL : HUGE_VAL);
    v.push_back(m);
    v.push_back(unit(rng) * pow(10.0, exp10(rng)));
  }
  return v;
}

std::vector<float> sample_floats(std::mt19937_64 &rng, size_t n) {
  std::vector<float> v = {
      0.0f,         -0.0f,      HUGE_VALF, -HUGE_VALF, FLT_MIN,
      FLT_TRUE_MIN, FLT_MAX,    -FLT_MAX,  0x1p64f,    0x1p63f,
      1e-7f,        0.0078125f, -2.5e-7f,  1e20f,      std::numeric_limits<float>::quiet_NaN()};
  std::uniform_int_distribution<uint32_t> bits;
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exp10(-8, 12);
  while (v.size() < n) {
    v.push_back(from_bits<float>(bits(rng)));
    v.push_back(unit(rng) * float(pow(10.0, exp10(rng))));
  }
  return v;
}

TEST_F(PrintTest, RealsPrintAsPrintfFixedForm) {
  std::mt19937_64 rng(2024);
  // The generator carries on from round to round, so each round has new random values beside the
  // same fixed edge cases. The fixed seed lets a failure be repeated.
  for (int round = 0; round < 20; ++round) {
    expect_printed_as(QB_K_DOUBLE, sample_doubles(rng, 15000), printf_real);
    expect_printed_as(QB_K_FLOAT, sample_floats(rng, 10000),
                      [](float f) { return printf_real(double(f)); });
    if (HasFailure()) return;
  }
  // One element at a time (the text grows from its exact length each time), and after
  // text that is there already.
  for (double v : sample_doubles(rng, 200)) {
    const char *cursor = reinterpret_cast<const char *>(&v);
    char *t = strdup("x");
    ASSERT_EQ(tt_print_attr_elem(&cursor, &t, QB_K_DOUBLE), 0);
    // The element printer adds no separator and no newline; those come from the level printer.
    EXPECT_EQ(std::string(t), "x" + printf_real(v));
    free(t);
  }
}

TEST_F(PrintTest, IntsPrintAsPrintfDecimalForm) {
  std::vector<int32_t> v = {0, 1, -1, 9, -9, 10, -10, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  for (int64_t q = 10; q <= 1000000000; q *= 10) {
    const int32_t p = int32_t(q);
    v.insert(v.end(), {p - 1, p, p + 1, -p + 1, -p, -p - 1});
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> digits(1, 9);
  static const int32_t kTens[10] = {1,      10,      100,      1000,      10000,
                                    100000, 1000000, 10000000, 100000000, 1000000000};
  while (v.size() < 300000) // half uniform (mostly ten digits), half of 1 to 9 digits
    v.push_back(v.size() % 2 == 0 ? any(rng) : any(rng) % kTens[digits(rng)]);
  expect_printed_as(QB_K_INT, v, printf_int);
}

// The rounding mode changes printf's text; the printer follows it as printf did.
TEST_F(PrintTest, RealsFollowTheRoundingMode) {
  std::mt19937_64 rng(99);
  // Samples are drawn before the mode changes, because their own arithmetic rounds too. All three
  // modes thus see the same values.
  const std::vector<double> doubles = sample_doubles(rng, 4000);
  const std::vector<float> floats = sample_floats(rng, 2000);
  // The destructor also runs when an ASSERT returns early, so no later test inherits a changed
  // rounding mode.
  struct nearest_after {
    ~nearest_after() { fesetround(FE_TONEAREST); }
  } restore;
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(fesetround(mode), 0);
    expect_printed_as(QB_K_DOUBLE, doubles, printf_real);
    expect_printed_as(QB_K_FLOAT, floats, [](float f) { return printf_real(double(f)); });
  }
}

// The text of values as a flush-left list of kind.
template <class T> std::string list_text(uint32_t kind, const std::vector<T> &values) {
  const char *cursor = reinterpret_cast<const char *>(values.data());
  int32_t dims[1] = {int32_t(values.size())};
  char *t = strdup("");
  EXPECT_EQ(tt_print_attr_level(&cursor, &t, kind, dims, 1, nullptr), 0);
  std::string text(t);
  free(t);
  return text;
}

// Reals print as in the "C" locale whatever the locale's decimal point, in every rounding
// mode (where printf writes them, its point is put back to '.').
TEST_F(PrintTest, RealsPrintAsInTheCLocaleUnderAnyLocale) {
  std::mt19937_64 rng(98);
  const std::vector<double> doubles = sample_doubles(rng, 4000);
  const std::vector<float> floats = sample_floats(rng, 2000);
  struct nearest_after {
    ~nearest_after() { fesetround(FE_TONEAREST); }
  } restore;
  const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  std::vector<std::string> in_c;
  for (int mode : modes) {
    ASSERT_EQ(fesetround(mode), 0);
    in_c.push_back(list_text(QB_K_DOUBLE, doubles) + list_text(QB_K_FLOAT, floats));
  }
  decimal_comma_locale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with another decimal point";
  EXPECT_EQ(printf_real(2.5).find('.'), std::string::npos); // printf writes the locale's point
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(modes[k]);
    ASSERT_EQ(fesetround(modes[k]), 0);
    EXPECT_EQ(list_text(QB_K_DOUBLE, doubles) + list_text(QB_K_FLOAT, floats), in_c[k]);
  }
}

} // namespace
