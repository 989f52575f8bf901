// Definitions text: line forms, tokens, bracket groups, records, reports and files.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "defs_text.h"
#include "init.h"
#include "quarb_cmd.h"
#include "registry.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Feeds definition lines, and whole files of them, to the text parser, then checks which
// prototypes stand in the registry and which reports were raised. Single lines go through parse();
// files are written by file_with() and read by tt_load_file or defs_load_file_cb, and both ways
// end in a lookup by name. Reports pile up until report_lines() or take_reports() fetches them, so
// a test that checks several cases must fetch, or clear, between them. The cases inside one test
// share the registry: a name or fixed id defined earlier stays taken for the later lines.
std::vector<int32_t> dims_of(const qb_proto *p) { return {p->dims, p->dims + p->n_dims}; }
qb_proto *named(const char *name) { return tt_find_attr_proto(name); }
// The name must be registered, because the lookup result is dereferenced unchecked.
int32_t id_of(const char *name) { return named(name)->id; }

// Takes the string by value so that the parser gets a writable, NUL-terminated buffer and callers
// can still pass literals.
void parse(std::string line) { tt_parse_attr_proto(line.data()); }

// Reports as "CODE(func): p1, p2".
std::vector<std::string> report_lines() {
  std::vector<std::string> out;
  // Fetching empties the pending list, so each call shows only the reports raised since the one
  // before.
  for (const test_report &r : take_reports()) {
    std::string s = r.code + "(" + r.func + "):";
    for (size_t i = 0; i < r.params.size(); ++i)
      s += (i ? ", " : " ") + r.params[i];
    out.push_back(s);
  }
  return out;
}

class DefsTextTest : public RegistryTest {
protected:
  // The files go first, with the error_code overload: a failed removal does not throw, so the rest
  // are still tried and the base teardown still runs.
  void TearDown() override {
    std::error_code ec;
    for (const fs::path &p : files_)
      fs::remove(p, ec);
    RegistryTest::TearDown();
  }
  // A temporary file holding exactly these bytes.
  std::string file_with(const std::string &bytes) {
    // The index is the number of files made so far, so a test that writes several gets distinct
    // names, such as quarb_defs_0_LongLinesAreReadInPieces for its first.
    fs::path p = fs::temp_directory_path() /
                 ("quarb_defs_" + std::to_string(files_.size()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Binary mode keeps newlines as single bytes on every platform; the tests that count bytes per
    // piece depend on that.
    FILE *f = fopen(p.string().c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    files_.push_back(p);
    return p.string();
  }

private:
  std::vector<fs::path> files_;
};

// (line, piece) pairs seen by the load callback.
using pieces = std::vector<std::pair<int32_t, int32_t>>;
// arg must point to a pieces vector; the tests pass the same address as the last argument of the
// load call.
void record_piece(int32_t line, int32_t piece, void *arg) {
  static_cast<pieces *>(arg)->emplace_back(line, piece);
}

// The (line, piece) pairs of a file (without byte-order mark) as the reader must cut it:
// pieces of at most 198 bytes, each ending at its line's end when that comes first; a
// line ends at LF or at a CR that no LF follows.
pieces cut_as_lines(const std::string &file) {
  auto ends_line = [&](size_t i) {
    return file[i] == '\n' || (file[i] == '\r' && (i + 1 == file.size() || file[i + 1] != '\n'));
  };
  pieces out;
  int32_t line = 1, part = 1;
  for (size_t at = 0; at < file.size();) {
    size_t take = 0;
    bool ends = false;
    while (!ends && take < 198 && at + take < file.size())
      ends = ends_line(at + take++);
    out.emplace_back(line, part);
    line += ends ? 1 : 0;
    part = ends ? 1 : part + 1;
    at += take;
  }
  return out;
}

} // namespace

TEST_F(DefsTextTest, SimpleDefinitions) {
  parse("tA r[3] 5000");
  qb_proto *a = named("tA");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, 5000);
  EXPECT_EQ(a->flags, QB_K_FLOAT | QB_F_FIXED | QB_F_FIXED_ID);
  EXPECT_EQ(a->base_id, id_of("float"));
  EXPECT_EQ(dims_of(a), (std::vector<int32_t>{3, 1}));

  parse("tB tA -1 P");
  qb_proto *b = named("tB");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->id, 9997) << "the highest free id";
  EXPECT_EQ(b->flags & (QB_F_PMARK | QB_F_TMARK | QB_F_FIXED_ID), QB_F_PMARK);
  EXPECT_EQ(b->vesk_code, a->vesk_code);

  parse("tPos tVec3 -7 t");
  EXPECT_EQ(named("tPos")->vesk_code, 11) << "an alias takes its base's vesk code";
  EXPECT_NE(named("tPos")->flags & QB_F_TMARK, 0u);

  parse("tTags tName[0] -1");
  qb_proto *tags = named("tTags");
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(dims_of(tags), (std::vector<int32_t>{0, 256, 1}));
  EXPECT_NE(tags->flags & QB_F_LIST, 0u);

