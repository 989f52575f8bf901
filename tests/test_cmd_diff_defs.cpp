// quarb diff-defs: the verdict for each stored type agrees with what loading a saved file
// under the new definitions does (its reports and the values it keeps), over a table of
// definition changes and over every pair of kinds; the data file forms; usage errors.
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd_fixture.h"
#include "defs_text.h"
#include "init.h"
#include "qh_env.h"
#include "registry.h"
#include "state.h"
#include "store_fixture.h"
#include "values.h"

namespace {

// What loading gave for one saved object: the attribute list's text and the codes of
// every report.
struct load_result {
  bool read = false;
  std::string text;
  std::vector<std::string> codes;
  bool has(const std::string &code) const {
    for (const std::string &c : codes)
      if (c == code) return true;
    return false;
  }
  bool any_cast_report() const {
    for (const std::string &c : codes)
      if (c.rfind("E_QUARB_CAST_", 0) == 0 || c == "E_QUARB_TEMP_PROTO" ||
          c == "E_QUARB_UNDEFINED_NAME")
        return true;
    return false;
  }
};

// The attribute list's text of head: "NAME :\nTEXT" for each attribute.
std::string list_text(qb_attr **head) {
  std::string text;
  qb_text_node *nodes = nullptr;
  EXPECT_EQ(t_get_attlist(head, &nodes), 0);
  for (const qb_text_node *t = nodes; t != nullptr; t = t->next)
    text += std::string(t->name) + " :\n" + t->text;
  t_free_attlist(nodes);
  return text;
}

class CmdDiffDefsTest : public CmdTest {
protected:
  void SetUp() override {
    CmdTest::SetUp();
    const std::string base = temp_file_path("quarb_diff_defs_").string();
    old_ = base + "_old";
    new_ = base + "_new";
    data_ = base + ".qb";
  }
  void TearDown() override {
    for (const std::string *p : {&old_, &new_, &data_})
      remove(p->c_str());
    state_reset();
    CmdTest::TearDown();
  }
  static run_result diff(std::initializer_list<std::string> args) {
    return run_command("diff-defs", args, quarb_cmd_diff_defs_to);
  }
  // The line diff-defs gives for type name, or "" (with a failure) when there is none.
  static std::string line_of(const run_result &r, const std::string &name) {
    const std::string head = name + ": ";
    size_t at = r.out.rfind("\n" + head);
    at = r.out.rfind(head, 0) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no line for " << name << " in\n" << r.out << r.err;
      return "";
    }
    return r.out.substr(at, r.out.find('\n', at) - at);
  }
  // A registry of the built-in types and the definitions file at path.
  static void registry_of(const std::string &path) {
    state_reset();
    ASSERT_EQ(reg_create(), 0);
    ASSERT_EQ(tt_load_file(path.c_str()), 0);
    t_set_attributes_undo(0);
    ASSERT_EQ(qh_err_count(), 0) << "a definitions line was refused: " << path;
  }
  // Saves one object with the attribute NAME[KEY]...=TEXT under the types of defs to the
  // data file; the object's text.
  std::string save(const std::string &defs, const std::string &setting) {
    registry_of(defs);
    const size_t eq = setting.find('=');
    std::string name = setting.substr(0, eq);
    std::vector<int32_t> keys;
    for (size_t open; (open = name.rfind('[')) != std::string::npos; name.resize(open))
      keys.insert(keys.begin(), std::stoi(name.substr(open + 1)));
    const int32_t id = t_tratt_name_to_id(name.c_str());
    EXPECT_NE(id, 0) << setting;
    qb_attr *head = nullptr;
    if (!keys.empty()) { // the keys as a ready count vector, highest slot first
      auto *v = static_cast<int32_t *>(calloc(keys.size() + 1, sizeof(int32_t)));
      for (size_t i = 0; i < keys.size(); ++i)
        v[keys.size() - i] = keys[i];
      val_set_pending_counts(v, int32_t(keys.size() + 1));
    }
    EXPECT_EQ(t_set_attr(&head, id, setting.substr(eq + 1).c_str()), 1) << setting;
    const std::string text = list_text(&head);
    FILE *f = fopen(data_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      EXPECT_EQ(t_store_attrs_definition(f), 0);
      EXPECT_EQ(t_write_attrs(f, &head, 0), 1);
      EXPECT_EQ(fclose(f), 0);
    }
    t_clr_rem_attrs(&head);
    state_reset();
    qh_err_clear();
    return text;
  }
  // Loads the data file under the types of defs.
  load_result load(const std::string &defs) {
    load_result r;
    registry_of(defs);
    FILE *f = fopen(data_.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return r;
    qb_proto *table = nullptr;
    int32_t n = 0;
    if (t_load_attrs_definition(f, &table, &n) == 0) {
      qb_load_ctx ctx{};
      r.read = t_read_attrs(f, &ctx, table, n) >= 0;
      r.text = list_text(&ctx.head);
      t_clr_rem_attrs(&ctx.head);
      t_free_attrs_definition(&table, n);
    }
    fclose(f);
    for (const test_report &t : take_reports())
      r.codes.push_back(t.code);
    state_reset();
    return r;
  }
  // The verdict of the line agrees with what loading did: its reports, whether the
  // value was kept, and whether it came back as saved.
  static void expect_agreement(const std::string &line, const std::string &saved,
                               const load_result &loaded, const std::string &label) {
    SCOPED_TRACE(label + "\n" + line);
    ASSERT_TRUE(loaded.read);
    const bool kept = !loaded.text.empty();
    const bool warned = line.find("E_QUARB_CAST_WARN") != std::string::npos;
    EXPECT_EQ(loaded.has("E_QUARB_CAST_WARN"), warned);
    if (line.find(": unchanged") != std::string::npos) {
      EXPECT_FALSE(loaded.any_cast_report());
      EXPECT_TRUE(kept);
    } else if (line.find(": converts without loss") != std::string::npos) {
      EXPECT_FALSE(loaded.any_cast_report());
      EXPECT_TRUE(kept);
    } else if (line.find(": converts with possible loss") != std::string::npos) {
      EXPECT_TRUE(kept);
      for (const char *code :
           {"E_QUARB_CAST_ERROR", "E_QUARB_CAST_LIST", "E_QUARB_CAST_FAILED", "E_QUARB_TEMP_PROTO"})
        EXPECT_FALSE(loaded.has(code)) << code;
    } else if (line.find(": values dropped") != std::string::npos) {
      EXPECT_FALSE(kept) << loaded.text;
      const std::string prefix = "(loading reports ";
      const size_t at = line.find(prefix + "E_QUARB_");
      ASSERT_NE(at, std::string::npos);
      const size_t from = at + prefix.size();
      const std::string code = line.substr(from, line.find(')', from) - from);
      EXPECT_TRUE(loaded.has(code)) << code;
    } else if (line.find(": becomes a local type") != std::string::npos) {
      EXPECT_TRUE(loaded.has("E_QUARB_TEMP_PROTO"));
      EXPECT_EQ(loaded.text, saved) << "kept as it was";
    } else {
      ADD_FAILURE() << "no verdict";
    }
  }
  void write_defs(const std::string &path, const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines)
      text += l + "\n";
    write_file(path, text);
  }
  std::string old_, new_, data_;
};

