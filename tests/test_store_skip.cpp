// Passing over legacy values whose type is lost: old_AV_load and tt_skip_bad_attr on a
// stream, byte by byte; records of unknown prototypes in the three older list layouts,
// passed over so that the records behind them read in step; counts that lie about the
// file; type codes that give no form to pass over.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "attr_fixture.h"
#include "state.h"
#include "store.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;

// The four ints of a legacy record before its value: unused, type code T, count K,
// unused.
bb four_ints(int32_t type, int32_t k) {
  bb b;
  return b.i32(0x11111111).i32(type).i32(k).i32(0x22222222);
}

std::string reports_of(const std::vector<test_report> &r) {
  std::string s;
  for (const test_report &t : r) {
    s += t.code + "(" + t.func + ")";
    for (const std::string &p : t.params)
      s += " " + p;
    s += "; ";
  }
  return s;
}
bool has_code(const std::vector<test_report> &r, const std::string &code) {
  return std::any_of(r.begin(), r.end(), [&](const test_report &t) { return t.code == code; });
}
bool has_report(const std::vector<test_report> &r, const std::string &code,
                const std::vector<std::string> &params) {
  return std::any_of(r.begin(), r.end(),
                     [&](const test_report &t) { return t.code == code && t.params == params; });
}
// The count error of the skipper: the placeholder name, then T, K and n.
std::vector<std::string> count_error(int32_t type, int32_t k, int32_t n) {
  return {"UNKNOWN ATTR NAME", std::to_string(type), std::to_string(k), std::to_string(n)};
}

class StoreSkipTest : public AttrTest {
protected:
  void SetUp() override {
    AttrTest::SetUp();
    g_qb.tid_id = -1;
    qh_err_clear();
  }
  void TearDown() override {
    for (FILE *f : open_)
      fclose(f);
    open_.clear();
    std::error_code ec;
    for (const fs::path &p : named_)
      fs::remove(p, ec);
    named_.clear();
    g_qb.tid_id = -1;
    AttrTest::TearDown();
  }

  // An anonymous file holding exactly these bytes, open at its first byte; closed at the
  // end of the test.
  FILE *stream_of(const bb &b) {
    FILE *f = tmpfile();
    if (f == nullptr) { // refused on some hosts: a named file, removed at the end
      std::random_device rd;
      fs::path p = fs::temp_directory_path() /
                   ("quarb_skip_" + std::to_string(rd()) + "_" + std::to_string(rd()));
      f = fopen(p.string().c_str(), "w+b");
      if (f != nullptr) named_.push_back(p);
    }
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return nullptr;
    open_.push_back(f);
    if (b.size() > 0) {
      EXPECT_EQ(fwrite(b.bytes().data(), 1, b.size(), f), b.size());
    }
    fflush(f);
    rewind(f);
    return f;
  }

  // Old definitions as start-up builds them: copies of today's prototypes (names and
  // dimensions borrowed), sorted by id.
  std::vector<qb_proto> old_table() {
    std::vector<qb_proto> t;
    for (const char *n : {"int", "tInt", "tReal", "tString", "tStringList", "tVec3"}) {
      const qb_proto *p = proto(n);
      EXPECT_NE(p, nullptr) << n;
      if (p == nullptr) continue;
      qb_proto d = *p;
      d.next = nullptr;
      d.fields = nullptr;
      d.n_fields = 0;
      d.n_users = 0;
      t.push_back(d);
    }
    std::sort(t.begin(), t.end(), [](const qb_proto &a, const qb_proto &b) { return a.id < b.id; });
    return t;
  }

  static int32_t int_value(qb_attr **cell, const char *name) {
    qb_attr *r = tt_find_attr(cell, t_tratt_name_to_id(name));
    EXPECT_NE(r, nullptr) << name;
    return r != nullptr && r->data != nullptr ? *static_cast<int32_t *>(r->data) : -99999;
  }

private:
  std::vector<FILE *> open_;
  std::vector<fs::path> named_;
};

// The load context of one object; its records are released at the end of scope.
struct loaded_obj {
  qb_load_ctx ctx{};
  loaded_obj() = default;
  loaded_obj(const loaded_obj &) = delete;
  loaded_obj &operator=(const loaded_obj &) = delete;
  ~loaded_obj() { t_clr_rem_attrs(&ctx.head); }
  qb_attr **cell() { return &ctx.head; }
};

constexpr int32_t kMax = INT32_MAX;
constexpr int32_t kMin = INT32_MIN;

