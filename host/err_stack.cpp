// Default error-stack service: records every report in order (the newest
// QH_ERR_MAX_REPORTS of them), formats its parameters by a catalogue of the library's
// codes, and prints nothing unless asked: each report as soon as it is complete
// (QUARB_REPORTS=stderr), or the pending ones on err_prompt (QUARB_REPORTS=prompt).
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "err_stack.h"
#include "qb_codes.h"
#include "qh_err.h"

namespace {

// One catalogue entry: parameter types ('s' string, 'i' int32) and a message whose
// placeholders %1..%4 take the parameters in order ("%%" is a percent sign).
struct CodeInfo {
  const char *code;
  const char *types;
  const char *text;
};

// Every code of the codes table, in its order. A code has one parameter list wherever
// it is pushed.
constexpr CodeInfo kCatalogue[] = {
#define QH_CATALOGUE_ROW(name, types, text) {QB_CODE_PREFIX #name, types, text},
    QB_REPORT_CODES(QH_CATALOGUE_ROW)
#undef QH_CATALOGUE_ROW
};
constexpr int32_t kCatalogueSize = static_cast<int32_t>(sizeof kCatalogue / sizeof kCatalogue[0]);

// A row is sound when its types are at most QH_ERR_MAX_PARAMS letters 's' or 'i' and
// its message takes no placeholder beyond them.
constexpr bool sound_row(const CodeInfo &c) {
  int n = 0;
  for (; c.types[n] != '\0'; ++n)
    if (n >= QH_ERR_MAX_PARAMS || (c.types[n] != 's' && c.types[n] != 'i')) return false;
  for (const char *p = c.text; *p != '\0'; ++p) {
    if (p[0] != '%') continue;
    if (p[1] == '%') {
      ++p;
    } else if (p[1] >= '1' && p[1] <= '9') {
      if (p[1] - '0' > n) return false;
      ++p;
    }
  }
  return true;
}
constexpr bool same_text(const char *a, const char *b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}
constexpr bool sound_catalogue() {
  for (int32_t i = 0; i < kCatalogueSize; ++i) {
    if (!sound_row(kCatalogue[i])) return false;
    for (int32_t j = 0; j < i; ++j)
      if (same_text(kCatalogue[i].code, kCatalogue[j].code)) return false;
  }
  return true;
}
static_assert(sound_catalogue(), "a code is listed twice, has bad parameter types, or its "
                                 "message takes a parameter it does not have");

const CodeInfo *find_code(const char *code) {
  if (code == nullptr) return nullptr;
  for (const CodeInfo &c : kCatalogue)
    if (strcmp(c.code, code) == 0) return &c;
  return nullptr;
}

struct Report {
  std::string code, file, func, message;
  std::string params[QH_ERR_MAX_PARAMS];
  int64_t number = 0; // its place in the order of every report pushed (qh_err_position)
  int32_t line = 0;
  int32_t n_params = 0;
  bool printed = false;
  const CodeInfo *info = nullptr; // null for an unknown code
};

// What the next err_push_parm attaches to.
enum class Attach { none, pending, done };

// Where reports are printed: nowhere (the default), each as soon as it is complete, or
// the pending ones on err_prompt.
enum class Printing { none, on_push, on_prompt };

// QUARB_REPORTS, read once when the service is first used: "stderr" prints each report
// as soon as it is complete, "prompt" the pending ones on err_prompt; unset or empty
// prints nothing.
Printing printing_setting() noexcept {
  const char *v = getenv("QUARB_REPORTS");
  if (v == nullptr || v[0] == '\0') return Printing::none;
  if (strcmp(v, "stderr") == 0) return Printing::on_push;
  if (strcmp(v, "prompt") == 0) return Printing::on_prompt;
  fprintf(stderr,
          "quarb: QUARB_REPORTS=%.64s is not understood (the values are stderr and prompt); "
          "reports are not printed\n",
          v);
  return Printing::none;
}

// Constructing the state allocates nothing, so no entry point can fail on first use;
// every allocation happens inside a catch at an entry point.
struct State {
  // The reports, oldest first, as a ring: report i is ring[(head + i) % ring.size()].
  // The ring grows to QH_ERR_MAX_REPORTS; once full, each new report takes the place of
  // the oldest. One heap object per report: a report never moves, so the texts handed
  // out stay put until it goes.
  std::vector<std::unique_ptr<Report>> ring;
  size_t head = 0, size = 0;
  int64_t next_number = 0; // the number the next report gets; never goes back
  size_t n_printed = 0;    // reports [0, n_printed) have been presented
  int32_t dropped = 0;     // reports lost since the last clear
  int32_t unseen = 0;      // of those, lost before they were presented
  int32_t unseen_shown = 0;
  Attach attach = Attach::none;
  bool quiet = false;
  Printing setting = printing_setting();
  bool print_on_push = setting == Printing::on_push;
  bool print_on_prompt = setting == Printing::on_prompt;
  FILE *stream = nullptr; // null: stderr
};

static_assert(std::is_nothrow_default_constructible_v<State>);

State &state() {
  static State s;
  return s;
}

// Copy of s cut to QH_ERR_MAX_TEXT bytes; never reads past that bound plus one.
std::string bounded(const char *s) {
  if (s == nullptr) return "(null)";
  size_t n = 0;
  while (n <= QH_ERR_MAX_TEXT && s[n] != '\0')
    ++n;
  if (n <= QH_ERR_MAX_TEXT) return std::string(s, n);
  return std::string(s, QH_ERR_MAX_TEXT) + "...";
}

// The message of r from its code's text and the parameters read ("?" for missing).
std::string render(const Report &r) {
  if (r.info == nullptr) return "unknown error code";
  std::string out;
  for (const char *p = r.info->text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else if (p[0] == '%' && p[1] >= '1' && p[1] <= '0' + QH_ERR_MAX_PARAMS) {
      int k = p[1] - '1';
      out += k < r.n_params ? r.params[k] : std::string("?");
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string line_of(const Report &r) {
  return "quarb: " + r.code + " in " + r.func + " (" + r.file + ":" + std::to_string(r.line) +
         "): " + r.message;
}

Report &report_ref(State &s, size_t i) { return *s.ring[(s.head + i) % s.ring.size()]; }

// A report lost: refused, or pushed out of a full stack. unseen: it was never presented.
// The counts stop at their maximum rather than overflowing on a host that never clears.
void count_dropped(State &s, bool unseen) {
  if (s.dropped < INT32_MAX) ++s.dropped;
  if (unseen && s.unseen < INT32_MAX) ++s.unseen;
}

// Presents the reports not yet presented, in order: prints them (unless quiet) and marks
// them printed; with note_drops, then notes the reports dropped since the last note.
void present(State &s, bool note_drops) {
  FILE *out = s.stream != nullptr ? s.stream : stderr;
  for (; s.n_printed < s.size; ++s.n_printed) {
    Report &r = report_ref(s, s.n_printed);
    if (!s.quiet) {
      try {
        fprintf(out, "%s\n", line_of(r).c_str());
      } catch (...) {
        fprintf(out, "quarb: %s\n", r.code.c_str());
      }
    }
    r.printed = true;
  }
  if (note_drops && s.unseen > s.unseen_shown) {
    if (!s.quiet)
      fprintf(out,
              "quarb: %d reports dropped before they were printed (error stack full or out of "
              "memory)\n",
              static_cast<int>(s.unseen - s.unseen_shown));
    s.unseen_shown = s.unseen;
  }
  if (!s.quiet) fflush(out);
}

// A report is complete when its parameters arrive, at once for a code that takes none,
// and for an unknown code (whose parameters are not known) at the next push or prompt.
bool complete_at_push(const Report &r) { return r.info != nullptr && r.info->types[0] == '\0'; }

const Report *report_at(int32_t i) {
  State &s = state();
  if (i < 0 || static_cast<size_t>(i) >= s.size) return nullptr;
  return &report_ref(s, static_cast<size_t>(i));
}

// A drop that nobody saw: printing as pushed, the first is noted at once; later ones at
// err_prompt.
void note_unseen_drop(State &s) {
  if (s.print_on_push && s.unseen_shown == 0 && s.unseen > 0) present(s, true);
}

// Index of the oldest report numbered n or later (s.size when none): the numbers grow
// from the oldest report to the newest.
size_t first_since(const State &s, int64_t n) {
  size_t lo = 0, hi = s.size;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (s.ring[(s.head + mid) % s.ring.size()]->number < n)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

} // namespace

extern "C" int err_push(const char *code, int32_t line, const char *file, const char *func) {
  State &s = state();
  s.attach = Attach::none;
  if (s.print_on_push) present(s, false); // every earlier report is complete now
  if (code == nullptr) return 0;
  try {
    auto r = std::make_unique<Report>();
    r->code = bounded(code);
    r->line = line;
    r->file = bounded(file);
    r->func = bounded(func);
    r->info = find_code(code);
    r->message = render(*r);
    r->number = s.next_number;
    if (s.size == QH_ERR_MAX_REPORTS) { // full: the oldest report goes, the newest stays
      const bool seen = s.n_printed > 0;
      if (seen) --s.n_printed;
      s.ring[s.head] = std::move(r);
      s.head = (s.head + 1) % s.ring.size();
      count_dropped(s, !seen);
    } else if (s.size < s.ring.size()) {
      s.ring[(s.head + s.size) % s.ring.size()] = std::move(r);
      ++s.size;
    } else { // the ring grows (its head is at 0 until it is full)
      s.ring.push_back(std::move(r));
      ++s.size;
    }
    ++s.next_number;
  } catch (...) {
    count_dropped(s, true);
    note_unseen_drop(s);
    return 0;
  }
  note_unseen_drop(s);
  s.attach = Attach::pending;
  if (s.print_on_push && complete_at_push(report_ref(s, s.size - 1))) present(s, false);
  return 1;
}

extern "C" void err_push_parm(int32_t count, ...) {
  State &s = state();
  if (s.attach == Attach::none || s.size == 0) return; // nothing to attach to
  Report &r = report_ref(s, s.size - 1);
  const bool again = s.attach == Attach::done;
  s.attach = Attach::done;
  // Read the values first, by the catalogue's types only: an unknown code reads none.
  const int32_t expected = r.info == nullptr ? 0 : static_cast<int32_t>(strlen(r.info->types));
  const int32_t n = again || count < 0 ? 0 : (count < expected ? count : expected);
  const char *strs[QH_ERR_MAX_PARAMS] = {};
  int32_t ints[QH_ERR_MAX_PARAMS] = {};
  va_list ap;
  va_start(ap, count);
  for (int32_t k = 0; k < n; ++k) {
    if (r.info->types[k] == 'i')
      ints[k] = va_arg(ap, int32_t);
    else
      strs[k] = va_arg(ap, const char *);
  }
  va_end(ap);
  try {
    if (again) {
      r.message += " [a second parameter set was ignored]";
      return;
    }
    if (r.info == nullptr) {
      if (count != 0) r.message += " [" + std::to_string(count) + " parameters not read]";
      return;
    }
    for (int32_t k = 0; k < n; ++k) {
      r.params[k] = r.info->types[k] == 'i' ? std::to_string(ints[k]) : bounded(strs[k]);
      r.n_params = k + 1;
    }
    r.message = render(r);
    if (count != expected)
      r.message += " [parameter count " + std::to_string(count) + " given, " +
                   std::to_string(expected) + " expected]";
  } catch (...) {
    // Out of memory while formatting: the report keeps what it has.
  }
  if (s.print_on_push && !again) present(s, false);
}

extern "C" void err_prompt(int32_t mode) {
  (void)mode; // the library passes 1; every mode is the same
  State &s = state();
  // Unless printing was asked for, the reports stay pending, for the host to read.
  if (s.quiet || s.print_on_push || s.print_on_prompt) present(s, true);
}

extern "C" int32_t qh_err_count(void) { return static_cast<int32_t>(state().size); }

extern "C" int qh_err_get(int32_t i, qh_err_report *out) {
  const Report *r = report_at(i);
  if (r == nullptr || out == nullptr) return 0;
  out->code = r->code.c_str();
  out->line = r->line;
  out->file = r->file.c_str();
  out->func = r->func.c_str();
  out->n_params = r->n_params;
  for (int32_t k = 0; k < QH_ERR_MAX_PARAMS; ++k)
    out->params[k] = k < r->n_params ? r->params[k].c_str() : nullptr;
  out->message = r->message.c_str();
  out->printed = r->printed ? 1 : 0;
  return 1;
}

extern "C" int32_t qh_err_format(int32_t i, char *buf, int32_t size) {
  const Report *r = report_at(i);
  if (r == nullptr) return -1;
  try {
    const std::string text = line_of(*r);
    if (buf != nullptr && size > 0) {
      size_t n =
          text.size() < static_cast<size_t>(size) ? text.size() : static_cast<size_t>(size) - 1;
      memcpy(buf, text.data(), n);
      buf[n] = '\0';
    }
    return static_cast<int32_t>(text.size());
  } catch (...) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return -1;
  }
}

extern "C" void qh_err_clear(void) {
  State &s = state();
  std::vector<std::unique_ptr<Report>>().swap(s.ring); // frees the room as well
  s.head = 0;
  s.size = 0;
  s.n_printed = 0;
  s.dropped = 0;
  s.unseen = 0;
  s.unseen_shown = 0;
  s.attach = Attach::none;
}

extern "C" int32_t qh_err_dropped(void) { return state().dropped; }

extern "C" int64_t qh_err_position(void) { return state().next_number; }

extern "C" int32_t qh_err_first_since(int64_t position) {
  return static_cast<int32_t>(first_since(state(), position));
}

extern "C" int32_t qh_err_forget_since(int64_t position) {
  State &s = state();
  const size_t from = first_since(s, position);
  const size_t n = s.size - from;
  for (; s.size > from; --s.size)
    s.ring[(s.head + s.size - 1) % s.ring.size()].reset();
  if (s.n_printed > s.size) s.n_printed = s.size;
  if (n > 0) s.attach = Attach::none; // the last report is gone
  return static_cast<int32_t>(n);
}

extern "C" void qh_err_set_quiet(int quiet) { state().quiet = quiet != 0; }

extern "C" void qh_err_set_stream(FILE *stream) { state().stream = stream; }

extern "C" void qh_err_set_print_on_push(int on) { state().print_on_push = on != 0; }

extern "C" int qh_err_print_on_push(void) { return state().print_on_push ? 1 : 0; }

extern "C" void qh_err_set_print_on_prompt(int on) { state().print_on_prompt = on != 0; }

extern "C" int qh_err_print_on_prompt(void) { return state().print_on_prompt ? 1 : 0; }

extern "C" int32_t qh_err_catalogue_params(const char *code) {
  const CodeInfo *c = find_code(code);
  return c == nullptr ? -1 : static_cast<int32_t>(strlen(c->types));
}

extern "C" const char *qh_err_catalogue_types(const char *code) {
  const CodeInfo *c = find_code(code);
  return c == nullptr ? nullptr : c->types;
}

extern "C" const char *qh_err_catalogue_code(int32_t i) {
  return i >= 0 && i < kCatalogueSize ? kCatalogue[i].code : nullptr;
}
