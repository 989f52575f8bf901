// Value casting: stored values converted to today's prototypes element by element, by
// dimensions, under local prototypes registered from the stored base chain, and through
// saved and loaded files whose definitions changed in between.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "attr_fixture.h"
#include "store.h"
#include "store_fixture.h"

namespace {

// Codes of the reports, in order, with the first parameter of each (empty when none).
std::vector<std::string> codes(const std::vector<test_report> &reports) {
  std::vector<std::string> v;
  // The first parameter is the type's name in the cast reports, so joining it to the code lets one
  // string comparison check both. A CAST_WARN report for V becomes "E_QUARB_CAST_WARN:V", and
  // comparing whole vectors also fixes the number and order of reports.
  for (const test_report &r : reports)
    v.push_back(r.code + (r.params.empty() ? "" : ":" + r.params[0]));
  return v;
}

// Looks at the code alone, wherever it stands in the list, so it suits checks that a warning is
// present or absent. Tests that care about order or parameters compare codes() instead.
bool has_code(const std::vector<test_report> &reports, const std::string &code) {
  for (const test_report &r : reports)
    if (r.code == code) return true;
  return false;
}

// Builds stored definitions by hand, so a cast can be tested without writing a file. The stored
// name decides which of today's prototypes is found, while the stored kind and dimensions describe
// the bytes passed in.
class CastTest : public AttrTest {
protected:
  // A stored definition as a file's table holds it; its dimension list lives as long as
  // the test.
  qb_proto def(const char *name, int32_t id, uint32_t flags, int32_t base_id,
               std::initializer_list<int32_t> dims, int32_t n_counts = 0) {
    // The list is stored first and p.dims then points into it. Growth at the end of a deque leaves
    // earlier lists where they are, so a test can make several definitions and copy them into a
    // table.
    dim_store_.emplace_back(dims);
    qb_proto p{};
    // The name is borrowed, not copied: the caller's string must outlive the definition. The cast
    // away of const is only there because the field is a plain char pointer.
    p.name = const_cast<char *>(name);
    p.id = id;
    p.flags = flags;
    p.base_id = base_id;
    p.dims = dim_store_.back().data();
    p.n_dims = int32_t(dim_store_.back().size());
    p.n_counts = n_counts;
    return p;
  }
  // A stored definition of one element of the kind (opaque: a byte list).
  qb_proto scalar(const char *name, uint32_t kind) {
    // The base is -1 in both cases, so there is no chain to register a missing type from and the
    // name must already be registered. For opaque bytes the length travels in the count vector
    // that the test passes beside the buffer.
    return kind == QB_K_OPAQUE ? def(name, 50, kind, -1, {0}) : def(name, 50, kind, -1, {1});
  }
  static void *buffer(const void *bytes, size_t n) {
    // At least one byte is requested, so an empty value still has a real buffer and is not
    // mistaken for a null one. The copy must be on the heap because the cast may free it, replace
    // it or hand it back.
    void *b = calloc(n > 0 ? n : 1, 1);
    if (n > 0) memcpy(b, bytes, n);
    return b;
  }
  // Casts with the table (sorted by id) as the load context; the proto out in *p, which
  // starts as a sentinel that the cast must overwrite on every path.
  static void *cast(void *buf, qb_proto &s, std::vector<qb_proto> &table, int32_t **counts,
                    qb_proto **p) {
    // The table is where the stored base ids are looked up. An empty one is passed as null with a
    // count of 0, which is enough as long as the type's name is registered today.
    qb_load_ctx ctx{nullptr, table.empty() ? nullptr : table.data(), int32_t(table.size())};
    *p = reinterpret_cast<qb_proto *>(1);
    // The count vector goes in by address because a cast can change it: a fixed array cast to a
    // list starts with null counts and comes back with a vector.
    return tt_cast_attr_value(buf, &s, &ctx, counts, p);
  }
  // Frees a result of a cast under prototype p. A dropped value's buffer and count
  // vector are the cast's to free (store.h), so the tests free neither.
  static void release(void *buf, qb_proto *p, int32_t *counts) {
    // The value goes first, because the call that frees it is given the count vector, which must
    // still be alive then. Callers pass null when the vector is not part of the value and free it
    // themselves.
    tt_free_attr_value(buf, p, counts);
    free(counts);
  }

