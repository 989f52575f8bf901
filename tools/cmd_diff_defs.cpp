// quarb diff-defs: compares stored definitions with today's by the rules that cast
// stored values (defs_diff.h), and says for every stored type what its values go
// through when a file is read under today's types.
//   quarb diff-defs OLD NEW                  two definitions files
//   quarb diff-defs DATAFILE                 a data file's definitions, today's from start-up
//   quarb diff-defs --against DEFS DATAFILE  a data file's definitions, today's from DEFS
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "commands.h"
#include "defs_diff.h"
#include "defs_text.h"
#include "init.h"
#include "qh_err.h"
#include "quarb_cmd.h"
#include "registry.h"
#include "state.h"
#include "store.h"
#include "tool_files.h"
#include "types.h"
#include "utf8_file.h"

namespace {

// The five verdict phrases are repeated word for word in verdict_name, so a change to one needs
// the same change in the other.
constexpr const char kAbout[] =
    "Compares a set of stored definitions with today's types by the rules that cast a\n"
    "stored value when a data file is read (docs/file-format.md, \"How stored values\n"
    "meet today's types\"), and says for every stored type what its values go through:\n"
    "  unchanged                   taken as they are;\n"
    "  converts without loss       converted to today's layout, every element kept;\n"
    "  converts with possible loss converted, but values may change or elements be\n"
    "                              cut (how, and whether loading warns);\n"
    "  values dropped              not loaded (and the report loading gives);\n"
    "  becomes a local type        kept as they are under a local type built from the\n"
    "                              stored definitions.\n"
    "\n"
    "With two definitions files, the stored definitions are those a file saved under\n"
    "OLD holds (the built-in types, then OLD) and today's are the built-in types and\n"
    "NEW; the types OLD defines are told, then those NEW adds. With one data file,\n"
    "the stored definitions are the file's own (for an older layout, the old\n"
    "definitions of start-up) and today's come from start-up (as 'quarb types' has\n"
    "them), or with --against from the built-in types and DEFS; every stored type is\n"
    "told.\n"
    "A type's values may still differ where the verdict says 'possible': an empty\n"
    "list converts whatever its kind.\n";

// A type that becomes local does not raise the exit status by itself: tally::lossy looks only at
// possible loss and dropped values.
constexpr const char kClosing[] =
    "Examples:\n"
    "  quarb diff-defs attributes.old attributes\n"
    "  quarb diff-defs sample.qb\n"
    "  quarb diff-defs --against attributes.new sample.qb\n"
    "\n"
    "Exit status: 0 when no type's values are dropped or may lose information, 1 when\n"
    "one's are (or a file could not be read, a definitions line was refused, or\n"
    "start-up was incomplete), 2 for a usage error.\n";

// The three usage forms are only text here; quarb_cmd_diff_defs_to tells them apart by the number
// of files and the presence of --against.
constexpr cli_text kText = {"diff-defs", "OLD NEW\nDATAFILE\n--against DEFS DATAFILE",
                            "tell what changed definitions do to stored values", kAbout, kClosing};

constexpr const char *kCmd = "quarb diff-defs";

// ---- reading definitions ----

struct defs_file {
  FILE *err;
  const char *path;
  // Counts lines, not reports: a line with three reports adds 1. Callers take any value above 0 as
  // a reason to exit with 1.
  int32_t refused = 0;
  int32_t last = 0;
};

// Each report of a definitions line, as quarb check prints it.
void after_piece(int32_t line, int32_t piece, void *arg) {
  (void)piece;
  auto *st = static_cast<defs_file *>(arg);
  // Set only once a report has really been fetched, so a line is counted as refused only if
  // something was printed for it.
  bool any = false;
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) == 0) continue;
    fprintf(st->err, "%s:%d: %s: %s\n", st->path, int(line), r.code, r.message);
    any = true;
  }
  // Emptied after every piece, so the next one shows only its own reports, and what is on the
  // stack when loading ends came from outside the lines.
  qh_err_clear();
  if (any && st->last != line) {
    ++st->refused;
    st->last = line;
  }
}

// The error stack's reports to err as "quarb diff-defs: CODE: message", and forgotten.
void print_reports(FILE *err) {
  quarb_print_reports(err, 0, kCmd);
  if (const int32_t dropped = qh_err_dropped(); dropped > 0)
    fprintf(err, "%s: %d further report%s could not be recorded\n", kCmd, int(dropped),
            dropped == 1 ? "" : "s");
  qh_err_clear();
}

