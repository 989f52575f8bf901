// quarb check: parses definitions files as start-up does and prints every report with
// the file and line it came from.
#include <stdio.h>
#include <string.h>

#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "defs_text.h"
#include "qh_err.h"
#include "quarb_cmd.h"
#include "registry.h"
#include "report.h"
#include "state.h"

namespace {

// Rebuilds the type registry from the built-in types, loads each file into it, and turns what
// lands on the error stack into report lines or one JSON document. check() drives the run: for
// each file it hands the loader a fresh check_state and after_piece, which drains the stack as
// pieces are read, and file_reports then takes what is left. The registry and the error stack are
// shared state, so the order of resets, clears and counts matters. Types stay registered from one
// file to the next, while the line bookkeeping starts afresh.
constexpr cli_text kText = {
    "check", "FILE...", "check definitions files line by line",
    "The files are parsed as start-up parses them: the built-in types first, then\n"
    "each file in the order given, so a later file may use the types of an earlier\n"
    "one. Every report is printed as FILE:LINE: CODE: message, followed by a summary.\n"
    "A line whose only fault is its class word (neither p nor t) counts as refused;\n"
    "the summary tells how many such lines there were: their types are defined\n"
    "without a class.\n",
    "With --json the same goes to the standard output as one JSON document (see\n"
    "docs/commands.md): command, status, files, types_defined, lines_refused,\n"
    "class_only, unreadable, reports (file, line, code, message) and notes.\n"
    "Exit status: 0 when every line was accepted, 1 when a line was refused or a\n"
    "file could not be read, 2 for a usage error.\n"};

// Ids start at 1 and a slot may be empty, so the slot count alone would overstate the number of
// types.
int32_t count_types() {
  int32_t n = 0;
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (reg_proto_at(id) != nullptr) ++n;
  return n;
}

using json = nlohmann::ordered_json;

// Tallies for one file. The last two fields let several pieces of one long line count as a single
// refused line.
struct check_state {
  const char *path = nullptr;
  json *doc = nullptr;      // with --json: the document the reports go into
  int32_t refused = 0;      // lines with at least one report
  int32_t class_only = 0;   // of those, lines whose every report is a refused class word
  int32_t last_refused = 0; // the line counted last
  bool last_class_only = false;
};

void after_piece(int32_t line, int32_t piece, void *arg) {
  auto *st = static_cast<check_state *>(arg);
  // Testing for the second piece gives the note once per long line, even one of ten pieces, and
  // whether or not anything was refused.
  if (piece == 2) {
    char note[128];
    snprintf(note, sizeof note,
             "the line is longer than %d bytes: each piece of it is read as a line of its own",
             int(QB_PIECE_MAX));
    if (st->doc != nullptr)
      (*st->doc)["notes"].push_back({{"file", st->path}, {"line", line}, {"message", note}});
    else
      printf("%s:%d: note: %s\n", st->path, int(line), note);
  }
  // The stack was cleared after the previous piece, so these reports belong to this piece alone.
  int32_t n = qh_err_count();
  if (n == 0) return;
  // Holds until a report with any other code turns up; one such report is enough to make the line
  // an ordinary refusal.
  bool class_only = true;
  for (int32_t i = 0; i < n; ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) == 0) continue;
    if (st->doc != nullptr)
      (*st->doc)["reports"].push_back(
          {{"file", st->path}, {"line", line}, {"code", r.code}, {"message", r.message}});
    else
      printf("%s:%d: %s: %s\n", st->path, int(line), r.code, r.message);
    if (strcmp(r.code, qb_codes::BAD_CLASS.text) != 0) class_only = false;
  }
  qh_err_clear(); // printed: the stack never fills, however many lines are refused
  if (st->last_refused != line) {
    ++st->refused;
    st->last_refused = line;
    st->last_class_only = class_only;
    if (class_only) ++st->class_only;
  } else if (st->last_class_only && !class_only) { // another piece of the line
    --st->class_only;
    st->last_class_only = false;
  }
}