// A table of definition changes: the verdict for tX, and what loading a saved tX under
// the new definitions gives.
TEST_F(CmdDiffDefsTest, VerdictsAgreeWithLoading) {
  struct change {
    std::vector<std::string> old_defs, new_defs;
    std::string value; // tX=TEXT as it is saved under the old definitions
    const char *verdict;
    const char *detail;      // a part of the line
    const char *loaded_text; // what loading gives, or null: not checked
  } cases[] = {
      {{"tX i[3] 5100"}, {"tX i[3] 5100"}, "tX=1 2 3", "unchanged", "tX: unchanged", nullptr},
      // class marks play no part
      {{"tX i[3] 5100 p"}, {"tX i[3] 5100"}, "tX=1 2 3", "unchanged", "", nullptr},
      {{"tX i[3] 5100"},
       {"tX double[4] 5100"},
       "tX=1 2 3",
       "converts without loss",
       "int 3,1 -> double 4,1",
       "tX :\n{\n\t1.000000,\n\t2.000000,\n\t3.000000,\n\t0.000000\n}\n"},
      {{"tX r[2] 5100"}, {"tX double[3] 5100"}, "tX=0.5 3", "converts without loss", "", nullptr},
      {{"tX i[3] 5100"},
       {"tX i[0] 5100"},
       "tX=1 2 3",
       "converts without loss",
       "",
       "tX :\n1,\n2,\n3\n"},
      {{"tX c 5100"}, {"tX i 5100"}, "tX=x", "converts without loss", "", "tX :\n120\n"},
      {{"tX b 5100"}, {"tX i 5100"}, "tX=1", "converts without loss", "", "tX :\n1\n"},
      {{"tX double[3] 5100"},
       {"tX i[3] 5100"},
       "tX=1 2.75 -3.5",
       "converts with possible loss",
       "reals are truncated toward zero (loading reports E_QUARB_CAST_WARN)",
       "tX :\n{\n\t1,\n\t2,\n\t-3\n}\n"},
      {{"tX double 5100"},
       {"tX r 5100"},
       "tX=0.1",
       "converts with possible loss",
       "doubles are rounded to single precision",
       nullptr},
      {{"tX i 5100"},
       {"tX c 5100"},
       "tX=300",
       "converts with possible loss",
       "integers keep their low byte",
       "tX :\n','\n"},
      {{"tX i[3] 5100"},
       {"tX i[2] 5100"},
       "tX=1 2 3",
       "converts with possible loss",
       "elements beyond today's extents are cut (loading reports nothing)",
       "tX :\n{\n\t1,\n\t2\n}\n"},
      {{"tX i[0] 5100"},
       {"tX i[2] 5100"},
       "tX=1 2 3",
       "converts with possible loss",
       "cut",
       "tX :\n{\n\t1,\n\t2\n}\n"},
      {{"tX s[0] 5100"},
       {"tX s[2] 5100"},
       "tX=a\\nb\\nc",
       "converts with possible loss",
       "cut",
       nullptr},
      {{"tX c[4] 5100"},
       {"tX s 5100"},
       "tX=a b c d",
       "converts with possible loss",
       "cut",
       "tX :\na\n"},
      {{"tX i 5100"},
       {"tX b 5100"},
       "tX=7",
       "converts with possible loss",
       "non-zero values become 1 (loading reports nothing)",
       "tX :\n1\n"},
      {{"tX i 5100"},
       {"tX r 5100"},
       "tX=16777217",
       "converts with possible loss",
       "integers beyond 2^24 in magnitude are rounded",
       "tX :\n16777216.000000\n"},
      {{"tX o 5100"},
       {"tX i 5100"},
       "tX=0a ff 10 20 30",
       "converts with possible loss",
       "bytes beyond today's value size are cut",
       "tX :\n537984778\n"},
      {{"tX s[0] 5100"},
       {"tX i[0] 5100"},
       "tX=a\\nb",
       "values dropped",
       "strings and numbers do not convert (loading reports E_QUARB_CAST_ERROR)",
       nullptr},
      {{"tX i 5100"},
       {"tX o 5100"},
       "tX=5",
       "values dropped",
       "nothing converts to opaque",
       nullptr},
      {{"tX o 5100"},
       {"tX s 5100"},
       "tX=0a ff",
       "values dropped",
       "opaque bytes do not become strings",
       nullptr},
      // keyed lists whose layout changes
      {{"tL i[0] 5101", "tX tL[0] 5100"},
       {"tL r[0] 5101", "tX tL[0] 5100"},
       "tX[4]=7 8",
       "values dropped",
       "keyed lists are not converted (loading reports E_QUARB_CAST_LIST)",
       nullptr},
      // a type gone today, with its base: built along the stored chain
      {{"tB r[2] 5102", "tX tB[3] 5100"},
       {"tOther i 5103"},
       "tX=1 2 3 4 5 6",
       "becomes a local type",
       "(loading reports E_QUARB_TEMP_PROTO)",
       nullptr},
      // ... but its base is defined otherwise today
      {{"tB r[2] 5102", "tX tB[3] 5100"},
       {"tB r[3] 5102"},
       "tX=1 2 3 4 5 6",
       "values dropped",
       "(loading reports E_QUARB_CAST_FAILED)",
       nullptr},
      // a fixed id finds today's type of another name, whatever its name
      {{"tX i 5100"},
       {"tY i 5100"},
       "tX=4",
       "unchanged",
       "its fixed id 5100 is today's 'tY'",
       "tY :\n4\n"},
      // a fixed id that moved: the name finds the type, which must keep the layout
      {{"tX i 5100"},
       {"tX i 5200"},
       "tX=4",
       "unchanged",
       "found by its name (id 5200)",
       "tX :\n4\n"},
      {{"tX i 5100"},
       {"tX r 5200"},
       "tX=4",
       "values dropped",
       "today's 'tX' (id 5200) has another layout: such a value is not converted (loading "
       "reports E_QUARB_CAST_FAILED)",
       nullptr},
      {{"tX i 5100"},
       {"tX i 5100 t"},
       "tX=4",
       "unchanged",
       "today's type carries the t mark",
       nullptr},
  };
  for (const change &c : cases) {
    const std::string label = c.old_defs.back() + " -> " + c.new_defs.back() + ", " + c.value;
    write_defs(old_, c.old_defs);
    write_defs(new_, c.new_defs);
    const run_result r = diff({old_, new_});
    const std::string line = line_of(r, "tX");
    EXPECT_NE(line.find(std::string("tX: ") + c.verdict), std::string::npos) << label << "\n"
                                                                             << line;
    EXPECT_NE(line.find(c.detail), std::string::npos) << label << "\n" << line;
    const bool lossy = strcmp(c.verdict, "converts with possible loss") == 0 ||
                       strcmp(c.verdict, "values dropped") == 0;
    EXPECT_EQ(r.status, lossy ? 1 : 0) << label << "\n" << r.out << r.err;

    const std::string saved = save(old_, c.value);
    const load_result loaded = load(new_);
    expect_agreement(line, saved, loaded, label);
    if (c.loaded_text != nullptr) {
      EXPECT_EQ(loaded.text, c.loaded_text) << label;
    }
    if (strcmp(c.verdict, "converts with possible loss") == 0 && c.loaded_text != nullptr) {
      EXPECT_NE(loaded.text, saved) << label << ": the sample shows the loss";
    }

    // The file's own definitions against NEW say the same of tX.
    const run_result f = diff({"--against", new_, data_});
    EXPECT_EQ(line_of(f, "tX"), line) << label << "\n" << f.out << f.err;
    EXPECT_EQ(f.status, r.status) << label << "\n" << f.out << f.err;
  }
}

