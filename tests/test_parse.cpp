// Parse mode: separators by kind, conversions, in-place tokens, and bad text (no tokens,
// fewer tokens, numbers out of range, malformed bytes, long tokens, any bytes).
#include <errno.h>
#include <fenv.h>
#include <float.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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

// The conversions the parser made before it read plain numbers itself: strtoll for ints
// (no number: 0, beyond 32 bits refused), strtof/strtod for reals (no number: 0, an
// overflow to infinity refused). The element's bytes, or false when the token is refused.
bool old_int(const char *tok, int32_t *out) {
  char *end;
  errno = 0;
  long long v = strtoll(tok, &end, 10);
  if (end == tok) return true;
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = int32_t(v);
  return true;
}
template <class T> bool old_real(const char *tok, T *out) {
  char *end;
  errno = 0;
  T v;
  if constexpr (std::is_same_v<T, float>)
    v = strtof(tok, &end);
  else
    v = strtod(tok, &end);
  if (end == tok) return true;
  if (errno == ERANGE && isinf(v)) return false;
  *out = v;
  return true;
}

// Parses every token as an int, a float and a double, and compares result and bytes with
// the old conversions.
void expect_converted_as_before(const std::vector<std::string> &tokens) {
  qb_proto *int_p = named("int"), *float_p = named("float"), *double_p = named("double");
  for (const std::string &tok : tokens) {
    int32_t i = 0, old_i = 0;
    float f = 0, old_f = 0;
    double d = 0, old_d = 0;
    const bool ok_i = old_int(tok.c_str(), &old_i), ok_f = old_real(tok.c_str(), &old_f),
               ok_d = old_real(tok.c_str(), &old_d);
    const bool got_i = parse(int_p, &i, tok) == 0, got_f = parse(float_p, &f, tok) == 0,
               got_d = parse(double_p, &d, tok) == 0;
    if (got_i != ok_i || i != old_i || got_f != ok_f || memcmp(&f, &old_f, sizeof f) != 0 ||
        got_d != ok_d || memcmp(&d, &old_d, sizeof d) != 0) {
      FAIL() << "token [" << tok << "]: int " << i << " (was " << old_i << ", ok " << ok_i
             << "), float " << f << " (was " << old_f << ", ok " << ok_f << "), double " << d
             << " (was " << old_d << ", ok " << ok_d << ")";
    }
    qh_err_clear();
  }
}

// Tokens at the edges of the conversions: signs, points and exponents alone, hexadecimal,
// infinities and NaNs, leading blanks that are no separators, the limits of 32 bits, of
// float and of double, underflow, subnormals, and long mantissas and exponents.
std::vector<std::string> edge_tokens() {
  // Separated by blanks, which no token of a number holds.
  const std::string spaced =
      "0 -0 +0 00 -00012 +5 - + . -. +. .5 -.5e-3 5. e5 .e5 1e 1e+ 1e- 1.e5 1.5E+3 1e05 12abc "
      "1.5.5 1e5e5 --1 -+1 1-2 0x1p3 0X1P-3 -0x10 0x 0xg 00x5 0x1.8p1 -0x inf -inf +inf "
      "infinity INF -Infinity infx nan -nan +nan nan(123) NaN nanx \v5 \f-3 \r7 \v0x10 5\r "
      "1.5\r \302\2405 \3771 2147483647 2147483648 -2147483648 -2147483649 4294967296 "
      "9223372036854775807 9223372036854775808 -9223372036854775809 99999999999999999999 "
      "3.4028234663852886e38 3.4028235e38 3.4028236e38 3.40282357e38 -3.5e38 1e39 "
      "1.17549435e-38 1.4e-45 7e-46 7.1e-46 1e-46 1e-40 1.7976931348623157e308 "
      "1.7976931348623158e308 1.7976931348623159e308 1.8e308 -1e309 2.2250738585072011e-308 "
      "2.2250738585072014e-308 4.9e-324 2.4703282292062327e-324 2.4703282292062328e-324 "
      "2e-324 1e-400 -1e-400 1e400 1e99999999999999999999 1e-99999999999999999999 "
      "0e99999999999 -0e-5";
  std::vector<std::string> v;
  for (size_t at = 0, blank; at < spaced.size(); at = blank + 1) {
    blank = std::min(spaced.find(' ', at), spaced.size());
    v.push_back(spaced.substr(at, blank - at));
  }
  v.push_back("1" + std::string(300, '0') + ".5");
  v.push_back("0." + std::string(400, '0') + "1");
  v.push_back(std::string(800, '7') + "e-700");
  v.push_back("0." + std::string(1000, '9'));
  v.push_back(std::string(100000, '0') + "5");
  return v;
}