// One value to pass over: T, K, the bytes from the stream's position, the result, the
// bytes passed over (checked on success) and the count error expected, if any.
struct skip_case {
  const char *name;
  int32_t type, k;
  bb value;
  int32_t rc;
  size_t passed;
  std::vector<std::string> error; // empty: no count error
};

std::vector<skip_case> skip_cases() {
  std::vector<skip_case> c;
  auto ok = [&](const char *name, int32_t t, int32_t k, bb v, size_t passed,
                std::vector<std::string> err = {}) {
    c.push_back({name, t, k, std::move(v), 0, passed, std::move(err)});
  };
  auto fails = [&](const char *name, int32_t t, int32_t k, bb v,
                   std::vector<std::string> err = {}) {
    c.push_back({name, t, k, std::move(v), -1, 0, std::move(err)});
  };
  // ints, reals, tBools
  ok("int, K = 3, count 3: the count and three values", 2, 3, bb().i32(3).i32(1).i32(2).i32(3), 16);
  ok("int, K = 3, count 2: reported, two values", 2, 3, bb().i32(2).i32(1).i32(2), 12,
     count_error(2, 3, 2));
  ok("int, K = 3, count 5: reported, five values", 2, 3, bb().i32(5).zeros(20), 24,
     count_error(2, 3, 5));
  ok("int, K = 3, count 0: reported, no value", 2, 3, bb().i32(0), 4, count_error(2, 3, 0));
  ok("int, K = 3, count -1: reported, no value", 2, 3, bb().i32(-1), 4, count_error(2, 3, -1));
  ok("int, K = 2^31-1, count 1: reported, one value", 2, kMax, bb().i32(1).i32(7), 8,
     count_error(2, kMax, 1));
  ok("real, K = 1: one value, no count", 3, 1, bb().f32(1.5f), 4);
  ok("real, K = 2, count 2", 3, 2, bb().i32(2).f32(1).f32(2), 12);
  ok("tBool, K = 1: one value, no count", 4, 1, bb().i32(1), 4);
  ok("tBool, K = -3: one value, no count", 4, -3, bb().i32(1), 4);
  ok("int, K = INT32_MIN: one value, no count", 2, kMin, bb().i32(1), 4);
  // chars
  ok("char, K = 1, count 1: one byte", 1, 1, bb().i32(1).u8('x'), 5);
  ok("char, K = 5, count 5", 1, 5, bb().i32(5).raw({'a', 'b', 'c', 'd', 'e'}), 9);
  ok("char, K = 1, count 7: reported, seven bytes", 1, 1, bb().i32(7).zeros(7), 11,
     count_error(1, 1, 7));
  ok("char, count 0: no byte", 1, 3, bb().i32(0), 4, count_error(1, 3, 0));
  // opaque: its count is a byte count, never compared with K
  ok("opaque, byte count 0: no seek", 6, 1, bb().i32(0), 4);
  ok("opaque, byte count 12", 6, 1, bb().i32(12).zeros(12), 16);
  ok("opaque, K = 3, byte count 12: no count error", 6, 3, bb().i32(12).zeros(12), 16);
  // strings
  ok("string, K = 1: one string of a 2-byte length", 5, 1, bb().str("abc"), 5);
  ok("string, K = 1, the empty string", 5, 1, bb().str(""), 2);
  ok("string, K = -2: one string", 5, -2, bb().str("ab"), 4);
  ok("string, K = 3, count 3: the three strings behind the count", 5, 3,
     bb().i32(3).str("a").str("bc").str(""), 13);
  ok("string, K = 3, count 2: reported, two strings", 5, 3, bb().i32(2).str("xy").str("z"), 11,
     count_error(5, 3, 2));
  ok("string, K = 2, count 1: reported, one string", 5, 2, bb().i32(1).str("only"), 10,
     count_error(5, 2, 1));
  ok("string, K = 2, count 0: reported, no string", 5, 2, bb().i32(0), 4, count_error(5, 2, 0));
  // K = 0: the count stands in front of the value
  ok("K = 0, stored 4, int: the count, then count 4 and four values", 2, 0,
     bb().i32(4).i32(4).zeros(16), 24);
  ok("K = 0 three times, then 3: int count 3 and three values", 2, 0,
     bb().i32(0).i32(0).i32(3).i32(3).zeros(12), 28);
  ok("K = 0, stored 1, int: one value", 2, 0, bb().i32(1).i32(9), 8);
  ok("K = 0, stored 2, int count 3: reported with the stored K", 2, 0, bb().i32(2).i32(3).zeros(12),
     20, count_error(2, 2, 3));
  ok("K = 0, stored 1, string: one string", 5, 0, bb().i32(1).str("s"), 7);
  ok("K = 0, stored 2, string count 2", 5, 0, bb().i32(2).i32(2).str("a").str("b"), 14);
  ok("K = 0, stored 1, char: count and bytes", 1, 0, bb().i32(1).i32(1).u8('q'), 9);
  // codes without a form
  fails("T = 27", 27, 1, bb().zeros(16));
  fails("T = 0", 0, 1, bb().zeros(16));
  fails("T = 7", 7, 1, bb().zeros(16));
  fails("T = -1", -1, 3, bb().zeros(16));
  fails("T = 27 after a stored K", 27, 0, bb().i32(5).zeros(16));
  // cut values
  fails("int, K = 1, two bytes", 2, 1, bb().raw({1, 2}));
  fails("int, K = 3, no count", 2, 3, bb());
  fails("int, K = 3, count 3, two values", 2, 3, bb().i32(3).i32(1).i32(2));
  fails("char, count 100, ten bytes: a seek past the end", 1, 100, bb().i32(100).zeros(10));
  fails("opaque, byte count 1000, ten bytes: a seek past the end", 6, 1, bb().i32(1000).zeros(10));
  fails("string, K = 1, length 30000, five bytes", 5, 1, bb().raw({0x30, 0x75}).zeros(5));
  fails("string, K = 1, length -1", 5, 1, bb().raw({0xFF, 0xFF}).zeros(8));
  fails("string, K = 1, length -2", 5, 1, bb().raw({0xFE, 0xFF}).i32(3).zeros(8));
  fails("string, K = 3, count 3, the second cut", 5, 3, bb().i32(3).str("a").raw({5, 0, 'b'}));
  fails("K = 0 and nothing behind", 2, 0, bb());
  fails("K = 0, then a run of zeros to the end of the file", 2, 0, bb().zeros(1 << 18));
  // hostile counts
  fails("int, count 2^31-1", 2, 3, bb().i32(kMax).zeros(12), count_error(2, 3, kMax));
  fails("int, K = 2^31-1, count 2^31-1", 2, kMax, bb().i32(kMax).zeros(12));
  fails("int, count INT32_MIN", 2, 3, bb().i32(kMin).zeros(12), count_error(2, 3, kMin));
  fails("tBool, count 2^24 with 12 bytes", 4, 2, bb().i32(1 << 24).zeros(12),
        count_error(4, 2, 1 << 24));
  fails("char, count 2^31-1", 1, 1, bb().i32(kMax).zeros(12), count_error(1, 1, kMax));
  fails("char, count INT32_MIN", 1, 1, bb().i32(kMin).zeros(12), count_error(1, 1, kMin));
  fails("char, count -4: no backward seek", 1, 1, bb().i32(-4).zeros(12), count_error(1, 1, -4));
  fails("opaque, byte count 2^31-1", 6, 1, bb().i32(kMax).zeros(12));
  fails("opaque, byte count INT32_MIN", 6, 1, bb().i32(kMin).zeros(12));
  fails("opaque, byte count -4: no backward seek", 6, 1, bb().i32(-4).zeros(12));
  fails("string, count 2^31-1", 5, 3, bb().i32(kMax).str("a"), count_error(5, 3, kMax));
  fails("string, count INT32_MIN", 5, 3, bb().i32(kMin).str("a"), count_error(5, 3, kMin));
  fails("string, count 40000 with one string there", 5, 2, bb().i32(40000).str("a"),
        count_error(5, 2, 40000));
  return c;
}

