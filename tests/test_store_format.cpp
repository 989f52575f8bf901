// The data file format byte for byte: what the writer puts in a definitions section and
// an attribute list section, how the reader takes the same bytes back (field entries in
// step, count slots of stored definitions), the three older list layouts with their
// legacy records, and files that lie about their sizes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "attr_fixture.h"
#include "defs_text.h"
#include "state.h"
#include "store.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;

// Builds the excerpt that same_bytes prints: up to eight bytes before the differing one, that byte
// in brackets, and up to eleven after it. With at = 20 it shows bytes 12 to 31. When one sequence
// is a prefix of the other, at equals the shorter one's size, so its line ends without a bracketed
// byte.
std::string hex_around(const bytes_t &b, size_t at) {
  std::string s;
  // The subtraction is unsigned, so an offset of 8 or less has to give 0; otherwise at = 3 would
  // wrap to a huge start and the loop would print nothing.
  size_t from = at > 8 ? at - 8 : 0;
  for (size_t i = from; i < b.size() && i < at + 12; ++i) {
    char buf[8];
    snprintf(buf, sizeof buf, i == at ? "[%02X]" : "%02X ", b[i]);
    s += buf;
  }
  return s;
}

// Byte-for-byte comparison that shows the first difference.
::testing::AssertionResult same_bytes(const bytes_t &actual, const bytes_t &expected) {
  // Walks the common length only, so neither vector is read past its end. The two are equal only
  // when that walk finishes and the sizes agree too; a missing or surplus tail is reported as a
  // difference at byte n, with both sizes in the message.
  size_t n = std::min(actual.size(), expected.size());
  size_t at = 0;
  while (at < n && actual[at] == expected[at])
    ++at;
  if (at == n && actual.size() == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "first difference at byte " << at << " (actual " << actual.size() << " bytes, expected "
         << expected.size() << ")\n  actual:   " << hex_around(actual, at)
         << "\n  expected: " << hex_around(expected, at);
}
::testing::AssertionResult same_bytes(const bytes_t &actual, const bb &expected) {
  return same_bytes(actual, expected.bytes());
}

// Looks at the code alone, for tests where the parameters depend on the host or on the place the
// reader stopped.
bool has_code(const std::vector<test_report> &r, const std::string &code) {
  return std::any_of(r.begin(), r.end(), [&](const test_report &t) { return t.code == code; });
}
// Code and parameter have to be in one and the same report, but the parameter may stand at any
// position in it. A matching code in one report and the parameter in another do not count.
bool has_report(const std::vector<test_report> &r, const std::string &code,
                const std::string &param) {
  return std::any_of(r.begin(), r.end(), [&](const test_report &t) {
    return t.code == code && std::find(t.params.begin(), t.params.end(), param) != t.params.end();
  });
}
// Made for assertion messages, mostly as codes_of(take_reports()). GoogleTest evaluates a streamed
// message only when its assertion fails, so on success the reports stay in place for the checks
// that follow; on failure this call has taken them.
std::string codes_of(const std::vector<test_report> &r) {
  std::string s;
  for (const test_report &t : r) {
    s += t.code + "(" + t.func + ")";
    for (const std::string &p : t.params)
      s += " " + p;
    s += "; ";
  }
  return s;
}

// A stored definitions table handed out by the reader, released at the end of scope.
struct stored_table {
  // The pointer and the count belong together: the reader fills both and the release needs both.
  // Copying is deleted because two owners would release one table twice. A test that frees the
  // table itself has to set defs to null afterwards, or the destructor does it again.
  qb_proto *defs = nullptr;
  int32_t n = 0;
  stored_table() = default;
  stored_table(const stored_table &) = delete;
  stored_table &operator=(const stored_table &) = delete;
  ~stored_table() {
    // A refused section leaves defs null, so there is nothing to release after a failed load.
    if (defs != nullptr) t_free_attrs_definition(&defs, n);
  }
  // The ids in table order, not sorted here, so that comparing them with an ascending list also
  // checks the reader's sorting.
  std::vector<int32_t> ids() const {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < n; ++i)
      v.push_back(defs[i].id);
    return v;
  }
  // Returns the first match in table order, or null; the pointer is into the table and ends with
  // it.
  const qb_proto *by_name(const char *name) const {
    for (int32_t i = 0; i < n; ++i)
      if (defs[i].name != nullptr && strcmp(defs[i].name, name) == 0) return &defs[i];
    return nullptr;
  }
};

// The load context of one object; its records are released at the end of scope.
struct loaded_obj {
  // Value-initialised, so the list starts empty and the context names no definitions until a test
  // sets them. The records read into head belong to this object; copying is deleted so that they
  // are released once.
  qb_load_ctx ctx{};
  loaded_obj() = default;
  loaded_obj(const loaded_obj &) = delete;
  loaded_obj &operator=(const loaded_obj &) = delete;
  // Runs at the end of the test's scope and so before the fixture's TearDown. The order matters
  // because releasing a record also lowers the user count of its prototype, which must still be
  // registered.
  ~loaded_obj() { t_clr_rem_attrs(&ctx.head); }
  qb_attr **cell() { return &ctx.head; }
};

// Gives each test a registry, a directory of its own for its files, and the two list types tIL and
// tKL. The helpers come in three groups: files made from bytes or by the writer, stored tables
// built without a file, and getters that look up loaded records by today's type names.
class StoreFormatTest : public AttrTest {
protected:
  void SetUp() override {
    AttrTest::SetUp();
    g_qb.tid_id = -1; // looked up again in this registry
    // FileWithoutDefinitionsGivesTheOldDefinitions points these globals at a vector on its own
    // stack. TearDown puts the saved values back, so no later test meets a pointer to a table that
    // is gone.
    saved_old_ = g_qb.old_defs;
    saved_n_old_ = g_qb.n_old_defs;
    std::error_code ec;
    for (int i = 0; i < 1000 && dir_.empty(); ++i) {
      fs::path d =
          fs::temp_directory_path(ec) / ("quarb_fmt_" + std::to_string(uintptr_t(this) & 0xFFFFFF) +
                                         "_" + std::to_string(rand()));
      // create_directory gives true only for a directory it has just made. A name that exists
      // already gives false and the loop tries another number, so the directory removed in
      // TearDown is one this fixture created.
      if (!ec && fs::create_directory(d, ec)) dir_ = d;
    }
    ASSERT_FALSE(dir_.empty());
    define("tIL", "int", 0); // a list of ints: one count slot
    define("tKL", "tIL", 0); // a list of such lists: two count slots, the key in slot 1
    // Many tests end by expecting no reports at all, so whatever the set-up left is dropped here.
    qh_err_clear();
  }
  void TearDown() override {
    g_qb.old_defs = saved_old_;
    g_qb.n_old_defs = saved_n_old_;
    // The id belongs to the registry that is about to go; with -1 the next user looks it up afresh
    // instead of taking a number from this one.
    g_qb.tid_id = -1;
    std::error_code ec;
    // If SetUp found no directory, dir_ is still empty and nothing is removed. The error code form
    // keeps a failing removal from throwing out of TearDown.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    AttrTest::TearDown();
  }