// A registry of the built-in types and the file at path; *builtin (when not null)
// receives which ids the built-in types took. 0; 1 when a line was refused (the registry
// holds the rest); -1 when there is no registry or the file cannot be read (reported).
int32_t registry_of(FILE *err, const char *path, std::vector<bool> *builtin) {
  // Throws away the registry of an earlier call. diff_files calls this twice, so whatever it needs
  // from OLD must be taken out before the second call.
  state_reset();
  if (reg_create() != 0) {
    fprintf(err, "%s: the built-in types could not be registered\n", kCmd);
    print_reports(err);
    return -1;
  }
  // Must run before the file is loaded, or the file's types would pass for built-in ones. One
  // entry is appended per id from 1, so the caller's vector needs an entry for id 0 already in it
  // for index and id to agree.
  if (builtin != nullptr)
    for (int32_t id = 1; id < reg_slot_count(); ++id)
      builtin->push_back(reg_proto_at(id) != nullptr);
  defs_file st{err, path};
  if (defs_load_file_cb(path, after_piece, &st) != 0) {
    print_reports(err);
    fprintf(err, "%s: '%s' could not be read\n", kCmd, path);
    return -1;
  }
  if (st.refused > 0) {
    fprintf(err, "%s: %s: %d line%s refused: its types are left out\n", kCmd, path, int(st.refused),
            st.refused == 1 ? "" : "s");
    // Not fatal: the caller goes on with the types that were accepted, but remembers to exit with
    // 1.
    return 1;
  }
  return 0;
}

// ---- telling ----

// "int 3,1": a kind and its dimension list.
std::string layout_of(const qb_proto *p) {
  std::string s = kind_name(proto_kind(p));
  // At most 64 extents are written, which keeps the line readable; a 65th turns the end into
  // \",...\". With no dimensions the kind stands alone.
  for (int32_t i = 0; i < p->n_dims && i < 64; ++i) {
    s += i ? ',' : ' ';
    s += std::to_string(p->dims[i]);
  }
  if (p->n_dims > 64) s += ",...";
  return s;
}

// What an element conversion that warns does.
const char *warn_reason(uint32_t to, uint32_t from) {
  const bool real = from == QB_K_FLOAT || from == QB_K_DOUBLE;
  // Only this target needs the source kind. The integer 300 keeps its low byte, 44, while 300.7 is
  // first truncated to 300 and then also gives 44.
  if (to == QB_K_CHAR)
    return real ? "reals are truncated toward zero and keep their low byte"
                : "integers keep their low byte";
  if (to == QB_K_INT || to == QB_K_BOOL) return "reals are truncated toward zero";
  if (to == QB_K_FLOAT) return "doubles are rounded to single precision";
  return "the conversion may lose information";
}

// Why a conversion fails.
const char *error_reason(uint32_t to, uint32_t from) {
  // The order of the tests picks the wording: opaque to string also matches the string test below,
  // and would be explained there as strings against numbers.
  if (from == QB_K_OPAQUE) return "opaque bytes do not become strings";
  if (to == QB_K_OPAQUE) return "nothing converts to opaque";
  if (to == QB_K_STRING || from == QB_K_STRING) return "strings and numbers do not convert";
  return "more levels than any value has";
}

// The switch has no default, so a compiler that checks enum switches can point out a verdict added
// without a name. The \"?\" is reached only by a value outside the five.
const char *verdict_name(defs_verdict v) {
  switch (v) {
  case defs_verdict::unchanged: return "unchanged";
  case defs_verdict::lossless: return "converts without loss";
  case defs_verdict::lossy: return "converts with possible loss";
  case defs_verdict::dropped: return "values dropped";
  case defs_verdict::local: return "becomes a local type";
  }
  return "?";
}

std::string loading_reports(const char *code) {
  return std::string(" (loading reports ") + code + ")";
}