  // Owns every dimension list made during the test; the definitions hold only pointers into it, so
  // nothing may be removed before the last cast is done.
  std::deque<std::vector<int32_t>> dim_store_;
};

// ---------------------------------------------------------------------------------------
// The element conversion table.

const char *kind_name(uint32_t k) {
  // The names serve both as base types when prototypes are created and as the suffix of the "to_"
  // prototypes, so they must be spelled as the registry knows them. Any value not listed comes out
  // as "opaque".
  switch (k) {
  case QB_K_CHAR: return "char";
  case QB_K_INT: return "int";
  case QB_K_BOOL: return "tBool";
  case QB_K_FLOAT: return "float";
  case QB_K_DOUBLE: return "double";
  case QB_K_STRING: return "string";
  default: return "opaque";
  }
}

// One stored element: a number of the kind, a string (null allowed), or opaque bytes.
struct elem {
  // The kind decides which of the other fields counts. A double holds every int32_t and every
  // float exactly, so one number field serves all numeric kinds without rounding.
  uint32_t kind;
  double num = 0;
  const char *str = nullptr;
  std::string bytes{};
};

elem ch(int v) { return {QB_K_CHAR, double(v)}; }
elem in(int32_t v) { return {QB_K_INT, double(v)}; }
elem bo(int32_t v) { return {QB_K_BOOL, double(v)}; }
elem fl(float v) { return {QB_K_FLOAT, double(v)}; }
elem db(double v) { return {QB_K_DOUBLE, v}; }
elem st(const char *s) { return {QB_K_STRING, 0, s}; }
elem op(std::string b) { return {QB_K_OPAQUE, 0, nullptr, std::move(b)}; }

// Bytes of one element in memory; a string element is a fresh heap copy.
std::string elem_bytes(const elem &e) {
  std::string b;
  // Appends the memory image of a value, so the result has the size and byte order the element has
  // in a real buffer.
  auto put = [&b](const void *p, size_t n) { b.append(static_cast<const char *>(p), n); };
  switch (e.kind) {
  case QB_K_CHAR: {
    // Going through int first makes the narrowing to char start from a whole number: -3 ends up as
    // the byte 0xFD, which the string row for the same element expects.
    char c = char(int(e.num));
    put(&c, 1);
    break;
  }
  case QB_K_INT:
  case QB_K_BOOL: {
    int32_t i = int32_t(e.num);
    put(&i, 4);
    break;
  }
  case QB_K_FLOAT: {
    float f = float(e.num);
    put(&f, 4);
    break;
  }
  case QB_K_DOUBLE: put(&e.num, 8); break;
  case QB_K_STRING: {
    // The bytes of a string element are the pointer, not the characters. Each call makes a new
    // heap copy, so the result must go into one buffer only, whose owner then frees the string;
    // two buffers would free it twice.
    char *s = e.str != nullptr ? strdup(e.str) : nullptr;
    put(&s, sizeof s);
    break;
  }
  default: b = e.bytes;
  }
  return b;
}

// OK converts silently, WARN converts but reports possible loss, and FAIL drops the value with an
// error report and a null result.
enum outcome { OK, WARN, FAIL };

// In rows that fail or convert to a string, num is only a filler and is not compared.
struct conv_case {
  elem from;
  uint32_t to;
  outcome result;
  double num;                // expected number (to a numeric kind)
  const char *str = nullptr; // expected string (to string)
};

constexpr uint32_t C = QB_K_CHAR, I = QB_K_INT, B = QB_K_BOOL, F = QB_K_FLOAT, D = QB_K_DOUBLE,
                   S = QB_K_STRING, O = QB_K_OPAQUE;
// INT32_MIN is a power of two, so it is exact as a double and can be compared with ==.
const double kMin = double(INT32_MIN);
// NaN has no integer value; the table expects INT32_MIN for int and 0 for char, which agrees with
// going through int first, since the low byte of INT32_MIN is 0.
const float kNaN = nanf("");

// The warning depends on the pair of kinds, not on the value: int -3 fits a char and still warns.
// 300 becomes 300 - 256 = 44. Fractions are cut towards zero before the range matters, so
// 2147483647.9 gives 2147483647, while 2147483648.0 is out of range and gives INT32_MIN. A
// fraction below one therefore becomes false as a tBool. The opaque rows expect little-endian
// numbers.
const conv_case kConversions[] = {
    // char
    {ch(-3), C, OK, -3},
    {ch(-3), I, OK, -3},
    {ch(-3), B, OK, 1},
    {ch(0), B, OK, 0},
    {ch(-3), F, OK, -3},
    {ch(-3), D, OK, -3},
    {ch('x'), S, OK, 0, "x"},
    {ch(-3), S, OK, 0, "\xFD"},
    {ch('x'), O, FAIL, 0},
    // int
    {in(-3), C, WARN, -3},
    {in(300), C, WARN, 44},
    {in(-3), I, OK, -3},
    {in(-3), B, OK, 1},
    {in(0), B, OK, 0},
    {in(7), F, OK, 7},
    {in(-3), D, OK, -3},
    {in(INT32_MIN), D, OK, kMin},
    {in(1), S, FAIL, 0},
    {in(1), O, FAIL, 0},
    // tBool
    {bo(1), C, WARN, 1},
    {bo(1), I, OK, 1},
    {bo(1), B, OK, 1},
    {bo(1), F, OK, 1},
    {bo(1), D, OK, 1},
    {bo(1), S, FAIL, 0},
    {bo(1), O, FAIL, 0},
    // float
    {fl(2.75f), C, WARN, 2},
    {fl(-2.75f), I, WARN, -2},
    {fl(3e9f), I, WARN, kMin},
    {fl(-3e9f), I, WARN, kMin},
    {fl(kNaN), I, WARN, kMin},
    {fl(kNaN), C, WARN, 0},
    {fl(0.4f), B, WARN, 0},
    {fl(-3e9f), B, WARN, 1},
    {fl(2.75f), F, OK, 2.75},
    {fl(2.75f), D, OK, 2.75},
    {fl(1), S, FAIL, 0},
    {fl(1), O, FAIL, 0},
    // double
    {db(2.75), I, WARN, 2},
    {db(2147483647.9), I, WARN, 2147483647},
    {db(-2147483648.9), I, WARN, kMin},
    {db(2147483648.0), I, WARN, kMin},
    {db(1e300), I, WARN, kMin},
    {db(double(kNaN)), I, WARN, kMin},
    {db(-1.5), C, WARN, -1},
    {db(0.25), B, WARN, 0},
    {db(0.1), F, WARN, double(0.1f)},
    {db(0.1), D, OK, 0.1},
    {db(1), S, FAIL, 0},
    {db(1), O, FAIL, 0},
    // string
    {st("abc"), C, FAIL, 0},
    {st("abc"), I, FAIL, 0},
    {st("abc"), B, FAIL, 0},
    {st("abc"), F, FAIL, 0},
    {st("abc"), D, FAIL, 0},
    {st("abc"), S, OK, 0, "abc"},
    {st(nullptr), S, OK, 0, nullptr},
    {st("abc"), O, FAIL, 0},
    // opaque: bytes copied into the value, truncated or zero-padded
    {op(std::string("\x01\x02\x03\x04\x05", 5)), I, OK, 0x04030201},
    {op(std::string("\x01\x02", 2)), I, OK, 0x0201},
    {op(std::string("\x07", 1)), C, OK, 7},
    {op(std::string("\x05\x00\x00\x00", 4)), B, OK, 5}, // raw bytes, not normalised
    {op(""), D, OK, 0},
};

// A char is read as signed, so 0xFD gives -3 whether or not plain char is signed on the platform.
// The wider kinds are copied out, which avoids alignment trouble. The default branch reads eight
// bytes as a double, so string and opaque kinds must not be passed.
double read_num(const void *buf, uint32_t kind) {
  switch (kind) {
  case QB_K_CHAR: return double(*static_cast<const signed char *>(buf));
  case QB_K_INT:
  case QB_K_BOOL: {
    int32_t i;
    memcpy(&i, buf, 4);
    return double(i);
  }
  case QB_K_FLOAT: {
    float f;
    memcpy(&f, buf, 4);
    return double(f);
  }
  default: {
    double d;
    memcpy(&d, buf, 8);
    return d;
  }
  }
}

TEST_F(CastTest, ElementConversionTable) {
  // One prototype per target kind, shared by all rows. A stored definition takes the name of its
  // target but the kind of its source, which makes the cast see a type whose kind has changed.
  for (uint32_t k : {C, I, B, F, D, S, O})
    ASSERT_NE(t_create_attribute_def((std::string("to_") + kind_name(k)).c_str(), kind_name(k), 0,
                                     nullptr),
              0);
  // Drops whatever the definitions reported, so that the first row sees only the reports of its
  // own cast.
  qh_err_clear();
  // Stays empty on purpose: each name is registered, so no row needs a stored base.
  std::vector<qb_proto> table;
  for (const conv_case &c : kConversions) {
    const std::string name = std::string("to_") + kind_name(c.to);
    const std::string what =
        std::string(kind_name(c.from.kind)) + " " +
        (c.from.kind == S ? (c.from.str ? c.from.str : "(null)") : std::to_string(c.from.num)) +
        " -> " + kind_name(c.to);
    qb_proto s = scalar(name.c_str(), c.from.kind);
    std::string bytes = elem_bytes(c.from);
    // Only opaque values have a length of their own. An empty one still gets a vector, holding 0,
    // and must then fill its target with zeros.
    int32_t *counts = c.from.kind == O ? vec({int32_t(bytes.size())}) : nullptr;
    // From here on the bytes, and any string pointer among them, belong to the cast; the local
    // std::string is only a stale image of them.
    void *buf = buffer(bytes.data(), bytes.size());
    qb_proto *p = nullptr;
    void *out = cast(buf, s, table, &counts, &p);
    std::vector<test_report> reports = take_reports();
    // The prototype is expected even when the value is dropped: the type was found, and only its
    // elements could not be converted.
    EXPECT_EQ(p, proto(name.c_str())) << what;
    EXPECT_EQ(has_code(reports, "E_QUARB_CAST_WARN"), c.result == WARN) << what;
    if (c.result == FAIL) {
      EXPECT_EQ(out, nullptr) << what;
      ASSERT_FALSE(reports.empty()) << what;
      EXPECT_EQ(reports[0].code, "E_QUARB_CAST_ERROR") << what;
      EXPECT_EQ(reports[0].func, "tt_cast_attr_value") << what;
      EXPECT_EQ(reports[0].params, std::vector<std::string>{name}) << what;
      if (out != nullptr) release(out, p, counts); // a dropped value's vector went with it
      continue;
    }
    // A row that converts may warn but must report nothing else; whether it warned at all was
    // checked above.
    for (const test_report &r : reports)
      EXPECT_EQ(r.code, "E_QUARB_CAST_WARN") << what;
    ASSERT_NE(out, nullptr) << what;
    if (c.to == S) {
      char *got = nullptr;
      // The slot holds a char pointer, so it is copied out before the string can be compared. A
      // null stored string must stay null and not turn into an empty one.
      memcpy(&got, out, sizeof got);
      if (c.str == nullptr)
        EXPECT_EQ(got, nullptr) << what;
      else if (got == nullptr)
        ADD_FAILURE() << what << ": null string";
      else
        EXPECT_STREQ(got, c.str) << what;
    } else if (isnan(c.num)) {
      EXPECT_TRUE(isnan(read_num(out, c.to))) << what;
    } else {
      // Exact comparison works because the expected numbers already went through the target type:
      // the row for 0.1 to float expects double(0.1f), not 0.1.
      EXPECT_EQ(read_num(out, c.to), c.num) << what;
    }
    release(out, p, counts);
  }
}

// Opaque bytes copied into a string slot would make a pointer of them: the value is
// dropped (CAST_ERROR) or its strings stay null, never a made-up pointer.
TEST_F(CastTest, OpaqueIntoStringMakesNoPointer) {
  define("to_string", "string", 1);
  qh_err_clear();
  std::vector<qb_proto> table;
  qb_proto s = scalar("to_string", O);
  // Eight nonzero bytes fill a 64-bit pointer slot completely, so a blind copy could not pass for
  // a null string.
  const char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int32_t *counts = vec({8});
  qb_proto *p = nullptr;
  void *out = cast(buffer(bytes, 8), s, table, &counts, &p);
  std::vector<std::string> got = codes(take_reports());
  // Both permitted results are accepted. When the value is dropped, the buffer and the count
  // vector are gone too, so the test must end here without touching them.
  if (out == nullptr) {
    EXPECT_EQ(got, std::vector<std::string>{"E_QUARB_CAST_ERROR:to_string"});
    return;
  }
  char *slot = nullptr;
  memcpy(&slot, out, sizeof slot);
  EXPECT_EQ(slot, nullptr) << "the string slot holds the opaque bytes as a pointer";
  memset(out, 0, sizeof slot); // never free the made-up pointer
  release(out, p, counts);
}

// ---------------------------------------------------------------------------------------
// Dimensions.

// A value of n elements of kind k numbered first, first + 1, ...
std::string numbered(uint32_t k, int32_t n, int32_t first = 1) {
  std::string b;
  // Each element's number tells its position in the source, so the result shows which element went
  // where and padding shows up as 0. Only numeric kinds work here, since the string field is left
  // null.
  for (int32_t i = 0; i < n; ++i)
    b += elem_bytes(elem{k, double(first + i)});
  return b;
}

std::vector<double> nums_of(const void *buf, uint32_t k, int32_t n) {
  std::vector<double> v;
  // The buffer carries no length, so the caller's n must not exceed what it holds; the step
  // between elements is the size of today's kind, not of the stored one.
  const int32_t es = kind_elem_size(k);
  for (int32_t i = 0; i < n; ++i)
    v.push_back(read_num(static_cast<const char *>(buf) + i * es, k));
  return v;
}

// One change of dimensions, from a stored layout to today's definition of V.
struct dim_case {
  const char *what;
  // Stored: kind, flags beyond the kind, dims, count slots, counts (empty: none), elements.
  uint32_t skind, sflags;
  // The outermost dimension comes first and the last entry is the elements per item. A 0 stands
  // for a list whose length is in the count vector: {0, 3, 1} with a count of 3 is three rows of
  // three, or 9 elements.
  std::vector<int32_t> sdims;
  int32_t sslots;
  std::vector<int32_t> scounts;
  int32_t n_src;
  // Today's prototype "V" from these definitions (base, dim) in order, the last one V.
  std::vector<std::pair<const char *, int32_t>> chain;
  // Expected: elements of today's kind, count vector (empty: none), warning.
  std::vector<double> want;
  // Also tells the test what today's prototype is: an empty vector means that V must not be a
  // list.
  std::vector<int32_t> want_counts;
  bool warn;
};

TEST_F(CastTest, DimensionChanges) {
  // Each dimension is cut or padded by itself, and the flat element order is not kept. The 2 x 3
  // value has rows 1 2 3 and 4 5 6; as a list of 2-arrays each row loses its end, giving 1 2 4 5
  // with a count of 2. The 4 x 2 value has rows 1 2, 3 4, 5 6 and 7 8; as a fixed 3 it keeps the
  // first element of the first three rows, giving 1 3 5.
  const dim_case cases[] = {
      {"fixed 3 -> fixed 4",
       F,
       QB_F_FIXED,
       {3, 1},
       0,
       {},
       3,
       {{"float", 4}},
       {1, 2, 3, 0},
       {},
       false},
      {"fixed 3 -> fixed 2", F, QB_F_FIXED, {3, 1}, 0, {}, 3, {{"float", 2}}, {1, 2}, {}, false},
      {"fixed 3 -> single", F, QB_F_FIXED, {3, 1}, 0, {}, 3, {{"float", 1}}, {1}, {}, false},
      {"list 5 -> fixed 3", F, QB_F_LIST, {0, 1}, 1, {5}, 5, {{"float", 3}}, {1, 2, 3}, {}, false},
      {"list 2 -> fixed 3", F, QB_F_LIST, {0, 1}, 1, {2}, 2, {{"float", 3}}, {1, 2, 0}, {}, false},
      {"fixed 3 int -> list of float",
       I,
       QB_F_FIXED,
       {3, 1},
       0,
       {},
       3,
       {{"float", 0}},
       {1, 2, 3},
       {3},
       false},
      {"list 4 float -> list of int",
       F,
       QB_F_LIST,
       {0, 1},
       1,
       {4},
       4,
       {{"int", 0}},
       {1, 2, 3, 4},
       {4},
       true},
      {"empty list -> list of int", F, QB_F_LIST, {0, 1}, 1, {0}, 0, {{"int", 0}}, {}, {0}, false},
      {"single -> fixed 3", I, 0, {1}, 0, {}, 1, {{"int", 3}}, {1, 0, 0}, {}, false},
      {"fixed 3 -> 4 x 4: element i into row i, column 0",
       F,
       QB_F_FIXED,
       {3, 1},
       0,
       {},
       3,
       {{"float", 4}, {"W", 4}},
       {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},
       {},
       false},
      {"4 x 2 -> fixed 3: column 0",
       I,
       QB_F_FIXED,
       {4, 2, 1},
       0,
       {},
       8,
       {{"int", 3}},
       {1, 3, 5},
       {},
       false},
      {"2 x 3 -> list of 2-arrays",
       I,
       QB_F_FIXED,
       {2, 3, 1},
       0,
       {},
       6,
       {{"int", 2}, {"W", 0}},
       {1, 2, 4, 5},
       {2},
       false},
      {"list of 3-arrays -> 2 x 2",
       I,
       QB_F_FIXED | QB_F_LIST,
       {0, 3, 1},
       1,
       {3},
       9,
       {{"int", 2}, {"W", 2}},
       {1, 2, 4, 5},
       {},
       false},
  };
  for (const dim_case &c : cases) {
    // Today's definitions: W the inner one when the chain has two, V the outer.
    ASSERT_TRUE(c.chain.size() == 1 || c.chain.size() == 2) << c.what;
    // W has to exist before V names it as its base.
    if (c.chain.size() == 2) define("W", c.chain[0].first, c.chain[0].second);
    define("V", c.chain.size() == 2 ? "W" : c.chain[0].first, c.chain.back().second);
    qb_proto *v = proto("V");
    ASSERT_NE(v, nullptr) << c.what;
    qh_err_clear();

    // Built field by field because def() takes an initializer list and the dimensions here are a
    // vector. The base id 39 is in no table, which does no harm since V is found by name.
    dim_store_.emplace_back(c.sdims);
    qb_proto s{};
    s.name = const_cast<char *>("V");
    s.id = 40;
    s.flags = c.skind | c.sflags;
    s.base_id = 39;
    s.dims = dim_store_.back().data();
    s.n_dims = int32_t(c.sdims.size());
    s.n_counts = c.sslots;
    std::string bytes = numbered(c.skind, c.n_src);
    int32_t *counts = nullptr;
    // The vector stays null for stored values without a list. Otherwise it is a heap copy, since
    // the cast may free or replace it.
    if (!c.scounts.empty()) {
      counts = static_cast<int32_t *>(malloc(sizeof(int32_t) * c.scounts.size()));
      memcpy(counts, c.scounts.data(), sizeof(int32_t) * c.scounts.size());
    }
    std::vector<qb_proto> table;
    qb_proto *p = nullptr;
    void *out = cast(buffer(bytes.data(), bytes.size()), s, table, &counts, &p);
    std::vector<test_report> reports = take_reports();
    EXPECT_EQ(p, v) << c.what;
    // Losing elements to a smaller dimension is silent, as in fixed 3 to fixed 2. The one row that
    // warns does so because its kind goes from float to int.
    EXPECT_EQ(codes(reports),
              c.warn ? std::vector<std::string>{"E_QUARB_CAST_WARN:V"} : std::vector<std::string>{})
        << c.what;
    if (out != nullptr) {
      EXPECT_EQ(nums_of(out, proto_kind(v), int32_t(c.want.size())), c.want) << c.what;
      if (c.want_counts.empty()) {
        EXPECT_FALSE(proto_is_multi(v)) << c.what;
      } else {
        ASSERT_NE(counts, nullptr) << c.what;
        EXPECT_EQ(std::vector<int32_t>(counts, counts + c.want_counts.size()), c.want_counts)
            << c.what;
      }
      // A list is released together with its counts. For a fixed result the vector is not part of
      // the value, so it is kept out of this call and whatever pointer is left is freed on the
      // next line; exactly one of the two lines frees it.
      release(out, v, proto_is_multi(v) ? counts : nullptr);
      if (!proto_is_multi(v)) free(counts);
    } else {
      ADD_FAILURE() << c.what << ": dropped";
    }
    // A fresh registry for the next case.
    reg_destroy();
    // V and W are defined anew in each case, so the old registry must go. The value was released
    // before that, because freeing it needs its prototype.
    ASSERT_EQ(reg_create(), 0);
    qh_err_clear();
  }
}

// Strings move over, extra ones are released, missing ones are null; chars become
// one-character strings.
TEST_F(CastTest, StringElementsMoveOver) {
  define("S3", "string", 3);
  define("S1", "string", 1);
  define("SC", "string", 2);
  qh_err_clear();
  std::vector<qb_proto> table;
  struct row {
    const char *name;
    std::vector<const char *> want;
  } rows[] = {{"S3", {"a", nullptr, nullptr}}, {"S1", {"a"}}};
  for (const row &r : rows) {
    // Two stored strings, the second one null. Against three slots the third is padded with null,
    // and against one slot only "a" remains; neither change is reported.
    qb_proto s = def(r.name, 40, S | QB_F_FIXED, 39, {2, 1});
    char **src = strings({"a", nullptr});
    qb_proto *p = nullptr;
    int32_t *counts = nullptr;
    void *out = cast(src, s, table, &counts, &p);
    EXPECT_TRUE(take_reports().empty()) << r.name;
    ASSERT_NE(out, nullptr) << r.name;
    auto **got = static_cast<char **>(out);
    for (size_t i = 0; i < r.want.size(); ++i)
      if (r.want[i] == nullptr)
        EXPECT_EQ(got[i], nullptr) << r.name << " " << i;
      else
        EXPECT_STREQ(got[i], r.want[i]) << r.name << " " << i;
    release(out, p, nullptr);
  }
  // Three chars meet two string slots: each char becomes a string of its own, not one string
  // "xyz", and the third is cut.
  qb_proto s = def("SC", 40, C | QB_F_FIXED, 39, {3, 1});
  qb_proto *p = nullptr;
  int32_t *counts = nullptr;
  void *out = cast(buffer("xyz", 3), s, table, &counts, &p);
  EXPECT_TRUE(take_reports().empty());
  ASSERT_NE(out, nullptr);
  auto **got = static_cast<char **>(out);
  EXPECT_STREQ(got[0], "x");
  EXPECT_STREQ(got[1], "y");
  release(out, p, nullptr);
}

// Opaque bytes into an opaque-based fixed layout and into numbers: truncated or padded.
TEST_F(CastTest, OpaqueBytesTruncatedAndPadded) {
  define("I2", "int", 2);
  qh_err_clear();
  std::vector<qb_proto> table;
  // The prototype holds two ints, 8 bytes. Of 12 bytes the last 4 are cut. With 5 bytes the second
  // int has one byte of its own and three zeros, giving 2. With 2 bytes the first int is 1 + 256 =
  // 257 and the second is all padding.
  struct row {
    std::string bytes;
    std::vector<double> want;
  } rows[] = {
      {std::string("\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00", 12), {1, 2}},
      {std::string("\x01\x00\x00\x00\x02", 5), {1, 2}},
      {std::string("\x01\x01", 2), {257, 0}},
  };
  for (const row &r : rows) {
    qb_proto s = scalar("I2", O);
    int32_t *counts = vec({int32_t(r.bytes.size())});
    qb_proto *p = nullptr;
    void *out = cast(buffer(r.bytes.data(), r.bytes.size()), s, table, &counts, &p);
    EXPECT_TRUE(take_reports().empty()) << r.bytes.size();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(nums_of(out, I, 2), r.want) << r.bytes.size();
    // Today's type is a fixed array, so the byte count is not part of the value and is freed apart
    // from it.
    release(out, p, nullptr);
    free(counts);
  }
}

TEST_F(CastTest, ListOfListsWhoseDefinitionChangedIsDropped) {
  define("FL", "float", 0);
  define("LL", "FL", 0);
  define("L1", "float", 0);
  qh_err_clear();
  std::vector<qb_proto> table;
  // The kind is float on both sides, so only the nesting of the lists differs. Once lists are
  // nested, a change in their number drops the value, unlike a single list, which can be cast to a
  // fixed array and back.
  struct row {
    const char *name;
    std::vector<int32_t> sdims;
    int32_t slots;
    std::vector<int32_t> counts;
  } rows[] = {
      {"L1", {0, 0, 1}, 2, {2, 7}}, // stored list of lists, today's one list
      {"LL", {0, 1}, 1, {2}},       // stored one list, today's list of lists
      {"LL", {0, 0, 0, 1}, 3, {2, 7, 8}},
  };
  for (const row &r : rows) {
    dim_store_.emplace_back(r.sdims);
    qb_proto s{};
    s.name = const_cast<char *>(r.name);
    s.id = 40;
    s.flags = F | QB_F_LIST;
    s.base_id = 39;
    s.dims = dim_store_.back().data();
    s.n_dims = int32_t(r.sdims.size());
    s.n_counts = r.slots;
    int32_t *counts = static_cast<int32_t *>(malloc(sizeof(int32_t) * r.counts.size()));
    memcpy(counts, r.counts.data(), sizeof(int32_t) * r.counts.size());
    std::string bytes = numbered(F, 2);
    qb_proto *p = nullptr;
    void *out = cast(buffer(bytes.data(), bytes.size()), s, table, &counts, &p);
    EXPECT_EQ(out, nullptr) << r.name;
    // A code of its own tells this case from elements that cannot be converted. The null result
    // means that the buffer and the counts have been freed as well.
    EXPECT_EQ(codes(take_reports()),
              std::vector<std::string>{std::string("E_QUARB_CAST_LIST:") + r.name});
  }
}

// Equal kinds and dimensions keep the buffer and the count vector whatever the id,
// flags and base.
TEST_F(CastTest, EqualLayoutsKeepTheBuffer) {
  define("FL", "float", 0);
  define("F3", "float", 3);
  qh_err_clear();
  std::vector<qb_proto> table;
  // Id, mark flag and base are chosen to differ from today's definition, and the table is empty,
  // so the stored base leads nowhere. Only kind and dimensions may decide.
  qb_proto list = def("FL", 7, F | QB_F_LIST | QB_F_PMARK, 3, {0, 1}, 1);
  qb_proto fixed = def("F3", 8, F | QB_F_TMARK, -1, {3});
  for (qb_proto *s : {&list, &fixed}) {
    std::string bytes = numbered(F, 3);
    void *buf = buffer(bytes.data(), bytes.size());
    int32_t *counts = s == &list ? vec({3}) : nullptr;
    int32_t *before = counts;
    qb_proto *p = nullptr;
    void *out = cast(buf, *s, table, &counts, &p);
    EXPECT_TRUE(take_reports().empty()) << s->name;
    // Comparing pointers, not contents, proves that nothing was copied; the same goes for the
    // count vector below.
    EXPECT_EQ(out, buf) << s->name;
    EXPECT_EQ(counts, before) << s->name;
    EXPECT_EQ(p, proto(s->name));
    release(out, p, counts);
  }
}

// ---------------------------------------------------------------------------------------
// Local prototypes.

TEST_F(CastTest, MissingFixedArrayRegistersALocalPrototype) {
  // Loc4 is unknown today, but its stored base 5 leads to "float", which is known. That is enough
  // to rebuild the type with its four elements.
  std::vector<qb_proto> table{def("float", 5, F, -1, {1}),
                              def("Loc4", 9, F | QB_F_FIXED, 5, {4, 1})};
  std::string bytes = numbered(F, 4);
  void *buf = buffer(bytes.data(), bytes.size());
  int32_t *counts = nullptr;
  qb_proto *p = nullptr;
  void *out = cast(buf, table[1], table, &counts, &p);
  // The value is kept whole, yet the new prototype is reported, so a load never gains a type
  // silently.
  EXPECT_EQ(codes(take_reports()), std::vector<std::string>{"E_QUARB_TEMP_PROTO:Loc4"});
  EXPECT_EQ(out, buf);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, proto("Loc4"));
  EXPECT_NE(p->flags & QB_F_LOCAL, 0u);
  EXPECT_EQ(proto_kind(p), F);
  EXPECT_EQ(std::vector<int32_t>(p->dims, p->dims + p->n_dims), (std::vector<int32_t>{4, 1}));
  // The stored base id 5 means something only inside the table. The new prototype must carry the
  // id that "float" has today, found by name.
  EXPECT_EQ(p->base_id, id_of("float"));
  EXPECT_EQ(nums_of(out, F, 4), (std::vector<double>{1, 2, 3, 4}));
  release(out, p, nullptr);
}