  // The counter gives a new name on each call, so several files of one test can be open together.
  // They stay on disk until TearDown removes the directory.
  std::string next_path() { return (dir_ / ("f" + std::to_string(n_files_++))).string(); }
  // A new file for writing and reading back.
  FILE *create() {
    // Binary mode keeps newline bytes as they are, and the plus lets contents() read through the
    // stream that wrote. A failure is recorded but not fatal here: null comes back, and the
    // callers have to test for it.
    FILE *f = fopen(next_path().c_str(), "wb+");
    EXPECT_NE(f, nullptr);
    return f;
  }
  // Reads the whole file from its first byte, whatever the position was, and leaves the stream at
  // the end. The flush and the rewind are what permits reading after writing on one stream. c is
  // an int so that a byte 0xFF is not taken for EOF.
  static bytes_t contents(FILE *f) {
    bytes_t b;
    if (f == nullptr) return b;
    fflush(f);
    rewind(f);
    int c;
    while ((c = fgetc(f)) != EOF)
      b.push_back(uint8_t(c));
    return b;
  }
  // A file holding exactly these bytes, open for reading at its first byte.
  FILE *file_of(const bytes_t &b) {
    // The bytes are written through one stream and closed before the file is opened again for
    // reading, so nothing is still in a buffer when the reader starts, and the reader gets a
    // stream that cannot be written to.
    std::string p = next_path();
    FILE *w = fopen(p.c_str(), "wb");
    EXPECT_NE(w, nullptr);
    if (w == nullptr) return nullptr;
    // An empty vector may have a null data pointer, so fwrite is left out and the file simply
    // stays empty.
    if (!b.empty()) {
      EXPECT_EQ(fwrite(b.data(), 1, b.size(), w), b.size());
    }
    fclose(w);
    FILE *f = fopen(p.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    return f;
  }
  FILE *file_of(const bb &b) { return file_of(b.bytes()); }

  // The definitions section the writer makes for the prototypes in use now.
  bytes_t saved_defs() {
    // The section depends on the user counts at the time of the call, so in_use or a live object
    // has to come first. The expectation on the result is not fatal: the bytes written so far are
    // still returned, and the caller's comparison then shows where they stop.
    FILE *f = create();
    if (f == nullptr) return {};
    EXPECT_EQ(t_store_attrs_definition(f), 0) << codes_of(take_reports());
    bytes_t b = contents(f);
    fclose(f);
    return b;
  }
  // One object's attribute list section.
  bytes_t saved_list(qb_attr **cell, int32_t only_p = 0) {
    // A result of 1 is success for the list writer, whereas the definitions writer gives 0. A
    // nonzero only_p restricts the section to the p-marked types.
    FILE *f = create();
    if (f == nullptr) return {};
    EXPECT_EQ(t_write_attrs(f, cell, only_p), 1) << codes_of(take_reports());
    bytes_t b = contents(f);
    fclose(f);
    return b;
  }
  // A whole file: the definitions section, then the object's list section; *defs_end
  // receives the size of the first.
  bytes_t saved_file(qb_attr **cell, size_t *defs_end) {
    // The definitions go first because the list section names types and the reader needs their
    // stored form to know the size of each value. *defs_end is taken between the two calls; when
    // no file can be made it is left alone, so callers start it at 0.
    FILE *f = create();
    if (f == nullptr) return {};
    EXPECT_EQ(t_store_attrs_definition(f), 0) << codes_of(take_reports());
    *defs_end = size_t(ftell(f));
    EXPECT_EQ(t_write_attrs(f, cell, 0), 1) << codes_of(take_reports());
    bytes_t b = contents(f);
    fclose(f);
    return b;
  }

  // A table of stored definitions as start-up builds the old definitions: copies of
  // today's prototypes (names and dimensions borrowed), sorted by id; `renumber` gives
  // some of them another id.
  std::vector<qb_proto>
  old_table(std::initializer_list<const char *> names,
            std::initializer_list<std::pair<const char *, int32_t>> renumber = {}) {
    // Stands in for a table read from a file, so that list sections can be tested without a
    // definitions section in front. An unknown name fails the test but is skipped, leaving the
    // table shorter.
    std::vector<qb_proto> t;
    for (const char *n : names) {
      const qb_proto *p = proto(n);
      EXPECT_NE(p, nullptr) << n;
      if (p == nullptr) continue;
      // A shallow copy: the name and the dimensions still belong to the registry. The table must
      // therefore not outlive the registry nor be handed to a release that frees them. The list
      // link, the fields and the user count say something about the registry entry only and are
      // cleared.
      qb_proto d = *p;
      d.next = nullptr;
      d.fields = nullptr;
      d.n_fields = 0;
      d.n_users = 0;
      for (const auto &r : renumber)
        if (strcmp(r.first, n) == 0) d.id = r.second;
      t.push_back(d);
    }
    // Renumbering can break the order, so sorting comes last. The tables the reader makes are
    // ascending by id as well, and lookups by id in the older layouts work on such a table.
    std::sort(t.begin(), t.end(), [](const qb_proto &a, const qb_proto &b) { return a.id < b.id; });
    return t;
  }
  // The names every test of older layouts and of the list reader looks up.
  std::vector<qb_proto> common_table() {
    return old_table({"int", "tInt", "tReal", "tString", "tVec3", "tName", "tID", "tIDList",
                      "tStringList", "tIL", "tKL"});
  }

  // Translates the name through today's registry, not the stored table, so a record is found under
  // the type it was cast to while loading.
  static qb_attr *rec_of(qb_attr **cell, const char *name) {
    return tt_find_attr(cell, t_tratt_name_to_id(name));
  }
  // A missing record fails the test, and -99999 comes back so that the caller's comparison fails
  // as well instead of reading through null. The cases use no such value.
  static int32_t int_value(qb_attr **cell, const char *name) {
    qb_attr *r = rec_of(cell, name);
    EXPECT_NE(r, nullptr) << name;
    return r != nullptr && r->data != nullptr ? *static_cast<int32_t *>(r->data) : -99999;
  }
  static std::string str_value(qb_attr **cell, const char *name) {
    qb_attr *r = rec_of(cell, name);
    EXPECT_NE(r, nullptr) << name;
    if (r == nullptr || r->data == nullptr) return "<no record>";
    // The data of a single string value is a pointer to the char pointer, hence the double
    // indirection. A null string becomes the text <null>, which keeps it apart from an empty one.
    const char *s = *static_cast<char **>(r->data);
    return s != nullptr ? s : "<null>";
  }
  // n is trusted to be the value's size, 256 for tID and tName; the record itself is not asked, so
  // a larger n would read past the buffer.
  static bytes_t byte_value(qb_attr **cell, const char *name, size_t n) {
    qb_attr *r = rec_of(cell, name);
    EXPECT_NE(r, nullptr) << name;
    if (r == nullptr || r->data == nullptr) return {};
    auto *c = static_cast<const uint8_t *>(r->data);
    return bytes_t(c, c + n);
  }
  // For types with count slots, whose data is an array of n_entries entries. A missing record
  // fails the test here; an index past the last entry only gives null, which the caller has to
  // check.
  static const qb_entry *entry_of(qb_attr **cell, const char *name, int32_t i) {
    qb_attr *r = rec_of(cell, name);
    EXPECT_NE(r, nullptr) << name;
    if (r == nullptr || i >= r->n_entries) return nullptr;
    return &static_cast<const qb_entry *>(r->data)[i];
  }
  static std::vector<std::string> entry_strings(const qb_entry *e) {
    std::vector<std::string> v;
    if (e == nullptr) return v;
    auto **s = static_cast<char **>(e->data);
    // Count slot 0 holds the number of elements of the entry; further slots are keys and play no
    // part here.
    for (int32_t i = 0; i < e->counts[0]; ++i)
      v.emplace_back(s[i] != nullptr ? s[i] : "<null>");
    return v;
  }
  // A prototype counts as in use for the definitions writer.
  static void in_use(const char *name) {
    qb_proto *p = proto(name);
    ASSERT_NE(p, nullptr) << name;
    // Sets the count by hand without any record behind it, which is enough for the definitions
    // writer to pick the prototype. It overwrites a real count, so it is for types without
    // records; tests that look at usage afterwards set it back to 0.
    p->n_users = 1;
  }
  static void parse_line(const char *text) {
    // The parser gets a writable buffer, so the literal is copied first. The expectation then
    // takes the text up to the first blank as the name: for "tX { b tY[2] } -1" it looks up tX.
    std::string line = text;
    tt_parse_attr_proto(line.data());
    EXPECT_NE(proto(std::string(text).substr(0, std::string(text).find(' ')).c_str()), nullptr)
        << text << ": " << codes_of(take_reports());
  }

private:
  fs::path dir_;
  int n_files_ = 0;
  qb_proto *saved_old_ = nullptr;
  int32_t saved_n_old_ = 0;
};

// ---------------------------------------------------------------------------------------
// Writer: the definitions section

TEST_F(StoreFormatTest, SaveWithNoPrototypeInUseIsTheHeaderAndNZero) {
  // Five header bytes and a 32-bit count of zero, nine bytes in all. The section is present even
  // when empty, so a reader can rely on finding a header.
  EXPECT_TRUE(same_bytes(saved_defs(), bytes_t{0xFF, 0xEE, 0xFE, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST_F(StoreFormatTest, PrototypeRecordOfAFixedCharArrayWithoutTheLocalBit) {
  in_use("tName");
  // The local bit describes this process's registry, so the writer has to mask it out of the
  // stored flags (0x201 below) and do so on a copy: the last expectation checks that the prototype
  // still carries it.
  proto("tName")->flags |= QB_F_LOCAL;
  bb want;
  // N is 2 although one prototype is in use: the base char is pulled in and follows directly
  // behind the record that refers to it. The value size is 256 x 1 = 256, and the dimensions are
  // stored with the closing 1, so D is 2.
  want.header().i32(2);
  // name, id, flags (char kind | fixed array), base id, value size, D and the dimensions
  want.str("tName").i32(id_of("tName")).i32(0x201).i32(id_of("char")).i32(256).i32(2);
  want.i32(256).i32(1);
  want.str("char").i32(id_of("char")).i32(1).i32(-1).i32(1).i32(1).i32(1);
  EXPECT_TRUE(same_bytes(saved_defs(), want));
  EXPECT_NE(proto("tName")->flags & QB_F_LOCAL, 0u) << "the prototype keeps its local bit";
}

// One case of the definitions writer and reader: the prototypes defined and in use, and
// the section expected (whose records the stored table must give back).
struct defs_case {
  // Setup and expectation are functions, not values, because both need the registry of their own
  // case: ids are given out when setup runs, and the expected records are built from the
  // prototypes it has made.
  const char *name;
  std::function<void()> setup;
  std::function<bb()> expected;
};

// Shows the writer's order: a record, then for each field its entry followed at once by the
// field's prototype if that is not in the section yet, then likewise the base. Each section is
// also read back, since the reader has to follow the same rule to know what comes next.
TEST_F(StoreFormatTest, DefinitionsSectionsAreWrittenAndReadBackInStep) {
  const defs_case cases[] = {
      {"record type, its field's prototype, that prototype's base",
       [] {
         parse_line("tY double[3] -1");
         parse_line("tX { b tY[2] } -1");
         in_use("tX");
       },
       [] {
         bb b;
         // N counts prototype records and not field entries: tX, tY and double make 3, while the
         // entry for b adds nothing.
         b.header().i32(3).rec_of(proto("tX")).i32(1).field("b", id_of("tY"), 2);
         return b.rec_of(proto("tY")).rec_of(proto("double"));
       }},
      {"a prototype already in the section is not written again",
       [] {
         parse_line("tY double[3] -1");
         parse_line("tW { a int b tY } 700");
         in_use("tW");
         in_use("tInt"); // its base int was written behind tW's first field
       },
       [] {
         bb b;
         // Five records: tW, int, tY, double and tInt. The int pulled in by field a serves as
         // tInt's base as well, so tInt at the end stands alone.
         b.header().i32(5).rec_of(proto("tW")).i32(2);
         b.field("a", id_of("int"), 1).rec_of(proto("int"));
         b.field("b", id_of("tY"), 1).rec_of(proto("tY")).rec_of(proto("double"));
         return b.rec_of(proto("tInt"));
       }},
      {"nested record types only used as field types",
       [] {
         parse_line("tIn { v r } -1");
         parse_line("tOut { i tIn } -1");
         in_use("tOut");
       },
       [] {
         bb b;
         b.header().i32(3).rec_of(proto("tOut")).i32(1).field("i", id_of("tIn"), 1);
         b.rec_of(proto("tIn")).i32(1).field("v", id_of("float"), 1);
         return b.rec_of(proto("float"));
       }},
      {"two prototypes sharing a base: the base once, behind the first",
       [] {
         int32_t a = 500, b = 501;
         t_create_attribute_array_def("tA", "float", 3, 0, &a);
         t_create_attribute_array_def("tB", "float", 2, 0, &b);
         in_use("tA");
         in_use("tB");
       },
       [] {
         bb b;
         // float follows tA, the first to refer to it. When tB comes, the written mark says that
         // its base is present, so N is 3 and not 4.
         return b.header().i32(3).rec_of(proto("tA")).rec_of(proto("float")).rec_of(proto("tB"));
       }},
      {"a t-marked prototype in use and not referred to is not written",
       [] {
         int32_t t = 600;
         t_create_attribute_array_def("tT", "float", 2, 2, &t);
         in_use("tT");
       },
       [] {
         bb b;
         return b.header().i32(0);
       }},
      {"a t-marked prototype is written as a field's prototype",
       [] {
         int32_t t = 600;
         t_create_attribute_array_def("tT", "float", 2, 2, &t);
         parse_line("tR2 { f tT } 610");
         in_use("tT");
         in_use("tR2");
       },
       [] {
         bb b;
         // The t mark keeps a type from being written on its own account only. Here tR2 cannot be
         // understood without tT, so it goes in behind the field entry, followed by its own base
         // float.
         b.header().i32(3).rec_of(proto("tR2")).i32(1).field("f", id_of("tT"), 1);
         return b.rec_of(proto("tT")).rec_of(proto("float"));
       }},
      {"a t-marked prototype is written as a base",
       [] {
         int32_t t = 600, d = 620;
         t_create_attribute_array_def("tT", "float", 2, 2, &t);
         t_create_attribute_def("tD", "tT", 0, &d);
         in_use("tD");
       },
       [] {
         bb b;
         return b.header().i32(3).rec_of(proto("tD")).rec_of(proto("tT")).rec_of(proto("float"));
       }},
      {"a bounded list over a list (negative dimension, two count slots)",
       [] {
         t_create_attribute_array_def("tBL", "tStringList", 5, 0, nullptr);
         in_use("tBL");
       },
       [] {
         bb b;
         // The bound is kept in the file as a negative dimension, -5, in front of the list's own
         // 0. Both levels are variable, which gives two count slots after loading.
         b.header().i32(3).rec_of(proto("tBL")).rec_of(proto("tStringList"));
         return b.rec_of(proto("string"));
       }},
      {"a list of lists", [] { in_use("tKL"); },
       [] {
         bb b;
         return b.header().i32(3).rec_of(proto("tKL")).rec_of(proto("tIL")).rec_of(proto("int"));
       }},
      {"a list over a fixed array, and an opaque type",
       [] {
         t_create_attribute_def("tBlob", "opaque", 0, nullptr);
         in_use("tNameList");
         in_use("tBlob");
       },
       [] {
         // tBlob was created last: the lowest id, so it comes first.
         bb b;
         b.header().i32(5).rec_of(proto("tBlob")).rec_of(proto("opaque"));
         b.rec_of(proto("tNameList")).rec_of(proto("tName")).rec_of(proto("char"));
         return b;
       }},
  };
  for (const defs_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new registry, so ids, user counts and types of the case before
    // cannot get into its section. That also removes tIL and tKL from SetUp, which are defined
    // again below.
    reg_destroy();
    ASSERT_EQ(reg_create(), 0);
    define("tIL", "int", 0);
    define("tKL", "tIL", 0);
    c.setup();
    ASSERT_EQ(take_reports().size(), 0u);
    // Has to come after setup, since the expected records are read from the prototypes, and the
    // reports are checked first because a type that failed to register would make this expectation
    // meaningless.
    bb want = c.expected();
    bytes_t got = saved_defs();
    EXPECT_TRUE(same_bytes(got, want));
    // The mark tells the writer within one save what is in the section already. Left behind, it
    // would make the next save drop the prototype; the second save below checks the same thing by
    // its bytes. Slots start at 1 and may be empty.
    for (int32_t id = 1; id < reg_slot_count(); ++id)
      if (const qb_proto *p = reg_proto_at(id)) {
        EXPECT_EQ(p->flags & QB_F_WRITTEN, 0u) << p->name << " keeps the written mark";
      }
    EXPECT_TRUE(same_bytes(saved_defs(), got)) << "a second save";

    // Read back, followed by an empty list section that must be read in step.
    bb file;
    // A reader that took one byte too many or too few would not find the header of this second
    // section, so it shows errors that the table alone might hide.
    file.then(want).header().i32(0);
    FILE *f = file_of(file);
    ASSERT_NE(f, nullptr);
    stored_table t;
    EXPECT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0) << codes_of(take_reports());
    EXPECT_EQ(ftell(f), long(want.size())) << "the stream stops at the section's end";
    // Every record of the section became one stored definition, sorted by id, holding
    // what today's prototype of that id holds (count slots included).
    int32_t n_written = 0;
    // The count sits behind the five header bytes. memcpy is used because that offset is not
    // aligned for a 32-bit read.
    if (want.size() >= 9) memcpy(&n_written, want.bytes().data() + 5, 4);
    EXPECT_EQ(t.n, n_written);
    for (int32_t i = 1; i < t.n; ++i)
      EXPECT_LT(t.defs[i - 1].id, t.defs[i].id);
    for (int32_t i = 0; i < t.n; ++i) {
      const qb_proto &d = t.defs[i];
      // The file was just written from this registry, so a stored id and today's id mean the same
      // type and the two can be compared member by member.
      const qb_proto *p = reg_proto_at(d.id);
      ASSERT_NE(p, nullptr) << d.id;
      SCOPED_TRACE(p->name);
      EXPECT_STREQ(d.name, p->name);
      EXPECT_EQ(d.flags, p->flags & ~QB_F_LOCAL);
      EXPECT_EQ(d.base_id, p->base_id);
      EXPECT_EQ(d.size, p->size);
      ASSERT_EQ(d.n_dims, p->n_dims);
      for (int32_t k = 0; k < d.n_dims; ++k)
        EXPECT_EQ(d.dims[k], p->dims[k]);
      EXPECT_EQ(d.n_counts, p->n_counts) << "count slots";
      // Field entries are read past to stay in step but not kept in the stored definition, even
      // for tX or tW, which have them.
      EXPECT_EQ(d.n_fields, 0);
      EXPECT_EQ(d.fields, nullptr);
    }
    loaded_obj o;
    // The result is the number of records loaded, so 0 is the success of an empty list, and -1
    // would be the failure.
    EXPECT_EQ(t_read_attrs(f, &o.ctx, t.defs, t.n), 0) << codes_of(take_reports());
    fclose(f);
  }
}

TEST_F(StoreFormatTest, SectionsStartWhereTheHostLeftTheStream) {
  test_obj o;
  ASSERT_EQ(t_set_val(o.cell(), id_of("tInt"), 7), 1);
  FILE *f = create();
  ASSERT_NE(f, nullptr);
  // The definitions writer goes back to its count once it knows it. With four foreign bytes in
  // front, a position counted from the start of the file would overwrite HOST or put the count in
  // the wrong place.
  ASSERT_EQ(fwrite("HOST", 1, 4, f), 4u);
  EXPECT_EQ(t_store_attrs_definition(f), 0);
  EXPECT_EQ(t_write_attrs(f, o.cell(), 0), 1);
  bb want;
  want.raw({'H', 'O', 'S', 'T'}).header().i32(2).rec_of(proto("tInt")).rec_of(proto("int"));
  want.header().i32(1).str("tInt").i32(7);
  EXPECT_TRUE(same_bytes(contents(f), want));
  fclose(f);
}

// Two files whose tables have the same size and other names at the same places, read one
// after the other: the second table may be allocated where the first was freed, and
// each section's values still meet their own types.
TEST_F(StoreFormatTest, ATableReadWhereAFreedOneWasMeetsItsOwnTypes) {
  const int32_t a = t_create_attribute_def("tTabA", "int", 0, nullptr);
  const int32_t b = t_create_attribute_def("tTabB", "double", 0, nullptr);
  FILE *files[2] = {create(), create()};
  ASSERT_NE(files[0], nullptr);
  ASSERT_NE(files[1], nullptr);
  // The object lives inside the loop body, so its record and with it the use of its type are gone
  // before the next file is written. Each file then has two definitions, the type and its base,
  // and the tables have equal size.
  for (int k = 0; k < 2; ++k) { // only one of the two types in use per file
    test_obj o;
    ASSERT_EQ(k == 0 ? t_set_val(o.cell(), a, 41) : t_set_val(o.cell(), b, 2.5), 1);
    ASSERT_EQ(t_store_attrs_definition(files[k]), 0);
    ASSERT_EQ(t_write_attrs(files[k], o.cell(), 0), 1);
    rewind(files[k]);
  }
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE("round " + std::to_string(round) + ", file " + std::to_string(k));
      rewind(files[k]);
      qb_proto *defs = nullptr;
      int32_t n = 0;
      ASSERT_EQ(t_load_attrs_definition(files[k], &defs, &n), 0);
      qb_load_ctx ctx{nullptr, nullptr, 0};
      EXPECT_EQ(t_read_attrs(files[k], &ctx, defs, n), 1);
      // Freed right after the read, so that the next load may get the same address. It also shows
      // that loaded records do not need the stored table: the list is examined only afterwards.
      t_free_attrs_definition(&defs, n);
      ASSERT_NE(ctx.head, nullptr);
      EXPECT_EQ(ctx.head->id, k == 0 ? a : b);
      if (k == 0) {
        int32_t v = 0;
        EXPECT_EQ(t_get_val(&ctx.head, a, &v), 1);
        EXPECT_EQ(v, 41);
      } else {
        double v = 0;
        EXPECT_EQ(t_get_val(&ctx.head, b, &v), 1);
        EXPECT_EQ(v, 2.5);
      }
      EXPECT_EQ(reports_text(take_reports()), "");
      t_clr_rem_attrs(&ctx.head);
    }
  // The same with a table of the caller's own, its entries changed in place between the
  // sections: one address, one size, other names.
  qb_proto *loaded[2] = {nullptr, nullptr};
  int32_t n_loaded[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    rewind(files[k]);
    // These tables stay alive through the rounds below because the caller's own table borrows
    // their names. Loading also leaves each stream at its list section, which is where the first
    // two rounds read.
    ASSERT_EQ(t_load_attrs_definition(files[k], &loaded[k], &n_loaded[k]), 0);
  }
  // The shared buffer is sized from the first table, so the copy of the second would run past it
  // or leave old entries if the counts differed.
  ASSERT_EQ(n_loaded[0], n_loaded[1]);
  std::vector<qb_proto> own(static_cast<size_t>(n_loaded[0]));
  for (int round = 0; round < 4; ++round) {
    const int k = round % 2;
    SCOPED_TRACE("own table, round " + std::to_string(round));
    // Overwrites the definitions while address and count stay the same. A lookup structure kept
    // from the section before and recognised by these two alone would find the names of the other
    // file.
    memcpy(own.data(), loaded[k], sizeof(qb_proto) * own.size()); // shares the names
    qb_load_ctx ctx{nullptr, nullptr, 0};
    EXPECT_EQ(t_read_attrs(files[k], &ctx, own.data(), int32_t(own.size())), 1);
    ASSERT_NE(ctx.head, nullptr);
    EXPECT_EQ(ctx.head->id, k == 0 ? a : b);
    EXPECT_EQ(reports_text(take_reports()), "");
    t_clr_rem_attrs(&ctx.head);
    // Back to the start of the file's section for the next round of the same file.
    rewind(files[k]);
    // Loaded only to move the stream past the definitions; there is no stored offset to seek to.
    // The table is released at once.
    qb_proto *skip = nullptr;
    int32_t n_skip = 0;
    ASSERT_EQ(t_load_attrs_definition(files[k], &skip, &n_skip), 0);
    t_free_attrs_definition(&skip, n_skip);
  }
  for (int k = 0; k < 2; ++k)
    t_free_attrs_definition(&loaded[k], n_loaded[k]);
  fclose(files[0]);
  fclose(files[1]);
}

// ---------------------------------------------------------------------------------------
// Writer: attribute list sections, and their values read back

// A long list: the records left out (t mark) are left out of R and of the section
// wherever they stand, before and beyond the 64th record.
TEST_F(StoreFormatTest, LongListsLeaveOutTheSameRecordsInCountAndSection) {
  // Two t-marked types rather than one, because setting one type twice in an object replaces its
  // value instead of adding a record, and one such record is wanted on each side of the 64th.
  const int32_t tm[2] = {t_create_attribute_def("tLongTm1", "int", 2, nullptr),
                         t_create_attribute_def("tLongTm2", "int", 2, nullptr)};
  test_obj o;
  std::vector<int32_t> want;
  for (int k = 0; k < 80; ++k) {
    const std::string name = "tLong" + std::to_string(k);
    // The records at 10 and 70 get no normal type, so 78 of the 80 are expected. If count and
    // section disagreed about either, the reader would run out of records or stop early.
    if (k == 10 || k == 70) { // t-marked: never written
      ASSERT_EQ(t_set_val(o.cell(), tm[k == 70 ? 1 : 0], k), 1);
      continue;
    }
    const int32_t id = t_create_attribute_def(name.c_str(), "int", 0, nullptr);
    ASSERT_GT(id, 0);
    ASSERT_EQ(t_set_val(o.cell(), id, k), 1);
    want.push_back(id);
  }
  FILE *f = create();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(t_store_attrs_definition(f), 0);
  ASSERT_EQ(t_write_attrs(f, o.cell(), 0), 1);
  rewind(f);
  qb_proto *defs = nullptr;
  int32_t n = 0;
  ASSERT_EQ(t_load_attrs_definition(f, &defs, &n), 0);
  qb_load_ctx ctx{nullptr, nullptr, 0};
  EXPECT_EQ(t_read_attrs(f, &ctx, defs, n), int32_t(want.size()));
  t_free_attrs_definition(&defs, n);
  std::vector<int32_t> got;
  for (qb_attr *r = ctx.head; r != nullptr; r = r->next)
    got.push_back(r->id);
  // The ids are compared in sequence, so the test covers the order of the list as well as which
  // records are left out.
  EXPECT_EQ(got, want);
  EXPECT_EQ(reports_text(take_reports()), "");
  t_clr_rem_attrs(&ctx.head);
  fclose(f);
}

TEST_F(StoreFormatTest, EmptyListIsTheHeaderAndRZero) {
  // A null head is a valid empty list for the writer. The result is nine bytes, the same as for an
  // empty definitions section.
  qb_attr *head = nullptr;
  EXPECT_TRUE(same_bytes(saved_list(&head), bytes_t{0xFF, 0xEE, 0xFE, 0xFF, 0xFF, 0, 0, 0, 0}));
}

struct value_case {
  // One value on its way to the file and back: set fills an object, record gives the exact bytes
  // of name and value, and check looks at the loaded object. The header and the count of 1 are
  // added by the loop.
  const char *name;
  std::function<void(qb_attr **)> set;
  std::function<bb()> record; // the attribute record expected
  std::function<void(qb_attr **)> check;
};

// Object, bytes, object: the section is compared with hand-made bytes before it is read, so a
// writer and a reader that were wrong in the same way would still be noticed.
TEST_F(StoreFormatTest, ValuesAreWrittenAsTheirItemsAndReadBack) {
  t_create_attribute_def("tRec", nullptr, 0, nullptr); // record kind, no fields
  const std::string long_text(40000, 'q');
  const value_case cases[] = {
      {"int", [](qb_attr **c) { ASSERT_EQ(t_set_val(c, id_of("tInt"), -77), 1); },
       [] {
         bb b;
         // -77 as a 32-bit two's complement number is 0xFFFFFFB3, stored with the lowest byte
         // first.
         return b.str("tInt").raw({0xB3, 0xFF, 0xFF, 0xFF});
       },
       [](qb_attr **c) { EXPECT_EQ(int_value(c, "tInt"), -77); }},
      {"tBool as an int item", [](qb_attr **c) { ASSERT_EQ(t_set_val(c, id_of("tBool"), 1), 1); },
       [] {
         bb b;
         return b.str("tBool").i32(1);
       },
       [](qb_attr **c) { EXPECT_EQ(int_value(c, "tBool"), 1); }},
      {"char", [](qb_attr **c) { ASSERT_EQ(t_set_val(c, id_of("tChar"), 'x'), 1); },
       [] {
         bb b;
         return b.str("tChar").u8('x');
       },
       [](qb_attr **c) { EXPECT_EQ(byte_value(c, "tChar", 1), bytes_t{'x'}); }},
      {"float", [](qb_attr **c) { ASSERT_EQ(t_set_val(c, id_of("tReal"), 2.5), 1); },
       [] {
         bb b;
         // 2.5 is 1.25 x 2, which makes the float 0x40200000; its lowest byte comes first. The
         // double -0.25 further down is 0xBFD0000000000000 in the same order.
         return b.str("tReal").raw({0x00, 0x00, 0x20, 0x40});
       },
       [](qb_attr **c) {
         qb_attr *r = rec_of(c, "tReal");
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(*static_cast<float *>(r->data), 2.5f);
       }},
      {"double", [](qb_attr **c) { ASSERT_EQ(t_set_val(c, id_of("double"), -0.25), 1); },
       [] {
         bb b;
         return b.str("double").raw({0, 0, 0, 0, 0, 0, 0xD0, 0xBF});
       },
       [](qb_attr **c) {
         qb_attr *r = rec_of(c, "double");
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(*static_cast<double *>(r->data), -0.25);
       }},
      {"fixed float array: its items, no count",
       [](qb_attr **c) {
         float v[4] = {1, 2, 3, 4};
         ASSERT_EQ(t_set_val(c, id_of("tVec3"), v), 1);
       },
       [] {
         bb b;
         return b.str("tVec3").f32(1).f32(2).f32(3).f32(4);
       },
       [](qb_attr **c) {
         qb_attr *r = rec_of(c, "tVec3");
         ASSERT_NE(r, nullptr);
         auto *v = static_cast<float *>(r->data);
         EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{1, 2, 3, 4}));
       }},
      {"string", [](qb_attr **c) { ASSERT_EQ(t_set_val(c, id_of("tString"), "text"), 1); },
       [] {
         bb b;
         // A string is a 16-bit length and its characters, without a closing zero. Null and empty
         // differ in the length alone: FF FF, which is -1, against 00 00.
         return b.str("tString").raw({4, 0, 't', 'e', 'x', 't'});
       },
       [](qb_attr **c) { EXPECT_EQ(str_value(c, "tString"), "text"); }},
      {"null string",
       [](qb_attr **c) {
         ASSERT_EQ(t_set_val(c, id_of("string"), static_cast<const char *>(nullptr)), 1);
       },
       [] {
         bb b;
         return b.str("string").raw({0xFF, 0xFF});
       },
       [](qb_attr **c) { EXPECT_EQ(str_value(c, "string"), "<null>"); }},
      {"empty string", [](qb_attr **c) { ASSERT_EQ(t_set_val(c, id_of("tString"), ""), 1); },
       [] {
         bb b;
         return b.str("tString").raw({0, 0});
       },
       [](qb_attr **c) { EXPECT_EQ(str_value(c, "tString"), ""); }},
      {"string longer than 32767 bytes",
       [&](qb_attr **c) { ASSERT_EQ(t_set_val(c, id_of("tString"), long_text.c_str()), 1); },
       [&] {
         bb b;
         // A 16-bit signed length ends at 32767. Beyond it the item starts with FE FF, that is -2,
         // and the true length follows as a 32-bit number, here 40000.
         b.str("tString").raw({0xFE, 0xFF}).i32(40000);
         for (char ch : long_text)
           b.u8(ch);
         return b;
       },
       [&](qb_attr **c) { EXPECT_EQ(str_value(c, "tString"), long_text); }},
      {"tName: 256 bytes",
       [](qb_attr **c) {
         char name[256] = "abc";
         ASSERT_EQ(t_set_val(c, id_of("tName"), name), 1);
       },
       [] {
         bb b;
         // A fixed char array is raw bytes and not a string item: no length, and all 256 are
         // written, three letters and 253 zeros.
         return b.str("tName").raw({'a', 'b', 'c'}).zeros(253);
       },
       [](qb_attr **c) {
         bytes_t want(256, 0);
         want[0] = 'a', want[1] = 'b', want[2] = 'c';
         EXPECT_EQ(byte_value(c, "tName", 256), want);
       }},
      {"string list entry: one count slot, no entry count, a null element",
       [](qb_attr **c) {
         char **s = strings({"a", nullptr, "ccc"});
         ASSERT_EQ(t_set_val(c, id_of("tStringList"), 3, s), 1);
         free_strings(s, 3);
       },
       [] {
         bb b;
         // A type with one count slot has no key and so at most one entry, which is why no entry
         // count is stored; the 3 is the number of strings. The null element keeps its place as FF
         // FF.
         b.str("tStringList").i32(3);
         return b.raw({1, 0, 'a'}).raw({0xFF, 0xFF}).raw({3, 0, 'c', 'c', 'c'});
       },
       [](qb_attr **c) {
         qb_attr *r = rec_of(c, "tStringList");
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->n_entries, 1);
         EXPECT_EQ(entry_strings(entry_of(c, "tStringList", 0)),
                   (std::vector<std::string>{"a", "<null>", "ccc"}));
       }},
      {"keyed list, two count slots, three entries",
       [](qb_attr **c) {
         const int32_t kl = id_of("tKL");
         for (int32_t key = 1; key <= 3; ++key) {
           int32_t v[2] = {10 * key, 10 * key + 1};
           ASSERT_EQ(t_set_val(c, kl, key, 2, v), 1);
         }
       },
       [] {
         bb b;
         // With two count slots the number of entries comes first, less one, so three entries give
         // 2. Each entry is its count vector, here the length 2 and then the key, followed by its
         // elements: 2, 1, 10, 11 for the first.
         b.str("tKL").i32(2); // E - 1
         for (int32_t key = 1; key <= 3; ++key)
           b.i32(2).i32(key).i32(10 * key).i32(10 * key + 1);
         return b;
       },
       [](qb_attr **c) {
         qb_attr *r = rec_of(c, "tKL");
         ASSERT_NE(r, nullptr);
         ASSERT_EQ(r->n_entries, 3);
         EXPECT_EQ(keys_of(r), (std::vector<int32_t>{1, 2, 3}));
         for (int32_t i = 0; i < 3; ++i) {
           const qb_entry *e = entry_of(c, "tKL", i);
           ASSERT_NE(e, nullptr);
           EXPECT_EQ(e->counts[0], 2);
           auto *v = static_cast<int32_t *>(e->data);
           EXPECT_EQ(v[0], 10 * (i + 1));
           EXPECT_EQ(v[1], 10 * (i + 1) + 1);
         }
       }},
      {"opaque base type: one entry of bytes",
       [](qb_attr **c) {
         const char b5[5] = {1, 2, 3, 4, 5};
         ASSERT_EQ(t_set_val(c, id_of("opaque"), 5, b5), 1);
       },
       [] {
         bb b;
         return b.str("opaque").i32(5).raw({1, 2, 3, 4, 5});
       },
       [](qb_attr **c) {
         const qb_entry *e = entry_of(c, "opaque", 0);
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(e->counts[0], 5);
         auto *d = static_cast<const uint8_t *>(e->data);
         EXPECT_EQ(bytes_t(d, d + 5), (bytes_t{1, 2, 3, 4, 5}));
       }},
      {"record kind: the name alone",
       [](qb_attr **c) {
         // A record kind has no value bytes, so a bare record without data or entries is passed in
         // to make it present. Loading must bring it back on the strength of its name alone.
         qb_attr r{nullptr, id_of("tRec"), 0, nullptr};
         ASSERT_EQ(t_set_attr_value(c, id_of("tRec"), 1, &r), 1);
       },
       [] {
         bb b;
         return b.str("tRec");
       },
       [](qb_attr **c) { EXPECT_NE(rec_of(c, "tRec"), nullptr); }},
  };
  for (const value_case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t defs_end = 0;
    bytes_t file;
    {
      // The object ends before the file is read, so the check cannot succeed on the values that
      // were set; it sees what the reader made.
      test_obj o;
      c.set(o.cell());
      file = saved_file(o.cell(), &defs_end);
    }
    ASSERT_LE(defs_end, file.size());
    bb want;
    want.header().i32(1).then(c.record());
    // Only the bytes behind the definitions are compared; their format has tests of its own.
    EXPECT_TRUE(same_bytes(bytes_t(file.begin() + long(defs_end), file.end()), want));

    FILE *f = file_of(file);
    ASSERT_NE(f, nullptr);
    stored_table t;
    ASSERT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0) << codes_of(take_reports());
    {
      loaded_obj o;
      EXPECT_EQ(t_read_attrs(f, &o.ctx, t.defs, t.n), 1) << codes_of(take_reports());
      c.check(o.cell());
      // A value read too short would leave bytes behind and still might pass the check above; at
      // the end of the file nothing may be left.
      EXPECT_EQ(fgetc(f), EOF) << "the section was read to its end";
    }
    fclose(f);
    EXPECT_EQ(take_reports().size(), 0u);
  }
}