// One line for a stored type: its name, the verdict and why.
std::string describe(const defs_diff &r) {
  // d is null when the stored type has no counterpart today; s is always there.
  const qb_proto *s = r.stored, *d = r.today;
  std::string line =
      std::string(s->name != nullptr ? s->name : "?") + ": " + verdict_name(r.verdict);
  std::vector<std::string> why;
  // Gives for example \"int 3 -> double 3\". It is left out when neither kind nor dimensions
  // differ, since both sides would read the same.
  if (d != nullptr && (r.how & (DD_KIND | DD_DIMS)) != 0)
    why.push_back(layout_of(s) + " -> " + layout_of(d));
  // d is used here and in the next test without a null check, so defs_diff_one may set DD_RENAMED
  // and DD_BY_NAME only together with a type in r.today.
  if ((r.how & DD_RENAMED) != 0)
    why.push_back("its fixed id " + std::to_string(s->id) + " is today's '" + d->name + "'");
  if ((r.how & DD_BY_NAME) != 0)
    why.push_back("no type has its fixed id " + std::to_string(s->id) +
                  " today: found by its name (id " + std::to_string(d->id) + ")");
  // With no type today the stored kind stands in for today's, so that the reason functions below
  // always have two kinds to work with.
  const uint32_t sk = proto_kind(s), dk = d != nullptr ? proto_kind(d) : sk;
  // The report code picks the reason. Codes not named here are split by today's type: if there is
  // one and it is not local, the id and layout are to blame; otherwise nothing of that name could
  // be used.
  if (r.verdict == defs_verdict::dropped) {
    const std::string code = r.code != nullptr ? r.code : "";
    if (code == "E_QUARB_CAST_LIST")
      why.push_back("keyed lists are not converted" + loading_reports(r.code));
    else if (code == "E_QUARB_CAST_ERROR")
      why.push_back(error_reason(dk, sk) + loading_reports(r.code));
    else if (code == "E_QUARB_UNDEFINED_NAME")
      why.push_back("no type of its name today, and stored without a base to build one from" +
                    loading_reports(r.code));
    else if (d != nullptr && (d->flags & QB_F_LOCAL) == 0)
      why.push_back("no type has its fixed id " + std::to_string(s->id) + " today, and today's '" +
                    d->name + "' (id " + std::to_string(d->id) +
                    ") has another layout: such a value is not converted" +
                    loading_reports(r.code));
    else
      why.push_back("no type of its name today, and the stored definitions make none that "
                    "fits" +
                    loading_reports(r.code));
  }
  if (r.verdict == defs_verdict::local)
    why.push_back("no type of its name today: built from the stored definitions" +
                  loading_reports(r.code));
  // Tested apart from the verdict, so a warning about element values can stand beside the other
  // reasons.
  if ((r.how & DD_WARN) != 0) why.push_back(warn_reason(dk, sk) + loading_reports(r.code));
  // What may be lost without a report, the note said once after them.
  const size_t quiet_from = why.size();
  if ((r.how & DD_BOOL) != 0) why.push_back("non-zero values become 1");
  // A float has 24 significant bits: 16777216 is kept exactly, but 16777217 becomes 16777216.
  if ((r.how & DD_ROUND) != 0) why.push_back("integers beyond 2^24 in magnitude are rounded");
  if ((r.how & DD_CUT) != 0) why.push_back("elements beyond today's extents are cut");
  if ((r.how & DD_BYTES_CUT) != 0) why.push_back("bytes beyond today's value size are cut");
  if ((r.how & DD_ZEROED) != 0) why.push_back("record kinds do not convert: today's value is zero");
  if (why.size() > quiet_from) why.back() += " (loading reports nothing)";
  // Added after the note on silent losses, so that the note is not attached to this remark, which
  // concerns saving.
  if ((r.how & DD_TMARK) != 0)
    why.push_back("today's type carries the t mark: loaded values are not saved again");
  // The first reason follows a colon and the rest semicolons, as in \"w: converts with possible
  // loss: int 3 -> int 2; elements beyond today's extents are cut\" with its note. With no reasons
  // the line ends at the verdict.
  for (size_t i = 0; i < why.size(); ++i)
    line += (i == 0 ? ": " : "; ") + why[i];
  return line;
}

using json = nlohmann::ordered_json;

// Where the verdicts go: lines on out, or with --json members of one document.
struct sink {
  FILE *out;
  json *doc = nullptr;
};

struct tally {
  int32_t n[5] = {};
  int32_t added = 0;
  int32_t colliding = 0; // stored types whose values meet another's on one of today's types
  bool lossy() const {
    return n[int(defs_verdict::lossy)] + n[int(defs_verdict::dropped)] + colliding > 0;
  }
};