// Numbers as hosts write them: random decimal forms, every printf form of random doubles
// and floats, and the exact decimal midpoints between neighbouring doubles and floats (and
// just beside them), where rounding is hardest.
std::vector<std::string> random_tokens(std::mt19937_64 &rng, size_t n) {
  std::vector<std::string> v;
  std::uniform_int_distribution<uint64_t> bits;
  std::uniform_int_distribution<int> len(0, 25), pick(0, 9), elen(1, 4);
  auto digits = [&](int k) {
    std::string s;
    for (; k > 0; --k)
      s += char('0' + pick(rng));
    return s;
  };
  const char *signs[] = {"", "", "-", "+"};
  const char *junk[] = {"", "", "", "x", "e", ".", "-", "abc"};
  char buf[1300];
  while (v.size() < n) {
    std::string t = signs[pick(rng) % 4] + digits(len(rng));
    if (pick(rng) < 5) t += "." + digits(len(rng));
    if (pick(rng) < 4)
      t += std::string(pick(rng) < 5 ? "e" : "E") + signs[pick(rng) % 3] + digits(elen(rng));
    t += junk[pick(rng) % 8];
    if (!t.empty()) v.push_back(t);

    double d;
    uint64_t b = bits(rng);
    memcpy(&d, &b, sizeof d);
    for (const char *form : {"%.17g", "%.15g", "%f", "%e", "%a", "%.3f"}) {
      snprintf(buf, sizeof buf, form, d);
      v.push_back(buf);
    }
    float f;
    uint32_t fb = uint32_t(b >> 17);
    memcpy(&f, &fb, sizeof f);
    for (const char *form : {"%.9g", "%.6g", "%f"}) {
      snprintf(buf, sizeof buf, form, double(f));
      v.push_back(buf);
    }
    if (isfinite(d) && isfinite(f)) {
      // Midpoints: exact in long double for doubles (where it has 64 bits of mantissa) and
      // in double for floats.
      std::vector<std::string> mids;
#if LDBL_MANT_DIG >= 64
      long double mid = (static_cast<long double>(d) + nextafter(d, HUGE_VAL)) / 2;
      snprintf(buf, sizeof buf, "%.1100Lg", mid);
      mids.push_back(buf);
#endif
      snprintf(buf, sizeof buf, "%.200g", (double(f) + double(nextafterf(f, HUGE_VALF))) / 2);
      mids.push_back(buf);
      for (const std::string &m : mids) {
        v.push_back(m);
        size_t e = m.find('e');
        std::string mant = m.substr(0, e), exp = e == std::string::npos ? "" : m.substr(e);
        if (mant.find('.') == std::string::npos) mant += ".";
        v.push_back(mant + "000001" + exp); // just above the midpoint's magnitude
      }
    }
  }
  return v;
}

TEST_F(ParseTest, NumbersConvertAsBefore) {
  expect_converted_as_before(edge_tokens());
  std::mt19937_64 rng(77);
  expect_converted_as_before(random_tokens(rng, 100000));
  // Ints over the whole 32-bit range, as they print.
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::vector<std::string> ints;
  for (int k = 0; k < 50000; ++k)
    ints.push_back(std::to_string(any(rng)));
  expect_converted_as_before(ints);
}

// strtof/strtod follow the rounding mode; so does the parser.
TEST_F(ParseTest, RealsFollowTheRoundingMode) {
  std::mt19937_64 rng(78);
  const std::vector<std::string> tokens = random_tokens(rng, 10000);
  struct nearest_after {
    ~nearest_after() { fesetround(FE_TONEAREST); }
  } restore;
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(fesetround(mode), 0);
    expect_converted_as_before(tokens);
  }
}

// Every token read as a float and a double, leniently and strictly: each result's bytes,
// or a mark for a refusal.
std::vector<std::string> readings_of(const std::vector<std::string> &tokens) {
  std::vector<std::string> out;
  for (const std::string &tok : tokens) {
    std::string r;
    for (const char *type : {"float", "double"}) {
      qb_proto *p = named(type);
      double v = 0;
      r += parse(p, &v, tok) == 0 ? std::string(reinterpret_cast<char *>(&v), 8) : "refused";
      parse_result got;
      if (parse_strict_value(p, tok.c_str(), nullptr, "test", &got) == 0) {
        r += std::string(static_cast<char *>(got.buf), size_t(p->size));
        free(got.buf);
      } else {
        r += "refused";
      }
    }
    out.push_back(r);
  }
  take_reports();
  return out;
}

