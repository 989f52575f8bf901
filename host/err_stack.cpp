// Default error-stack service: records every report in order, formats its parameters
// by a catalogue of the library's codes, prints pending reports on err_prompt.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>

#include "err_stack.h"
#include "qh_err.h"

namespace {

// One catalogue entry: parameter types ('s' string, 'i' int32) and a message whose
// placeholders %1..%4 take the parameters in order ("%%" is a percent sign).
struct CodeInfo {
  const char *code;
  const char *types;
  const char *text;
};

// Every code the library reports, with the parameters it passes, and
// quarb's own codes at the end. A code has one parameter list wherever it is pushed.
constexpr CodeInfo kCatalogue[] = {
    // prototype registry
    {"E_QUARB_BASE_NOT_FOUND", "ss", "base prototype '%1' of '%2' not found"},
    {"E_QUARB_MYLTIPLY_DEF", "s", "prototype '%1' is already defined differently"},
    {"E_QUARB_MULTIPLY_FIXED_ID", "i", "fixed id %1 is already taken"},
    {"E_QUARB_NOT_FOUND", "s", "prototype '%1' not found"},
    // definitions text
    {"E_QUARB_OPEN_4_RD", "ss", "cannot open '%1' for reading: %2"},
    {"E_QUARB_BASE_NOT_SPEC", "s", "prototype '%1' has no type"},
    {"E_QUARB_ID_NOT_SPEC", "s", "prototype '%1' has no id (missing, not a number, or 0)"},
    {"E_QUARB_PARENTHESES_DIM", "s", "prototype '%1': '[' without ']'"},
    {"E_QUARB_WRONG_DIM", "s",
     "prototype '%1': the '[...]' group holds no dimension of 0 or more, or text follows it"},
    {"E_QUARB_WRONG_OLD_NAME", "s", "unknown one-letter type '%1'"},
    {"E_QUARB_PARENTHESES_ST", "s", "record '%1': '{' without '}'"},
    {"E_QUARB_DUPLICATE_FIELD", "ss", "field '%1' repeated in record '%2'"},
    {"E_QUARB_FIELD_NOT_SPEC", "s", "record '%1': a field without type"},
    {"E_QUARB_FIELD_NOT_FOUND", "sss", "type '%1' of field '%2' in record '%3' not found"},
    {"E_QUARB_CANOT_BE_NESTED", "ss",
     "type '%1' (a list or opaque) cannot be a field of record '%2'"},
    {"E_QUARB_FIELDS_NOT_SPEC", "s", "record '%1' has no fields"},
    // start-up
    {"E_QUARB_OLD_ATTR_FAILED", "s", "old definitions file '%1' cannot be read"},
    // value and text access
    {"E_QUARB_NOT_FOUND_ID", "i", "no prototype with id %1"},
    {"E_QUARB_ILLEGAL_LIST_OP", "s", "prototype '%1' is multi-entry: no many-object access"},
    {"E_QUARB_NOT_FOUND_IN", "s", "the object has no attribute '%1'"},
    // writing and reading
    {"E_QUARB_WRITE_ERROR", "s", "write error: %1"},
    {"E_QUARB_READ_ERROR", "s", "read error: %1"},
    {"E_QUARB_DATA_INCONSISTANT", "ii", "%1 attributes stored, %2 loaded"},
    {"E_QUARB_UNDEFINED_ID", "i", "stored attribute id %1 is not defined"},
    {"E_QUARB_UNDEFINED_NAME", "s", "stored attribute '%1' is not defined"},
    // value casting
    {"E_QUARB_CAST_LIST", "s", "stored '%1': list layout differs, value dropped"},
    {"E_QUARB_CAST_ERROR", "s", "stored '%1': value cannot be converted, dropped"},
    {"E_QUARB_CAST_WARN", "s", "stored '%1': conversion may have lost information"},
    {"E_QUARB_CAST_FAILED", "ss",
     "stored '%1': registered '%2' has another kind or dimensions, value dropped"},
    {"E_QUARB_TEMP_PROTO", "s", "local prototype '%1' registered"},
    // skipping values of lost types
    {"E_QUARB_DIM_INCONSISTANT", "siii", "'%1' of type %2: %3 elements expected, %4 stored"},
    // quarb's own
    {"E_QUARB_ID_OUT_OF_RANGE", "i", "id %1 is outside the prototype table's range"},
    {"E_QUARB_NO_MEMORY", "", "out of memory"},
    {"E_QUARB_BAD_TOKEN", "ss",
     "text for '%1': token '%2' is out of range or not in the value's form"},
    {"E_QUARB_NO_TOKENS", "s", "text for '%1' holds no value"},
    {"E_QUARB_NO_TEXT_FORM", "s", "values of '%1' have no text form"},
};
constexpr int32_t kCatalogueSize = static_cast<int32_t>(sizeof kCatalogue / sizeof kCatalogue[0]);

const CodeInfo *find_code(const char *code) {
  if (code == nullptr) return nullptr;
  for (const CodeInfo &c : kCatalogue)
    if (strcmp(c.code, code) == 0) return &c;
  return nullptr;
}

struct Report {
  std::string code, file, func, message;
  std::string params[QH_ERR_MAX_PARAMS];
  int32_t line = 0;
  int32_t n_params = 0;
  bool printed = false;
  const CodeInfo *info = nullptr; // null for an unknown code
};

// What the next err_push_parm attaches to.
enum class Attach { none, pending, done };

struct State {
  std::deque<Report> reports; // deque: elements never move, so their texts stay put
  size_t n_printed = 0;       // reports [0, n_printed) have been presented
  int32_t dropped = 0;
  int32_t dropped_shown = 0;
  Attach attach = Attach::none;
  bool quiet = false;
};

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

const Report *report_at(int32_t i) {
  State &s = state();
  if (i < 0 || static_cast<size_t>(i) >= s.reports.size()) return nullptr;
  return &s.reports[static_cast<size_t>(i)];
}

} // namespace

