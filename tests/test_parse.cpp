// Parse mode: separators by kind, conversions, in-place tokens, and bad text (no tokens,
// fewer tokens, numbers out of range, malformed bytes, long tokens, any bytes).
#include <math.h>
#include <stdlib.h>
#include <string.h>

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

qb_proto *array_of(const char *name, const char *base, int32_t dim) {
  int32_t id = t_create_attribute_array_def(name, base, dim, 0, nullptr);
  EXPECT_NE(id, 0) << name;
  return reg_proto_at(id);
}

// Parses a heap copy of exactly text's bytes (and its zero) into buf, so that a read past
// the text's end is caught by the address sanitizer.
int32_t parse(qb_proto *p, void *buf, const std::string &text, int32_t *counts = nullptr) {
  char *t = static_cast<char *>(malloc(text.size() + 1));
  memcpy(t, text.c_str(), text.size() + 1);
  int32_t rc = tt_parse_attr_value(buf, t, p, counts, proto_kind(p));
  free(t);
  return rc;
}

std::vector<std::string> strings_of(char **v, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(v[i] ? v[i] : "<null>");
    free(v[i]);
  }
  return out;
}

class ParseTest : public RegistryTest {};

TEST_F(ParseTest, SeparatorsOfNumbersAreBlankCommaSemicolonTabNewline) {
  qb_proto *three = array_of("tInt3", "int", 3);
  for (const char *text : {"1, 2;3", "  1 \t\n 2\n\n3  ", ",,1;;2\t\t3,,", "1 2 3 4"}) {
    SCOPED_TRACE(text);
    int32_t v[3] = {};
    EXPECT_EQ(parse(three, v, text), 0);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{1, 2, 3}));
  }
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(ParseTest, StringsAreWholeLines) {
  qb_proto *list = named("tStringList");
  int32_t counts[1] = {2};
  char *v[2] = {};
  EXPECT_EQ(parse(list, v, "two  words\nx, y;z\n", counts), 0);
  EXPECT_EQ(strings_of(v, 2), (std::vector<std::string>{"two  words", "x, y;z"}));
  // A carriage return is no separator: it stays at the end of each string.
  EXPECT_EQ(parse(list, v, "\n\na b\r\nc\r\n", counts), 0);
  EXPECT_EQ(strings_of(v, 2), (std::vector<std::string>{"a b\r", "c\r"}));
}

TEST_F(ParseTest, TokensConvertByKind) {
  struct row {
    const char *type, *text;
    double want;
  };
  const row rows[] = {
      {"char", "abc", 'a'},
      {"int", "7\r", 7},
      {"int", "12abc", 12},
      {"int", "abc", 0},
      {"int", "-2147483648", INT32_MIN},
      {"int", "+000000000000000000042", 42},
      {"tBool", "5", 5},
      {"float", "xyz", 0},
      {"float", "2.5e1", 25},
      {"float", "1e-50", 0},
      {"double", "1e300", 1e300},
      {"double", "-0.125x", -0.125},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.text);
    qb_proto *p = named(r.type);
    unsigned char buf[8] = {};
    ASSERT_EQ(parse(p, buf, r.text), 0);
    double got = 0;
    switch (proto_kind(p)) {
    case QB_K_CHAR: got = static_cast<signed char>(buf[0]); break;
    case QB_K_FLOAT: got = double(*reinterpret_cast<float *>(buf)); break;
    case QB_K_DOUBLE: got = *reinterpret_cast<double *>(buf); break;
    default: got = *reinterpret_cast<int32_t *>(buf);
    }
    EXPECT_EQ(got, r.want);
  }
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(ParseTest, NumbersOutOfRangeAreRefused) {
  struct row {
    const char *type, *token;
  };
  const row rows[] = {
      {"int", "2147483648"},   {"int", "-2147483649"}, {"int", "99999999999999999999999999"},
      {"tBool", "4294967297"}, {"float", "1e39"},      {"float", "-3.5e38"},
      {"double", "1e309"},     {"double", "-1e400"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.token);
    qb_proto *p = named(r.type);
    unsigned char buf[8] = {};
    EXPECT_NE(parse(p, buf, r.token), 0);
    auto reports = take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, "E_QUARB_BAD_TOKEN");
    EXPECT_EQ(reports[0].func, "tt_parse_attr_value");
    EXPECT_EQ(reports[0].params, (std::vector<std::string>{p->name, r.token}));
  }
  // A refused token leaves the whole buffer zero, also the elements read before it.
  float vec[4] = {};
  EXPECT_NE(parse(named("tVec3"), vec, "1 2 1e39 4"), 0);
  EXPECT_EQ(std::vector<float>(vec, vec + 4), std::vector<float>(4, 0.0f));
}