TEST_F(StoreFormatTest, OnlyPAndTheTMarkChooseTheRecordsAndR) {
  // The third argument after the name carries the marks: 1 for p, 2 for t, 0 for none. The records
  // are set in the order p, t, none, so the t record stands between two that are written.
  int32_t p = t_create_attribute_def("tPm", "int", 1, nullptr);
  int32_t n = t_create_attribute_def("tNm", "int", 0, nullptr);
  int32_t t = t_create_attribute_def("tTm", "int", 2, nullptr);
  test_obj o;
  ASSERT_EQ(t_set_val(o.cell(), p, 1), 1);
  ASSERT_EQ(t_set_val(o.cell(), t, 3), 1);
  ASSERT_EQ(t_set_val(o.cell(), n, 2), 1);
  bb all, only_p;
  // R has to be the number of records that follow and not the length of the list: 2 of the 3
  // without the filter, 1 with it. The t-marked record is absent from both.
  all.header().i32(2).str("tPm").i32(1).str("tNm").i32(2);
  only_p.header().i32(1).str("tPm").i32(1);
  EXPECT_TRUE(same_bytes(saved_list(o.cell(), 0), all));
  EXPECT_TRUE(same_bytes(saved_list(o.cell(), 1), only_p));
}

TEST_F(StoreFormatTest, MultiEntryRecordWithoutEntriesIsLeftOut) {
  test_obj o;
  ASSERT_EQ(t_set_val(o.cell(), id_of("tInt"), 5), 1);
  for (int32_t n_entries : {0, -1}) {
    SCOPED_TRACE(n_entries);
    // A list record without entry table behind the saved one, for the writer only.
    qb_attr empty{nullptr, id_of("tStringList"), n_entries, nullptr};
    // The record lives on this stack frame and is only linked in for the save. It has to be
    // unlinked before the object goes out of scope, since releasing the list would otherwise try
    // to free it.
    o.head->next = &empty;
    size_t defs_end = 0;
    // A real record would have counted as a user of its type. Raising the count makes the
    // definitions section as it would be then, and it is lowered again so that the registry ends
    // as it was.
    proto("tStringList")->n_users += 1;
    bytes_t file = saved_file(o.cell(), &defs_end);
    proto("tStringList")->n_users -= 1;
    o.head->next = nullptr;
    ASSERT_LE(defs_end, file.size());
    bb want;
    // R is 1 although the list has two records: a type with a single count slot has no way to say
    // in the file that it has no entry, so the record is left out and counted out.
    want.header().i32(1).str("tInt").i32(5);
    EXPECT_TRUE(same_bytes(bytes_t(file.begin() + long(defs_end), file.end()), want));

    FILE *f = file_of(file);
    ASSERT_NE(f, nullptr);
    stored_table st;
    ASSERT_EQ(t_load_attrs_definition(f, &st.defs, &st.n), 0);
    loaded_obj l;
    EXPECT_EQ(t_read_attrs(f, &l.ctx, st.defs, st.n), 1) << codes_of(take_reports());
    EXPECT_EQ(ids_in(l.ctx.head), std::vector<int32_t>{id_of("tInt")});
    fclose(f);
  }
}