// The reports outside any line (a file that cannot be opened or read), then forgotten.
void file_reports(json *doc, const char *path) {
  if (doc == nullptr) {
    quarb_print_reports(stdout, 0, path);
    return;
  }
  // Unlike after_piece, this branch leaves the stack as it is; check() clears it before the next
  // file. The line is null because these reports belong to none.
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) != 0)
      (*doc)["reports"].push_back(
          {{"file", path}, {"line", nullptr}, {"code", r.code}, {"message", r.message}});
  }
}

int check(const std::vector<std::string> &files, bool as_json) {
  json doc;
  if (as_json) {
    doc["command"] = "check";
    // A placeholder: ordered_json keeps insertion order, so setting the key here keeps it second
    // when the real status overwrites it. The empty arrays below likewise make both keys appear
    // when there is nothing to list.
    doc["status"] = 0;
    doc["files"] = files;
    doc["reports"] = json::array();
    doc["notes"] = json::array();
  }
  qh_err_set_quiet(1);
  qh_err_clear();
  state_reset();
  // Without the built-in types no file can be judged, so this ends with status 1 and plain reports
  // on stderr, and with --json no document is written.
  if (reg_create() != 0) {
    quarb_print_reports(stderr, 0, "quarb");
    state_reset();
    return 1;
  }
  const int32_t builtins = count_types();
  int32_t refused = 0, class_only = 0, unreadable = 0;
  for (const std::string &file : files) {
    check_state st;
    st.path = file.c_str();
    st.doc = as_json ? &doc : nullptr;
    int32_t rc = defs_load_file_cb(st.path, after_piece, &st);
    // Open and read failures come outside any line.
    file_reports(st.doc, st.path);
    // Refusals met before a read failure are still added below, so one file can count in both
    // totals.
    if (rc != 0) ++unreadable;
    refused += st.refused;
    class_only += st.class_only;
    qh_err_clear();
  }
  // Must come before state_reset(), while the registry still holds the types of the files.
  const int32_t defined = count_types() - builtins;
  // Lines refused only for their class word are part of refused, so they too give status 1.
  const int status = refused != 0 || unreadable != 0 ? 1 : 0;
  state_reset();
  if (as_json) {
    doc["status"] = status;
    doc["types_defined"] = defined;
    doc["lines_refused"] = refused;
    doc["class_only"] = class_only;
    doc["unreadable"] = unreadable;
    // Text that is not UTF-8 (a name in a file of another encoding) is written with U+FFFD.
    fputs(doc.dump(2, ' ', false, json::error_handler_t::replace).c_str(), stdout);
    fputs("\n", stdout);
    return status;
  }
  const size_t n = files.size();
  printf("quarb check: %d file%s, %d type%s defined, %d line%s refused", int(n), n == 1 ? "" : "s",
         int(defined), defined == 1 ? "" : "s", int(refused), refused == 1 ? "" : "s");
  if (class_only != 0)
    printf(" (%d only for %s class word: %s defined without a class)", int(class_only),
           class_only == 1 ? "its" : "their", class_only == 1 ? "its type is" : "their types are");
  if (unreadable != 0)
    printf(", %d file%s unreadable", int(unreadable), unreadable == 1 ? "" : "s");
  printf("\n");
  return status;
}

int run_check(int argc, char **argv) {
  cli_command cli(kText);
  std::vector<std::string> files;
  bool as_json = false;
  cli.flag("--json", as_json, "write one JSON document in place of the report lines");
  cli.positionals("FILE", files, "a definitions file; several are parsed in the order given");
  // A result of zero or more is an exit status to return at once; a negative one means carry on.
  if (int rc = cli.parse(stdout, stderr, argc, argv); rc >= 0) return rc;
  if (files.empty()) return cli.usage_error(stderr, "no definitions file given");
  return check(files, as_json);
}

} // namespace

QUARB_COMMAND_CLI(check, kText, run_check);