// A chain of missing entries: each registered from the deepest up, local, with its
// stored layout, and the value unchanged.
TEST_F(CastTest, MissingChainsRegisterEveryEntry) {
  // Each row holds the whole stored chain; the entries expected in registered are those that
  // today's registry lacks, base first.
  struct row {
    const char *what;
    std::vector<qb_proto> table; // sorted by id; the last one is cast
    std::vector<std::string> registered;
    int32_t n_counts;
  };
  std::vector<row> rows;
  rows.push_back({"list over a missing fixed base",
                  {def("float", 5, F, -1, {1}), def("B3", 6, F | QB_F_FIXED, 5, {3, 1}),
                   def("LB", 7, F | QB_F_FIXED | QB_F_LIST, 6, {0, 3, 1}, 1)},
                  {"B3", "LB"},
                  1});
  // The alias adds no dimension, so its stored layout equals that of its base, yet it still needs
  // an entry of its own.
  rows.push_back({"alias of a missing fixed array",
                  {def("float", 5, F, -1, {1}), def("B3", 6, F | QB_F_FIXED, 5, {3, 1}),
                   def("Al", 7, F | QB_F_FIXED, 6, {3, 1})},
                  {"B3", "Al"},
                  0});
  // The outer dimension is stored as -4 and has a count slot like the 0 below it, so this value
  // carries two counts.
  rows.push_back({"fixed array over a missing list (a bounded list)",
                  {def("float", 5, F, -1, {1}), def("FL", 6, F | QB_F_LIST, 5, {0, 1}, 1),
                   def("B4", 7, F | QB_F_FIXED | QB_F_LIST, 6, {-4, 0, 1}, 2)},
                  {"FL", "B4"},
                  2});
  // "int" is found by name and not registered again, so only MyInt is reported.
  rows.push_back({"missing base kind name over a registered kind",
                  {def("int", 2, I, -1, {1}), def("MyInt", 8, I, 2, {1})},
                  {"MyInt"},
                  0});
  for (row &r : rows) {
    qb_proto &s = r.table.back();
    // Elements: 3 for B3-like layouts, counts as the slots need.
    int32_t *counts = nullptr;
    int32_t n = 3;
    // Two rows of three make 6 elements. With two slots, the 3 and 1 make 3 elements in all.
    if (r.n_counts == 1) counts = vec({2}), n = 6;
    if (r.n_counts == 2) counts = vec({3, 1}), n = 3;
    if (s.dims[0] == 1) n = 1;
    // The int row gets float bytes too. Both are four bytes wide and this test compares only
    // pointers, so the content does not matter.
    std::string bytes = numbered(F, n);
    void *buf = buffer(bytes.data(), bytes.size());
    int32_t *before = counts;
    qb_proto *p = nullptr;
    void *out = cast(buf, s, r.table, &counts, &p);
    // The order is part of the check: a base has to be registered first, because the entry above
    // it needs the base's new id.
    std::vector<std::string> want;
    for (const std::string &name : r.registered)
      want.push_back("E_QUARB_TEMP_PROTO:" + name);
    EXPECT_EQ(codes(take_reports()), want) << r.what;
    EXPECT_EQ(out, buf) << r.what;
    EXPECT_EQ(counts, before) << r.what;
    ASSERT_NE(p, nullptr) << r.what;
    EXPECT_EQ(p, proto(s.name)) << r.what;
    EXPECT_EQ(std::vector<int32_t>(p->dims, p->dims + p->n_dims),
              std::vector<int32_t>(s.dims, s.dims + s.n_dims))
        << r.what;
    EXPECT_EQ(proto_count_slots(p), proto_count_slots(&s)) << r.what;
    for (const std::string &name : r.registered) {
      qb_proto *e = proto(name.c_str());
      ASSERT_NE(e, nullptr) << r.what << " " << name;
      EXPECT_NE(e->flags & QB_F_LOCAL, 0u) << r.what << " " << name;
    }
    // Each entry's base is the one registered for the entry below it.
    if (r.registered.size() == 2) {
      // The stored ids 6 and 7 cannot be used as they are; the link between the two entries has to
      // be made again with today's ids.
      EXPECT_EQ(p->base_id, id_of(r.registered[0].c_str())) << r.what;
    }
    if (out != nullptr) release(out, p, counts);
    // Local prototypes would otherwise be found by the next row, which expects to register B3
    // itself.
    reg_destroy();
    ASSERT_EQ(reg_create(), 0);
    qh_err_clear();
  }
}