// Reals read as in the "C" locale whatever the locale's decimal point, in every rounding
// mode and by both readings: a point is '.', and a ',' no decimal point.
TEST_F(ParseTest, RealsReadAsInTheCLocaleUnderAnyLocale) {
  std::mt19937_64 rng(79);
  std::vector<std::string> tokens = edge_tokens();
  for (const std::string &t : random_tokens(rng, 4000))
    tokens.push_back(t);
  for (const char *t : {"0x1.8p1", "-.5e-3", "1.5.5", "0x.8", "\v2.5", "2.5\302\240"})
    tokens.push_back(t);
  struct nearest_after {
    ~nearest_after() { fesetround(FE_TONEAREST); }
  } restore;
  const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  std::vector<std::vector<std::string>> in_c;
  for (int mode : modes) {
    ASSERT_EQ(fesetround(mode), 0);
    in_c.push_back(readings_of(tokens));
  }
  decimal_comma_locale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with another decimal point";
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(modes[k]);
    ASSERT_EQ(fesetround(modes[k]), 0);
    const std::vector<std::string> got = readings_of(tokens);
    for (size_t i = 0; i < tokens.size(); ++i)
      ASSERT_EQ(got[i], in_c[k][i]) << "token [" << tokens[i] << "]";
  }
  double d = 0;
  EXPECT_EQ(parse(named("double"), &d, "2.5"), 0);
  EXPECT_EQ(d, 2.5);
}

// ---- the strict reading ----

// The strict reading of text as a value of p: for a list without keys with an entry's
// vector, for a keyed list as a text that gives the keys. The value is freed; the result
// and the reports are returned.
int32_t strict(qb_proto *p, const std::string &text, std::vector<test_report> *reports) {
  int32_t *counts = nullptr;
  if (proto_is_multi(p) && proto_count_slots(p) == 1)
    counts = static_cast<int32_t *>(calloc(1, sizeof(int32_t)));
  parse_result out;
  int32_t rc = parse_strict_value(p, text.c_str(), counts, "test", &out);
  if (rc == 0) {
    if (out.table != nullptr) {
      for (int32_t i = 0; i < out.n_entries; ++i) {
        tt_free_attr_value(out.table[i].data, p, out.table[i].counts);
        free(out.table[i].counts);
      }
      att_free_table(out.table);
    } else {
      tt_free_attr_value(out.buf, p, out.counts);
      free(out.counts);
    }
  }
  *reports = take_reports();
  return rc;
}