// The bytes that follow each value: passed over, they must stay unread.
const bb kTrailer = bb().raw({0xAB, 0xCD, 0xEF, 0x01});

void check_skip(const skip_case &c, FILE *f, int32_t rc, size_t start) {
  EXPECT_EQ(rc, c.rc);
  auto r = take_reports();
  if (c.error.empty()) {
    EXPECT_FALSE(has_code(r, "E_QUARB_DIM_INCONSISTANT")) << reports_of(r);
  } else {
    EXPECT_TRUE(has_report(r, "E_QUARB_DIM_INCONSISTANT", c.error)) << reports_of(r);
    for (const test_report &t : r)
      if (t.code == "E_QUARB_DIM_INCONSISTANT") {
        EXPECT_EQ(t.func, "old_AV_load");
      }
  }
  // A count error is the one thing the skipper pushes.
  for (const test_report &t : r)
    EXPECT_EQ(t.code, "E_QUARB_DIM_INCONSISTANT") << reports_of(r);
  if (c.rc == 0) {
    EXPECT_EQ(ftell(f), long(start + c.passed)) << "the value's bytes exactly";
    unsigned char b[4] = {};
    EXPECT_EQ(fread(b, 1, 4, f), 4u);
    EXPECT_EQ(bytes_t(b, b + 4), kTrailer.bytes()) << "what follows is left in place";
  }
}