TEST_F(CastTest, RegisteredBaseWithOtherDimensionsDropsTheValue) {
  // Today's B3 has five elements, while the stored rows have three. A local LB over it would read
  // the six stored floats in rows of five, so the type must be refused.
  define("B3", "float", 5);
  qh_err_clear();
  std::vector<qb_proto> table{def("float", 5, F, -1, {1}), def("B3", 6, F | QB_F_FIXED, 5, {3, 1}),
                              def("LB", 7, F | QB_F_FIXED | QB_F_LIST, 6, {0, 3, 1}, 1)};
  std::string bytes = numbered(F, 6);
  int32_t *counts = vec({2});
  qb_proto *p = nullptr;
  void *out = cast(buffer(bytes.data(), bytes.size()), table[2], table, &counts, &p);
  std::vector<test_report> reports = take_reports();
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(p, nullptr);
  // A refused type leaves nothing behind; an entry with the wrong layout would be found by name
  // for the next value.
  EXPECT_EQ(proto("LB"), nullptr);
  ASSERT_EQ(reports.size(), 1u) << codes(reports).size();
  EXPECT_EQ(reports[0].code, "E_QUARB_CAST_FAILED");
  // The report comes from the registration and not from the cast itself, and it names the lost
  // type first and the clashing base second.
  EXPECT_EQ(reports[0].func, "tt_register_local_attr");
  EXPECT_EQ(reports[0].params, (std::vector<std::string>{"LB", "B3"}));
}