// Every refusal names the token and where it stands: E_QUARB_BAD_TOKEN with the type and
// the token (empty at the text's end), then E_QUARB_TOKEN_POSITION with its line, its
// column (in bytes, from 1) and why.
TEST_F(ParseTest, StrictReadingRefusesWithTheTokenAndItsPlace) {
  array_of("tInts", "int", 0);
  array_of("tTable", "tInts", 0);
  array_of("tThree", "tInts", 3); // at most three items under a key
  array_of("tTexts", "tStringList", 0);
  array_of("tStr3", "string", 3);
  array_of("tBytes", "opaque", 0);
  struct row {
    const char *type, *text, *token;
    int line, col;
    const char *why;
  };
  const row rows[] = {
      // A token that does not scan whole as the element.
      {"int", "12abc", "12abc", 1, 1, "not an int"},
      {"int", "2.9", "2.9", 1, 1, "not an int"},
      {"int", "+-3", "+-3", 1, 1, "not an int"},
      {"int", "99999999999", "99999999999", 1, 1, "out of the int range"},
      {"tReal", "abc", "abc", 1, 1, "not a float"},
      {"tReal", "1.5x", "1.5x", 1, 1, "not a float"},
      {"double", "0x", "0x", 1, 1, "not a double"},
      {"double", "\r2.5", "\r2.5", 1, 1, "not a double"},
      {"double", "1e999", "1e999", 1, 1, "out of the double range"},
      {"tBool", "yes", "yes", 1, 1, "a tBool is 0 or 1"},
      {"tBool", "-2", "-2", 1, 1, "a tBool is 0 or 1"},
      {"tChar", "ab", "ab", 1, 1, "not a char"},
      {"tChar", "'ab'", "'ab'", 1, 1, "not a char"},
      {"tBytes", "0a 1ff", "1ff", 1, 4, "not a byte"},
      // A token missing, or one too many.
      {"tVec3", "1 2 3", "", 1, 6, "the text ends where element 4 of 4 was expected"},
      {"tVec3", "{1 2 3}", "}", 1, 7, "this stands where element 4 of 4 was expected"},
      {"tVec3", "{1 2 3 4 5}", "5", 1, 10, "'}' expected: the level holds 4 items"},
      {"tVec3", "{1 2 3 4", "", 1, 9, "the text ends where '}' was expected"},
      {"tVec2", "1 2 3 4", "4", 1, 7, "text after the value's last element"},
      {"int", "7 8", "8", 1, 3, "text after the value's last element"},
      {"tFrame", "{1 2 3 4} {5 6 7 8}", "", 1, 20, "element 1 of 4 was expected"},
      {"tName", "'a''b'", "'a''b'", 1, 1, "not a char"}, // tokens touching are one
      // Separators: at most one ',' or ';' between two items, none after the last.
      {"tVec3", "1,,2 3 4", ",", 1, 3, "this stands where element 2 of 4 was expected"},
      {"tVec3", "1 2 3 4,", ",", 1, 8, "text after the value's last element"},
      {"tInts", "1 2 3;", ";", 1, 6, "';' after the last item"},
      {"tInts", ",1", ",", 1, 1, "this stands where an element was expected"},
      {"tInts", "1\n2\n\tx", "x", 3, 2, "not an int"},
      // Keys in brackets before every entry of a keyed list.
      {"tTable", "7 8", "7", 1, 1, "'[' expected: each entry begins with its keys"},
      {"tTable", "[x] = 1", "x", 1, 2, "a key is an int: not an int"},
      {"tTable", "[1][2] = 1", "[2]", 1, 4, "a key too many for the type"},
      {"tTable", "[1] 1", "1", 1, 5, "'=' expected after the keys"},
      {"tTable", "[4] = 1\n[4] = 2", "[4] =", 2, 1, "an entry of these keys comes earlier"},
      {"tTable", "[4] =\n[5] = 1", "[5]", 2, 1, "this stands where an element was expected"},
      {"tTable", "[4] = {1 2},", ",", 1, 12, "'[' expected: each entry begins with its keys"},
      {"tThree", "[1] = 1 2 3 4", "4", 1, 13, "an item beyond the list's bound of 3"},
      // Strings: one per line, a level's brace lines at one tab less.
      {"tStr3", "{\n\ta\n}", "}", 3, 1, "this stands where element 2 of 3 was expected"},
      {"tStr3", "a\nb\nc\nd", "d", 4, 1, "text after the value's last element"},
      {"tTexts", "[1] =\n{\n\ta\n},\n", "},", 4, 1, "',' after the last item"},
      {"tTexts", "[1] = a", "a", 1, 7, "the entry begins on the next line"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.type) + " [" + r.text + "]");
    std::vector<test_report> reports;
    ASSERT_NE(named(r.type), nullptr);
    ASSERT_EQ(strict(named(r.type), r.text, &reports), -1);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, "E_QUARB_BAD_TOKEN");
    EXPECT_EQ(reports[0].params, (std::vector<std::string>{r.type, r.token}));
    EXPECT_EQ(reports[1].code, "E_QUARB_TOKEN_POSITION");
    ASSERT_EQ(reports[1].params.size(), 3u);
    EXPECT_EQ(reports[1].params[0], std::to_string(r.line));
    EXPECT_EQ(reports[1].params[1], std::to_string(r.col));
    EXPECT_NE(reports[1].params[2].find(r.why), std::string::npos) << reports[1].params[2];
  }
  // A text with nothing to read; for strings only the empty text.
  for (const char *type : {"int", "tInts", "tTable", "tString", "tStringList"}) {
    std::vector<test_report> reports;
    EXPECT_EQ(strict(named(type), "", &reports), -1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, "E_QUARB_NO_TOKENS");
  }
  std::vector<test_report> reports;
  EXPECT_EQ(strict(named("tVec3"), " \t\n", &reports), -1);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(strict(named("tString"), "\n", &reports), 0); // the empty string
  // A long token is shown cut.
  EXPECT_EQ(strict(named("int"), std::string(100, '7') + "x", &reports), -1);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].params[1], std::string(61, '7') + "...");
}

} // namespace