// ---------------------------------------------------------------------------------------
// Reader: definitions sections written by hand

struct section_case {
  // A section written by hand: N, the records behind it, the ids expected in the table, and for
  // some cases the count slots. These ids need not exist in today's registry, because the
  // definitions are only read and not cast.
  const char *name;
  int32_t n;                                       // N
  std::function<void(bb &)> records;               // the records after N
  std::vector<int32_t> ids;                        // the stored table's ids
  bool list_follows;                               // an empty list section after the section
  std::vector<std::pair<int32_t, int32_t>> counts; // (id, count slots) expected
};

// Some cases turn on one ambiguity: a record type without base and fields has no field count
// behind it. The reader has to see that what follows is something else: a name (01 00 K 02 for the
// one-letter one, which as a count would be 38469633), the next header, or the end of the file.
// The three name lengths cover the short and long string forms.
TEST_F(StoreFormatTest, DefinitionsAreReadBackInStepWithTheirFieldEntries) {
  const std::string long_name(40000, 'n'), mid_name(300, 'm');
  const section_case cases[] = {
      {"N = 3 in any order gives a sorted table",
       3,
       [](bb &b) {
         b.rec("c", 30, 2, -1, 4, {1}).rec("a", 10, 2, -1, 4, {1}).rec("b", 20, 2, -1, 4, {1});
       },
       {10, 20, 30},
       true,
       {}},
      {"record type, field, field's prototype, its base",
       3,
       [](bb &b) {
         // The entry names id 20, which has not been read, so Y's record comes next, and then its
         // base Z with id 30. Each record is found by its place, since nothing in the file says
         // which kind of item follows.
         b.rec("X", 5, 0, 0, -1, {1}).i32(1).field("b", 20, 2);
         b.rec("Y", 20, 0x204, 30, 12, {3, 1}).rec("Z", 30, 4, -1, 4, {1});
       },
       {5, 20, 30},
       true,
       {}},
      {"a field whose prototype was read before has no record",
       2,
       [](bb &b) {
         // A stands in front, so the entry for id 3 is the last item of the section. A reader
         // expecting a record behind it would take the following header for one.
         b.rec("A", 3, 2, -1, 4, {1}).rec("X", 5, 0, 0, -1, {1}).i32(1).field("a", 3, 1);
       },
       {3, 5},
       true,
       {}},
      {"nested record types",
       3,
       [](bb &b) {
         b.rec("Out", 7, 0, 0, -1, {1}).i32(1).field("i", 8, 1);
         b.rec("In", 8, 0, 0, -1, {1}).i32(1).field("v", 9, 1).rec("F", 9, 4, -1, 4, {1});
       },
       {7, 8, 9},
       true,
       {}},
      {"two fields; the second's prototype came as the first's base",
       3,
       [](bb &b) {
         // X announces two fields. P and its base F stand between the two entries, and by the time
         // q refers to id 9 it is known, so no record follows q.
         b.rec("X", 5, 0, 0, -1, {1}).i32(2).field("p", 11, 1);
         b.rec("P", 11, 0x204, 9, 12, {3, 1}).rec("F", 9, 4, -1, 4, {1}).field("q", 9, 1);
       },
       {5, 9, 11},
       true,
       {}},
      {"shared base",
       3,
       [](bb &b) {
         b.rec("A", 11, 0x204, 9, 12, {3, 1}).rec("F", 9, 4, -1, 4, {1});
         b.rec("B", 12, 0x204, 9, 8, {2, 1});
       },
       {9, 11, 12},
       true,
       {}},
      {"a record type over a record base",
       3,
       [](bb &b) {
         // D has a base and no fields of its own, so X follows at once without a count between
         // them. X then carries its field count, its entry and the record of id 9, which shows
         // that fields are read for a base as well.
         b.rec("D", 6, 0, 5, -1, {3, 1}).rec("X", 5, 0, 0, -1, {1}).i32(1).field("a", 9, 1);
         b.rec("F", 9, 4, -1, 4, {1});
       },
       {5, 6, 9},
       true,
       {}},
      {"record type without base and fields, then a one-letter name",
       2,
       [](bb &b) { b.rec("E", 4, 0, -1, -1, {1}).rec("K", 2, 2, -1, 4, {1}); },
       {2, 4},
       true,
       {}},
      {"record type without base and fields, then a 300-byte name",
       2,
       [&](bb &b) { b.rec("E", 4, 0, -1, -1, {1}).rec(mid_name, 2, 2, -1, 4, {1}); },
       {2, 4},
       true,
       {}},
      {"record type without base and fields, then a long name",
       2,
       [&](bb &b) { b.rec("E", 4, 0, -1, -1, {1}).rec(long_name, 2, 2, -1, 4, {1}); },
       {2, 4},
       true,
       {}},
      {"record type without base and fields, then the next section's header",
       1,
       [](bb &b) { b.rec("E", 4, 0, -1, -1, {1}); },
       {4},
       true,
       {}},
      {"record type without base and fields at the end of the file",
       1,
       [](bb &b) { b.rec("E", 4, 0, -1, -1, {1}); },
       {4},
       false,
       {}},
      {"record type with fields, the last record a fieldless record type",
       2,
       [](bb &b) {
         b.rec("X", 5, 0, 0, -1, {1}).i32(1).field("e", 4, 1).rec("E", 4, 0, -1, -1, {1});
       },
       {4, 5},
       true,
       {}},
      // Count slots along the stored base chain.
      {"count slots: a list without base has none",
       1,
       [](bb &b) {
         // The dimension list does have a variable level, but there is no base to compare it with,
         // and the expected number of slots is 0.
         b.rec("L", 5, 0x410, -1, 0, {0, 1});
       },
       {5},
       true,
       {{5, 0}}},
      {"count slots: a list over its base adds one",
       2,
       [](bb &b) {
         b.rec("L", 5, 0x410, 6, 0, {0, 1}).rec("S", 6, 0x10, -1, 8, {1});
       },
       {5, 6},
       true,
       {{5, 1}, {6, 0}}},
      {"count slots: a list of lists",
       3,
       [](bb &b) {
         // The slots grow along the chain of bases: S has none, L adds one variable level, and LL
         // with the dimensions 0, 0, 1 adds another, which gives 2.
         b.rec("LL", 4, 0x410, 5, 0, {0, 0, 1}).rec("L", 5, 0x410, 6, 0, {0, 1});
         b.rec("S", 6, 0x10, -1, 8, {1});
       },
       {4, 5, 6},
       true,
       {{4, 2}, {5, 1}, {6, 0}}},
      {"count slots: a bounded list over a list (negative dimension)",
       3,
       [](bb &b) {
         // The leading -5 is a bound and still a variable level, so it counts like a 0. The stored
         // size is negative too: -5 x 8 = -40.
         b.rec("BL", 4, 0x610, 5, -40, {-5, 0, 1}).rec("L", 5, 0x410, 6, 0, {0, 1});
         b.rec("S", 6, 0x10, -1, 8, {1});
       },
       {4, 5, 6},
       true,
       {{4, 2}, {5, 1}, {6, 0}}},
      {"count slots: a list without a dimension of its own keeps its base's",
       3,
       [](bb &b) {
         // L2 has the same dimensions as its base L, so it adds no level and keeps L's single
         // slot. Counting one for each list type in the chain would give 2.
         b.rec("L2", 4, 0x410, 5, 0, {0, 1}).rec("L", 5, 0x410, 6, 0, {0, 1});
         b.rec("S", 6, 0x10, -1, 8, {1});
       },
       {4, 5, 6},
       true,
       {{4, 1}, {5, 1}, {6, 0}}},
      {"count slots: a list over a fixed array",
       3,
       [](bb &b) {
         // Only the leading 0 is variable; the 256 comes from the fixed array below and needs no
         // count, so NL has one slot and N none.
         b.rec("NL", 4, 0x601, 5, 0, {0, 256, 1}).rec("N", 5, 0x201, 6, 256, {256, 1});
         b.rec("C", 6, 1, -1, 1, {1});
       },
       {4, 5, 6},
       true,
       {{4, 1}, {5, 0}, {6, 0}}},
      {"count slots: the opaque kind adds one",
       2,
       [](bb &b) { b.rec("B", 4, 0x20, 5, 0, {0}).rec("O", 5, 0x20, -1, 0, {0}); },
       {4, 5},
       true,
       {{4, 1}, {5, 0}}},
  };
  for (const section_case &c : cases) {
    SCOPED_TRACE(c.name);
    bb file;
    file.header().i32(c.n);
    c.records(file);
    // Taken before the optional list section is appended, so it is the place where the definitions
    // reader has to stop.
    const long end = long(file.size());
    if (c.list_follows) file.header().i32(0);
    FILE *f = file_of(file);
    ASSERT_NE(f, nullptr);
    stored_table t;
    EXPECT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0) << codes_of(take_reports());
    EXPECT_EQ(t.ids(), c.ids);
    EXPECT_EQ(ftell(f), end) << "the stream stops at the section's end";
    for (const auto &[id, slots] : c.counts) {
      const qb_proto *d = nullptr;
      for (int32_t i = 0; i < t.n; ++i)
        if (t.defs[i].id == id) d = &t.defs[i];
      ASSERT_NE(d, nullptr) << id;
      EXPECT_EQ(d->n_counts, slots) << "count slots of id " << id;
    }
    if (c.list_follows) {
      loaded_obj o;
      EXPECT_EQ(t_read_attrs(f, &o.ctx, t.defs, t.n), 0) << codes_of(take_reports());
    }
    fclose(f);
    EXPECT_EQ(take_reports().size(), 0u);
  }
}