// Tells every entry of the stored table for which tell(entry) holds, under today's
// registry; the reports of a local type's registration follow its line. Stored types
// whose values become values of one and the same type today are told as a loss: in a
// list that holds both, the later record takes the earlier one's place. 0, or -1 when
// out of memory.
template <class Pred>
int32_t tell_all(sink &out, qb_proto *defs, int32_t n_defs, tally *t, Pred tell) {
  qb_load_ctx ctx{};
  ctx.defs = defs;
  ctx.n_defs = n_defs;
  qh_err_clear();
  struct told {
    defs_diff r;
    std::string notes;
    std::vector<std::string> reports; // CODE: message
  };
  std::vector<told> all;
  for (int32_t i = 0; i < n_defs; ++i) {
    if (!tell(defs[i])) continue;
    told k;
    if (defs_diff_one(&defs[i], &ctx, &k.r) != 0) return -1;
    for (int32_t j = 0; j < qh_err_count(); ++j) {
      qh_err_report rep{};
      if (qh_err_get(j, &rep) != 0) {
        k.reports.push_back(std::string(rep.code) + ": " + rep.message);
        k.notes += "  " + k.reports.back() + "\n";
      }
    }
    if (const int32_t dropped = qh_err_dropped(); dropped > 0)
      k.notes += "  " + std::to_string(dropped) + " further report" + (dropped == 1 ? "" : "s") +
                 " could not be recorded\n";
    qh_err_clear();
    all.push_back(std::move(k));
  }
  // The stored types that land on each of today's types their values are kept under.
  std::map<const qb_proto *, std::vector<size_t>> landing;
  for (size_t k = 0; k < all.size(); ++k)
    if (all[k].r.today != nullptr && all[k].r.verdict != defs_verdict::dropped)
      landing[all[k].r.today].push_back(k);
  for (size_t k = 0; k < all.size(); ++k) {
    const defs_diff &r = all[k].r;
    std::string line = describe(r);
    json meets = json::array();
    if (r.today != nullptr && r.verdict != defs_verdict::dropped) {
      const std::vector<size_t> &meet = landing[r.today];
      if (meet.size() > 1) {
        std::string others;
        for (size_t o : meet)
          if (o != k) {
            const char *name = all[o].r.stored->name != nullptr ? all[o].r.stored->name : "?";
            others += (others.empty() ? "'" : ", '") + std::string(name) + "'";
            meets.push_back(name);
          }
        line += "; values lost: stored " + others + " also " +
                (meet.size() > 2 ? "become" : "becomes") + " today's '" + r.today->name +
                "': in a list holding both, the later record takes the earlier one's place "
                "(loading reports E_QUARB_ATTR_REPLACED)";
        ++t->colliding;
      }
    }
    if (out.doc != nullptr)
      (*out.doc)["types"].push_back(
          {{"name", r.stored->name != nullptr ? r.stored->name : "?"},
           {"verdict", verdict_name(r.verdict)},
           {"stored", layout_of(r.stored)},
           {"today", r.today != nullptr ? json(r.today->name) : json(nullptr)},
           {"today_layout", r.today != nullptr ? json(layout_of(r.today)) : json(nullptr)},
           {"code", r.code != nullptr ? json(r.code) : json(nullptr)},
           {"meets", meets},
           {"line", line},
           {"reports", all[k].reports}});
    else
      fprintf(out.out, "%s\n%s", line.c_str(), all[k].notes.c_str());
    ++t->n[int(r.verdict)];
  }
  return 0;
}

void summary(sink &out, const tally &t, bool with_added) {
  int32_t all = 0;
  for (int32_t v : t.n)
    all += v;
  if (out.doc != nullptr) {
    json sum = {{"types", all},          {"unchanged", t.n[0]}, {"lossless", t.n[1]},
                {"lossy", t.n[2]},       {"dropped", t.n[3]},   {"local", t.n[4]},
                {"meeting", t.colliding}};
    if (with_added) sum["added"] = t.added;
    (*out.doc)["summary"] = sum;
    return;
  }
  fprintf(out.out,
          "%s: %d type%s: %d unchanged, %d converted without loss, %d with possible loss, %d "
          "dropped, %d local",
          kCmd, int(all), all == 1 ? "" : "s", int(t.n[0]), int(t.n[1]), int(t.n[2]), int(t.n[3]),
          int(t.n[4]));
  if (t.colliding > 0)
    fprintf(out.out, "; %d meeting another on one of today's types", int(t.colliding));
  if (with_added) fprintf(out.out, "; %d added", int(t.added));
  fputs("\n", out.out);
}