TEST_F(StoreSkipTest, OldAvLoadPassesOverExactlyTheValue) {
  const int32_t no_memory = g_qb.n_no_memory;
  for (const skip_case &c : skip_cases()) {
    SCOPED_TRACE(c.name);
    bb file = c.value;
    if (c.rc == 0) file.then(kTrailer);
    FILE *f = stream_of(file);
    ASSERT_NE(f, nullptr);
    check_skip(c, f, old_AV_load(f, c.type, c.k), 0);
  }
  EXPECT_EQ(g_qb.n_no_memory, no_memory);
}

TEST_F(StoreSkipTest, SkipBadAttrTakesTAndKFromTheFourInts) {
  for (const skip_case &c : skip_cases()) {
    SCOPED_TRACE(c.name);
    bb file = four_ints(c.type, c.k);
    file.then(c.value);
    if (c.rc == 0) file.then(kTrailer);
    FILE *f = stream_of(file);
    ASSERT_NE(f, nullptr);
    check_skip(c, f, tt_skip_bad_attr(f, 0), 16);
  }
  // The four ints cut at every byte.
  bb whole = four_ints(2, 1);
  whole.i32(5);
  for (size_t cut = 0; cut < 16; ++cut) {
    SCOPED_TRACE("four ints cut at byte " + std::to_string(cut));
    bb part;
    for (size_t i = 0; i < cut; ++i)
      part.u8(whole.bytes()[i]);
    FILE *f = stream_of(part);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tt_skip_bad_attr(f, 0), -1);
    EXPECT_EQ(take_reports().size(), 0u);
  }
}

TEST_F(StoreSkipTest, LegacyReadsAreLittleEndianAndChecked) {
  FILE *f = stream_of(bb().i32(0x01020304).f32(2.5f).raw({0xFE, 0xFF}).str("hey").raw({3, 0}));
  ASSERT_NE(f, nullptr);
  int32_t i = 0;
  float r = 0;
  int16_t s = 0;
  EXPECT_EQ(old_read_int(f, &i), 1);
  EXPECT_EQ(i, 0x01020304);
  EXPECT_EQ(old_read_real(f, &r), 1);
  EXPECT_EQ(r, 2.5f);
  EXPECT_EQ(old_read_short(f, &s), 1);
  EXPECT_EQ(s, -2);
  char *str = nullptr;
  EXPECT_EQ(old_read_str(f, &str), 1);
  ASSERT_NE(str, nullptr);
  EXPECT_STREQ(str, "hey");
  free(str);
  EXPECT_EQ(old_read_str(f, &str), 0) << "length 3 with nothing behind";
  EXPECT_EQ(str, nullptr);
  EXPECT_EQ(old_read_int(f, &i), 0);
  f = stream_of(bb().raw({0xFF, 0xFF, 'a', 'b'}));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(old_read_str(f, &str), 0) << "a negative length";
  EXPECT_EQ(str, nullptr);
}

// ---------------------------------------------------------------------------------------
// Through the reader: older-layout sections with records whose prototype is lost

// The leading fields of a section of R records in each older layout.
struct layout {
  const char *name;
  bb (*lead)(int32_t r);
};
const layout kLayouts[] = {
    {"headerless", [](int32_t r) { return bb().u8(r); }},
    {"counted",
     [](int32_t r) {
       return bb().u8(0xFF).i32(r).raw({0xDE, 0xAD, 0xBE, 0xEF});
     }},
    {"extended",
     [](int32_t r) {
       return bb().u8(0xFF).i32(-256070349).raw({0xAB, 0xCD}).i32(r).raw({0xDE, 0xAD, 0xBE, 0xEF});
     }},
};

constexpr int32_t kLostId = 4444; // in no table, nor its low 16 bits
constexpr const char *kLostName = "tLost";

// How a record names its lost prototype.
enum class lost_by { int_id, short_id, name };