  // White space of every kind, a sign on the id, text after the class, CR LF.
  parse(" \t\v\ftW\tr\f+4200\vt # a remark\r\n");
  ASSERT_NE(named("tW"), nullptr);
  EXPECT_EQ(named("tW")->id, 4200);
  EXPECT_NE(named("tW")->flags & QB_F_TMARK, 0u);
  parse("tNoMark i 4201");
  EXPECT_EQ(named("tNoMark")->flags & (QB_F_PMARK | QB_F_TMARK), 0u);
  parse("tMin i -2147483648");
  EXPECT_EQ(named("tMin")->flags & QB_F_FIXED_ID, 0u) << "any negative id is automatic";
  EXPECT_TRUE(report_lines().empty());
}

// The class is the word after the id: p or t in either case, alone or with a remark
// glued on. Any other word is reported and the type is registered without a class (its
// values are saved); a '#' word after the id is a remark.
TEST_F(DefsTextTest, ClassWords) {
  constexpr uint32_t P = QB_F_PMARK, T = QB_F_TMARK, none = 0;
  struct row {
    const char *line, *name;
    uint32_t marks;
    const char *refused; // the class word reported, or null
  };
  const row rows[] = {
      {"tP i 5001 p", "tP", P, nullptr},
      {"tP2 i 5002 P", "tP2", P, nullptr},
      {"tT i 5003 t", "tT", T, nullptr},
      {"tT2 i 5004 T keep this note", "tT2", T, nullptr},
      {"tT3 i 5005\tt\r\n", "tT3", T, nullptr},
      {"tG i 5006 p#saved", "tG", P, nullptr},
      {"tG2 i 5007 t#", "tG2", T, nullptr},
      {"tN i 5008", "tN", none, nullptr},
      {"tN2 i 5009 # t is not the class here", "tN2", none, nullptr},
      {"tN3 i 5010 #p", "tN3", none, nullptr},
      {"tA i 5011 todo check units", "tA", none, "todo"},
      {"tQ i 5012 q", "tQ", none, "q"},
      {"tX i 5013 tmark", "tX", none, "tmark"},
      {"tX2 i 5014 pt", "tX2", none, "pt"},
      {"tX3 i 5015 p, saved", "tX3", none, "p,"},
      {"tX4 i -1 -", "tX4", none, "-"},
      {"tRec { a r b i } 5016 temp", "tRec", none, "temp"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    parse(r.line);
    const qb_proto *p = named(r.name);
    ASSERT_NE(p, nullptr) << "registered either way";
    EXPECT_EQ(p->flags & (P | T), r.marks);
    std::vector<std::string> expected;
    if (r.refused != nullptr)
      expected.push_back("E_QUARB_BAD_CLASS(tt_parse_attr_proto): " + std::string(r.name) + ", " +
                         r.refused);
    EXPECT_EQ(report_lines(), expected);
  }
  EXPECT_EQ(named("tA")->id, 5011);
  EXPECT_EQ(named("tRec")->n_fields, 2);
}

TEST_F(DefsTextTest, SingleLetterTypes) {
  const std::pair<const char *, const char *> letters[] = {{"b", "tBool"}, {"c", "char"},
                                                           {"i", "int"},   {"o", "opaque"},
                                                           {"r", "float"}, {"s", "string"}};
  // The ids run from 100 to 105, one for each letter, since a fixed id can be held by one
  // prototype only.
  int32_t id = 100;
  for (const auto &[letter, type] : letters) {
    std::string name = std::string("tL_") + letter;
    parse(name + " " + letter + " " + std::to_string(id++));
    ASSERT_NE(named(name.c_str()), nullptr) << letter;
    EXPECT_EQ(named(name.c_str())->base_id, id_of(type)) << letter;
  }
  EXPECT_EQ(tt_try_fetch_attr_proto("d"), nullptr) << "double has no letter";
  // An unknown one-letter name is reported by the lookup itself. The null lookup at the end just
  // returns null.
  EXPECT_EQ(report_lines(),
            std::vector<std::string>{"E_QUARB_WRONG_OLD_NAME(tt_try_fetch_attr_proto): d"});
  EXPECT_EQ(tt_try_fetch_attr_proto("double"), named("double"));
  EXPECT_EQ(tt_try_fetch_attr_proto(nullptr), nullptr);
}

TEST_F(DefsTextTest, RecordDefinitions) {
  parse("tR { a r b i } 7000 t");
  qb_proto *r = named("tR");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 7000);
  EXPECT_EQ(r->flags, QB_F_FIXED_ID | QB_F_TMARK) << "record kind, no array or list flag";
  EXPECT_EQ(r->base_id, 0);
  EXPECT_EQ(dims_of(r), std::vector<int32_t>{1});
  ASSERT_EQ(r->n_fields, 2);
  const qb_field *f = r->fields;
  EXPECT_STREQ(f->name, "a");
  EXPECT_EQ(f->type_id, id_of("float"));
  EXPECT_EQ(f->dim, 1);
  f = f->next;
  EXPECT_STREQ(f->name, "b");
  EXPECT_EQ(f->type_id, id_of("int"));
  EXPECT_EQ(f->dim, 1);
  EXPECT_EQ(f->next, nullptr);

  // Braces against the tokens, bracket groups on field types, a field of dimension 0.
  parse("tSpot {where tVec3[2] size r[0] label tName}4300 p");
  qb_proto *s = named("tSpot");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 4300);
  EXPECT_NE(s->flags & QB_F_PMARK, 0u);
  ASSERT_EQ(s->n_fields, 3);
  EXPECT_EQ(s->fields->type_id, id_of("tVec3"));
  EXPECT_EQ(s->fields->dim, 2);
  EXPECT_EQ(s->fields->next->dim, 0);
  EXPECT_EQ(s->flags & (QB_F_FIXED | QB_F_LIST), 0u) << "field groups set no flag";

  // Field names and types beyond 49 characters are accepted.
  const std::string long_field(60, 'f');
  parse("tLongRec { " + long_field + " r } -1");
  ASSERT_NE(named("tLongRec"), nullptr);
  EXPECT_EQ(named("tLongRec")->fields->name, long_field);
  EXPECT_TRUE(report_lines().empty());

  // Fields are registered in blocks of several: a record of 150 fields keeps them all in
  // order, and a duplicate is found across blocks.
  std::string wide = "tWide {";
  for (int i = 0; i < 150; ++i)
    wide += " f" + std::to_string(i) + (i % 2 == 0 ? " r" : " i[2]");
  parse(wide + " } -1");
  qb_proto *w = named("tWide");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->n_fields, 150);
  int i = 0;
  for (const qb_field *g = w->fields; g != nullptr; g = g->next, ++i) {
    ASSERT_LT(i, 150);
    EXPECT_EQ(g->name, "f" + std::to_string(i));
    EXPECT_EQ(g->type_id, id_of(i % 2 == 0 ? "float" : "int"));
    EXPECT_EQ(g->dim, i % 2 == 0 ? 1 : 2);
  }
  EXPECT_EQ(i, 150);
  parse("tWideDup {" + wide.substr(7) + " f3 r } -1");
  EXPECT_EQ(named("tWideDup"), nullptr);
  EXPECT_EQ(report_lines(), std::vector<std::string>{
                                "E_QUARB_DUPLICATE_FIELD(tt_parse_attr_struct): f3, tWideDup"});
}