// Frees a stored definitions table on every path.
struct table {
  qb_proto *defs = nullptr;
  int32_t n = 0;
  table() = default;
  // A copy would have two destructors freeing the same definitions.
  table(const table &) = delete;
  table &operator=(const table &) = delete;
  ~table() { t_free_attrs_definition(&defs, n); }
};

// quarb diff-defs OLD NEW.
int diff_files(sink &out, FILE *err, const char *old_path, const char *new_path) {
  int status = 0;
  std::vector<bool> builtin(1, false); // by id, from 1
  const int32_t old_rc = registry_of(err, old_path, &builtin);
  if (old_rc < 0) return 1;
  if (old_rc > 0) status = 1;
  table stored;
  if (defs_diff_table(&stored.defs, &stored.n) != 0) {
    print_reports(err);
    return 1;
  }
  // The types OLD defines, and those of them whose values are never saved (t mark):
  // no file holds any to tell of.
  auto of_old = [&](const qb_proto &d) {
    return d.id > 0 && (size_t(d.id) >= builtin.size() || !builtin[size_t(d.id)]);
  };
  auto unsaved = [](const qb_proto &d) { return store_never_saved(&d); };
  std::vector<std::string> old_names;
  for (int32_t i = 0; i < stored.n; ++i)
    old_names.emplace_back(stored.defs[i].name);
  const int32_t new_rc = registry_of(err, new_path, nullptr);
  if (new_rc < 0) return 1;
  if (new_rc > 0) status = 1;
  tally t;
  if (tell_all(out, stored.defs, stored.n, &t,
               [&](const qb_proto &d) { return of_old(d) && !unsaved(d); }) != 0) {
    fprintf(err, "%s: out of memory\n", kCmd);
    return 1;
  }
  for (int32_t i = 0; i < stored.n; ++i) {
    if (!of_old(stored.defs[i]) || !unsaved(stored.defs[i])) continue;
    if (out.doc != nullptr)
      (*out.doc)["never_saved"].push_back(stored.defs[i].name);
    else
      fprintf(out.out, "%s: not told: its values are never saved (t mark)\n", stored.defs[i].name);
  }
  // The types NEW adds: no stored value has them.
  for (int32_t id = 1; id < reg_slot_count(); ++id) {
    const qb_proto *p = reg_proto_at(id);
    if (p == nullptr || p->name == nullptr || (p->flags & QB_F_LOCAL) != 0) continue;
    bool known = false;
    for (const std::string &n : old_names)
      known = known || n == p->name;
    if (!known) {
      if (out.doc != nullptr)
        (*out.doc)["added"].push_back({{"name", p->name}, {"layout", layout_of(p)}});
      else
        fprintf(out.out, "%s: added: %s\n", p->name, layout_of(p).c_str());
      ++t.added;
    }
  }
  summary(out, t, true);
  return status != 0 || t.lossy() ? 1 : 0;
}