extern "C" int err_push(const char *code, int32_t line, const char *file, const char *func) {
  State &s = state();
  s.attach = Attach::none;
  if (code == nullptr) return 0;
  if (s.reports.size() >= QH_ERR_MAX_REPORTS) {
    ++s.dropped;
    return 0;
  }
  try {
    Report r;
    r.code = bounded(code);
    r.line = line;
    r.file = bounded(file);
    r.func = bounded(func);
    r.info = find_code(code);
    r.message = render(r);
    s.reports.push_back(std::move(r));
  } catch (...) {
    ++s.dropped;
    return 0;
  }
  s.attach = Attach::pending;
  return 1;
}

extern "C" void err_push_parm(int32_t count, ...) {
  State &s = state();
  if (s.attach == Attach::none || s.reports.empty()) return; // nothing to attach to
  Report &r = s.reports.back();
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
}

extern "C" void err_prompt(int32_t mode) {
  (void)mode; // the library passes 1; every mode presents the pending reports
  State &s = state();
  for (; s.n_printed < s.reports.size(); ++s.n_printed) {
    Report &r = s.reports[s.n_printed];
    if (!s.quiet) {
      try {
        fprintf(stderr, "%s\n", line_of(r).c_str());
      } catch (...) {
        fprintf(stderr, "quarb: %s\n", r.code.c_str());
      }
    }
    r.printed = true;
  }
  if (s.dropped > s.dropped_shown) {
    if (!s.quiet)
      fprintf(stderr, "quarb: %d further reports dropped (error stack full)\n",
              static_cast<int>(s.dropped - s.dropped_shown));
    s.dropped_shown = s.dropped;
  }
  if (!s.quiet) fflush(stderr);
}

extern "C" int32_t qh_err_count(void) { return static_cast<int32_t>(state().reports.size()); }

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
  s.reports.clear();
  s.n_printed = 0;
  s.dropped = 0;
  s.dropped_shown = 0;
  s.attach = Attach::none;
}

extern "C" int32_t qh_err_dropped(void) { return state().dropped; }

extern "C" void qh_err_set_quiet(int quiet) { state().quiet = quiet != 0; }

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