TEST_F(StoreFormatTest, StoredNamesAndFieldsOfTheTable) {
  bb file;
  // The records come in the order b, a, c with the ids 20, 10, 5, and c has a field entry. The
  // table must turn the order round to c, a, b and still hold b's own data unmixed.
  file.header().i32(3).rec("b", 20, 0x204, 10, 12, {3, 1}).rec("a", 10, 4, -1, 4, {1});
  file.rec("c", 5, 0, 0, -1, {1}).i32(1).field("x", 10, 1);
  FILE *f = file_of(file);
  ASSERT_NE(f, nullptr);
  stored_table t;
  ASSERT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0) << codes_of(take_reports());
  fclose(f);
  ASSERT_EQ(t.n, 3);
  EXPECT_EQ(t.ids(), (std::vector<int32_t>{5, 10, 20}));
  const char *names[] = {"c", "a", "b"};
  for (int32_t i = 0; i < 3; ++i)
    EXPECT_STREQ(t.defs[i].name, names[i]);
  const qb_proto *b = t.by_name("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->flags, 0x204u);
  EXPECT_EQ(b->base_id, 10);
  EXPECT_EQ(b->size, 12);
  ASSERT_EQ(b->n_dims, 2);
  EXPECT_EQ(b->dims[0], 3);
  EXPECT_EQ(b->dims[1], 1);
  EXPECT_EQ(t.by_name("c")->n_fields, 0);
}

// Count slots are worked out by following base ids, so a chain that returns to itself would never
// end. The reader has to notice it and refuse the section.
TEST_F(StoreFormatTest, BaseChainsThatLoopAreRefused) {
  const std::pair<const char *, std::function<void(bb &)>> cases[] = {
      {"its own base",
       [](bb &b) {
         b.i32(1).rec("A", 5, 0x410, 5, 0, {0, 1});
       }},
      {"two bases of each other",
       [](bb &b) {
         b.i32(2).rec("A", 5, 0x410, 6, 0, {0, 1}).rec("B", 6, 0x410, 5, 0, {0, 1});
       }},
  };
  for (const auto &[name, records] : cases) {
    SCOPED_TRACE(name);
    bb file;
    file.header();
    records(file);
    FILE *f = file_of(file);
    ASSERT_NE(f, nullptr);
    qb_proto host_defs{};
    // A non-null pointer and a count of 9 go in, so the checks can tell that the reader cleared
    // both on failure and did not just leave them.
    qb_proto *defs = &host_defs; // must be replaced by null
    int32_t n = 9;
    EXPECT_EQ(t_load_attrs_definition(f, &defs, &n), -1);
    EXPECT_EQ(defs, nullptr);
    EXPECT_EQ(n, 0);
    // Frees a table the reader returned against expectation, but not the struct on this stack,
    // which the pointer still names if it was left alone.
    if (defs != nullptr && defs != &host_defs) t_free_attrs_definition(&defs, n);
    fclose(f);
    auto r = take_reports();
    EXPECT_TRUE(has_code(r, "E_QUARB_READ_ERROR")) << codes_of(r);
    for (const test_report &x : r) {
      if (x.code != "E_QUARB_READ_ERROR") continue;
      for (const std::string &p : x.params)
        EXPECT_NE(p, strerror(0)) << "a reason, not the text of errno 0";
    }
  }
}

// ---------------------------------------------------------------------------------------
// Reader: the context, and the faults mended

TEST_F(StoreFormatTest, ReadPutsTheHostsContextFieldsBack) {
  std::vector<qb_proto> table = common_table();
  const int32_t n_table = int32_t(table.size());
  // Four streams that leave the reader by different ways: a full read, an end inside the second
  // record, the older headerless layout, and a name the table does not hold.
  bb current, truncated, headerless, unknown_name;
  current.header().i32(1).str("tInt").i32(4);
  truncated.header().i32(2).str("tInt").i32(4).str("tInt");
  headerless.u8(1).i32(id_of("tInt")).i32(4);
  unknown_name.header().i32(2).str("tInt").i32(4).str("tNope").i32(4);
  const std::pair<const char *, std::pair<const bb *, int32_t>> cases[] = {
      {"current layout", {&current, 1}},
      {"truncated", {&truncated, -1}},
      {"headerless", {&headerless, 1}},
      {"unknown name", {&unknown_name, -1}},
  };
  qb_proto host_defs{};
  for (const auto &[name, c] : cases) {
    SCOPED_TRACE(name);
    FILE *f = file_of(*c.first);
    ASSERT_NE(f, nullptr);
    loaded_obj o;
    // The reader uses these two members while it works. A foreign address and the number 77 make
    // it visible if it left its own table in the context on any of the four ways out.
    o.ctx.defs = &host_defs;
    o.ctx.n_defs = 77;
    EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), n_table), c.second) << codes_of(take_reports());
    EXPECT_EQ(o.ctx.defs, &host_defs);
    EXPECT_EQ(o.ctx.n_defs, 77);
    if (c.second < 0) {
      EXPECT_EQ(o.ctx.head, nullptr) << "the list stays empty";
    }
    fclose(f);
    take_reports();
  }
  FILE *f = file_of(current);
  ASSERT_NE(f, nullptr);
  // Without a context there is nowhere to put the records; the call must end with a report and -1
  // before using it.
  EXPECT_EQ(t_read_attrs(f, nullptr, table.data(), n_table), -1);
  EXPECT_TRUE(has_code(take_reports(), "E_QUARB_READ_ERROR"));
  fclose(f);
}

TEST_F(StoreFormatTest, UnknownNameInTheCurrentLayoutFailsTheSection) {
  std::vector<qb_proto> table = common_table();
  bb file;
  // A good record on either side of the unknown one. The file stores no length for a value, so
  // without tNope's type its end cannot be found and tReal behind it cannot be reached; the
  // section fails as a whole.
  file.header().i32(3).str("tInt").i32(4).str("tNope").i32(4).str("tReal").f32(1);
  FILE *f = file_of(file);
  ASSERT_NE(f, nullptr);
  loaded_obj o;
  EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), int32_t(table.size())), -1);
  EXPECT_EQ(o.ctx.head, nullptr);
  auto r = take_reports();
  EXPECT_TRUE(has_report(r, "E_QUARB_UNDEFINED_NAME", "tNope")) << codes_of(r);
  // Shows that the release on failure went through the usual way: tInt had been loaded and counted
  // as a user, and the count is back at 0.
  EXPECT_EQ(proto("tInt")->n_users, 0u) << "the record loaded before was released";
  fclose(f);
}

TEST_F(StoreFormatTest, LookupByIdInAnEmptyTableIsReportedNotFatal) {
  std::vector<qb_proto> table = common_table();
  const std::pair<const char *, bb> cases[] = {
      {"short id", bb().u8(1).i32(5).i32(0)},
      {"S = 0 and an id", bb().u8(1).i32(0).i32(7).i32(0).i32(0).i32(1).i32(0).i32(0)},
      {"counted layout", bb().u8(0xFF).i32(1).i32(0).i32(5).i32(0)},
  };
  for (const auto &[name, bytes] : cases) {
    // Both ways for a table to be empty: no pointer at all, and a pointer to good entries with a
    // count of 0. The second catches a lookup that looks at an entry before it looks at the count.
    for (qb_proto *defs : {static_cast<qb_proto *>(nullptr), table.data()}) {
      SCOPED_TRACE(std::string(name) + (defs != nullptr ? ", table given, count 0" : ""));
      FILE *f = file_of(bytes);
      ASSERT_NE(f, nullptr);
      loaded_obj o;
      EXPECT_EQ(t_read_attrs(f, &o.ctx, defs, 0), -1);
      EXPECT_EQ(o.ctx.head, nullptr);
      auto r = take_reports();
      EXPECT_TRUE(has_code(r, "E_QUARB_UNDEFINED_ID")) << codes_of(r);
      fclose(f);
    }
  }
}

TEST_F(StoreFormatTest, OlderLayoutIdNotInTheTableFailsTheSection) {
  std::vector<qb_proto> table = common_table();
  bb file;
  // R is 2; then S = 0, the id 4444, the four ints, a value, and a good tInt record. The failure
  // must come from the unknown id, and the report names it.
  file.u8(2).i32(0).i32(4444).i32(0).i32(0).i32(1).i32(0).i32(0).i32(id_of("tInt")).i32(1);
  FILE *f = file_of(file);
  ASSERT_NE(f, nullptr);
  loaded_obj o;
  EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), int32_t(table.size())), -1);
  EXPECT_EQ(o.ctx.head, nullptr);
  auto r = take_reports();
  EXPECT_TRUE(has_report(r, "E_QUARB_UNDEFINED_ID", "4444")) << codes_of(r);
  fclose(f);
}

struct hostile_case {
  // Bytes whose counts or lengths do not fit what follows, and which of the two readers gets them.
  // All of them must end in a read error.
  const char *name;
  bool definitions; // a definitions section, else a list section
  bb bytes;
};