// Every pair of the seven base kinds, one element each: the element rule diff-defs
// tells by is the one loading applies.
TEST_F(CmdDiffDefsTest, EveryPairOfKindsAgreesWithLoading) {
  const struct {
    const char *base, *text;
  } kinds[] = {{"c", "x"},          {"i", "-7"},    {"b", "1"},    {"r", "2.5"},
               {"double", "0.125"}, {"s", "hello"}, {"o", "0a ff"}};
  for (const auto &from : kinds)
    for (const auto &to : kinds) {
      const std::string label = std::string(from.base) + " -> " + to.base;
      write_defs(old_, {std::string("tX ") + from.base + " 5100"});
      write_defs(new_, {std::string("tX ") + to.base + " 5100"});
      const run_result r = diff({old_, new_});
      const std::string line = line_of(r, "tX");
      const std::string saved = save(old_, std::string("tX=") + from.text);
      expect_agreement(line, saved, load(new_), label);
    }
}

// A data file against today's types of start-up: a type the shipped definitions lack
// becomes a local type, the built-in ones are unchanged; an older file's old
// definitions stand in.
TEST_F(CmdDiffDefsTest, DataFileAgainstStartUp) {
  run_result w = run_command(
      "object",
      std::vector<std::string>{"-d", "tLocalOnly=int:3", "tLocalOnly=1 2 3", "int=4", "-o", data_},
      quarb_cmd_object_to);
  ASSERT_EQ(w.status, 0) << w.err;
  run_result r = diff({data_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(line_of(r, "tLocalOnly").find("becomes a local type"), std::string::npos);
  EXPECT_NE(r.out.find("\n  E_QUARB_TEMP_PROTO: local prototype 'tLocalOnly' registered\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(line_of(r, "int"), "int: unchanged");
  EXPECT_NE(r.out.find("2 types: 1 unchanged, 0 converted without loss, 0 with possible loss, 0 "
                       "dropped, 1 local\n"),
            std::string::npos)
      << r.out;

  // An older layout: one headerless section with an int of the old definitions.
  ASSERT_EQ(t_init_attr(nullptr, nullptr, nullptr, nullptr), 0);
  int32_t n_old = 0, int_id = 0;
  const qb_proto *old = init_old_defs(&n_old);
  for (int32_t i = 0; i < n_old; ++i)
    if (strcmp(old[i].name, "int") == 0) int_id = old[i].id;
  state_reset();
  write_file(data_, std::string("\x01", 1) + le32(int_id) + le32(7));
  r = diff({data_});
  EXPECT_NE(
      r.out.find(": older layout: the " + std::to_string(n_old) + " old definitions stand in\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(line_of(r, "int"), "int: unchanged");
}

// A stored type without a base that today's types lack cannot be built: its values are
// dropped, as loading drops them.
TEST_F(CmdDiffDefsTest, ATypeWithoutBaseGoneTodayIsDropped) {
  bb file;
  file.header().i32(1).rec("tGone", 7777, QB_K_INT, -1, 4, {1});
  file.header().i32(1).str("tGone").i32(5);
  write_file(data_, std::string(file.bytes().begin(), file.bytes().end()));
  write_defs(new_, {"tOther i 5103"});
  const run_result r = diff({"--against", new_, data_});
  EXPECT_EQ(r.status, 1);
  const std::string line = line_of(r, "tGone");
  EXPECT_NE(line.find("values dropped: no type of its name today, and stored without a base"),
            std::string::npos)
      << line;
  expect_agreement(line, "", load(new_), "tGone");
}

// Two stored types whose values become values of one of today's types (the fixed id of
// one is today's id of the other's name) are told as a loss: in a list holding both, one
// record takes the other's place. So in both forms.
TEST_F(CmdDiffDefsTest, StoredTypesMeetingOnOneOfTodaysAreALoss) {
  write_defs(old_, {"tA i 5000", "tB i 5001", "tC i 5002"});
  write_defs(new_, {"tB i 5000", "tC i 5002"});
  const std::string meets = "; values lost: stored 'tB' also becomes today's 'tB': in a list "
                            "holding both, the later record takes the earlier one's place";
  run_result r = diff({old_, new_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(line_of(r, "tA").find(meets), std::string::npos) << r.out;
  EXPECT_NE(line_of(r, "tB").find("values lost: stored 'tA' also becomes today's 'tB'"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(line_of(r, "tC"), "tC: unchanged");
  EXPECT_NE(r.out.find("; 2 meeting another on one of today's types; 0 added\n"), std::string::npos)
      << r.out;

  // The same as one JSON document.
  r = diff({"--json", old_, new_});
  EXPECT_EQ(r.status, 1) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["command"], "diff-defs");
  EXPECT_EQ(doc["status"], 1);
  ASSERT_EQ(doc["types"].size(), 3u) << r.out;
  EXPECT_EQ(doc["types"][0]["name"], "tA");
  EXPECT_EQ(doc["types"][0]["today"], "tB");
  EXPECT_EQ(doc["types"][0]["meets"], nlohmann::json::array({"tB"}));
  EXPECT_EQ(doc["types"][2]["meets"], nlohmann::json::array());
  EXPECT_EQ(doc["types"][0]["line"], line_of(diff({old_, new_}), "tA"));
  EXPECT_EQ(doc["summary"]["meeting"], 2);
  EXPECT_EQ(doc["summary"]["unchanged"], 3);

  // An older file, whose ids the old definitions name, read against NEW.
  qh_env_override("OLD_ATTRIBUTES", old_.c_str());
  write_file(data_, std::string("\x01", 1) + le32(5000) + le32(1));
  r = diff({"--against", new_, data_});
  qh_env_clear_overrides();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(line_of(r, "tA").find(meets), std::string::npos) << r.out;
}

// The two definitions files: the types OLD defines are told, t-marked ones are not, the
// ones NEW adds are named; faulty lines and unreadable files are failures; usage errors.
TEST_F(CmdDiffDefsTest, DefinitionsFilesFailuresAndUsage) {
  write_defs(old_, {"tA i 5001", "tT i 5002 t"});
  write_defs(new_, {"tA i 5001", "tN r 5003"});
  run_result r = diff({old_, new_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "tA: unchanged\n"
                   "tT: not told: its values are never saved (t mark)\n"
                   "tN: added: float 1\n"
                   "quarb diff-defs: 1 type: 1 unchanged, 0 converted without loss, 0 with "
                   "possible loss, 0 dropped, 0 local; 1 added\n");
  EXPECT_EQ(r.err, "");

  // A refused line: reported with its place; the rest is still told, and the status says
  // the set was not whole.
  write_defs(new_, {"tA i 5001", "tBad nosuch 5004"});
  r = diff({old_, new_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(new_ + ":2: E_QUARB_BASE_NOT_FOUND: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("tA: unchanged\n"), std::string::npos) << r.out;

  r = diff({old_ + ".missing", new_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'" + old_ + ".missing' could not be read"), std::string::npos) << r.err;
  r = diff({data_ + ".missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open '" + data_ + ".missing'"), std::string::npos) << r.err;

  for (auto args : {std::initializer_list<std::string>{},
                    {"a", "b", "c"},
                    {"--against", new_, old_, new_},
                    {"--against"},
                    {"-x", old_}}) {
    r = diff(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: quarb diff-defs OLD NEW\n"), std::string::npos) << r.err;
  }
  r = diff({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: quarb diff-defs OLD NEW\n", 0), 0u);
  EXPECT_NE(r.out.find("--against DEFS"), std::string::npos);
}

} // namespace