TEST_F(DefsTextTest, IgnoredLines) {
  for (const char *line : {"", "   ", "\t\r\n", "# comment", "#tA r 5000", "  #x"})
    parse(line);
  tt_parse_attr_proto(nullptr);
  EXPECT_TRUE(report_lines().empty());
  // Had "#tA r 5000" been taken for a definition, its name would have been "#tA".
  EXPECT_EQ(named("#tA"), nullptr);
}

TEST_F(DefsTextTest, FaultyLinesAreReportedAndRegisterNothing) {
  // One faulty line, the name that must stay unregistered, and the exact reports in the order they
  // are raised.
  struct bad {
    const char *line, *name;
    std::vector<std::string> reports;
  };
  // The prefixes tell which function raised the report: P the line parser, D the bracket group, S
  // the record body.
  const std::string P = "(tt_parse_attr_proto): ", D = "(tt_parse_attr_dim): ",
                    S = "(tt_parse_attr_struct): ";
  // The first fault ends the line, so most rows expect one report. Two appear when a type is a
  // single unknown character, because the lookup reports it before its caller does. In "tH7 r [3]
  // 3" the blank splits the group from the type, so "[3]" is read where the id belongs; in "tI2
  // [3] 5" the group is cut from nothing, which leaves the empty type name in ", tI2". The name tS
  // and id 71 can recur because none of these rows registers anything.
  const std::vector<bad> cases = {
      {"tC c[0] 0", "tC", {"E_QUARB_ID_NOT_SPEC" + P + "tC"}},
      {"tD x 12",
       "tD",
       {"E_QUARB_WRONG_OLD_NAME(tt_try_fetch_attr_proto): x",
        "E_QUARB_BASE_NOT_FOUND" + P + "x, tD"}},
      {"tE", "tE", {"E_QUARB_BASE_NOT_SPEC" + P + "tE"}},
      {"tE2   # remark",
       "tE2", // a '#' after the name is the type
       {"E_QUARB_WRONG_OLD_NAME(tt_try_fetch_attr_proto): #",
        "E_QUARB_BASE_NOT_FOUND" + P + "#, tE2"}},
      {"tF r[ 3", "tF", {"E_QUARB_PARENTHESES_DIM" + D + "tF"}},
      {"tG r[] 3", "tG", {"E_QUARB_WRONG_DIM" + D + "tG"}},
      {"tH r[-1] 3", "tH", {"E_QUARB_WRONG_DIM" + D + "tH"}},
      {"tH2 r[-4] 3", "tH2", {"E_QUARB_WRONG_DIM" + D + "tH2"}},
      {"tH3 r[3x] 3", "tH3", {"E_QUARB_WRONG_DIM" + D + "tH3"}},
      {"tH4 r[3]x 3", "tH4", {"E_QUARB_WRONG_DIM" + D + "tH4"}},
      {"tH5 r[2][3] 3", "tH5", {"E_QUARB_WRONG_DIM" + D + "tH5"}},
      {"tH6 r[99999999999] 3", "tH6", {"E_QUARB_WRONG_DIM" + D + "tH6"}},
      {"tH7 r [3] 3", "tH7", {"E_QUARB_ID_NOT_SPEC" + P + "tH7"}},
      {"tI nothing 5", "tI", {"E_QUARB_BASE_NOT_FOUND" + P + "nothing, tI"}},
      {"tI2 [3] 5", "tI2", {"E_QUARB_BASE_NOT_FOUND" + P + ", tI2"}},
      {"tJ r", "tJ", {"E_QUARB_ID_NOT_SPEC" + P + "tJ"}},
      {"tJ2 r 12abc", "tJ2", {"E_QUARB_ID_NOT_SPEC" + P + "tJ2"}},
      {"tJ3 r 99999999999", "tJ3", {"E_QUARB_ID_NOT_SPEC" + P + "tJ3"}},
      {"tJ4 r # 5", "tJ4", {"E_QUARB_ID_NOT_SPEC" + P + "tJ4"}},
      {"tJ5 r -", "tJ5", {"E_QUARB_ID_NOT_SPEC" + P + "tJ5"}},
      {"tS { a r a i } 71", "tS", {"E_QUARB_DUPLICATE_FIELD" + S + "a, tS"}},
      {"tS { a tStringList } 71", "tS", {"E_QUARB_CANOT_BE_NESTED" + S + "tStringList, tS"}},
      {"tS { a opaque } 71", "tS", {"E_QUARB_CANOT_BE_NESTED" + S + "opaque, tS"}},
      {"tS { a tNameList[2] } 71", "tS", {"E_QUARB_CANOT_BE_NESTED" + S + "tNameList, tS"}},
      {"tS { } 71", "tS", {"E_QUARB_FIELDS_NOT_SPEC" + S + "tS"}},
      {"tS {} 71", "tS", {"E_QUARB_FIELDS_NOT_SPEC" + S + "tS"}},
      {"tS { a r 71", "tS", {"E_QUARB_PARENTHESES_ST" + S + "tS"}},
      {"tS { a } 71", "tS", {"E_QUARB_FIELD_NOT_SPEC" + S + "tS"}},
      {"tS { a r b } 71", "tS", {"E_QUARB_FIELD_NOT_SPEC" + S + "tS"}},
      {"tS { a nothing } 71", "tS", {"E_QUARB_FIELD_NOT_FOUND" + S + "nothing, a, tS"}},
      {"tS { a q } 71",
       "tS",
       {"E_QUARB_WRONG_OLD_NAME(tt_try_fetch_attr_proto): q",
        "E_QUARB_FIELD_NOT_FOUND" + S + "q, a, tS"}},
      {"tS { a r[ } 71", "tS", {"E_QUARB_PARENTHESES_DIM" + D + "tS"}},
      {"tS { a r[-2] } 71", "tS", {"E_QUARB_WRONG_DIM" + D + "tS"}},
      {"tS { a r }", "tS", {"E_QUARB_ID_NOT_SPEC" + P + "tS"}},
      {"tS { a r } 0 p", "tS", {"E_QUARB_ID_NOT_SPEC" + P + "tS"}},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.line);
    parse(c.line);
    // Fetching here also empties the list for the next row.
    EXPECT_EQ(report_lines(), c.reports);
    EXPECT_EQ(named(c.name), nullptr);
  }
  // The comma operator runs the parse before the fetch. The line gives reports from two functions,
  // the lookup and the line parser, and both must name the same file.
  for (const test_report &r : (parse("tX x 1"), take_reports()))
    EXPECT_EQ(r.file, "src\\attr");
  parse("tAfter r 72");
  EXPECT_NE(named("tAfter"), nullptr) << "the next line is read as usual";
}