TEST_F(ParseTest, ATextWithoutTokensIsRefused) {
  for (const char *type : {"int", "string", "tVec3"}) {
    for (const char *text : {"", " ,;\t\n", "\n\n"}) {
      SCOPED_TRACE(std::string(type) + " [" + text + "]");
      qb_proto *p = named(type);
      unsigned char buf[16] = {};
      // Blanks, commas and semicolons are a string's token; only newlines are not.
      bool string_token = proto_kind(p) == QB_K_STRING && strcmp(text, " ,;\t\n") == 0;
      int32_t rc = parse(p, buf, text);
      if (string_token) {
        EXPECT_EQ(rc, 0);
        char *s;
        memcpy(&s, buf, sizeof s);
        EXPECT_STREQ(s, " ,;\t");
        free(s);
        continue;
      }
      EXPECT_NE(rc, 0);
      auto reports = take_reports();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].code, "E_QUARB_NO_TOKENS");
      EXPECT_EQ(reports[0].params, std::vector<std::string>{p->name});
    }
  }
}

TEST_F(ParseTest, ElementsWithoutATokenStayZero) {
  float vec[4] = {};
  EXPECT_EQ(parse(named("tVec3"), vec, "1 2"), 0);
  EXPECT_EQ(std::vector<float>(vec, vec + 4), (std::vector<float>{1, 2, 0, 0}));

  // A name takes one character from each token.
  char name[256];
  memset(name, 0, sizeof name);
  EXPECT_EQ(parse(named("tName"), name, "a b c"), 0);
  EXPECT_EQ(std::string(name, 4), std::string("abc\0", 4));
  std::string words;
  for (int i = 0; i < 300; ++i)
    words += std::string(1, char('a' + i % 26)) + "word ";
  EXPECT_EQ(parse(named("tName"), name, words), 0);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(name[i], char('a' + i % 26)) << i;
  EXPECT_TRUE(take_reports().empty());
}

TEST_F(ParseTest, OpaqueBytesReadInTheirPrintedForm) {
  qb_proto *blob = array_of("tBlob", "opaque", 1);
  int32_t counts[1] = {5};
  unsigned char b[5] = {};
  EXPECT_EQ(parse(blob, b, "00 7f 80\n\tff A", counts), 0);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 5),
            (std::vector<unsigned char>{0x00, 0x7f, 0x80, 0xff, 0x0a}));
  for (const char *bad : {"g0", "123", "0x1", "-1", "\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    int32_t one[1] = {1};
    unsigned char c = 0;
    EXPECT_NE(parse(blob, &c, bad, one), 0);
    auto reports = take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, "E_QUARB_BAD_TOKEN");
  }
}

TEST_F(ParseTest, RecordValuesHaveNoTextForm) {
  qb_proto *record = reg_proto_at(t_create_attribute_def("tRecord", nullptr, 0, nullptr));
  char buf[8] = {};
  EXPECT_NE(parse(record, buf, "1 2 3"), 0);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, "E_QUARB_NO_TEXT_FORM");
  EXPECT_EQ(reports[0].params, std::vector<std::string>{"tRecord"});
}