// A legacy record of a lost prototype up to its value.
bb lost_record(lost_by by, int32_t type, int32_t k) {
  bb b;
  switch (by) {
  case lost_by::int_id: b.i32(0).i32(kLostId); break;  // S = 0, then I
  case lost_by::short_id: b.i32(kLostId); break;       // S not found: read again as I
  case lost_by::name: b.i32(0).i32(-1).str(kLostName); // S = 0, I = -1, the name
  }
  return b.then(four_ints(type, k));
}

// A lost value of each type code, as an older file holds it behind its four ints.
struct lost_value {
  const char *name;
  int32_t type, k;
  bb value;
  std::vector<std::string> error; // the count error, if any
};

std::vector<lost_value> lost_values() {
  return {
      {"char, K = 4", 1, 4, bb().i32(4).raw({'a', 'b', 'c', 'd'}), {}},
      {"int, K = 3", 2, 3, bb().i32(3).i32(10).i32(11).i32(12), {}},
      {"int, K = 3, count 2", 2, 3, bb().i32(2).i32(10).i32(11), count_error(2, 3, 2)},
      {"real, K = 1", 3, 1, bb().f32(3.25f), {}},
      {"tBool, K = 0, stored 2", 4, 0, bb().i32(2).i32(2).i32(1).i32(0), {}},
      {"string, K = 1", 5, 1, bb().str("one"), {}},
      // Strings of a 2-byte length each that would be misread as the next record.
      {"string, K = 3", 5, 3, bb().i32(3).str("x").str("\x22\x27").str("lost"), {}},
      {"opaque, 5 bytes", 6, 1, bb().i32(5).raw({1, 2, 3, 4, 5}), {}},
  };
}

TEST_F(StoreSkipTest, RecordsOfLostPrototypesArePassedOverInEveryOlderLayout) {
  std::vector<qb_proto> table = old_table();
  const int32_t n_table = int32_t(table.size());
  for (const layout &l : kLayouts)
    for (lost_by by : {lost_by::int_id, lost_by::short_id, lost_by::name})
      for (const lost_value &v : lost_values()) {
        SCOPED_TRACE(std::string(l.name) + ", " +
                     (by == lost_by::name     ? "by name"
                      : by == lost_by::int_id ? "by id"
                                              : "by S") +
                     ", " + v.name);
        // A known record, the lost one, a known one behind it: R = 3, two loaded.
        bb file = l.lead(3);
        file.i32(id_of("tInt")).i32(-5); // S found: the value at once
        file.then(lost_record(by, v.type, v.k)).then(v.value);
        file.i32(id_of("int")).i32(4242);
        FILE *f = stream_of(file);
        ASSERT_NE(f, nullptr);
        loaded_obj o;
        EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), n_table), 2) << reports_of(take_reports());
        EXPECT_EQ(fgetc(f), EOF);
        EXPECT_EQ(int_value(o.cell(), "tInt"), -5);
        EXPECT_EQ(int_value(o.cell(), "int"), 4242);
        EXPECT_EQ(ids_in(o.ctx.head).size(), 2u);
        EXPECT_EQ(o.ctx.defs, nullptr) << "the context's table is put back";
        auto r = take_reports();
        if (by == lost_by::name) {
          EXPECT_TRUE(has_report(r, "E_QUARB_UNDEFINED_NAME", {kLostName})) << reports_of(r);
        } else {
          EXPECT_TRUE(has_report(r, "E_QUARB_UNDEFINED_ID", {std::to_string(kLostId)}))
              << reports_of(r);
        }
        EXPECT_TRUE(has_report(r, "E_QUARB_DATA_INCONSISTANT", {"3", "2"})) << reports_of(r);
        if (!v.error.empty()) {
          EXPECT_TRUE(has_report(r, "E_QUARB_DIM_INCONSISTANT", v.error)) << reports_of(r);
        } else {
          EXPECT_FALSE(has_code(r, "E_QUARB_DIM_INCONSISTANT")) << reports_of(r);
        }
        EXPECT_FALSE(has_code(r, "E_QUARB_READ_ERROR")) << reports_of(r);
      }
}