TEST_F(StoreFormatTest, CountsBeyondTheFileFailWithAReport) {
  std::vector<qb_proto> table = common_table();
  const int32_t big = INT32_MAX;
  // The sizes are far beyond the few bytes left, negative, or just past what is there. An entry
  // count stored less one as 2^31-1 also means 2^31 entries, which a signed 32-bit number cannot
  // hold, so adding one has to be guarded as well.
  const hostile_case cases[] = {
      {"N = 2^31-1, 10 bytes left", true, bb().header().i32(big).zeros(10)},
      {"N = 2^20, 10 bytes left", true, bb().header().i32(1 << 20).zeros(10)},
      {"N negative", true, bb().header().i32(-1).rec("a", 1, 2, -1, 4, {1})},
      {"N greater than the records", true, bb().header().i32(2).rec("a", 1, 2, -1, 4, {1})},
      {"D = 2^31-1", true, bb().header().i32(1).str("a").i32(1).i32(2).i32(-1).i32(4).i32(big)},
      {"D negative", true, bb().header().i32(1).str("a").i32(1).i32(2).i32(-1).i32(4).i32(-1)},
      {"name length 2^31-1", true, bb().header().i32(1).raw({0xFE, 0xFF}).i32(big).zeros(10)},
      {"name length below -2", true, bb().header().i32(1).raw({0xFD, 0xFF}).zeros(30)},
      {"a prototype record of no kind (flags 0x4FF)", true,
       bb().header().i32(1).rec("tIL", 9999, 0x4FF, -1, 4, {0, 1})},
      {"30000 field entries announced, none there", true,
       bb().header().i32(1).rec("X", 5, 0, 0, -1, {1}).i32(30000)},
      {"R = 2^31-1, one record", false, bb().header().i32(big).str("tInt").i32(1)},
      {"R negative", false, bb().header().i32(-5)},
      {"E - 1 = 2^31-1", false, bb().header().i32(1).str("tKL").i32(big).i32(1).i32(1).i32(5)},
      {"E - 1 = 2^24", false, bb().header().i32(1).str("tKL").i32(1 << 24).i32(1).i32(1).i32(5)},
      {"E - 1 negative", false, bb().header().i32(1).str("tKL").i32(-2).i32(1).i32(1).i32(5)},
      {"string list count 2^31-1", false, bb().header().i32(1).str("tStringList").i32(big)},
      {"int list count 10^8", false, bb().header().i32(1).str("tIL").i32(100000000).i32(1)},
      {"int list count negative", false, bb().header().i32(1).str("tIL").i32(-1).i32(1)},
      {"keyed list count 2^31-1", false,
       bb().header().i32(1).str("tKL").i32(0).i32(big).i32(1).i32(1)},
      {"attribute name length 2^31-1", false,
       bb().header().i32(1).raw({0xFE, 0xFF}).i32(big).zeros(8)},
      {"string element length 2^31-1", false,
       bb().header().i32(1).str("tString").raw({0xFE, 0xFF}).i32(big).zeros(8)},
      {"string element long form of a short length", false,
       bb().header().i32(1).str("tString").raw({0xFE, 0xFF}).i32(3).raw({'a', 'b', 'c'})},
      {"string element length -3", false,
       bb().header().i32(1).str("tString").raw({0xFD, 0xFF}).zeros(8)},
      {"headerless, three records announced, one there", false,
       bb().u8(3).i32(id_of("tInt")).i32(1)},
      {"extended, R = 2^31-1", false, bb().u8(0xFF).i32(-256070349).raw({0, 0}).i32(big).zeros(4)},
      {"header alone", false, bb().header()},
      {"half a header", false, bb().raw({0xFF, 0xEE, 0xFE})},
  };
  for (const hostile_case &c : cases) {
    SCOPED_TRACE(c.name);
    FILE *f = file_of(c.bytes);
    ASSERT_NE(f, nullptr);
    if (c.definitions) {
      stored_table t;
      EXPECT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), -1);
      EXPECT_EQ(t.defs, nullptr);
      EXPECT_EQ(t.n, 0);
    } else {
      loaded_obj o;
      // The result must be -1 even where a whole record comes before the end, as in the case of R
      // = 2^31-1 with one tInt; that record is not handed out as a partial list.
      EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), int32_t(table.size())), -1);
      EXPECT_EQ(o.ctx.head, nullptr);
    }
    fclose(f);
    auto r = take_reports();
    EXPECT_TRUE(has_code(r, "E_QUARB_READ_ERROR")) << codes_of(r);
    // A report of missing memory would mean that the announced size had been asked for. The count
    // has to be held against the bytes left in the file first, so the load ends with a read error
    // and no large allocation.
    EXPECT_FALSE(has_code(r, "E_QUARB_NO_MEMORY")) << "refused before allocating: " << codes_of(r);
    // A failed section must also give back the uses it took on the way.
    for (const char *name : {"tInt", "tString", "tStringList", "tIL", "tKL"})
      EXPECT_EQ(proto(name)->n_users, 0u) << name;
  }
}

TEST_F(StoreFormatTest, EndOfFileInAnItemSaysSo) {
  std::vector<qb_proto> table = common_table();
  bb file;
  // Two of the four bytes of an int. The report has to give the end of the file as the reason,
  // since a short read at the end of a file sets no system error whose text could be used.
  file.header().i32(1).str("tInt").raw({1, 2});
  FILE *f = file_of(file);
  ASSERT_NE(f, nullptr);
  loaded_obj o;
  EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), int32_t(table.size())), -1);
  fclose(f);
  auto r = take_reports();
  EXPECT_TRUE(has_report(r, "E_QUARB_READ_ERROR", "unexpected end of file")) << codes_of(r);
}

// ---------------------------------------------------------------------------------------
// Older layouts

// The four ints of a legacy record before its value: unused, type code, count, unused.
bb &four_ints(bb &b, int32_t type, int32_t count) {
  // The two unused ints are neither 0 nor a likely id, so a reader that is out of step by one int
  // would take up a value that matches nothing.
  return b.i32(0x11111111).i32(type).i32(count).i32(0x22222222);
}
// A legacy record by name: S = 0, I = -1, the name and the four ints.
bb legacy_named(const char *name, int32_t type = 0, int32_t count = 0) {
  bb b;
  b.i32(0).i32(-1).str(name);
  return four_ints(b, type, count);
}
// A legacy record by int id: S = 0, I = id and the four ints.
bb legacy_id(int32_t id, int32_t type = 0, int32_t count = 0) {
  bb b;
  b.i32(0).i32(id);
  return four_ints(b, type, count);
}
// The item has 32 bits in the file but only its low 16 are taken as the id. The value follows
// without the four ints.
bb legacy_short(int32_t s) {
  bb b;
  b.i32(s);
  return b;
}
// Stands where the older layouts have four bytes that the reader passes over. The contents are
// arbitrary but not zero, so bytes taken for a value would show.
const std::initializer_list<int> kRaw4 = {0xDE, 0xAD, 0xBE, 0xEF};

TEST_F(StoreFormatTest, OlderLayoutsFrameTheirLegacyRecords) {
  std::vector<qb_proto> table = common_table();
  // The same three records go behind each of the three lead-ins, since the layouts differ only in
  // how they begin. They show where four skipped bytes occur: not before the single int, but
  // before the array's floats and after the count of the string list.
  bb records;
  records.then(legacy_short(id_of("tInt"))).i32(-5);
  records.then(legacy_named("tVec3")).raw(kRaw4).f32(1).f32(2).f32(3).f32(4);
  records.then(legacy_short(id_of("tStringList"))).i32(2).raw(kRaw4).str("a").str("bc");
  // The first byte decides: below 0xFF it is the record count itself. After 0xFF a 32-bit number
  // follows, which is the count or the marker 33 AD BC F0, in other tests written as -256070349;
  // after the marker come two skipped bytes and then the count.
  const std::pair<const char *, bb> layouts[] = {
      {"headerless: the first byte is R", bb().u8(3)},
      {"counted: 0xFF, R, raw4", bb().u8(0xFF).i32(3).raw(kRaw4)},
      {"extended: 0xFF, marker, raw2, R, raw4",
       bb().u8(0xFF).raw({0x33, 0xAD, 0xBC, 0xF0}).raw({0xAB, 0xCD}).i32(3).raw(kRaw4)},
  };
  for (const auto &[name, lead] : layouts) {
    SCOPED_TRACE(name);
    bb file = lead;
    file.then(records);
    FILE *f = file_of(file);
    ASSERT_NE(f, nullptr);
    loaded_obj o;
    EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), int32_t(table.size())), 3)
        << codes_of(take_reports());
    // The last record is a string list, so one lead-in or skipped group read wrongly would leave
    // bytes over or run out of them.
    EXPECT_EQ(fgetc(f), EOF);
    fclose(f);
    EXPECT_EQ(int_value(o.cell(), "tInt"), -5);
    qb_attr *v = rec_of(o.cell(), "tVec3");
    ASSERT_NE(v, nullptr);
    auto *fl = static_cast<float *>(v->data);
    EXPECT_EQ(std::vector<float>(fl, fl + 4), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(entry_strings(entry_of(o.cell(), "tStringList", 0)),
              (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(take_reports().size(), 0u);
  }
  // A headerless section of no records.
  FILE *f = file_of(bytes_t{0});
  ASSERT_NE(f, nullptr);
  loaded_obj o;
  EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), int32_t(table.size())), 0);
  fclose(f);
}

struct legacy_case {
  const char *name;
  // The records come without a lead-in, and n_records says how many they are, 1 unless a case sets
  // it. The test adds the count byte and one more record.
  bb records;
  std::function<void(qb_attr **)> check;
  int32_t n_records = 1;
};

TEST_F(StoreFormatTest, LegacyRecordForms) {
  // tReal also under an id whose low 16 bits name no prototype.
  std::vector<qb_proto> table = common_table();
  for (const qb_proto &d : old_table({"tReal"}, {{"tReal", 70000}}))
    table.push_back(d);
  std::sort(table.begin(), table.end(),
            [](const qb_proto &a, const qb_proto &b) { return a.id < b.id; });
  // Removes tReal under its usual id, so that 70000 is the only way to find it. Its low 16 bits
  // are 70000 - 65536 = 4464, which the table does not hold; a lookup by those bits fails and the
  // full number has to be used.
  std::erase_if(table, [](const qb_proto &d) { return d.id == id_of("tReal"); });

  bytes_t fifty(50), tid_full(256, 0);
  for (int i = 0; i < 50; ++i)
    fifty[size_t(i)] = uint8_t('A' + i % 26);
  auto bytes = [](bb &b, const bytes_t &v) -> bb & {
    for (uint8_t x : v)
      b.u8(x);
    return b;
  };
  // The short-name form stores 50 bytes for a type that has 256, and the rest must be zero. want
  // is captured by value because the check runs long after the argument is gone.
  auto tid_value = [&](const bytes_t &want) {
    return [want](qb_attr **c) {
      bytes_t full = want;
      full.resize(256, 0);
      EXPECT_EQ(byte_value(c, "tID", 256), full);
    };
  };
  // All 256 byte values in order, so a value read from a shifted position or cut at 50 bytes
  // cannot compare equal.
  bytes_t pattern256(256);
  for (int i = 0; i < 256; ++i)
    pattern256[size_t(i)] = uint8_t(i);
  auto int_is = [](int32_t v) { return [v](qb_attr **c) { EXPECT_EQ(int_value(c, "tInt"), v); }; };
  auto str_is = [](const char *v) {
    return [v](qb_attr **c) { EXPECT_EQ(str_value(c, "tString"), v); };
  };
  const int32_t tid = id_of("tID");
  std::vector<legacy_case> cases;
  cases.push_back(
      {"short id found: the value at once", legacy_short(id_of("tInt")).i32(-5), int_is(-5)});
  // The upper half is filled with 0x7FFF. Were the whole number used, no definition would match;
  // masked to 16 bits it is tInt's id and the value follows at once.
  cases.push_back({"short id from the low 16 bits of its int item",
                   legacy_short(int32_t(0x7FFF0000u | uint32_t(id_of("tInt")))).i32(-6),
                   int_is(-6)});
  cases.push_back({"S = 0, I = -1 and a name: the name, four ints, the value",
                   legacy_named("tInt").i32(-7), int_is(-7)});
  cases.push_back({"S = 0 and an id", legacy_id(id_of("tInt")).i32(-8), int_is(-8)});
  // The item read as S is -1. Instead of skipping it the reader takes the same four bytes as I,
  // where -1 announces a name, and goes on with the four ints.
  cases.push_back({"a negative short id is read again as I, here -1 with a name",
                   four_ints(bb().i32(-1).str("tInt"), 0, 0).i32(-9), int_is(-9)});
  // 70000 is tried as the short id 4464, which is unknown, and then the same item is taken as a
  // full int id. From there on the record has the long form, so four ints stand before the float.
  cases.push_back({"a short id not found is read again as an int id",
                   four_ints(bb().i32(70000), 0, 0).f32(1.5f), [](qb_attr **c) {
                     qb_attr *r = rec_of(c, "tReal");
                     ASSERT_NE(r, nullptr);
                     EXPECT_EQ(*static_cast<float *>(r->data), 1.5f);
                   }});
  cases.push_back(
      {"a single string has no raw4", legacy_short(id_of("tString")).str("abc"), str_is("abc")});
  // The stored 1 means two entries. The first is count 2, key 1, four skipped bytes, 10, 11; the
  // second is count 1, key 2, four skipped bytes, 20.
  cases.push_back({"keyed list: E - 1, then a raw4 behind each count vector",
                   legacy_short(id_of("tKL"))
                       .i32(1)
                       .i32(2)
                       .i32(1)
                       .raw(kRaw4)
                       .i32(10)
                       .i32(11)
                       .i32(1)
                       .i32(2)
                       .raw(kRaw4)
                       .i32(20),
                   [](qb_attr **c) {
                     qb_attr *r = rec_of(c, "tKL");
                     ASSERT_NE(r, nullptr);
                     ASSERT_EQ(r->n_entries, 2);
                     EXPECT_EQ(keys_of(r), (std::vector<int32_t>{1, 2}));
                     auto *a = static_cast<int32_t *>(entry_of(c, "tKL", 0)->data);
                     auto *b = static_cast<int32_t *>(entry_of(c, "tKL", 1)->data);
                     EXPECT_EQ(std::vector<int32_t>(a, a + 2), (std::vector<int32_t>{10, 11}));
                     EXPECT_EQ(b[0], 20);
                   }});
  {
    // The type code 29 together with a count of 1 switches the record to the short-name form, in
    // which tID takes 50 bytes of the file instead of 256. Reading 256 here would swallow the
    // record behind it.
    bb b = legacy_named("tID", 29, 1);
    b.raw(kRaw4);
    cases.push_back({"short-name form: tID by name, T = 29, K = 1: 50 bytes", bytes(b, fifty),
                     tid_value(fifty)});
  }
  {
    bb b = legacy_id(tid, 27, 1);
    b.raw(kRaw4);
    cases.push_back(
        {"short-name form: tID by id, T = 27: 50 bytes", bytes(b, fifty), tid_value(fifty)});
  }
  {
    bb b = legacy_named("tIDList", 29, 1);
    // The list's count comes first, then the skipped bytes, then 50 bytes for the one element. In
    // memory the element still has its full 256 bytes.
    b.i32(1).raw(kRaw4);
    cases.push_back({"short-name form: a list over tID, 50 bytes for its entry", bytes(b, fifty),
                     [&fifty](qb_attr **c) {
                       const qb_entry *e = entry_of(c, "tIDList", 0);
                       ASSERT_NE(e, nullptr);
                       EXPECT_EQ(e->counts[0], 1);
                       bytes_t full = fifty;
                       full.resize(256, 0);
                       auto *d = static_cast<const uint8_t *>(e->data);
                       EXPECT_EQ(bytes_t(d, d + 256), full);
                     }});
  }
  {
    // The code and the count are those of the short-name form, yet 256 bytes are stored: the
    // shorter length applies to tID and to lists over it, not to every array of 256 chars.
    bb b = legacy_named("tName", 27, 1);
    b.raw(kRaw4);
    cases.push_back(
        {"short-name form leaves tName at 256 bytes", bytes(b, pattern256),
         [&pattern256](qb_attr **c) { EXPECT_EQ(byte_value(c, "tName", 256), pattern256); }});
  }
  {
    // This case and the two after it change one condition each: a count of 2, the code 28, and a
    // record by short id, which has no four ints at all. In all three tID has its full 256 bytes.
    bb b = legacy_named("tID", 29, 2);
    b.raw(kRaw4);
    cases.push_back(
        {"K = 2 is not the short-name form", bytes(b, pattern256), tid_value(pattern256)});
  }
  {
    bb b = legacy_named("tID", 28, 1);
    b.raw(kRaw4);
    cases.push_back(
        {"T = 28 is not the short-name form", bytes(b, pattern256), tid_value(pattern256)});
  }
  {
    bb b = legacy_short(tid);
    b.raw(kRaw4);
    cases.push_back({"a record by short id has no short-name form", bytes(b, pattern256),
                     tid_value(pattern256)});
  }
  cases.push_back({"short-name form: a raw4 before a string",
                   legacy_named("tString", 27, 1).raw(kRaw4).str("abc"), str_is("abc")});
  // After the count of 2 come two groups of skipped bytes: the first belongs to the entry, the
  // second to its first string. The second string has one of its own.
  cases.push_back({"short-name form: a raw4 before each string of a list entry",
                   legacy_named("tStringList", 29, 1)
                       .i32(2)
                       .raw(kRaw4)
                       .raw(kRaw4)
                       .str("a")
                       .raw(kRaw4)
                       .str("bc"),
                   [](qb_attr **c) {
                     EXPECT_EQ(entry_strings(entry_of(c, "tStringList", 0)),
                               (std::vector<std::string>{"a", "bc"}));
                   }});
  // The list behind the string has one group of skipped bytes for its entry and none for its
  // string x. If the form stayed on after the first record, the reader would skip four bytes too
  // many.
  cases.push_back({"the short-name form ends with its record",
                   legacy_named("tString", 27, 1)
                       .raw(kRaw4)
                       .str("abc")
                       .then(legacy_short(id_of("tStringList")))
                       .i32(1)
                       .raw(kRaw4)
                       .str("x"),
                   [](qb_attr **c) {
                     EXPECT_EQ(str_value(c, "tString"), "abc");
                     EXPECT_EQ(entry_strings(entry_of(c, "tStringList", 0)),
                               (std::vector<std::string>{"x"}));
                   },
                   2});

  for (const legacy_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The case's records, then an int by short id that must be read in step.
    bb file;
    // The first byte is the record count of the headerless layout, the case's own records plus
    // one. The int 4242 at the end can be right only if the case's bytes were used up exactly.
    file.u8(c.n_records + 1).then(c.records).then(legacy_short(id_of("int"))).i32(4242);
    FILE *f = file_of(file);
    ASSERT_NE(f, nullptr);
    loaded_obj o;
    EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), int32_t(table.size())), c.n_records + 1)
        << codes_of(take_reports());
    EXPECT_EQ(fgetc(f), EOF);
    fclose(f);
    c.check(o.cell());
    EXPECT_EQ(int_value(o.cell(), "int"), 4242);
    // The mode is kept in a global while a record is read, so it would reach into other loads if
    // it were not reset.
    EXPECT_EQ(g_qb.short_names, 0);
    EXPECT_EQ(take_reports().size(), 0u);
  }
}