// quarb diff-defs [--against DEFS] DATAFILE.
int diff_data_file(sink &out, FILE *err, const char *path, const char *against) {
  errno = 0;
  FILE *f = open_data_file(path);
  if (f == nullptr) {
    fprintf(err, "%s: cannot open '%s': %s\n", kCmd, path, strerror(errno));
    return 1;
  }
  struct closer {
    FILE *f;
    ~closer() { fclose(f); } // read only: nothing to lose at the close
  } close_f{f};
  header_peek first;
  if (!peek_header(f, &first)) {
    fprintf(err, "%s: %s: %s\n", kCmd, path, strerror(errno));
    return 1;
  }
  const bool older = first.kind != layout::current;
  int status = 0;
  // Start-up: today's types, and for an older layout the old definitions it stands in.
  if (against == nullptr || older) {
    const int32_t init_rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
    int32_t n_old = 0;
    const bool lacking = against == nullptr ? init_rc != 0 : init_old_defs(&n_old) == nullptr;
    if (lacking) {
      fprintf(err, "%s: start-up was incomplete: %s\n", kCmd,
              against == nullptr ? "types of the definitions files may be missing"
                                 : "the old definitions are missing");
      print_reports(err);
      quarb_explain_settings(err);
      return 1;
    }
  }
  if (against != nullptr) {
    // Today's types from DEFS alone; start-up's old definitions stay.
    reg_destroy();
    defs_file st{err, against};
    if (reg_create() != 0) {
      print_reports(err);
      return 1;
    }
    if (defs_load_file_cb(against, after_piece, &st) != 0) {
      print_reports(err);
      fprintf(err, "%s: '%s' could not be read\n", kCmd, against);
      return 1;
    }
    if (st.refused > 0) {
      fprintf(err, "%s: %s: %d line%s refused: its types are left out\n", kCmd, against,
              int(st.refused), st.refused == 1 ? "" : "s");
      status = 1;
    }
  }
  qh_err_clear();
  table stored;
  if (t_load_attrs_definition(f, &stored.defs, &stored.n) != 0) {
    print_reports(err);
    fprintf(err, "%s: %s: the definitions could not be read (stopped at byte %lld)\n", kCmd, path,
            tell(f));
    return 1;
  }
  if (out.doc != nullptr)
    (*out.doc)["older_layout"] = older;
  else if (older)
    fprintf(out.out, "%s: older layout: the %d old definitions stand in\n", path, int(stored.n));
  tally t;
  if (tell_all(out, stored.defs, stored.n, &t, [](const qb_proto &) { return true; }) != 0) {
    fprintf(err, "%s: out of memory\n", kCmd);
    return 1;
  }
  summary(out, t, false);
  return status != 0 || t.lossy() ? 1 : 0;
}

} // namespace

int quarb_cmd_diff_defs_to(FILE *out, FILE *err, int argc, char **argv) {
  int status = 1;
  try {
    cli_command cli(kText);
    std::string against;
    std::vector<std::string> files;
    const CLI::Option *against_opt =
        cli.value("--against", against, "DEFS",
                  "today's types are the built-in types and the definitions file DEFS, not "
                  "those of start-up (with a data file only)");
    bool as_json = false;
    cli.flag("--json", as_json, "write one JSON document in place of the verdict lines");
    cli.positionals("FILE", files,
                    "two definitions files, OLD (the stored types) and NEW (today's); or one "
                    "data file, of any layout (- for the standard input)");
    if (int rc = cli.parse(out, err, argc, argv); rc >= 0) return rc;
    const bool with_against = against_opt->count() > 0;
    if (files.empty()) return cli.usage_error(err, "no file given");
    if (files.size() > 2) return cli.usage_error(err, "one data file, or two definitions files");
    if (files.size() == 2 && with_against)
      return cli.usage_error(err, "--against goes with one data file, not two definitions files");
    // Reports are printed here, each once, not by the error stack on its prompts.
    qh_err_set_quiet(1);
    qh_err_clear();
    json doc;
    sink to{out, as_json ? &doc : nullptr};
    if (as_json) {
      doc["command"] = "diff-defs";
      doc["status"] = 1;
      doc["files"] = files;
      doc["types"] = json::array();
      if (files.size() == 2) {
        doc["never_saved"] = json::array();
        doc["added"] = json::array();
      }
    }
    status = files.size() == 2 ? diff_files(to, err, files[0].c_str(), files[1].c_str())
                               : diff_data_file(to, err, files[0].c_str(),
                                                with_against ? against.c_str() : nullptr);
    if (as_json) {
      doc["status"] = status;
      // Text that is not UTF-8 (a name in a file of another encoding) is written with U+FFFD.
      fputs(doc.dump(2, ' ', false, json::error_handler_t::replace).c_str(), out);
      fputs("\n", out);
    }
  } catch (const std::bad_alloc &) {
    fprintf(err, "%s: out of memory\n", kCmd);
    status = 1;
  } catch (const std::exception &e) {
    fprintf(err, "%s: %s\n", kCmd, e.what());
    status = 1;
  } catch (...) {
    fprintf(err, "%s: unexpected failure\n", kCmd);
    status = 1;
  }
  state_reset();
  return status;
}

int quarb_cmd_diff_defs(int argc, char **argv) {
  return quarb_cmd_diff_defs_to(stdout, stderr, argc, argv);
}

// An identifier cannot contain a hyphen, so the macro gets diff_defs while kText carries the name
// as typed.
QUARB_COMMAND_CLI(diff_defs, kText, quarb_cmd_diff_defs);