TEST_F(StoreSkipTest, LostRecordsInARowAndASectionOfLostRecordsOnly) {
  std::vector<qb_proto> table = old_table();
  const int32_t n_table = int32_t(table.size());
  bb lost;
  for (const lost_value &v : lost_values())
    lost.then(lost_record(lost_by::name, v.type, v.k)).then(v.value);
  const int32_t n_lost = int32_t(lost_values().size());
  {
    SCOPED_TRACE("every lost value in a row, then a known record");
    bb file = bb().u8(n_lost + 1).then(lost);
    file.i32(id_of("tInt")).i32(77);
    FILE *f = stream_of(file);
    ASSERT_NE(f, nullptr);
    loaded_obj o;
    EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), n_table), 1) << reports_of(take_reports());
    EXPECT_EQ(fgetc(f), EOF);
    EXPECT_EQ(int_value(o.cell(), "tInt"), 77);
    auto r = take_reports();
    EXPECT_TRUE(has_report(r, "E_QUARB_DATA_INCONSISTANT", {std::to_string(n_lost + 1), "1"}))
        << reports_of(r);
  }
  {
    SCOPED_TRACE("lost records only: none loaded");
    FILE *f = stream_of(bb().u8(0xFF).i32(n_lost).raw({0, 0, 0, 0}).then(lost));
    ASSERT_NE(f, nullptr);
    loaded_obj o;
    EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), n_table), 0) << reports_of(take_reports());
    EXPECT_EQ(o.ctx.head, nullptr);
    EXPECT_EQ(fgetc(f), EOF);
    auto r = take_reports();
    EXPECT_TRUE(has_report(r, "E_QUARB_DATA_INCONSISTANT", {std::to_string(n_lost), "0"}))
        << reports_of(r);
  }
}

// ---------------------------------------------------------------------------------------
// Values that cannot be passed over fail the section

struct failing_value {
  const char *name;
  int32_t type, k;
  bb value;
};

TEST_F(StoreSkipTest, ValuesThatCannotBePassedOverFailTheSection) {
  std::vector<qb_proto> table = old_table();
  const int32_t n_table = int32_t(table.size());
  const failing_value cases[] = {
      {"T = 27", 27, 1, bb().zeros(50)},
      {"T = 29", 29, 1, bb().zeros(50)},
      {"T = 0", 0, 1, bb().zeros(50)},
      {"T = 7", 7, 1, bb().zeros(50)},
      {"opaque, a seek past the end", 6, 1, bb().i32(1000).zeros(10)},
      {"char, count 2^31-1", 1, 1, bb().i32(kMax).zeros(10)},
      // Negative counts with the known records right behind them: taken as nothing to pass
      // over, they would let the section go on in step with nothing but a count error.
      {"char, count INT32_MIN", 1, 1, bb().i32(kMin)},
      {"opaque, byte count INT32_MIN", 6, 1, bb().i32(kMin)},
      {"opaque, byte count -4", 6, 1, bb().i32(-4)},
      {"int, count 2^31-1", 2, 3, bb().i32(kMax).zeros(10)},
      {"int, count INT32_MIN", 2, 3, bb().i32(kMin)},
      {"string, count 2^31-1", 5, 3, bb().i32(kMax).str("a")},
      {"string, length beyond the file", 5, 1, bb().raw({0xFF, 0x7F}).zeros(10)},
      {"a run of K = 0 ints to the end of the file", 2, 0, bb().zeros(1 << 18)},
  };
  for (const failing_value &c : cases)
    for (lost_by by : {lost_by::int_id, lost_by::name}) {
      SCOPED_TRACE(std::string(c.name) + (by == lost_by::name ? ", by name" : ", by id"));
      const int32_t no_memory = g_qb.n_no_memory;
      // A known record before the lost one, two behind it that must not be read.
      bb file = bb().u8(0xFF).i32(-256070349).raw({0, 0}).i32(4).raw({0, 0, 0, 0});
      file.i32(id_of("tInt")).i32(-5);
      file.then(lost_record(by, c.type, c.k)).then(c.value);
      file.i32(id_of("int")).i32(1).i32(id_of("int")).i32(2);
      FILE *f = stream_of(file);
      ASSERT_NE(f, nullptr);
      loaded_obj o;
      EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), n_table), -1);
      EXPECT_EQ(o.ctx.head, nullptr) << "the list is left empty";
      EXPECT_EQ(o.ctx.defs, nullptr);
      EXPECT_EQ(proto("tInt")->n_users, 0u) << "the record loaded before is released";
      auto r = take_reports();
      EXPECT_TRUE(has_code(r, "E_QUARB_READ_ERROR")) << reports_of(r);
      EXPECT_EQ(g_qb.n_no_memory, no_memory) << reports_of(r);
    }
}

} // namespace
