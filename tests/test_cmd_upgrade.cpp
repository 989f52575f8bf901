// quarb upgrade: files of older layouts and of changed types written again in the current
// layout under today's types; the report of each change, the exit status, dry runs and
// files that are never left half written.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "quarb.hpp"
#include "init.h"
#include "qh_env.h"
#include "state.h"
#include "upgrade_proof.h"

namespace {

// Today's definition of a type, for the run that upgrades: NAME as DIM BASEs (-1: NAME
// another name of BASE).
struct type_def {
  const char *name, *base;
  int32_t dim;
  int32_t cls = 0; // 2: the t mark
};

class CmdUpgradeTest : public CmdTest {
protected:
  void SetUp() override {
    CmdTest::SetUp();
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = int(getpid());
#endif
    in_ = ::testing::TempDir() + "quarb_cmd_upgrade_" + std::to_string(pid) + "_in.qb";
    out_ = ::testing::TempDir() + "quarb_cmd_upgrade_" + std::to_string(pid) + "_out.qb";
  }
  void TearDown() override {
    remove(in_.c_str());
    remove(out_.c_str());
    state_reset(); // types defined for a run that did not come
    CmdTest::TearDown();
  }
  static run_result upgrade(std::initializer_list<std::string> args) {
    return run_command("upgrade", args, quarb_cmd_upgrade_to);
  }
  // Saves an object of the values with quarb object, the types of -d in force.
  void save(std::initializer_list<std::string> args) {
    std::vector<std::string> a(args);
    a.push_back("-o");
    a.push_back(in_);
    run_result r = run_command("object", a, quarb_cmd_object_to);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Brings the library up with today's types as given; the next command finds it up.
  static void define_today(std::initializer_list<type_def> types) {
    state_reset();
    ASSERT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
    for (const type_def &t : types) {
      int32_t id = t.dim < 0 ? t_create_attribute_def(t.name, t.base, t.cls, nullptr)
                             : t_create_attribute_array_def(t.name, t.base, t.dim, t.cls, nullptr);
      ASSERT_NE(id, 0) << t.name;
    }
    qh_err_clear();
  }
  // The attribute list text of each section of path, read under today's types as given;
  // every report of the load is added to *reports.
  static std::vector<std::string> load(const std::string &path,
                                       std::initializer_list<type_def> types,
                                       std::vector<test_report> *reports) {
    std::vector<std::string> texts;
    define_today(types);
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return texts;
    qb_proto *defs = nullptr;
    int32_t n_defs = 0;
    EXPECT_EQ(t_load_attrs_definition(f, &defs, &n_defs), 0);
    for (int c; (c = fgetc(f)) != EOF;) {
      ungetc(c, f);
      qb_load_ctx ctx{};
      if (t_read_attrs(f, &ctx, defs, n_defs) < 0) {
        ADD_FAILURE() << "section " << texts.size() + 1 << " of " << path;
        break;
      }
      std::string text;
      qb_text_node *nodes = nullptr;
      EXPECT_EQ(t_get_attlist(&ctx.head, &nodes), 0);
      for (const qb_text_node *t = nodes; t != nullptr; t = t->next)
        text += std::string(t->name) + " :\n" + t->text;
      t_free_attlist(nodes);
      t_clr_rem_attrs(&ctx.head);
      texts.push_back(text);
    }
    fclose(f);
    t_free_attrs_definition(&defs, n_defs);
    for (test_report &r : take_reports())
      reports->push_back(r);
    state_reset();
    return texts;
  }
  static bool has_cast_report(const std::vector<test_report> &reports) {
    for (const test_report &r : reports)
      if (r.code.rfind("E_QUARB_CAST_", 0) == 0 || r.code == "E_QUARB_TEMP_PROTO") return true;
    return false;
  }
  static int32_t old_int_id() {
    EXPECT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
    int32_t n_old = 0, id = 0;
    const qb_proto *old = init_old_defs(&n_old);
    for (int32_t i = 0; i < n_old; ++i)
      if (strcmp(old[i].name, "int") == 0) id = old[i].id;
    state_reset();
    EXPECT_GT(id, 0);
    return id;
  }
  std::string in_, out_;
};

// An older file comes out in the current layout and loads under today's types as it is:
// no cast, no local type.
TEST_F(CmdUpgradeTest, OlderLayoutBecomesCurrent) {
  const int32_t int_id = old_int_id();
  const std::string section = std::string("\x01", 1) + le32(int_id) + le32(7); // headerless
  write_file(in_, section + section);
  run_result r = upgrade({in_, out_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(": older layout, 2 attribute list sections: 2 values kept"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("written to " + out_ + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(out_).rfind(std::string("\xFF\xEE\xFE\xFF\xFF", 5), 0), 0u);

  std::vector<test_report> reports;
  EXPECT_EQ(load(out_, {}, &reports), (std::vector<std::string>{"int :\n7\n", "int :\n7\n"}));
  EXPECT_FALSE(has_cast_report(reports));

  // Upgraded again, it has nothing to report.
  r = upgrade({"--dry-run", out_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(": current layout, 2 attribute list sections: 2 values kept as they "
                       "were (0 under local types), 0 converted without loss, 0 converted "
                       "with a loss, 0 dropped, 0 skipped\ndry run: nothing written\n"),
            std::string::npos)
      << r.out;
}

// A legacy value of a lost type is passed over and named; the rest is written, and the
// status says that not all of the file was.
TEST_F(CmdUpgradeTest, LostLegacyValueIsSkippedAndNamed) {
  const int32_t int_id = old_int_id();
  // R = 2: S = 0 and id 99999, unknown: fields 4 to 7 (T 2, K 3) and a count of 2 ints.
  const std::string lost =
      le32(0) + le32(99999) + le32(0) + le32(2) + le32(3) + le32(0) + le32(2) + le32(5) + le32(6);
  write_file(in_, std::string("\x02", 1) + lost + le32(int_id) + le32(7));
  run_result r = upgrade({in_, out_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("section 1 at byte 0, headerless layout, 2 records:\n"
                       "  skipped a legacy value of a lost type: E_QUARB_UNDEFINED_ID: stored "
                       "attribute id 99999 is not defined\n"
                       "    E_QUARB_DIM_INCONSISTANT: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  E_QUARB_DATA_INCONSISTANT: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", 1 skipped\n"), std::string::npos) << r.out;
  std::vector<test_report> reports;
  EXPECT_EQ(load(out_, {}, &reports), std::vector<std::string>{"int :\n7\n"});
}

// A type defined otherwise today: the elements the conversion changed or cut are named
// with both values, and the new file loads under today's types without a cast.
TEST_F(CmdUpgradeTest, ChangedDefinitionNamesTheChangedElements) {
  save({"-d", "tX=double:3", "tX=1 2.75 -3.5", "int=5"});
  define_today({{"tX", "int", 2}});
  run_result r = upgrade({in_, out_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(
      r.out.find("  tX: converted from double 3,1 to int 2,1\n"
                 "    tX[1]: 2.75 -> 2\n"
                 "    tX[2]: -3.5 -> (cut)\n"
                 "    1 element changed, 1 cut\n"
                 "    E_QUARB_CAST_WARN: stored 'tX': conversion may have lost information\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("tX[0]"), std::string::npos) << r.out; // 1 stays 1
  EXPECT_NE(r.out.find("1 converted with a loss"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(with the losses above)"), std::string::npos) << r.out;

  std::vector<test_report> reports;
  EXPECT_EQ(load(out_, {{"tX", "int", 2}}, &reports),
            std::vector<std::string>{"tX :\n{\n\t1,\n\t2\n}\nint :\n5\n"});
  EXPECT_FALSE(has_cast_report(reports));
}

// Conversions by the table: what counts as a loss, what is dropped, and how elements
// print. A widening that keeps every value loses nothing.
TEST_F(CmdUpgradeTest, ConversionsAndTheirLosses) {
  struct {
    std::vector<std::string> saved;
    type_def today;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {{"-d", "tX=int:3", "tX=1 2 3"},
       {"tX", "float", 4},
       0,
       {"  tX: converted from int 3,1 to float 4,1\n    every element kept\n"}},
      {{"-d", "tX=int:3", "tX=7 -3 0"},
       {"tX", "tBool", 3},
       1,
       {"    tX[0]: 7 -> 1\n", "    tX[1]: -3 -> 1\n", "2 elements changed, 0 cut"}},
      {{"-d", "tX=float", "tX=0.4"},
       {"tX", "tBool", -1},
       1,
       {"    tX: 0.4000000059604645 -> 0\n", "E_QUARB_CAST_WARN"}},
      {{"-d", "tX=float:2", "tX=0.5 3"},
       {"tX", "double", 3},
       0,
       {"converted from float 2,1 to double 3,1\n    every element kept\n"}},
      // 3 floats into a 2 x 2 array: element i goes to row i, column 0
      {{"-d", "tX=float:3", "tX=1 2 3"},
       {"tX", "tV2", 2},
       1,
       {"    tX[2][0]: 3 -> (cut)\n", "0 elements changed, 1 cut"}},
      {{"-d", "tX=string:0", "tX=alpha\\nbeta\\ngamma"},
       {"tX", "string", 2},
       1,
       {"    tX[2]: \"gamma\" -> (cut)\n"}},
      {{"-d", "tX=string:0", "tX=alpha\\nbeta"},
       {"tX", "int", 0},
       1,
       {"  tX: dropped\n    E_QUARB_CAST_ERROR: stored 'tX': value cannot be converted, "
        "dropped\n",
        "1 dropped"}},
  };
  for (const auto &c : cases) {
    const std::string label = c.saved[2] + " as " + c.today.base;
    save({c.saved[0], c.saved[1], c.saved[2]});
    if (strcmp(c.today.base, "tV2") == 0)
      define_today({{"tV2", "float", 2}, {"tX", "tV2", 2}});
    else
      define_today({c.today});
    run_result r = upgrade({"--dry-run", in_});
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    for (const std::string &line : c.lines)
      EXPECT_NE(r.out.find(line), std::string::npos) << label << ": " << line << "\n" << r.out;
    EXPECT_FALSE(exists(out_)) << label;
  }
}

// A value whose type today carries the t mark loads but is never saved: a loss.
TEST_F(CmdUpgradeTest, ValueOfAnUnsavedTypeIsALoss) {
  save({"-d", "tT=int", "tT=3", "int=4"});
  define_today({{"tT", "int", -1, 2}});
  run_result r = upgrade({in_, out_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("section 1: tT: not written: today's type carries the t mark"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", 1 not written\n"), std::string::npos) << r.out;
  std::vector<test_report> reports;
  EXPECT_EQ(load(out_, {}, &reports), std::vector<std::string>{"int :\n4\n"});
}

// Dry runs write nothing; a file that cannot be read or written leaves no partial file
// and an existing OUT as it was; OUT may be IN.
TEST_F(CmdUpgradeTest, WritesWholeFilesOrNone) {
  save({"-d", "tX=double:3", "tX=1 2.75 -3.5"});
  const std::string saved = read_file(in_);

  run_result r = upgrade({"--dry-run", in_, out_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("kept under a local type"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dry run: nothing written\n"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(out_));

  // IN cut inside its list section: nothing written, OUT as it was.
  write_file(out_, "old");
  write_file(in_, saved.substr(0, saved.size() - 3));
  r = upgrade({in_, out_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("section 1 could not be read"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(out_), "old");

  // In place, under a changed type: IN is replaced by the upgraded file.
  write_file(in_, saved);
  define_today({{"tX", "int", 3}});
  r = upgrade({in_, in_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::vector<test_report> reports;
  EXPECT_EQ(load(in_, {{"tX", "int", 3}}, &reports),
            std::vector<std::string>{"tX :\n{\n\t1,\n\t2,\n\t-3\n}\n"});
  EXPECT_FALSE(has_cast_report(reports));

  r = upgrade({in_, out_ + ".nodir/x.qb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open '" + out_ + ".nodir/x.qb' for writing: cannot create '" + out_ +
                       ".nodir/x.qb.quarb-tmp-"),
            std::string::npos)
      << r.err;

  r = upgrade({in_ + ".missing", out_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open '" + in_ + ".missing'"), std::string::npos) << r.err;

#if !defined(_WIN32)
  if (exists("/dev/full")) { // a device is written directly, and never removed
    r = upgrade({in_, "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'/dev/full' could not be written"), std::string::npos) << r.err;
    EXPECT_TRUE(exists("/dev/full"));
  }
#endif

  for (auto args : {std::initializer_list<std::string>{},
                    {in_},
                    {"a", "b", "c"},
                    {"-x", in_, out_},
                    {"--dry-run"}}) {
    r = upgrade(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("usage: quarb upgrade"), std::string::npos) << r.err;
  }
  r = upgrade({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: quarb upgrade", 0), 0u);
}

} // namespace

// Two stored types that meet on one of today's types (an older file's ids, one of which
// is today's fixed id of the other's name): a later record takes the earlier one's place,
// and that is a loss.
TEST_F(CmdUpgradeTest, StoredTypesThatMeetOnOneOfTodaysAreALoss) {
  const std::string old_defs = in_ + ".old", today = in_ + ".today";
  write_file(old_defs, "tA i 5000\ntB i 5001\n");
  write_file(today, "tB i 5000\n");
  qh_env_override("OLD_ATTRIBUTES", old_defs.c_str());
  qh_env_override("ATTRIBUTES", today.c_str());
  write_file(in_, std::string("\x02", 1) + le32(5000) + le32(1) + le32(5001) + le32(2));
  run_result r = upgrade({in_, out_});
  qh_env_clear_overrides();
  remove(old_defs.c_str());
  remove(today.c_str());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(
      r.out.find("  E_QUARB_ATTR_REPLACED: stored 'tB' lands on 'tB', which stored 'tA' gave"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", 1 replaced\n"), std::string::npos) << r.out;
}

// A key stored twice in a keyed list: the later entry is kept, and the earlier one is a
// loss.
TEST_F(CmdUpgradeTest, AKeyStoredTwiceIsALoss) {
  save({"-d", "tKL=int:0", "-d", "tTable=tKL:0", "tTable[4]=7", "tTable[9]=8"});
  std::string bytes = read_file(in_);
  const std::string second = le32(1) + le32(9) + le32(8); // count, key, value
  const size_t at = bytes.find(second);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, second.size(), le32(1) + le32(4) + le32(8));
  write_file(in_, bytes);
  define_today({{"tKL", "int", 0}, {"tTable", "tKL", 0}});
  run_result r = upgrade({in_, out_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(
      r.out.find("  E_QUARB_DUPLICATE_KEY: stored 'tTable': key [4] is stored more than once"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", 1 replaced\n"), std::string::npos) << r.out;
  std::vector<test_report> reports;
  EXPECT_EQ(load(out_, {{"tKL", "int", 0}, {"tTable", "tKL", 0}}, &reports),
            std::vector<std::string>{"tTable :\n[4] =\n{\n\t8\n}\n"});
}

// The counts of upgrade's summary line, in the order of qb_load_counts; upgrade's
// "converted with a loss" is lossy and cut together (in lossy here, cut 0).
qb_load_counts upgrade_counts(const std::string &out) {
  static const std::regex line(
      ": (\\d+) values? kept as (?:it was|they were) \\((\\d+) under local types\\), (\\d+) "
      "converted without loss, (\\d+) converted with a loss, (\\d+) dropped, (\\d+) "
      "skipped(?:, (\\d+) replaced)?");
  std::smatch m;
  qb_load_counts c{};
  if (!std::regex_search(out, m, line)) {
    ADD_FAILURE() << "no summary line in:\n" << out;
    return c;
  }
  c.kept = std::stoll(m[1]);
  c.local = std::stoll(m[2]);
  c.exact = std::stoll(m[3]);
  c.lossy = std::stoll(m[4]);
  c.dropped = std::stoll(m[5]);
  c.skipped = std::stoll(m[6]);
  c.replaced = m[7].matched ? std::stoll(m[7]) : 0;
  return c;
}

// A load's counts as upgrade prints them.
qb_load_counts as_upgrade_prints(const quarb::load_counts &c) {
  return qb_load_counts{c.kept, c.local,   c.exact,   c.lossy + c.cut,
                        0,      c.dropped, c.skipped, c.replaced};
}

bool operator==(const qb_load_counts &a, const qb_load_counts &b) {
  return a.kept == b.kept && a.local == b.local && a.exact == b.exact && a.lossy == b.lossy &&
         a.cut == b.cut && a.dropped == b.dropped && a.skipped == b.skipped &&
         a.replaced == b.replaced;
}

std::ostream &operator<<(std::ostream &o, const qb_load_counts &c) {
  return o << "{kept " << c.kept << ", local " << c.local << ", exact " << c.exact << ", lossy "
           << c.lossy << ", cut " << c.cut << ", dropped " << c.dropped << ", skipped " << c.skipped
           << ", replaced " << c.replaced << "}";
}

// What a load tells of each stored value, through the C++ load and t_read_attrs_summary:
// per stored type what became of it, and in total the numbers quarb upgrade prints for
// the same file.
TEST_F(CmdUpgradeTest, TheLoadSummaryCountsWhatUpgradePrints) {
  save({"-d", "tA=int", "tA=5", "-d", "tF=float:8", "tF=1 2 3 4 5 6 7 8", "-d", "tR=float",
        "tR=2.75", "-d", "tE=int:3", "tE=1 2 3", "-d", "tKL=int:0", "-d", "tTable=tKL:0",
        "tTable[4]=7", "tTable[9]=8", "int=4"});
  std::string bytes = read_file(in_); // key 9 stored as 4 again
  const std::string second = le32(1) + le32(9) + le32(8);
  const size_t at = bytes.find(second);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, second.size(), le32(1) + le32(4) + le32(8));
  write_file(in_, bytes);
  const auto today = {type_def{"tA", "string", -1}, type_def{"tF", "float", 4},
                      type_def{"tR", "int", -1},    type_def{"tE", "float", 4},
                      type_def{"tKL", "int", 0},    type_def{"tTable", "tKL", 0}};
  define_today(today);
  quarb::load_counts total;
  {
    quarb::load_result back = quarb::load(std::filesystem::path(in_));
    ASSERT_TRUE(back.ok()) << back.status().describe();
    EXPECT_TRUE(back.lossy());
    const quarb::load_summary &sum = back.summary();
    struct row {
      const char *name;
      qb_load_counts counts; // kept, local, exact, lossy, cut, dropped, skipped, replaced
    };
    const row rows[] = {
        {"tA", {0, 0, 0, 0, 0, 1, 0, 0}},     // an int as a string: dropped
        {"tF", {0, 0, 0, 0, 1, 0, 0, 0}},     // float[8] as float[4]: four cut
        {"tR", {0, 0, 0, 1, 0, 0, 0, 0}},     // 2.75 as an int: changed
        {"tE", {0, 0, 1, 0, 0, 0, 0, 0}},     // int[3] as float[4]: every element kept
        {"tTable", {2, 0, 0, 0, 0, 0, 0, 1}}, // each entry a value; a key stored twice
        {"int", {1, 0, 0, 0, 0, 0, 0, 0}},
    };
    ASSERT_EQ(sum.types.size(), std::size(rows));
    for (size_t k = 0; k < std::size(rows); ++k) {
      SCOPED_TRACE(rows[k].name);
      EXPECT_EQ(sum.types[k].name, rows[k].name) << "in the order met";
      const quarb::load_counts &c = sum.types[k].counts;
      EXPECT_EQ((qb_load_counts{c.kept, c.local, c.exact, c.lossy, c.cut, c.dropped, c.skipped,
                                c.replaced}),
                rows[k].counts);
    }
    EXPECT_EQ(sum.find("tNone"), nullptr);
    total = sum.total;
  }
  define_today(today);
  run_result r = upgrade({"--dry-run", in_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(upgrade_counts(r.out), as_upgrade_prints(total)) << r.out;
  EXPECT_EQ(as_upgrade_prints(total), (qb_load_counts{3, 0, 1, 2, 0, 1, 0, 1}));

  // An older layout: a legacy value of a lost type is skipped, known by its id only. A C
  // host reads the same summary with t_read_attrs_summary.
  const int32_t int_id = old_int_id();
  const std::string lost =
      le32(0) + le32(99999) + le32(0) + le32(2) + le32(3) + le32(0) + le32(2) + le32(5) + le32(6);
  write_file(in_, std::string("\x02", 1) + lost + le32(int_id) + le32(7));
  define_today({});
  FILE *f = fopen(in_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  ASSERT_EQ(t_load_attrs_definition(f, &defs, &n_defs), 0);
  qb_load_summary sum{};
  qb_load_ctx ctx{};
  EXPECT_EQ(t_read_attrs_summary(f, &ctx, defs, n_defs, &sum), 1);
  fclose(f);
  t_free_attrs_definition(&defs, n_defs);
  t_clr_rem_attrs(&ctx.head);
  ASSERT_EQ(sum.n_types, 2);
  EXPECT_EQ(sum.types[0].name, nullptr);
  EXPECT_EQ(sum.types[0].id, 99999);
  EXPECT_EQ(sum.types[0].counts, (qb_load_counts{0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_STREQ(sum.types[1].name, "int");
  EXPECT_EQ(sum.types[1].counts.kept, 1);
  EXPECT_EQ(t_load_counts_lossy(&sum.total), 1);
  const qb_load_counts c_total = sum.total;
  t_free_load_summary(&sum);
  EXPECT_EQ(sum.n_types, 0);
  define_today({});
  r = upgrade({"--dry-run", in_});
  EXPECT_EQ(upgrade_counts(r.out), c_total) << r.out;
}

// A summary takes a section's counts only when the section is read whole: a section that
// fails leaves it as it was, the types it met first included.
TEST_F(CmdUpgradeTest, AFailedSectionLeavesTheSummaryAsItWas) {
  define_today({{"tA", "int", -1}, {"tB", "int", -1}});
  qb_attr *first = nullptr, *second = nullptr;
  ASSERT_EQ(t_set_attr(&first, t_tratt_name_to_id("tA"), "5"), 1);
  ASSERT_EQ(t_set_attr(&first, t_tratt_name_to_id("int"), "4"), 1);
  ASSERT_EQ(t_set_attr(&second, t_tratt_name_to_id("tB"), "6"), 1);
  ASSERT_EQ(t_set_attr(&second, t_tratt_name_to_id("int"), "7"), 1);
  FILE *f = fopen(in_.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(t_store_attrs_definition(f), 0);
  ASSERT_EQ(t_write_attrs(f, &first, 0), 1);
  ASSERT_EQ(t_write_attrs(f, &second, 0), 1);
  fclose(f);
  t_clr_rem_attrs(&first);
  t_clr_rem_attrs(&second);
  const std::string bytes = read_file(in_);
  write_file(in_, bytes.substr(0, bytes.size() - 2)); // the last value cut short

  define_today({{"tA", "string", -1}, {"tB", "string", -1}});
  f = fopen(in_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  ASSERT_EQ(t_load_attrs_definition(f, &defs, &n_defs), 0);
  qb_load_summary sum{};
  qb_load_ctx ctx{};
  EXPECT_EQ(t_read_attrs_summary(f, &ctx, defs, n_defs, &sum), 1);
  t_clr_rem_attrs(&ctx.head);
  const qb_load_counts after_first{1, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(sum.total, after_first);
  ASSERT_EQ(sum.n_types, 2);
  EXPECT_EQ(t_read_attrs_summary(f, &ctx, defs, n_defs, &sum), -1);
  EXPECT_EQ(ctx.head, nullptr);
  EXPECT_EQ(sum.total, after_first);
  ASSERT_EQ(sum.n_types, 2) << "tB, met first in the failed section, is not in it";
  EXPECT_STREQ(sum.types[0].name, "tA");
  EXPECT_EQ(sum.types[0].counts, (qb_load_counts{0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_STREQ(sum.types[1].name, "int");
  EXPECT_EQ(sum.types[1].counts, (qb_load_counts{1, 0, 0, 0, 0, 0, 0, 0}));
  // Read again from the second section, the summary goes on from there.
  ASSERT_EQ(fseek(f, 0, SEEK_SET), 0);
  t_free_attrs_definition(&defs, n_defs);
  ASSERT_EQ(t_load_attrs_definition(f, &defs, &n_defs), 0);
  qb_load_ctx skip{};
  ASSERT_EQ(t_read_attrs(f, &skip, defs, n_defs), 1);
  t_clr_rem_attrs(&skip.head);
  EXPECT_EQ(t_read_attrs_summary(f, &ctx, defs, n_defs, nullptr), -1) << "no summary: t_read_attrs";
  fclose(f);
  t_free_attrs_definition(&defs, n_defs);
  t_free_load_summary(&sum);
  t_free_load_summary(nullptr);
  take_reports();
}

// The proof of a written file: each list read back is compared with the one meant, and
// every kind of difference fails it with a line naming the section and the attribute.
class UpgradeProofTest : public CmdUpgradeTest {
protected:
  static bool all(const qb_attr *) { return true; }
  // Saves the lists, then proves the file against the lists meant; the lines of err.
  static std::string prove(const std::string &path, std::vector<qb_attr *> written,
                           std::vector<qb_attr *> meant, bool *proved) {
    FILE *f = fopen(path.c_str(), "w+b");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return "";
    EXPECT_EQ(t_store_attrs_definition(f), 0);
    for (qb_attr *&l : written)
      EXPECT_EQ(t_write_attrs(f, &l, 0), 1);
    std::string err_path;
    FILE *err = capture_stream(&err_path);
    *proved = upgrade_prove(err, "quarb upgrade", f, meant.data(), int32_t(meant.size()), all);
    fclose(f);
    std::string text = read_all(err);
    remove(err_path.c_str());
    return text;
  }
  static qb_attr *list(const std::vector<const char *> &values) {
    qb_attr *head = nullptr;
    for (const char *v : values) {
      std::string s(v);
      const size_t eq = s.find('=');
      EXPECT_EQ(
          t_set_attr(&head, t_tratt_name_to_id(s.substr(0, eq).c_str()), s.substr(eq + 1).c_str()),
          1)
          << v;
    }
    return head;
  }
};

TEST_F(UpgradeProofTest, EveryDifferenceFailsTheProof) {
  ASSERT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
  struct row {
    std::vector<std::vector<const char *>> written, meant;
    const char *line; // null: proved
  };
  const row rows[] = {
      {{{"int=5", "tStringList=a\nb"}}, {{"int=5", "tStringList=a\nb"}}, nullptr},
      {{{"int=5"}}, {{"int=6"}}, "section 1: int: its value differs\n"},
      {{{"double=0.0"}}, {{"double=-0.0"}}, "section 1: double: its value differs\n"},
      {{{"tStringList=a\nb"}},
       {{"tStringList=a\nc"}},
       "section 1: tStringList: the value of an entry differs (entry 1)\n"},
      {{{"tStringList=a"}},
       {{"tStringList=a\nb"}},
       "section 1: tStringList: the count vector of an entry differs (entry 1)\n"},
      {{{"int=5"}}, {{"int=5", "double=1"}}, "section 1: double: written but not read back\n"},
      {{{"int=5", "double=1"}}, {{"int=5"}}, "section 1: double: read back but not written\n"},
      {{{"int=5"}}, {{"double=5"}}, "section 1: record 1: 'double' was written, 'int' read back"},
      {{{"int=5"}, {"int=6"}}, {{"int=5"}}, "the new file holds more than 1 section\n"},
      {{{"int=5"}}, {{"int=5"}, {"int=5"}}, "section 2 cannot be read back"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line != nullptr ? r.line : "proved");
    std::vector<qb_attr *> written, meant;
    for (const auto &l : r.written)
      written.push_back(list(l));
    for (const auto &l : r.meant)
      meant.push_back(list(l));
    bool proved = false;
    const std::string err = prove(out_, written, meant, &proved);
    EXPECT_EQ(proved, r.line == nullptr) << err;
    if (r.line != nullptr)
      EXPECT_NE(err.find(std::string("quarb upgrade: proof: ") + r.line), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
    for (qb_attr *&l : written)
      t_clr_rem_attrs(&l);
    for (qb_attr *&l : meant)
      t_clr_rem_attrs(&l);
  }
}