TEST_F(DefsTextTest, RegistryReportsEndTheLine) {
  parse("tA r[3] 5000");
  parse("tA r[3] 5000"); // the same line again (site and user file): one prototype
  EXPECT_TRUE(report_lines().empty());
  // Same name and id over another base type: this is a conflict, not a repeat.
  parse("tA i[3] 5000");
  EXPECT_EQ(report_lines(),
            std::vector<std::string>{"E_QUARB_MYLTIPLY_DEF(tt_create_attr_proto): tA"});
  EXPECT_EQ(named("tA")->base_id, id_of("float")) << "the first definition stays";
  // A new name on a fixed id already held is refused with a different code, and that report names
  // the id.
  parse("tOther i 5000");
  EXPECT_EQ(report_lines(),
            std::vector<std::string>{"E_QUARB_MULTIPLY_FIXED_ID(tt_find_unused_attr_proto): 5000"});
  EXPECT_EQ(named("tOther"), nullptr);
  parse("tRec { a r } 5001");
  // Only the field's name differs, a against b, and that is enough to make it another definition.
  parse("tRec { b r } 5001");
  EXPECT_EQ(report_lines(),
            std::vector<std::string>{"E_QUARB_MYLTIPLY_DEF(tt_create_attr_proto): tRec"});
}