TEST_F(StoreFormatTest, ShortNameModeDoesNotOutliveAFailedSection) {
  std::vector<qb_proto> table = common_table();
  // The four ints announce the short-name form; the value is cut off.
  bb cut = legacy_named("tString", 27, 1);
  // Ends behind the four ints, so the mode is on when the read fails and the usual end of the
  // record is not reached.
  FILE *f = file_of(bb().u8(1).then(cut));
  ASSERT_NE(f, nullptr);
  {
    loaded_obj o;
    EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), int32_t(table.size())), -1);
  }
  fclose(f);
  take_reports();
  EXPECT_EQ(g_qb.short_names, 0);
  // A single string by short id has nothing to skip. If the mode had stayed on, the four bytes 05
  // 00 p l would be passed over and the rest taken for a string length.
  f = file_of(bb().u8(1).then(legacy_short(id_of("tString"))).str("plain"));
  ASSERT_NE(f, nullptr);
  loaded_obj o;
  EXPECT_EQ(t_read_attrs(f, &o.ctx, table.data(), int32_t(table.size())), 1)
      << codes_of(take_reports());
  EXPECT_EQ(str_value(o.cell(), "tString"), "plain");
  fclose(f);
}

TEST_F(StoreFormatTest, FileWithoutDefinitionsGivesTheOldDefinitions) {
  std::vector<qb_proto> old = common_table();
  // The globals borrow the vector's storage, so the table must not be freed through them. TearDown
  // puts the saved values back.
  g_qb.old_defs = old.data();
  g_qb.n_old_defs = int32_t(old.size());
  bb record;
  record.then(legacy_short(id_of("tInt"))).i32(31);
  // One file for each of the older layouts, none of which has a definitions section. The
  // definitions reader has to recognise this from the first bytes and give them back for the list
  // reader.
  const std::pair<const char *, bb> cases[] = {
      {"headerless", bb().u8(1).then(record)},
      {"counted", bb().u8(0xFF).i32(1).raw(kRaw4).then(record)},
      {"extended", bb().u8(0xFF).i32(-256070349).raw({0, 0}).i32(1).raw(kRaw4).then(record)},
  };
  for (const auto &[name, bytes] : cases) {
    SCOPED_TRACE(name);
    FILE *f = file_of(bytes);
    ASSERT_NE(f, nullptr);
    qb_proto *defs = nullptr;
    int32_t n = -1;
    EXPECT_EQ(t_load_attrs_definition(f, &defs, &n), 0) << codes_of(take_reports());
    EXPECT_EQ(defs, old.data());
    EXPECT_EQ(n, int32_t(old.size()));
    // The loader has read ahead to find out what the file is. The list reader needs these same
    // bytes as its lead-in, so the position must be 0 again.
    EXPECT_EQ(ftell(f), 0L) << "back at the file's first byte";
    {
      loaded_obj o;
      EXPECT_EQ(t_read_attrs(f, &o.ctx, defs, n), 1) << codes_of(take_reports());
      EXPECT_EQ(int_value(o.cell(), "tInt"), 31);
    }
    // The host calls the same release whatever table it was given, so the function has to tell the
    // shared old definitions from a loaded table: it clears the host's pointer and leaves the
    // table for the next file.
    EXPECT_EQ(t_free_attrs_definition(&defs, n), 1);
    EXPECT_EQ(defs, nullptr) << "only forgotten";
    EXPECT_EQ(g_qb.old_defs, old.data());
    fclose(f);
  }
}

// ---------------------------------------------------------------------------------------
// Reader: stored files that hold what a load cannot carry whole, and the reports that say so

// Each report as "CODE param...", the prefix left off.
std::vector<std::string> said(const std::vector<test_report> &reports) {
  std::vector<std::string> v;
  for (const test_report &r : reports) {
    // Cuts the eight characters of the prefix without looking at them, so it is meant for codes
    // that have it; the expectations then stay short enough to read.
    std::string line = r.code.substr(strlen("E_QUARB_"));
    for (const std::string &p : r.params)
      line += " " + p;
    v.push_back(line);
  }
  return v;
}

// The attribute list as text: "name = text" per record, in list order.
std::vector<std::string> list_texts(qb_attr **cell) {
  std::vector<std::string> v;
  // The nodes are allocated for the caller and released here once their text is copied. Each text
  // keeps the newline it ends with, which is why the expected strings have it too.
  qb_text_node *nodes = nullptr;
  EXPECT_EQ(t_get_attlist(cell, &nodes), 0);
  for (const qb_text_node *t = nodes; t != nullptr; t = t->next)
    v.push_back(std::string(t->name) + " = " + t->text);
  t_free_attlist(nodes);
  return v;
}

// Stored definitions whose base id names no stored definition: each is reported where the
// section is read, and the section's other definitions and values stay good. A value is
// cast as usual when today's registry has its type (a list's count slots then come from
// its own variable levels), dropped when neither it nor a chain entry above the missing
// base is known today (never registered as a type without base that a file written
// later could not carry), and only an opaque one, whose count slots nothing gives, fails
// its section. A file written from what was loaded reads back the same.
TEST_F(StoreFormatTest, BaseIdsThatNameNoStoredDefinitionAreSaidAndLoseNothingGood) {
  const uint32_t I = QB_K_INT, F = QB_K_FLOAT;
  bb file;
  // Seven records, four of which name the bases 99, 98, 97 and 96 that are not in the section.
  // tChain and tPath2 have their bases present, but those are tOrphan and tVec3, so their chains
  // break one step further down.
  file.header().i32(7);
  // The record after one whose base is missing is read where its base would stand.
  file.rec("tOrphan", 20, QB_F_FIXED | I, 99, 12, {3, 1});
  file.rec("int", 1, I, -1, 4, {1});
  file.rec("tVec3", 21, QB_F_FIXED | F, 98, 16, {4, 1});
  file.rec("tKL", 22, QB_F_LIST | I, 97, 0, {0, 0, 1});
  file.rec("tChain", 24, QB_F_LIST | I, 20, 0, {0, 3, 1});
  file.rec("tPath2", 25, QB_F_LIST | F, 21, 0, {0, 4, 1});
  file.rec("tBlob", 23, QB_K_OPAQUE, 96, 0, {0}); // the last: the section ends at N
  const size_t defs_end = file.size();
  // The first list section has six records and can be loaded in part. tBlob gets a section of its
  // own further down, because its failure takes the whole section with it.
  file.header().i32(6);
  file.str("int").i32(5);
  file.str("tOrphan").i32(1).i32(2).i32(3);
  file.str("tVec3").f32(1).f32(2).f32(3).f32(4);
  // Two entries, stored as 1: length 1, key 4, value 7, and length 2, key 9, values 8 and 9. The
  // reader can split these only if it gets two count slots from the dimensions 0, 0, 1 without
  // help from a base.
  file.str("tKL").i32(1).i32(1).i32(4).i32(7).i32(2).i32(9).i32(8).i32(9);
  file.str("tChain").i32(1).i32(4).i32(5).i32(6);
  file.str("tPath2").i32(1).f32(0.5f).f32(1.5f).f32(2.5f).f32(3.5f);
  file.header().i32(2).str("int").i32(1).str("tBlob").i32(3).raw({1, 2, 3});

  FILE *f = file_of(file);
  ASSERT_NE(f, nullptr);
  stored_table t;
  ASSERT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0) << codes_of(take_reports());
  EXPECT_EQ(ftell(f), long(defs_end));
  EXPECT_EQ(said(take_reports()),
            (std::vector<std::string>{"UNDEFINED_BASE tOrphan 99", "UNDEFINED_BASE tVec3 98",
                                      "UNDEFINED_BASE tKL 97", "UNDEFINED_BASE tBlob 96"}));
  // tOrphan and tVec3 are fixed arrays and have no variable level; tKL has two of its own and the
  // two lists above a broken base one each. -1 marks tBlob, whose number cannot be told, and
  // reading a value of it must fail.
  const std::pair<const char *, int32_t> slots[] = {{"tOrphan", 0}, {"tVec3", 0},  {"tKL", 2},
                                                    {"tBlob", -1},  {"tChain", 1}, {"tPath2", 1}};
  for (const auto &[name, n] : slots)
    EXPECT_EQ(t.by_name(name)->n_counts, n) << name;
  EXPECT_EQ(t.by_name("tOrphan")->base_id, 99) << "kept as stored";

  std::vector<std::string> want;
  {
    loaded_obj o;
    // Four of six: int, tVec3 and tKL are known today by name, and tPath2 is not but rests on
    // tVec3, which is, so a temporary type is registered for it. tOrphan and tChain lead to
    // nothing known and are dropped after their bytes have been read, which keeps tVec3 and tKL in
    // step.
    EXPECT_EQ(t_read_attrs(f, &o.ctx, t.defs, t.n), 4);
    EXPECT_EQ(said(take_reports()),
              (std::vector<std::string>{"UNDEFINED_NAME tOrphan", "UNDEFINED_NAME tChain",
                                        "TEMP_PROTO tPath2", "DATA_INCONSISTANT 6 4"}));
    want = list_texts(o.cell());
    EXPECT_EQ(want,
              (std::vector<std::string>{
                  "int = 5\n", "tVec3 = {\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t4.000000\n}\n",
                  "tKL = [4] =\n{\n\t7\n}\n[9] =\n{\n\t8,\n\t9\n}\n",
                  "tPath2 = {\n\t0.500000,\n\t1.500000,\n\t2.500000,\n\t3.500000\n}\n"}));
    const qb_proto *local = proto("tPath2");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->base_id, id_of("tVec3")) << "registered over today's type";

    loaded_obj opaque;
    // Goes on in the same stream with the same table. The int in front of tBlob loads, and is
    // released again when tBlob fails the section.
    EXPECT_EQ(t_read_attrs(f, &opaque.ctx, t.defs, t.n), -1);
    EXPECT_EQ(opaque.ctx.head, nullptr);
    const auto r = take_reports();
    EXPECT_TRUE(has_code(r, "E_QUARB_READ_ERROR")) << codes_of(r);

    // Written again and read under today's types alone, nothing more is lost.
    t_free_attrs_definition(&t.defs, t.n);
    // The table was released by hand, so the pointer is cleared before t is used for the second
    // file and before its destructor runs.
    t.defs = nullptr;
    size_t end = 0;
    const bytes_t again = saved_file(o.cell(), &end);
    t_clr_rem_attrs(o.cell()); // before its prototypes go with the registry
    // The new registry does not have the temporary tPath2, so the file must carry enough to make
    // it a second time. The one report expected says so, and none speaks of a missing base: what
    // was written is complete.
    reg_destroy();
    ASSERT_EQ(reg_create(), 0);
    define("tIL", "int", 0);
    define("tKL", "tIL", 0);
    FILE *g = file_of(again);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(t_load_attrs_definition(g, &t.defs, &t.n), 0);
    loaded_obj back;
    EXPECT_EQ(t_read_attrs(g, &back.ctx, t.defs, t.n), 4);
    EXPECT_EQ(said(take_reports()), std::vector<std::string>{"TEMP_PROTO tPath2"});
    EXPECT_EQ(list_texts(back.cell()), want);
    fclose(g);
  }
  fclose(f);
}