TEST_F(CastTest, LoopingChainIsRefused) {
  struct row {
    const char *what;
    std::vector<qb_proto> table;
  };
  std::vector<row> rows;
  // A has base 7, which is B, and B has base 6, which is A again. Following the base ids without a
  // stop would never end.
  rows.push_back(
      {"A over B over A", {def("A", 6, F | QB_F_FIXED, 7, {3, 1}), def("B", 7, F, 6, {1})}});
  rows.push_back({"A over itself", {def("A", 6, F | QB_F_FIXED, 6, {3, 1})}});
  // The registry is not rebuilt between the rows, so the second one also relies on the first
  // having registered nothing.
  for (row &r : rows) {
    std::string bytes = numbered(F, 3);
    int32_t *counts = nullptr;
    qb_proto *p = nullptr;
    void *out = cast(buffer(bytes.data(), bytes.size()), r.table[0], r.table, &counts, &p);
    std::vector<test_report> reports = take_reports();
    EXPECT_EQ(out, nullptr) << r.what;
    EXPECT_EQ(p, nullptr) << r.what;
    ASSERT_FALSE(reports.empty()) << r.what;
    EXPECT_EQ(reports[0].code, "E_QUARB_CAST_FAILED") << r.what;
    ASSERT_FALSE(reports[0].params.empty()) << r.what;
    EXPECT_EQ(reports[0].params[0], "A") << r.what;
    EXPECT_EQ(proto("A"), nullptr) << r.what;
    EXPECT_EQ(proto("B"), nullptr) << r.what;
    if (out != nullptr) release(out, p, counts);
  }
}