TEST_F(DefsTextTest, BracketGroups) {
  // The tokens are char arrays because the call cuts the group off in place: "r[12]" is left as
  // "r".
  char tok[] = "r[12]";
  uint32_t flags = 0;
  EXPECT_EQ(tt_parse_attr_dim("t", tok, &flags), 12);
  EXPECT_STREQ(tok, "r");
  EXPECT_EQ(flags, QB_F_FIXED);
  char list[] = "tName[+0]";
  EXPECT_EQ(tt_parse_attr_dim("t", list, &flags), 0);
  EXPECT_STREQ(list, "tName");
  // flags still held QB_F_FIXED from the call above, so an exact match shows that a group replaces
  // the flags instead of adding to them.
  EXPECT_EQ(flags, QB_F_LIST);
  char plain[] = "tName";
  flags = 0x1234;
  EXPECT_EQ(tt_parse_attr_dim("t", plain, &flags), 1);
  EXPECT_EQ(flags, 0x1234u) << "no group leaves the flags alone";
  char noflags[] = "r[5]";
  // A null flags pointer is allowed for callers that want only the dimension.
  EXPECT_EQ(tt_parse_attr_dim("t", noflags, nullptr), 5);
  EXPECT_TRUE(report_lines().empty());
}

TEST_F(DefsTextTest, SkipToken) {
  char line[] = " r[12] 4200 p";
  // The bracket group is skipped along with its token, and the blank before the next token is
  // kept.
  EXPECT_STREQ(tt_skip_token(line, "r"), " 4200 p");
  char plain[] = "  tName  -1";
  EXPECT_STREQ(tt_skip_token(plain, "tName"), "  -1");
  char open[] = " r[12";
  // With no closing bracket the group runs to the end of the line, leaving an empty string and not
  // null; null is kept for a missing, empty or absent token.
  EXPECT_STREQ(tt_skip_token(open, "r"), "");
  EXPECT_EQ(tt_skip_token(line, ""), nullptr);
  EXPECT_EQ(tt_skip_token(line, nullptr), nullptr);
  EXPECT_EQ(tt_skip_token(line, "absent"), nullptr);
}

TEST_F(DefsTextTest, LoadingFiles) {
  EXPECT_EQ(tt_load_file(QUARB_TEST_DATA "/defs/comments_only"), 0);
  // 9997 is the id the first automatic definition would get, so an empty slot shows that none was
  // made.
  EXPECT_EQ(reg_proto_at(9997), nullptr) << "nothing registered";
  EXPECT_TRUE(report_lines().empty());

  EXPECT_EQ(tt_load_file(nullptr), -1);
  EXPECT_TRUE(report_lines().empty()) << "a null path is not reported";

  const std::string missing = (fs::temp_directory_path() / "quarb_no_such_file").string();
  EXPECT_EQ(tt_load_file(missing.c_str()), -1);
  auto r = take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "E_QUARB_OPEN_4_RD");
  EXPECT_EQ(r[0].func, "tt_load_file");
  // The parameters are the path as given and the system's text for the failure.
  EXPECT_EQ(r[0].params, (std::vector<std::string>{missing, strerror(ENOENT)}));

  const std::string dir = fs::temp_directory_path().string();
  // Linux lets fopen open a directory for reading and fails only on the read, while Windows
  // refuses the open. The loader has to give the same code for both, so the error text is left
  // unchecked.
  EXPECT_EQ(tt_load_file(dir.c_str()), -1) << "a directory is no definitions file";
  r = take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "E_QUARB_OPEN_4_RD");
  EXPECT_EQ(r[0].params.at(0), dir);
}

TEST_F(DefsTextTest, LongLinesAreReadInPieces) {
  // 300 characters: its first 198 bytes and the rest are two lines.
  std::string first = "tP1 r 601";
  // Padding to 198 makes the cut fall exactly where tP2 begins, so each half is a complete
  // definition.
  first.resize(198, ' ');
  std::string second = "tP2 i 602";
  second.resize(300 - 198 - 1, ' ');
  // The line of 400 x has no newline and splits into 198, 198 and 4 bytes.
  std::string file = first + second + "\n" + "tP3 i 603\n" + std::string(400, 'x');
  pieces seen;
  EXPECT_EQ(defs_load_file_cb(file_with(file).c_str(), record_piece, &seen), 0);
  EXPECT_NE(named("tP1"), nullptr);
  EXPECT_NE(named("tP2"), nullptr);
  EXPECT_NE(named("tP3"), nullptr);
  // The line number follows the newlines, while the piece number starts again at 1 on each line.
  EXPECT_EQ(seen, (pieces{{1, 1}, {1, 2}, {2, 1}, {3, 1}, {3, 2}, {3, 3}}));
  EXPECT_EQ(report_lines().size(), 3u) << "the x pieces are names without a type";
}

// The file is read in blocks: pieces that lie in one block and pieces that run across
// the end of one, long lines among them and a NUL byte far from the start, are cut as
// reading lines of 198 bytes would cut them, whichever line ends the lines have.
TEST_F(DefsTextTest, PiecesAcrossBlocksAreCutAsLines) {
  const char *const ends[] = {"\n", "\r", "\r\n"};
  std::string file;
  for (int k = 0; k < 3000; ++k) {
    std::string line = "tK" + std::to_string(k) + " i -1";
    if (k == 1500) line = "tNul i -1" + std::string(1, '\0') + "junk";
    line.resize(size_t(12 + (k * 37) % 250), ' ');
    file += line + ends[(k * 7) % 3];
  }
  pieces seen;
  EXPECT_EQ(defs_load_file_cb(file_with(file).c_str(), record_piece, &seen), 0);
  EXPECT_EQ(seen, cut_as_lines(file));
  for (int k = 0; k < 3000; ++k) {
    if (k == 1500) continue;
    ASSERT_NE(named(("tK" + std::to_string(k)).c_str()), nullptr) << k;
  }
  EXPECT_NE(named("tNul"), nullptr) << "the NUL ends its piece's text";
  EXPECT_TRUE(report_lines().empty());
}