// A key stored twice in one keyed list value is said with the key; the later entry is
// kept and the record still counts as loaded. Entries need not be next to each other.
TEST_F(StoreFormatTest, AKeyStoredTwiceIsSaidAndTheLaterEntryKept) {
  define("tKKL", "tKL", 0); // two keys
  // Marks both types as used only to get a definitions section with them. The counts go back to 0
  // after the save, and the section's bytes are then put in front of each case's list.
  in_use("tKL");
  in_use("tKKL");
  const bytes_t defs = saved_defs();
  proto("tKL")->n_users = 0;
  proto("tKKL")->n_users = 0;
  struct entry {
    std::vector<int32_t> key;
    int32_t value;
  };
  const struct {
    const char *name, *type;
    std::vector<entry> entries;
    std::string key;
    std::vector<std::string> texts;
  } cases[] = {
      {"next to each other",
       "tKL",
       {{{4}, 1}, {{4}, 2}, {{9}, 3}},
       "[4]",
       {"tKL = [4] =\n{\n\t2\n}\n[9] =\n{\n\t3\n}\n"}},
      {"apart",
       "tKL",
       {{{4}, 1}, {{9}, 3}, {{4}, 2}},
       "[4]",
       {"tKL = [4] =\n{\n\t2\n}\n[9] =\n{\n\t3\n}\n"}},
      // Slot 1 first in the file; the text form writes the highest slot first.
      {"two keys",
       "tKKL",
       {{{2, 3}, 1}, {{2, 5}, 4}, {{2, 3}, 2}},
       "[3][2]",
       {"tKKL = [3][2] =\n{\n\t2\n}\n[5][2] =\n{\n\t4\n}\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bb file;
    // The entry count is stored less one. Each entry then has length 1 in slot 0, its keys from
    // slot 1 upwards, and one value: the key {2, 3} is written 2, 3 and appears in the text as
    // [3][2].
    file.header().i32(1).str(c.type).i32(int32_t(c.entries.size()) - 1);
    for (const entry &e : c.entries) {
      file.i32(1);
      for (int32_t k : e.key)
        file.i32(k);
      file.i32(e.value);
    }
    bytes_t bytes = defs;
    bytes.insert(bytes.end(), file.bytes().begin(), file.bytes().end());
    FILE *f = file_of(bytes);
    ASSERT_NE(f, nullptr);
    stored_table t;
    ASSERT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0);
    loaded_obj o;
    // Losing an entry to a double key does not lose the record, so the result is still 1 and no
    // report about differing counts is expected, only the one that names the key.
    EXPECT_EQ(t_read_attrs(f, &o.ctx, t.defs, t.n), 1);
    EXPECT_EQ(said(take_reports()),
              std::vector<std::string>{std::string("DUPLICATE_KEY ") + c.type + " " + c.key});
    EXPECT_EQ(list_texts(o.cell()), c.texts);
    fclose(f);
  }
}

// Two records of a section that land on one of today's types: the later value takes the
// earlier one's place (a keyed list's entries join, a key in both is said), and the
// report names both stored types and today's.
TEST_F(StoreFormatTest, RecordsLandingOnOneTypeAreSaid) {
  // Today's tB has the fixed id 5000. In the file that id belongs to tA, while the stored tB has
  // 5001, so one stored type meets today's tB by its id and the other by its name.
  parse_line("tB i 5000");
  bb renamed;
  renamed.header().i32(2);
  renamed.rec("tA", 5000, QB_F_FIXED_ID | QB_K_INT, -1, 4, {1});
  renamed.rec("tB", 5001, QB_F_FIXED_ID | QB_K_INT, -1, 4, {1});
  renamed.header().i32(2).str("tA").i32(7).str("tB").i32(8);
  in_use("tKL");
  bytes_t keyed = saved_defs();
  proto("tKL")->n_users = 0;
  bb twice;
  twice.header().i32(2);
  // The first record has the keys 1 and 2 with 10 and 20, the second the keys 2 and 3 with 21 and
  // 31. Joined they give 1 = 10, 2 = 21, 3 = 31: the later value wins where both have the key, and
  // the others stay.
  twice.str("tKL").i32(1).i32(1).i32(1).i32(10).i32(1).i32(2).i32(20);
  twice.str("tKL").i32(1).i32(1).i32(2).i32(21).i32(1).i32(3).i32(31);
  keyed.insert(keyed.end(), twice.bytes().begin(), twice.bytes().end());
  const struct {
    const char *name;
    bytes_t bytes;
    std::vector<std::string> reports, texts;
  } cases[] = {
      {"two stored types, one of today",
       renamed.bytes(),
       {"ATTR_REPLACED tB tB tA", "DATA_INCONSISTANT 2 1"},
       {"tB = 8\n"}},
      {"a keyed list twice",
       keyed,
       {"ATTR_REPLACED tKL tKL tKL", "DUPLICATE_KEY tKL [2]", "DATA_INCONSISTANT 2 1"},
       {"tKL = [1] =\n{\n\t10\n}\n[2] =\n{\n\t21\n}\n[3] =\n{\n\t31\n}\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FILE *f = file_of(c.bytes);
    ASSERT_NE(f, nullptr);
    stored_table t;
    ASSERT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0);
    loaded_obj o;
    // One record is left of the two announced. The load still succeeds, and the numbers 2 and 1 in
    // the last report give the difference.
    EXPECT_EQ(t_read_attrs(f, &o.ctx, t.defs, t.n), 1);
    EXPECT_EQ(said(take_reports()), c.reports);
    EXPECT_EQ(list_texts(o.cell()), c.texts);
    fclose(f);
  }
}

// ---------------------------------------------------------------------------------------
// Reader: long sections, found through the load's own indexes

// A section of thousands of attributes, each of a type of its own, loads whole in the
// order it was saved in, whatever that order: the order the types were made in, the
// reverse, and a scrambled one, three sections read with one table and a fourth again in
// the scrambled order.
TEST_F(StoreFormatTest, LongSectionsLoadInTheirOrderWhateverItIs) {
  constexpr int kTypes = 3000;
  std::vector<int32_t> made;
  for (int i = 0; i < kTypes; ++i)
    made.push_back(define(("tLong" + std::to_string(i)).c_str(), "int", 1));
  std::vector<int32_t> reversed(made.rbegin(), made.rend()), scrambled;
  // 1237 and 3000 have no common factor, so i * 1237 mod 3000 meets each index once: 0, 1237,
  // 2474, 711 and so on. Neighbours in the file are then far apart in the table, which defeats a
  // search that starts at the entry found last.
  for (int i = 0; i < kTypes; ++i)
    scrambled.push_back(made[size_t((i * 1237) % kTypes)]);
  const std::vector<std::vector<int32_t>> orders = {made, reversed, scrambled, scrambled};
  // The value follows from the id, so a value that ended up with the wrong type is noticed without
  // keeping a second list.
  auto value_of = [](int32_t id) { return id * 7 + 1; };
  FILE *f = create();
  ASSERT_NE(f, nullptr);
  std::vector<qb_attr *> objs(orders.size(), nullptr);
  for (size_t k = 0; k < orders.size(); ++k)
    for (int32_t id : orders[k])
      ASSERT_EQ(t_set_val(&objs[k], id, value_of(id)), 1);
  ASSERT_EQ(t_store_attrs_definition(f), 0);
  for (qb_attr *&o : objs)
    ASSERT_EQ(t_write_attrs(f, &o, 0), 1);
  // The written objects are released before loading, so the records examined below come from the
  // file.
  for (qb_attr *&o : objs)
    t_clr_rem_attrs(&o);
  rewind(f);
  stored_table t;
  ASSERT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0);
  for (size_t k = 0; k < orders.size(); ++k) {
    SCOPED_TRACE("section " + std::to_string(k + 1));
    loaded_obj o;
    // One table serves all four sections, so whatever the reader keeps for looking up names has to
    // stay right when the order changes and when an order comes again.
    ASSERT_EQ(t_read_attrs(f, &o.ctx, t.defs, t.n), kTypes) << codes_of(take_reports());
    EXPECT_EQ(ids_in(o.ctx.head), orders[k]);
    // Counts the mismatches and checks once, since an expectation per record could print thousands
    // of lines.
    int wrong = 0;
    for (const qb_attr *r = o.ctx.head; r != nullptr; r = r->next)
      wrong += *static_cast<const int32_t *>(r->data) != value_of(r->id) ? 1 : 0;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(take_reports().size(), 0u);
  }
  fclose(f);
}

// A name that a stored table holds twice names its first definition, also where the
// entry next to the one found last holds it: a stored tA of one int and, beside tX, a tA
// of two ints. Read by the second, the value would run past the end of the file.
TEST_F(StoreFormatTest, ANameStoredTwiceNamesItsFirstDefinition) {
  define("tA", "int", 1);
  define("tX", "int", 1);
  bb file;
  file.header().i32(13);
  file.rec("tA", 5000, QB_K_INT, -1, 4, {1});
  file.rec("tX", 5001, QB_K_INT, -1, 4, {1});
  file.rec("tA", 5002, QB_K_INT | QB_F_FIXED, -1, 8, {2, 1});
  for (int k = 0; k < 10; ++k) // a table long enough to be searched through a map
    file.rec("tFill" + std::to_string(k), 6000 + k, QB_K_INT, -1, 4, {1});
  // After tX has been found, the entry next to it is the second tA with two ints. A reader that
  // tries that neighbour first would want eight bytes where four are left; the first tA, with id
  // 5000, needs just the 4 bytes of 22.
  file.header().i32(2).str("tX").i32(11).str("tA").i32(22);
  FILE *f = file_of(file);
  ASSERT_NE(f, nullptr);
  stored_table t;
  ASSERT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0);
  loaded_obj o;
  // Both records loaded and no reports also show that a name held twice is not an error in itself.
  EXPECT_EQ(t_read_attrs(f, &o.ctx, t.defs, t.n), 2) << codes_of(take_reports());
  EXPECT_EQ(list_texts(o.cell()), (std::vector<std::string>{"tX = 11\n", "tA = 22\n"}));
  EXPECT_EQ(take_reports().size(), 0u);
  fclose(f);
}

// A record that lands on the type of one read long before is said with the stored name
// of that earlier record, found through the load's index of the list.
TEST_F(StoreFormatTest, ARecordLandingOnOneReadLongBeforeIsSaid) {
  parse_line("tB i 5000");
  constexpr int kFill = 40;
  bb file;
  // 42 definitions: tA, tB and 40 fillers. The fillers are also registered today, so each gets a
  // record and the list grows long before tB arrives.
  file.header().i32(2 + kFill);
  file.rec("tA", 5000, QB_F_FIXED_ID | QB_K_INT, -1, 4, {1});
  file.rec("tB", 5001, QB_F_FIXED_ID | QB_K_INT, -1, 4, {1});
  for (int k = 0; k < kFill; ++k) {
    define(("tFill" + std::to_string(k)).c_str(), "int", 1);
    file.rec("tFill" + std::to_string(k), 6000 + k, QB_K_INT, -1, 4, {1});
  }
  file.header().i32(2 + kFill);
  for (int k = 0; k < kFill / 2; ++k)
    file.str("tFill" + std::to_string(k)).i32(k);
  // Stands at index 20 of the list, with 20 more fillers before tB. When tB lands on the same
  // type, the name tA for the report has to be found well behind the records read last.
  file.str("tA").i32(7);
  for (int k = kFill / 2; k < kFill; ++k)
    file.str("tFill" + std::to_string(k)).i32(k);
  file.str("tB").i32(8);
  FILE *f = file_of(file);
  ASSERT_NE(f, nullptr);
  stored_table t;
  ASSERT_EQ(t_load_attrs_definition(f, &t.defs, &t.n), 0);
  loaded_obj o;
  // Of the 42 records announced, tA and tB share one place, so 41 are left, the same numbers as in
  // the last report.
  EXPECT_EQ(t_read_attrs(f, &o.ctx, t.defs, t.n), kFill + 1);
  EXPECT_EQ(said(take_reports()),
            (std::vector<std::string>{"ATTR_REPLACED tB tB tA", "DATA_INCONSISTANT 42 41"}));
  EXPECT_EQ(int_value(o.cell(), "tB"), 8);
  // The value of tB took over tA's record, so the list keeps its order: index 20 holds today's tB
  // and nothing was added at the end.
  EXPECT_EQ(ids_in(o.ctx.head)[kFill / 2], id_of("tB")) << "in the earlier record's place";
  fclose(f);
}

} // namespace