TEST_F(CastTest, MissingTypeWithoutBaseIsDropped) {
  std::vector<qb_proto> table;
  // With no registered name and no base there is nothing to build a local prototype from, so the
  // name is reported as undefined, a different code from that of a chain that fails.
  qb_proto s = def("Nowhere", 9, I, -1, {1});
  int32_t v = 5;
  int32_t *counts = nullptr;
  qb_proto *p = nullptr;
  void *out = cast(buffer(&v, 4), s, table, &counts, &p);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(codes(take_reports()), std::vector<std::string>{"E_QUARB_UNDEFINED_NAME:Nowhere"});
}

// With the fixed-id flag the prototype of the stored id is today's, whatever its name.
TEST_F(CastTest, FixedIdFindsThePrototypeById) {
  int32_t id = 0;
  t_create_attribute_def("Renamed", "float", 0, &id);
  ASSERT_NE(id, 0);
  qh_err_clear();
  std::vector<qb_proto> table;
  // "Before" is not registered, so only the id can lead to the prototype. The stored kind is int
  // and today's is float, so the value is still converted after the lookup, and 7 becomes 7.0
  // without a warning.
  qb_proto s = def("Before", id, I | QB_F_FIXED_ID, -1, {1});
  int32_t v = 7;
  int32_t *counts = nullptr;
  qb_proto *p = nullptr;
  void *out = cast(buffer(&v, 4), s, table, &counts, &p);
  EXPECT_TRUE(take_reports().empty());
  EXPECT_EQ(p, proto("Renamed"));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(read_num(out, F), 7.0);
  release(out, p, nullptr);

  // An id no slot holds finds nothing (and a type without base is not registered).
  qb_proto far = def("GoneById", reg_slot_count() + 5, I | QB_F_FIXED_ID, -1, {1});
  out = cast(buffer(&v, 4), far, table, &counts, &p);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(codes(take_reports()), std::vector<std::string>{"E_QUARB_UNDEFINED_NAME:GoneById"});
}