// A line ends at LF, at CR LF and at a lone CR: each is one line end, and a CR is no
// part of the line's last token.
TEST_F(DefsTextTest, LineEnds) {
  struct row {
    std::string file;
    std::vector<std::pair<const char *, uint32_t>> types; // registered, with their marks
    pieces seen;
  };
  constexpr uint32_t P = QB_F_PMARK, T = QB_F_TMARK;
  const row rows[] = {
      {"tA i 5000\rtB i 5001\r", {{"tA", 0}, {"tB", 0}}, {{1, 1}, {2, 1}}},
      {"tA i 5000 t\rtB i 5001 p", {{"tA", T}, {"tB", P}}, {{1, 1}, {2, 1}}},
      {"tA i 5000\r\ntB i 5001\r\n", {{"tA", 0}, {"tB", 0}}, {{1, 1}, {2, 1}}},
      {"tA i 5000\r\rtB i 5001", {{"tA", 0}, {"tB", 0}}, {{1, 1}, {2, 1}, {3, 1}}},
      {"tA i 5000\n\rtB i 5001\n", {{"tA", 0}, {"tB", 0}}, {{1, 1}, {2, 1}, {3, 1}}},
      {"tA i 5000 p\rtB i 5001\ntC i 5002 t\r\ntD i 5003",
       {{"tA", P}, {"tB", 0}, {"tC", T}, {"tD", 0}},
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
      {"\xEF\xBB\xBFtA i 5000\rtB i 5001", {{"tA", 0}, {"tB", 0}}, {{1, 1}, {2, 1}}},
      // The bytes as they are on every system: a Ctrl-Z byte ends nothing.
      {"tA i 5000\n\x1AtB i 5001\r\ntC i 5002",
       {{"tA", 0}, {"\x1AtB", 0}, {"tC", 0}},
       {{1, 1}, {2, 1}, {3, 1}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    reg_destroy(); // each file on a registry of its own
    ASSERT_EQ(reg_create(), 0);
    pieces seen;
    EXPECT_EQ(defs_load_file_cb(file_with(r.file).c_str(), record_piece, &seen), 0);
    EXPECT_EQ(seen, r.seen);
    for (const auto &[name, marks] : r.types) {
      ASSERT_NE(named(name), nullptr) << name;
      EXPECT_EQ(named(name)->flags & (P | T), marks) << name;
    }
    EXPECT_TRUE(report_lines().empty());
  }

  // A line of 197 bytes and CR LF: the CR fills the piece, the LF ends the line.
  std::string line = "tL i 5100";
  line.resize(197, ' ');
  pieces seen;
  EXPECT_EQ(defs_load_file_cb(file_with(line + "\r\ntM i 5101\r").c_str(), record_piece, &seen), 0);
  EXPECT_EQ(seen, (pieces{{1, 1}, {1, 2}, {2, 1}}));
  EXPECT_NE(named("tM"), nullptr);
  EXPECT_TRUE(report_lines().empty());
}

// Line ends where a block of the reader ends (16 KB) and where a piece is cut: a CR as
// the block's last byte with an LF, another byte or the file's end after it, and random
// runs of CR, LF, blanks and letters of many lengths, so that every line end meets both
// the 64-byte scan and the byte-at-a-time scan of a block's tail.
TEST_F(DefsTextTest, LineEndsAtBlockAndPieceBoundaries) {
  std::vector<std::string> files;
  for (const char *after : {"\n", "x", "\r", ""}) {
    std::string f(16383, ' ');
    for (size_t i = 100; i < f.size(); i += 150)
      f[i] = '\n';
    files.push_back(f + "\r" + after + "tZ i -1\n");
  }
  std::mt19937 rng(2024);
  const char alphabet[] = {'\r', '\n', ' ', 'i', 'a', '\r', '1'};
  for (int k = 0; k < 340; ++k) {
    const size_t n = k < 300 ? size_t(k) + 1 : 16384 * 2 - 200 + size_t(rng() % 400);
    const unsigned sparse = k % 3 == 0 ? 300 : 4; // few line ends: pieces are cut
    std::string f(n, 'a');
    for (char &c : f)
      c = rng() % sparse == 0 ? alphabet[rng() % 2] : alphabet[2 + rng() % 5];
    files.push_back(f);
  }
  for (const std::string &f : files) {
    pieces seen;
    ASSERT_EQ(defs_load_file_cb(file_with(f).c_str(), record_piece, &seen), 0);
    ASSERT_EQ(seen, cut_as_lines(f)) << "file of " << f.size() << " bytes";
    qh_err_clear();
  }
}

TEST_F(DefsTextTest, AnyBytesAreSafe) {
  // A NUL ends its piece's text; the line count still follows the newlines.
  pieces seen;
  // The explicit length of 22 keeps the bytes behind the embedded NUL, which a plain literal would
  // lose.
  std::string nul("tQ i 5\0 junk 7\ntZ i 6\n", 22);
  EXPECT_EQ(defs_load_file_cb(file_with(nul).c_str(), record_piece, &seen), 0);
  EXPECT_EQ(named("tQ")->id, 5);
  EXPECT_EQ(named("tZ")->id, 6);
  EXPECT_EQ(seen, (pieces{{1, 1}, {2, 1}}));
  EXPECT_TRUE(report_lines().empty());

  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::string noise(1 << 17, '\0');
  for (char &c : noise)
    c = static_cast<char>(rng() & 0xFF);
  // Each third step of 97 puts in a newline, so one is certain at least every 291 bytes and the
  // noise has many lines.
  for (size_t i = 0; i < noise.size(); i += 97)
    noise[i] = (i / 97) % 3 == 0 ? '\n' : noise[i];
  EXPECT_EQ(tt_load_file(file_with(noise).c_str()), 0);
  // What the noise reports is unpredictable, so it is dropped unread.
  qh_err_clear();
  const std::string no_newline(100000, 'a');
  seen.clear();
  EXPECT_EQ(defs_load_file_cb(file_with(no_newline).c_str(), record_piece, &seen), 0);
  EXPECT_EQ(seen.size(), size_t((100000 + 197) / 198));
  EXPECT_EQ(seen.back(), std::make_pair(int32_t(1), int32_t(seen.size())));
  qh_err_clear();
  EXPECT_EQ(tt_load_file(file_with("").c_str()), 0);
}

// A UTF-8 byte-order mark is skipped at the start of a file, and only there: the first
// line reads as it would without it, a comment stays a comment, and a mark inside the
// file stays part of its line.
TEST_F(DefsTextTest, ByteOrderMarkAtTheStartIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  pieces seen;
  EXPECT_EQ(defs_load_file_cb(file_with(bom + "tB1 i 701\n" + bom + "tB2 i 702\n").c_str(),
                              record_piece, &seen),
            0);
  ASSERT_NE(named("tB1"), nullptr);
  EXPECT_EQ(named("tB1")->id, 701);
  EXPECT_EQ(named("tB2"), nullptr);
  // The second mark became part of the name, so the prototype is found only with those three bytes
  // in front.
  ASSERT_NE(named((bom + "tB2").c_str()), nullptr);
  EXPECT_EQ(seen, (pieces{{1, 1}, {2, 1}}));
  EXPECT_TRUE(report_lines().empty());

  EXPECT_EQ(tt_load_file(file_with(bom + "# a comment\ntB3 i 703\n").c_str()), 0);
  EXPECT_NE(named("tB3"), nullptr);
  EXPECT_TRUE(report_lines().empty()) << "the comment is not read as a name";

  // The mark alone, or cut short: nothing to register, nothing to report but the cut
  // mark's bytes, which are not a mark.
  EXPECT_EQ(tt_load_file(file_with(bom).c_str()), 0);
  EXPECT_TRUE(report_lines().empty());
  EXPECT_EQ(tt_load_file(file_with("\xEF\xBB").c_str()), 0);
  EXPECT_EQ(report_lines().size(), 1u) << "two bytes that begin a mark are a name";

  // A line of 198 bytes after the mark is still one piece: the mark is not counted.
  std::string line = "tB4 i 704";
  // 197 characters and the newline make 198. Had the three mark bytes counted, the line would be
  // 201 long and come in two pieces.
  line.resize(197, ' ');
  seen.clear();
  EXPECT_EQ(defs_load_file_cb(file_with(bom + line + "\n").c_str(), record_piece, &seen), 0);
  EXPECT_EQ(seen, (pieces{{1, 1}}));
  EXPECT_NE(named("tB4"), nullptr);
}

TEST_F(DefsTextTest, TypeRemovedDuringALoadIsLookedUpAgain) {
  // Lines 2 and 4 name the same base and field types; after line 2 the callback removes
  // tBase from the registry and defines another type of that name over int.
  struct remover {
    bool done = false;
    static void after(int32_t line, int32_t, void *arg) {
      auto *self = static_cast<remover *>(arg);
      if (line != 2 || self->done) return;
      self->done = true;
      qb_proto *p = named("tBase");
      ASSERT_NE(p, nullptr);
      int32_t id = p->id;
      tt_free_attr_proto(p, 1);
      reg_free_block(p);
      reg_release_slot(id);
      parse("tBase i -1");
    }
  } r;
  const std::string text = "tBase r -1\n"
                           "tA tBase -1\n"
                           "tKept tVec3 -1\n"
                           "tB tBase -1\n"
                           "tRecB { x tBase y r } -1\n";
  EXPECT_EQ(defs_load_file_cb(file_with(text).c_str(), remover::after, &r), 0);
  ASSERT_TRUE(r.done);
  EXPECT_TRUE(report_lines().empty());
  ASSERT_NE(named("tB"), nullptr);
  EXPECT_EQ(named("tB")->base_id, id_of("tBase"));
  EXPECT_EQ(named("tB")->flags & QB_KIND_MASK, uint32_t(QB_K_INT));
  ASSERT_NE(named("tRecB"), nullptr);
  EXPECT_EQ(named("tRecB")->fields->type_id, id_of("tBase"));
  EXPECT_EQ(named("tRecB")->fields->next->type_id, id_of("float"));
}

TEST_F(DefsTextTest, PrototypesOfAFileLiveInTheRegistrysPool) {
  // A chain of types, each an array of the one before, grows a dimension per line: the
  // last blocks outgrow a pool chunk and get chunks of their own. Records between them
  // put their fields in the pool too.
  constexpr int kLevels = 2100;
  std::string text = "tL0 r[2] -1\n";
  for (int i = 1; i < kLevels; ++i) {
    text += "tL" + std::to_string(i) + " tL" + std::to_string(i - 1) + "[2] -1\n";
    if (i % 500 == 0)
      text += "tR" + std::to_string(i) + " { a tL" + std::to_string(i) + " b r } -1\n";
  }
  ASSERT_EQ(defs_load_file_cb(file_with(text).c_str(), nullptr, nullptr), 0);
  EXPECT_TRUE(report_lines().empty());
  const std::string last = "tL" + std::to_string(kLevels - 1);
  qb_proto *deep = named(last.c_str());
  ASSERT_NE(deep, nullptr);
  EXPECT_TRUE(reg_pooled(deep));
  std::vector<int32_t> dims(size_t(kLevels), 2);
  dims.push_back(1); // float's own
  EXPECT_EQ(dims_of(deep), dims);
  EXPECT_STREQ(deep->name, last.c_str());
  qb_proto *rec = named("tR2000");
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(reg_pooled(rec->fields));
  EXPECT_STREQ(rec->fields->next->name, "b");

  // A pooled prototype removed from the registry stays in the pool; a type defined in
  // its place by a single line is allocated apart, and both go with the registry.
  for (const char *name : {"tR1000", "tL1500", last.c_str()}) {
    qb_proto *p = named(name);
    ASSERT_NE(p, nullptr) << name;
    const int32_t id = p->id;
    tt_free_attr_proto(p, 1);
    reg_free_block(p);
    reg_release_slot(id);
    EXPECT_EQ(named(name), nullptr) << name;
  }
  parse("tL1500 { x i y tL1499 } -1");
  qb_proto *again = named("tL1500");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(reg_pooled(again));
  EXPECT_FALSE(reg_pooled(again->fields));
  EXPECT_EQ(again->fields->next->type_id, id_of("tL1499"));
  EXPECT_TRUE(report_lines().empty());
}

// quarb check on files with refused class words: exit status 1, each report with its
// line (lines that end at a lone CR counted), and a summary that tells the lines refused
// only for their class word apart.
TEST_F(DefsTextTest, CheckCountsRefusedClassWords) {
  auto check = [](const std::string &file) {
    std::vector<std::string> store = {"quarb", "check", file};
    std::vector<char *> argv;
    for (std::string &a : store)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    const int status = quarb_main(int(store.size()), argv.data());
    return std::make_pair(status, ::testing::internal::GetCapturedStdout());
  };
  const std::string bad = " is neither p nor t; no class taken\n";

  std::string f = file_with("tA i 5000 todo check units\rtB i 5001\r");
  auto [status, out] = check(f);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, f + ":1: E_QUARB_BAD_CLASS: prototype 'tA': class word 'todo'" + bad +
                     "quarb check: 1 file, 2 types defined, 1 line refused (1 only for its class "
                     "word: its type is defined without a class)\n");

  // A class word and another fault on one line, also in two pieces of a long line: the
  // line is refused, not only for its class word.
  std::string piece = "tC i 5002 zz";
  piece.resize(198, ' ');
  f = file_with("tA i 5000 q\rtA r 5000 x\ntB i 5001 p\r" + piece + "tD x 1\r\ntE i 5003 Q\n");
  std::tie(status, out) = check(f);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, f + ":1: E_QUARB_BAD_CLASS: prototype 'tA': class word 'q'" + bad + f +
                     ":2: E_QUARB_BAD_CLASS: prototype 'tA': class word 'x'" + bad + f +
                     ":2: E_QUARB_MYLTIPLY_DEF: prototype 'tA' is already defined differently\n" +
                     f + ":4: E_QUARB_BAD_CLASS: prototype 'tC': class word 'zz'" + bad + f +
                     ":4: note: the line is longer than 198 bytes: each piece of it is read as a "
                     "line of its own\n" +
                     f + ":4: E_QUARB_WRONG_OLD_NAME: unknown one-letter type 'x'\n" + f +
                     ":4: E_QUARB_BASE_NOT_FOUND: base prototype 'x' of 'tD' not found\n" + f +
                     ":5: E_QUARB_BAD_CLASS: prototype 'tE': class word 'Q'" + bad +
                     "quarb check: 1 file, 4 types defined, 4 lines refused (2 only for their "
                     "class word: their types are defined without a class)\n");

  std::tie(status, out) = check(file_with("tA i 1 p\rtB i 2 t#kept\rtC i 3 # remark\r"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "quarb check: 1 file, 3 types defined, 0 lines refused\n");
}