TEST_F(ParseTest, TheTextEndsAtItsFirstZero) {
  // Whatever follows a zero is not the text's: nothing after it is read, and elements
  // without a token are not written (the caller's buffer keeps its zeros).
  qb_proto *list = array_of("tIntList", "int", 0);
  int32_t counts[1] = {3};
  int32_t v[3] = {};
  EXPECT_EQ(parse(list, v,
                  std::string("1 22\0"
                              "333",
                              8),
                  counts),
            0);
  EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{1, 22, 0}));
  int32_t two[1] = {2};
  std::vector<char> names(512, 'x');
  EXPECT_EQ(parse(named("tNameList"), names.data(), "ab c", two), 0);
  EXPECT_EQ(std::string(names.data(), 2), "ac");
  for (size_t i = 2; i < names.size(); ++i)
    ASSERT_EQ(names[i], 'x') << i;
}

TEST_F(ParseTest, LongTokensAreReadWhole) {
  std::string big(1 << 20, 'q');
  char *s = nullptr;
  EXPECT_EQ(parse(named("string"), &s, big + "\nrest"), 0);
  EXPECT_EQ(std::string(s), big);
  free(s);
  int32_t i = 0;
  EXPECT_EQ(parse(named("int"), &i, std::string(100000, '0') + "5"), 0);
  EXPECT_EQ(i, 5);
  EXPECT_NE(parse(named("int"), &i, std::string(100000, '9')), 0);
  EXPECT_EQ(take_reports().size(), 1u);
  double d = 0;
  EXPECT_EQ(parse(named("double"), &d, "1" + std::string(300, '0') + ".5"), 0);
  EXPECT_EQ(d, 1e300);
}

TEST_F(ParseTest, PrintedTextReadsBackOnlyForSingleNumbersAndStrings) {
  auto round_trip = [](qb_proto *p, void *value, void *back) {
    qb_attr rec{nullptr, p->id, 0, value};
    char *t = strdup("");
    EXPECT_EQ(tt_print_attr_value(&rec, &t, p, nullptr, proto_kind(p)), 0);
    std::string text = t;
    free(t);
    EXPECT_EQ(parse(p, back, text), 0) << text;
  };
  int32_t i = -42, i2 = 0;
  round_trip(named("int"), &i, &i2);
  EXPECT_EQ(i2, -42);
  int32_t b = 1, b2 = 0;
  round_trip(named("tBool"), &b, &b2);
  EXPECT_EQ(b2, 1);
  float f = 2.5f, f2 = 0;
  round_trip(named("float"), &f, &f2);
  EXPECT_EQ(f2, 2.5f);
  double d = -1234.5, d2 = 0;
  round_trip(named("double"), &d, &d2);
  EXPECT_EQ(d2, -1234.5);
  const char *s = "two words, and more";
  char *s2 = nullptr;
  round_trip(named("string"), &s, &s2);
  EXPECT_STREQ(s2, s);
  free(s2);
  // An array's opening brace reads as 0 and shifts the elements by one; a char reads
  // back as the quote.
  float v[4] = {1, 2, 3, 1}, v2[4] = {};
  round_trip(named("tVec3"), v, v2);
  EXPECT_EQ(std::vector<float>(v2, v2 + 4), (std::vector<float>{0, 1, 2, 3}));
  char c = 'a', c2 = 0;
  round_trip(named("char"), &c, &c2);
  EXPECT_EQ(c2, '\'');
}

TEST_F(ParseTest, AnyBytesAreReadSafely) {
  // Random texts of every byte but zero, for every kind: a result of 0 or -1, never a
  // read outside the text or the buffer (checked under the sanitizers).
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(1, 255), len(0, 40);
  const char *types[] = {"char", "int", "tBool", "float", "double", "string", "tVec3", "tName"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int n = len(rng); n > 0; --n)
      text += char(byte(rng));
    for (const char *type : types) {
      qb_proto *p = named(type);
      std::vector<unsigned char> buf(size_t(p->size), 0);
      int32_t rc = parse(p, buf.data(), text);
      EXPECT_TRUE(rc == 0 || rc == -1);
      if (proto_kind(p) == QB_K_STRING && rc == 0) {
        char *s;
        memcpy(&s, buf.data(), sizeof s);
        free(s);
      }
    }
  }
  take_reports();
}

} // namespace