// ---------------------------------------------------------------------------------------
// Through files: saved under one set of definitions, loaded under another.

class CastFileTest : public CastTest {
protected:
  // The two sets are created in different orders, so a match by position would pair the wrong
  // types. P_ll_base is also left out of the changed set, but no local prototype is made for it,
  // because P_ll itself is found by name.
  static void define_all(bool changed) {
    if (!changed) {
      define("P_int", "int", 1);
      define("P_f3", "float", 3);
      define("P_list", "int", 0);
      define("P_str", "string", 1);
      define("P_b3", "float", 3);
      define("P_gone", "P_b3", 2);
      define("P_same", "double", 1);
      define("P_ll_base", "int", 0);
      define("P_ll", "P_ll_base", 0);
    } else {
      define("P_same", "double", 1);
      define("P_int", "double", 1); // int -> double
      define("P_f3", "int", 2);     // float[3] -> int[2]: warns
      define("P_list", "float", 4); // list of int -> float[4]
      define("P_str", "char", 1);   // string -> char: dropped
      define("P_ll", "int", 0);     // list of lists -> list: dropped
      // P_gone and P_b3 left out: registered locally
    }
  }
};

TEST_F(CastFileTest, LoadUnderChangedDefinitions) {
  define_all(false);
  temp_stream file("quarb_cast_");
  ASSERT_NE(file.get(), nullptr);
  {
    // The inner block ends the life of both objects before the registry is destroyed, while the
    // prototypes of their values still exist.
    test_obj o;
    float f3[3] = {1.5f, 2.5f, -3.5f};
    int32_t list[3] = {4, 5, 6};
    float gone[6] = {1, 2, 3, 4, 5, 6};
    int32_t ll[2] = {8, 9};
    ASSERT_EQ(t_set_val(o.cell(), id_of("P_int"), 42), 1);
    ASSERT_EQ(t_set_val(o.cell(), id_of("P_f3"), f3), 1);
    ASSERT_EQ(t_set_val(o.cell(), id_of("P_list"), 3, list), 1);
    ASSERT_EQ(t_set_val(o.cell(), id_of("P_str"), "hello"), 1);
    ASSERT_EQ(t_set_val(o.cell(), id_of("P_gone"), gone), 1);
    ASSERT_EQ(t_set_val(o.cell(), id_of("P_same"), 2.25), 1);
    // A list of lists takes one count per level before the data: one and two here, for the two
    // ints.
    ASSERT_EQ(t_set_val(o.cell(), id_of("P_ll"), 1, 2, ll), 1) << codes(take_reports()).size();
    // The definitions are written once, ahead of both objects. Reading has to follow the same
    // order: the table, the first object, then the second.
    ASSERT_EQ(t_store_attrs_definition(file.get()), 0);
    ASSERT_EQ(t_write_attrs(file.get(), o.cell(), 0), 1);
    // A second object: the local prototype registered for the first is reused.
    test_obj o2;
    // Changing one element tells the second object's value from the first one's after loading.
    gone[0] = 7;
    ASSERT_EQ(t_set_val(o2.cell(), id_of("P_gone"), gone), 1);
    ASSERT_EQ(t_set_val(o2.cell(), id_of("P_str"), "again"), 1);
    ASSERT_EQ(t_write_attrs(file.get(), o2.cell(), 0), 1);
    ASSERT_TRUE(take_reports().empty());
  }
  reg_destroy();
  ASSERT_EQ(reg_create(), 0);
  define_all(true);
  qh_err_clear();

  // Goes back to the definitions; a stream open for both also needs a repositioning between
  // writing and reading.
  rewind(file.get());
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  ASSERT_EQ(t_load_attrs_definition(file.get(), &defs, &n_defs), 0) << codes(take_reports()).size();
  test_obj o;
  qb_load_ctx ctx{nullptr, nullptr, 0};
  int32_t n = t_read_attrs(file.get(), &ctx, defs, n_defs);
  // The loaded attributes hang on the context; handing the head to the object lets the getters
  // find them through its cell.
  o.head = ctx.head;
  std::vector<std::string> got = codes(take_reports());
  // Seven values were written, and P_str and P_ll are dropped. A warning or a local prototype does
  // not cost a value.
  EXPECT_EQ(n, 5);

  // Reports: one per changed value, in the order the values were written, then the
  // count check (7 stored, 5 loaded).
  EXPECT_EQ(got,
            (std::vector<std::string>{"E_QUARB_CAST_WARN:P_f3", "E_QUARB_CAST_ERROR:P_str",
                                      "E_QUARB_TEMP_PROTO:P_b3", "E_QUARB_TEMP_PROTO:P_gone",
                                      "E_QUARB_CAST_LIST:P_ll", "E_QUARB_DATA_INCONSISTANT:7"}));

  double d = 0;
  ASSERT_EQ(t_get_val(o.cell(), id_of("P_int"), &d), 1);
  EXPECT_EQ(d, 42.0);
  ASSERT_EQ(t_get_val(o.cell(), id_of("P_same"), &d), 1);
  EXPECT_EQ(d, 2.25);
  int32_t i2[2] = {0, 0};
  ASSERT_EQ(t_get_val(o.cell(), id_of("P_f3"), i2), 1);
  // 1.5 and 2.5 lose their fractions, and the third stored element, -3.5, has no place in int[2].
  EXPECT_EQ(i2[0], 1);
  EXPECT_EQ(i2[1], 2);
  // Filled with 9 so that the 0 in the last place must come from the loaded value and not from the
  // array's starting content.
  float f4[4] = {9, 9, 9, 9};
  ASSERT_EQ(t_get_val(o.cell(), id_of("P_list"), f4), 1);
  EXPECT_EQ(std::vector<float>(f4, f4 + 4), (std::vector<float>{4, 5, 6, 0}));
  float g6[6] = {};
  // Nothing in this test defined the type again, so its prototype exists only because the load
  // made it.
  qb_proto *gone = proto("P_gone");
  ASSERT_NE(gone, nullptr);
  EXPECT_NE(gone->flags & QB_F_LOCAL, 0u);
  ASSERT_EQ(t_get_val(o.cell(), gone->id, g6), 1);
  EXPECT_EQ(std::vector<float>(g6, g6 + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t_is_in_attlist(o.cell(), id_of("P_str")), 0);
  EXPECT_EQ(t_is_in_attlist(o.cell(), id_of("P_ll")), 0);

  test_obj o2;
  qb_load_ctx ctx2{nullptr, nullptr, 0};
  // Starts where the first read stopped. It can succeed only if the bytes of the dropped values
  // were read past as well.
  EXPECT_EQ(t_read_attrs(file.get(), &ctx2, defs, n_defs), 1);
  o2.head = ctx2.head;
  // No prototype report appears this time, because P_gone is now registered. Of the two stored
  // values only that one is kept.
  EXPECT_EQ(codes(take_reports()),
            (std::vector<std::string>{"E_QUARB_CAST_ERROR:P_str", "E_QUARB_DATA_INCONSISTANT:2"}));
  t_free_attrs_definition(&defs, n_defs);
  // The table the local prototype was built from has just been freed, and the value is still read
  // through the prototype below, so neither may depend on it. The same pointer shows that the
  // second object did not register the type again.
  EXPECT_EQ(proto("P_gone"), gone);
  ASSERT_EQ(t_get_val(o2.cell(), gone->id, g6), 1);
  EXPECT_EQ(g6[0], 7.0f);
}

// A lost type whose stored base is today defined with other dimensions is dropped, and
// the values after it still load.
TEST_F(CastFileTest, LostTypeOverARedefinedBaseIsDropped) {
  define("P_b3", "float", 3);
  define("P_gone", "P_b3", 2);
  define("P_int", "int", 1);
  temp_stream file("quarb_cast_");
  ASSERT_NE(file.get(), nullptr);
  {
    test_obj o;
    float gone[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(t_set_val(o.cell(), id_of("P_gone"), gone), 1);
    // Written after the value that will be lost, so it loads properly only if the reader steps
    // over exactly the dropped bytes.
    ASSERT_EQ(t_set_val(o.cell(), id_of("P_int"), 9), 1);
    ASSERT_EQ(t_store_attrs_definition(file.get()), 0);
    ASSERT_EQ(t_write_attrs(file.get(), o.cell(), 0), 1);
  }
  reg_destroy();
  ASSERT_EQ(reg_create(), 0);
  define("P_int", "int", 1);
  // The stored P_gone is two rows of three floats, which do not fit a base that now has five, so
  // no local prototype can be made for it.
  define("P_b3", "float", 5);
  qh_err_clear();

  rewind(file.get());
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  ASSERT_EQ(t_load_attrs_definition(file.get(), &defs, &n_defs), 0);
  qb_load_ctx ctx{nullptr, nullptr, 0};
  int32_t n = t_read_attrs(file.get(), &ctx, defs, n_defs);
  test_obj o;
  o.head = ctx.head;
  std::vector<test_report> reports = take_reports();
  // The reports and the loaded attributes are used after this, so they must not point into the
  // table.
  t_free_attrs_definition(&defs, n_defs);
  // Only P_int is left of the two stored values, which also explains the count report that follows
  // the failed cast.
  EXPECT_EQ(n, 1);
  ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(codes(reports));
  EXPECT_EQ(reports[0].code, "E_QUARB_CAST_FAILED");
  EXPECT_EQ(reports[0].params, (std::vector<std::string>{"P_gone", "P_b3"}));
  EXPECT_EQ(reports[1].code, "E_QUARB_DATA_INCONSISTANT");
  EXPECT_EQ(proto("P_gone"), nullptr);
  EXPECT_EQ(get_int(o.cell(), id_of("P_int")), 9);
}

} // namespace
