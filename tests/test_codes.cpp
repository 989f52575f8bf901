// Every report site of the library against the codes table (services/qb_codes.h): the
// sources under src/ and host/ are scanned, and each site's code must be a row of the
// table, reported with as many parameters as the row lists.
//
// Sites found: QB_REPORT(CODE, src, func) and QB_REPORT_P(CODE, src, func, n, ...) with
// CODE a table name or an "E_QUARB_..." literal; the template calls behind them,
// qb_report<qb_codes::CODE>(...) and qb_report_p<qb_codes::CODE, n>(...); direct
// err_push(...) calls (code "E_QUARB_...", QB_CODE_PREFIX "CODE" or qb_codes::CODE.text),
// with the err_push_parm(n, ...) of the same or the next statement. Besides, every
// "E_QUARB_..." literal, E_QUARB_ identifier, QB_CODE_PREFIX "CODE" and qb_codes::CODE
// must name a row. Comments are skipped; inside a #define, a site whose code or count is
// one of the macro's parameters is the macro's own body and is skipped, and so are the
// pushes of a code passed in, in the file that defines the report macros.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qb_codes.h"

namespace {

namespace fs = std::filesystem;

// Code name (without the prefix) -> parameter types.
const std::map<std::string, std::string> &table() {
  // Built on the first call and shared after that. QB_REPORT_CODES expands TABLE_ROW once per row
  // of qb_codes.h; the message text is dropped. The types string holds one letter per parameter,
  // so its length is the parameter count that site() compares with: "s" means one parameter, "ii"
  // two.
  static const std::map<std::string, std::string> rows = {
#define TABLE_ROW(name, types, text) {#name, types},
      QB_REPORT_CODES(TABLE_ROW)
#undef TABLE_ROW
  };
  return rows;
}

// Rows that a part of the library not written yet will report (none today). Listed here,
// they are not required to have a site yet.
const std::set<std::string> kPending = {};

// punct takes whatever is not one of the others, one character at a time, except that "::" is a
// single token.
enum class Kind { ident, number, string, chr, punct };

// Literals keep their kind apart from punctuation, so a ")" inside quotes cannot close an argument
// list. The offsets serve note_directive, which must see whether a "(" touches the macro name
// before it.
struct Token {
  Kind kind;
  std::string text; // a string or character literal without its quotes
  int line;
  size_t pos, end; // offsets in the source
  int dir;         // index of the directive the token belongs to, -1 outside any
};

// One entry per "#" that starts a line, #include and #if among them; for those define stays false
// and params stays empty.
struct Directive {
  bool define = false;
  std::set<std::string> params; // of a function-like #define, with __VA_ARGS__
};

// The cast matters: isalpha and isalnum are undefined for negative values, which a plain char can
// have for bytes above 0x7F, as in UTF-8 text.
bool ident_start(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits C/C++ source into tokens; comments vanish, line continuations join lines.
class Lexer {
public:
  explicit Lexer(const std::string &s) : s_(s) {}

  // Each turn of the loop either skips something or appends exactly one token. dir holds the index
  // of the open directive and passes into each token made while it is open; line_start stays true
  // until the first token of a line, so spaces and comments may stand before a "#".
  void run(std::vector<Token> &out, std::vector<Directive> &dirs) {
    int dir = -1;
    size_t dir_first = 0; // first token of the current directive
    bool line_start = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // A continuation counts its line but leaves dir and line_start alone, so a #define spread
      // over several lines stays one directive and its later lines still know the macro's
      // parameters.
      if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
        i_ += peek(1) == '\n' ? 2 : 3;
        ++line_;
        continue;
      }
      // Only a newline reached here closes the directive; those inside continuations, block
      // comments and raw strings are consumed by their own branches.
      if (c == '\n') {
        ++line_, ++i_;
        line_start = true;
        dir = -1;
        continue;
      }
      if (isspace(static_cast<unsigned char>(c))) {
        ++i_;
        continue;
      }
      if (c == '/' && peek(1) == '/') {
        // Stops before the newline, which the next turn needs in order to count the line and end
        // the directive.
        while (i_ < s_.size() && s_[i_] != '\n')
          ++i_;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        // An unterminated comment runs to the end of the text. The newlines inside are counted for
        // later line numbers but do not end a directive, as the preprocessor also treats a comment
        // as a single space.
        size_t e = s_.find("*/", i_ + 2);
        e = e == std::string::npos ? s_.size() : e + 2;
        line_ += static_cast<int>(std::count(s_.begin() + i_, s_.begin() + e, '\n'));
        i_ = e;
        continue;
      }
      // A "#" later in the line, such as the stringizing operator in a macro body, is plain
      // punctuation. The entry is added before the token is built, so the "#" itself carries the
      // new index and is the directive's first token.
      if (c == '#' && line_start) {
        dir = static_cast<int>(dirs.size());
        dirs.emplace_back();
        dir_first = out.size();
      }
      line_start = false;
      const size_t start = i_;
      // Taken before the token is read, because a raw string may advance line_; the token reports
      // the line it starts on.
      const int line = line_;
      Token t{Kind::punct, "", line, start, start, dir};
      if (ident_start(c)) {
        while (i_ < s_.size() && ident_char(s_[i_]))
          ++i_;
        t.kind = Kind::ident;
        t.text = s_.substr(start, i_ - start);
        // An identifier touching a quote may be an encoding prefix. i_ then stands on the quote,
        // and the literal's content replaces the prefix as the token's text, so u8"x" and "x" give
        // the same token.
        if (peek(0) == '"' && (t.text == "R" || t.text == "u8R" || t.text == "uR" ||
                               t.text == "UR" || t.text == "LR")) {
          t.kind = Kind::string;
          t.text = raw_string();
        } else if (peek(0) == '"' &&
                   (t.text == "u8" || t.text == "u" || t.text == "U" || t.text == "L")) {
          t.kind = Kind::string;
          t.text = quoted('"');
        } else if (peek(0) == '\'' &&
                   (t.text == "u8" || t.text == "u" || t.text == "U" || t.text == "L")) {
          t.kind = Kind::chr;
          t.text = quoted('\'');
        }
      } else if (isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && isdigit(static_cast<unsigned char>(peek(1))))) {
        // Follows the shape of a preprocessing number: a sign belongs to it after an exponent
        // letter, so 1e+5 is one token, and a quote between digits is a separator, so 1'000 does
        // not open a character literal. The first character is a digit or a dot, hence s_[i_ - 1]
        // is read only after something was consumed.
        t.kind = Kind::number;
        while (i_ < s_.size()) {
          const char d = s_[i_];
          if ((d == '+' || d == '-') && strchr("eEpP", s_[i_ - 1]) != nullptr)
            ++i_;
          else if (ident_char(d) || d == '.' || (d == '\'' && ident_char(peek(1))))
            ++i_;
          else
            break;
        }
        t.text = s_.substr(start, i_ - start);
      } else if (c == '"') {
        t.kind = Kind::string;
        t.text = quoted('"');
      } else if (c == '\'') {
        t.kind = Kind::chr;
        t.text = quoted('\'');
      } else if (c == ':' && peek(1) == ':') {
        // One token for "::" makes qb_codes::NAME three tokens and qb_codes::NAME.text five, the
        // lengths code_name tests for.
        t.text = "::";
        i_ += 2;
      } else {
        // Longer operators come out in pieces. For ">>" that is what split needs, since each ">"
        // closes one level of template arguments.
        t.text = std::string(1, c);
        ++i_;
      }
      t.end = i_;
      out.push_back(t);
      // Called after each token of a directive, so the parameters are known by the time the
      // macro's body is scanned.
      if (dir >= 0) note_directive(out, dir_first, dirs[static_cast<size_t>(dir)]);
    }
  }

private:
  // Gives '\0' past the end, so callers can look ahead without a bounds check of their own.
  char peek(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  // A literal from its opening quote (at i_) to the closing one or the end of the line.
  std::string quoted(char q) {
    // Escapes are copied undecoded, the backslash with the character after it, so \" does not end
    // the literal. Stopping at a newline limits a stray apostrophe, say in an #error text, to the
    // rest of its line.
    std::string text;
    ++i_;
    while (i_ < s_.size() && s_[i_] != q && s_[i_] != '\n') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) text += s_[i_++];
      text += s_[i_++];
    }
    if (i_ < s_.size() && s_[i_] == q) ++i_;
    return text;
  }

  std::string raw_string() {
    // i_ is on the opening quote, and what lies between it and the "(" is the delimiter. For
    // R"x(a)" )x" the closing sequence is )x", so the first )" stays part of the text.
    const size_t open = s_.find('(', i_);
    if (open == std::string::npos) return quoted('"');
    const std::string close = ")" + s_.substr(i_ + 1, open - i_ - 1) + "\"";
    size_t e = s_.find(close, open);
    // Without a closing sequence the literal takes the rest of the source; i_ then goes to the end
    // and not beyond it.
    e = e == std::string::npos ? s_.size() : e;
    std::string text = s_.substr(open + 1, e - open - 1);
    line_ += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    i_ = e == s_.size() ? e : e + close.size();
    return text;
  }

  // Records "#define NAME(params)" as the tokens of the directive arrive.
  static void note_directive(const std::vector<Token> &out, size_t first, Directive &d) {
    // n counts the directive's tokens so far: 1 is "#", 2 the directive word, 3 the macro name, 4
    // the candidate "(".
    const size_t n = out.size() - first;
    if (n == 2) d.define = out.back().kind == Kind::ident && out.back().text == "define";
    if (!d.define || n < 4) return;
    const Token &name = out[first + 2], &open = out[first + 3];
    // A macro takes parameters only if "(" follows its name with no gap. "#define F(x)" passes; in
    // "#define F (x)" the parenthesis starts the body and nothing is recorded.
    if (open.text != "(" || open.kind != Kind::punct || open.pos != name.end) return;
    const Token &t = out.back();
    // An identifier counts as a parameter while no ")" stands between the opening bracket and it.
    // In "#define NAMED(n) QB_REPORT_P(...)" n is recorded, but QB_REPORT_P comes after the ")"
    // and is not.
    if (n > 4 && t.kind == Kind::ident &&
        std::none_of(out.begin() + static_cast<long>(first) + 3, out.end() - 1,
                     [](const Token &u) { return u.kind == Kind::punct && u.text == ")"; }))
      d.params.insert(t.text);
    // The "..." of a variadic macro arrives as three dots and names nothing, so __VA_ARGS__ is
    // entered for every function-like macro.
    if (n == 4) d.params.insert("__VA_ARGS__");
  }

  // A reference, so the source must outlive the Lexer. Tokens hold copies of their text and do not
  // depend on it afterwards.
  const std::string &s_;
  size_t i_ = 0;
  int line_ = 1;
};

using Range = std::pair<size_t, size_t>; // tokens [first, second)

// Accumulates over files: one object can be passed to several scans. reported also counts names
// that the table lacks, and sites includes those whose code could not be read.
struct ScanResult {
  std::vector<std::string> problems;   // "file:line: CODE: problem"
  std::map<std::string, int> reported; // code name -> number of sites
  int sites = 0;
};

// The constructor lexes the whole text, then run() makes two passes: first the report sites, then
// every remaining mention of a code. Problems are held back with their line and handed to the
// ScanResult at the end. run() is meant to be called once per object, as scan_text does.
class FileScan {
public:
  FileScan(const std::string &label, const std::string &text, ScanResult &out)
      : label_(label), out_(out) {
    // The whole text is searched for the macro definitions before any site is judged, so a push
    // standing above the #define is treated like one below it.
    Lexer(text).run(t_, dirs_);
    for (size_t k = 0; k < t_.size(); ++k)
      if ((t_[k].text == "QB_REPORT" || t_[k].text == "QB_REPORT_P") && is_macro_name(k))
        implements_reports_ = true;
  }

  // Dispatches on the identifier and the bracket after it, so a bare mention of a report name is
  // no site. The walk does not skip a site's arguments, which means a call nested in them is
  // examined too. direct_site meets an err_push before its err_push_parm and marks the latter in
  // paired_, so it is not taken for a lone one.
  void run() {
    for (size_t k = 0; k < t_.size(); ++k) {
      const Token &t = t_[k];
      if (t.kind != Kind::ident || is_declaration(k)) continue;
      if ((t.text == "QB_REPORT" || t.text == "QB_REPORT_P") && is(k + 1, "("))
        macro_site(k, t.text == "QB_REPORT_P");
      else if ((t.text == "qb_report" || t.text == "qb_report_p") && is(k + 1, "<"))
        template_site(k, t.text == "qb_report_p");
      else if (t.text == "err_push" && is(k + 1, "("))
        direct_site(k);
      else if (t.text == "err_push_parm" && is(k + 1, "(") && !paired_.count(k))
        lone_parm(k);
    }
    // Must follow the loop: it relies on used_ to leave out the tokens that already named a site's
    // code.
    names_outside_sites();
    // The two passes each go through the file, so their problems have to be merged by line. The
    // stable sort keeps the order of discovery within one line, which the expected lists in the
    // tests depend on.
    std::stable_sort(problems_.begin(), problems_.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &p : problems_)
      out_.problems.push_back(std::move(p.second));
  }

private:
  // Out of range is simply false, so callers may ask about k + 1 at the last token. The kind test
  // keeps a quoted bracket from matching.
  bool is(size_t k, const char *punct) const {
    return k < t_.size() && t_[k].kind == Kind::punct && t_[k].text == punct;
  }

  // Whether token k is the name a #define defines.
  bool is_macro_name(size_t k) const {
    // The name is the third token of its directive: the token two back belongs to the same
    // directive and the one three back does not.
    const int d = t_[k].dir;
    if (d < 0 || !dirs_[static_cast<size_t>(d)].define || t_[k].kind != Kind::ident) return false;
    return k >= 2 && t_[k - 2].dir == d && (k < 3 || t_[k - 3].dir != d);
  }

  // "int err_push(" or "#define QB_REPORT(" declares or defines the name.
  bool is_declaration(size_t k) const {
    // An identifier right before the name is a return type or the word define. The exceptions are
    // real sites: a keyword such as return or else, and the name of an object-like macro, as in
    // "#define FIXED QB_REPORT_P(...)".
    if (k == 0 || t_[k - 1].kind != Kind::ident || is_macro_name(k - 1)) return false;
    static const std::set<std::string> before_call = {"return", "else", "do", "case", "throw"};
    return before_call.count(t_[k - 1].text) == 0;
  }

  // Whether tokens r mention a parameter of the #define they sit in.
  bool uses_macro_param(Range r) const {
    for (size_t k = r.first; k < r.second; ++k) {
      const int d = t_[k].dir;
      if (d >= 0 && t_[k].kind == Kind::ident &&
          dirs_[static_cast<size_t>(d)].params.count(t_[k].text))
        return true;
    }
    return false;
  }

  // The top-level, comma-separated arguments between the bracket at open and its match;
  // returns the index past the closing bracket (t_.size() when unbalanced).
  size_t split(size_t open, std::vector<Range> &args) const {
    // Commas and closers count only at the outermost level. In "(s, g(a, b), x[1, 2])" the inner
    // commas are at depth 1, so three arguments result. "<" nests only when the list itself was
    // opened by "<"; between parentheses it may be a comparison.
    const bool angle = is(open, "<");
    int depth = 0, angles = 0;
    size_t from = open + 1;
    for (size_t k = open + 1; k < t_.size(); ++k) {
      const Token &t = t_[k];
      if (t.kind != Kind::punct) continue;
      const char c = t.text[0];
      if (t.text.size() != 1) continue;
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (angle && depth == 0 && c == '<') ++angles;
      // Tested before depth and angles are lowered below, so the list's own closer is the one met
      // with both at zero.
      const bool closes = depth == 0 && (angle ? c == '>' && angles == 0 : c == ')');
      if (closes || (depth == 0 && angles == 0 && c == ',')) {
        // "f()" yields no argument, where "f(a)" yields one; without this test the empty pair
        // would count as one empty argument.
        if (closes && from == k && args.empty()) return k + 1; // no arguments
        args.emplace_back(from, k);
        from = k + 1;
        if (closes) return k + 1;
      }
      if (angle && depth == 0 && c == '>') --angles;
      if (c == ')' || c == ']' || c == '}') --depth;
    }
    // The arguments completed before the text ran out stay in args.
    return t_.size();
  }

  std::string text_of(Range r) const {
    // Joins tokens without spaces except where two words would run together: C . text becomes
    // "C.text", while "const char" keeps its gap. Strings get their quotes back.
    std::string s;
    for (size_t k = r.first; k < r.second; ++k) {
      if (!s.empty() && ident_char(s.back()) && ident_char(t_[k].text[0])) s += ' ';
      s += t_[k].kind == Kind::string ? "\"" + t_[k].text + "\"" : t_[k].text;
    }
    return s;
  }

  // The table name a code argument gives: NAME (macros only), "E_QUARB_NAME",
  // QB_CODE_PREFIX "NAME", qb_codes::NAME or qb_codes::NAME.text; empty when the
  // argument is anything else.
  std::string code_name(Range r, bool bare_name) {
    // bare_name is set for the macros alone, whose first argument may be the table name itself. In
    // a template or direct call a lone identifier is some variable and gives no name.
    const size_t n = r.second - r.first;
    if (n == 0) return "";
    const Token &a = t_[r.first];
    std::string name;
    if (n == 1 && a.kind == Kind::string && a.text.rfind(QB_CODE_PREFIX, 0) == 0)
      name = a.text.substr(strlen(QB_CODE_PREFIX));
    else if (n == 1 && a.kind == Kind::ident && bare_name)
      name = a.text;
    else if (n == 2 && a.kind == Kind::ident && a.text == "QB_CODE_PREFIX" &&
             t_[r.first + 1].kind == Kind::string)
      name = t_[r.first + 1].text;
    else if ((n == 3 || n == 5) && a.kind == Kind::ident && a.text == "qb_codes" &&
             is(r.first + 1, "::") && t_[r.first + 2].kind == Kind::ident &&
             (n == 3 || (is(r.first + 3, ".") && t_[r.first + 4].text == "text")))
      name = t_[r.first + 2].text;
    // Tokens that yielded a name are marked, so names_outside_sites does not report an unknown
    // code a second time. When no name was found they stay unmarked and are examined there.
    if (!name.empty())
      for (size_t k = r.first; k < r.second; ++k)
        used_.insert(k);
    return name;
  }

  void problem(size_t k, const std::string &code, const std::string &what) {
    problems_.emplace_back(t_[k].line,
                           label_ + ":" + std::to_string(t_[k].line) + ": " + code + ": " + what);
  }

  // Checks one site: its code, and its parameters when count is set (null: none given).
  void site(size_t k, Range code, bool bare_name, const Range *count, size_t n_params) {
    // The checks run from code to table row to count, and each needs the one before, so an unknown
    // code brings one problem only. The last two are independent: a count can differ from the
    // table and also from what is passed, giving two problems for one site.
    ++out_.sites;
    const std::string name = code_name(code, bare_name);
    if (name.empty()) {
      problem(k, text_of(code),
              "the code is not a table name or an \"" QB_CODE_PREFIX "...\" literal, so the "
              "site cannot be checked");
      return;
    }
    ++out_.reported[name];
    const auto row = table().find(name);
    if (row == table().end()) return problem(k, name, "not in the codes table");
    const std::string &types = row->second;
    const std::string listed = std::to_string(types.size()) + " (\"" + types + "\") in the table";
    if (count == nullptr) {
      if (!types.empty()) problem(k, name, "reported without parameters, but it takes " + listed);
      return;
    }
    const Token &c = t_[count->first];
    // Only a single plain decimal literal is accepted. A variable, an expression or a suffixed
    // number such as 1u cannot be compared with the table and is reported.
    if (count->second - count->first != 1 || c.kind != Kind::number ||
        c.text.find_first_not_of("0123456789") != std::string::npos)
      return problem(k, name, "parameter count '" + text_of(*count) + "' is not a number");
    const size_t n = std::stoul(c.text);
    if (n != types.size())
      problem(k, name, "reported with " + c.text + " parameters, but it takes " + listed);
    if (n_params != n)
      problem(k, name, "count " + c.text + " given but " + std::to_string(n_params) + " passed");
  }

  void wrong_arity(size_t k, const std::vector<Range> &args, const char *what) {
    problem(k, args.empty() ? "?" : text_of(args[0]),
            std::string(what) + ", " + std::to_string(args.size()) + " given");
  }

  void macro_site(size_t k, bool with_params) {
    std::vector<Range> a;
    split(k + 1, a);
    if (a.empty()) return wrong_arity(k, a, "a report macro takes its code first");
    // Only the code and the count decide. A macro that forwards its parameter merely as a reported
    // value, like NAMED(n) with count 1, has a fixed code and is still checked.
    if (uses_macro_param(a[0]) || (with_params && a.size() > 3 && uses_macro_param(a[3])))
      return; // the body of a macro that reports a code it is given
    if (!with_params && a.size() != 3)
      return wrong_arity(k, a, "QB_REPORT takes code, source and function");
    if (with_params && a.size() < 4)
      return wrong_arity(k, a, "QB_REPORT_P takes code, source, function, count, parameters");
    // Code, source, function and count are the first four arguments; the rest are the values.
    // QB_REPORT_P(NOT_FOUND_ID, s, f, 1, a) has five, so one value is passed. The size is above 3
    // whenever the subtraction is evaluated.
    site(k, a[0], true, with_params ? &a[3] : nullptr, with_params ? a.size() - 4 : 0);
  }

  void template_site(size_t k, bool with_params) {
    std::vector<Range> targs, a;
    // split returns the index after the closing ">", where a call has its "(". Without one it is
    // an explicit instantiation or a mere mention.
    const size_t after = split(k + 1, targs);
    if (!is(after, "(")) return; // not a call
    split(after, a);
    if (targs.empty() || uses_macro_param(targs[0]) ||
        (with_params && targs.size() > 1 && uses_macro_param(targs[1])))
      return;
    if (targs.size() != (with_params ? 2u : 1u) || a.size() < 3)
      return wrong_arity(k, targs,
                         "a qb_report call takes <code(, count)>(line, source, function...)");
    // The first three call arguments are line, source and function, so what exceeds three is the
    // number of values.
    site(k, targs[0], false, with_params ? &targs[1] : nullptr, a.size() - 3);
  }

  void direct_site(size_t k) {
    std::vector<Range> a;
    // The search starts after the closing bracket of err_push. Zero can stand for "not found",
    // since a matching err_push_parm always has a higher index than the err_push itself.
    const size_t after = split(k + 1, a);
    // The err_push_parm of the same report: in this statement or the next one.
    size_t parm = 0;
    int statements = 0;
    for (size_t j = after; j < t_.size() && parm == 0; ++j) {
      const Token &t = t_[j];
      // The first ";" may end an "if (!err_push(...)) return 0;" whose parameters follow in the
      // next statement, so only the second one stops the search. A "}" or another report ends it
      // as well, so that parameters are not credited to the wrong code.
      if (is(j, "}") || (is(j, ";") && ++statements > 1)) break;
      if (t.kind == Kind::ident && is(j + 1, "(") &&
          (t.text == "err_push" || t.text == "QB_REPORT" || t.text == "QB_REPORT_P"))
        break;
      if (t.kind == Kind::ident && t.text == "err_push_parm" && is(j + 1, "(")) parm = j;
    }
    // Marked before the early returns below, so a malformed or skipped err_push does not also
    // bring a complaint about its parameters.
    if (parm != 0) paired_.insert(parm);
    if (a.empty()) return wrong_arity(k, a, "err_push takes code, line, file, function");
    if (uses_macro_param(a[0])) return;
    const Token &c = t_[a[0].first];
    const bool literal =
        c.kind == Kind::string ||
        (c.kind == Kind::ident && (c.text == "qb_codes" || c.text == "QB_CODE_PREFIX"));
    // A code held in a variable is accepted only in the file that defines QB_REPORT or
    // QB_REPORT_P. Elsewhere it falls through to site(), which reports that the code cannot be
    // checked.
    if (!literal && implements_reports_) return; // the report macros' own push
    if (a.size() != 4) return wrong_arity(k, a, "err_push takes code, line, file, function");
    if (parm == 0) return site(k, a[0], false, nullptr, 0);
    std::vector<Range> p;
    split(parm + 1, p);
    if (p.empty()) return problem(k, text_of(a[0]), "err_push_parm is given no count");
    // The first argument is the count, hence the minus one.
    site(k, a[0], false, &p[0], p.size() - 1);
  }

  void lone_parm(size_t k) {
    // Reached for calls no err_push claimed. One whose count is a macro parameter belongs to a
    // macro body and passes.
    std::vector<Range> p;
    split(k + 1, p);
    if (!p.empty() && uses_macro_param(p[0])) return;
    problem(k, "?",
            "err_push_parm without an err_push in this or the previous statement, so "
            "its code is not known");
  }

  // "E_QUARB_..." in any literal, E_QUARB_ identifiers, QB_CODE_PREFIX "NAME" and
  // qb_codes::NAME outside sites.
  void names_outside_sites() {
    const std::string prefix = QB_CODE_PREFIX;
    for (size_t k = 0; k < t_.size(); ++k) {
      const Token &t = t_[k];
      if (used_.count(k)) continue;
      std::vector<std::string> names;
      if (t.kind == Kind::string || t.kind == Kind::ident) {
        // One literal can mention several codes, so the search resumes after each hit. An
        // identifier counts only when it begins with the prefix.
        for (size_t at = t.text.find(prefix); at != std::string::npos;
             at = t.text.find(prefix, at + 1)) {
          if (t.kind == Kind::ident && at != 0) break;
          // The name runs as far as capitals, digits and underscores go, so "see
          // E_QUARB_NOT_FOUND" gives NOT_FOUND. The prefix with nothing after it gives an empty
          // name, reported under the prefix itself.
          size_t e = at + prefix.size();
          while (e < t.text.size() &&
                 (isupper(static_cast<unsigned char>(t.text[e])) ||
                  isdigit(static_cast<unsigned char>(t.text[e])) || t.text[e] == '_'))
            ++e;
          names.push_back(t.text.substr(at + prefix.size(), e - at - prefix.size()));
        }
      }
      // In "#define QB_REPORT(code, ...) qb_report<qb_codes::code>(...)" the word after "::" is a
      // macro parameter and not a code, so it is left out.
      if (t.kind == Kind::ident && t.text == "qb_codes" && is(k + 1, "::") && k + 2 < t_.size() &&
          t_[k + 2].kind == Kind::ident && !uses_macro_param({k + 2, k + 3}))
        names.push_back(t_[k + 2].text);
      if (t.kind == Kind::ident && t.text == "QB_CODE_PREFIX" && k + 1 < t_.size() &&
          t_[k + 1].kind == Kind::string)
        names.push_back(t_[k + 1].text);
      for (const std::string &name : names)
        if (!table().count(name))
          problem(k, name.empty() ? prefix : name, "names no row of the codes table");
    }
  }

  std::string label_;
  ScanResult &out_;
  std::vector<Token> t_;
  std::vector<Directive> dirs_;
  std::set<size_t> paired_; // err_push_parm calls that belong to an err_push
  std::set<size_t> used_;   // tokens that named a site's code
  std::vector<std::pair<int, std::string>> problems_; // by line
  // Set by the constructor and read by direct_site: this file's pushes may take their code from a
  // variable.
  bool implements_reports_ = false;
};

void scan_text(const std::string &label, const std::string &text, ScanResult &out) {
  FileScan(label, text, out).run();
}

// Scans every C/C++ source and header under dir (relative to root), in name order.
int scan_tree(const fs::path &root, const std::string &dir, ScanResult &out) {
  static const std::set<std::string> exts = {".c",  ".cc",  ".cpp", ".cxx", ".h",
                                             ".hh", ".hpp", ".hxx", ".inc", ".ipp"};
  std::vector<fs::path> files;
  // The error_code forms of the iterator do not throw. A missing directory leaves ec set and the
  // loop unentered, and the expectation below turns that into a failure naming the path.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root / dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && exts.count(it->path().extension().string()))
      files.push_back(it->path());
  EXPECT_FALSE(ec) << (root / dir).string() << ": " << ec.message();
  // Directory iteration has no defined order; sorting keeps the problem list the same from run to
  // run.
  std::sort(files.begin(), files.end());
  for (const fs::path &f : files) {
    // Binary mode passes "\r\n" through unchanged, which the lexer accepts both as a line end and
    // in a continuation.
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << f.string();
    // A path relative to the root with forward slashes gives the same labels on every platform.
    scan_text(f.lexically_relative(root).generic_string(), text.str(), out);
  }
  return static_cast<int>(files.size());
}

std::string lines(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &line : v)
    s += "  " + line + "\n";
  return s;
}

TEST(Codes, EveryReportSiteMatchesTheTable) {
  const fs::path root = QUARB_SOURCE_DIR;
  ScanResult r;
  // An empty scan would find no problems and pass, so both the file count and the site count must
  // be above zero before the result means anything.
  ASSERT_GT(scan_tree(root, "src", r), 0) << "no sources under " << (root / "src").string();
  const int src_sites = r.sites;
  ASSERT_GT(src_sites, 0) << "no report site found under src/: the scan misses the report form";
  // Sites under host/ add to the same result, so a code reported only there counts as reported.
  // Its file count is not tested: the directory must exist but may hold no sources.
  scan_tree(root, "host", r);

  EXPECT_TRUE(r.problems.empty()) << "report sites that do not match the codes table:\n"
                                  << lines(r.problems);

  // Only unreported codes fail the test. Pending codes and those that no longer need the mark are
  // printed for information.
  std::vector<std::string> unreported, pending, no_longer_pending;
  for (const auto &[name, types] : table()) {
    const bool reported = r.reported.count(name) != 0;
    if (!reported && !kPending.count(name)) unreported.push_back(name);
    if (!reported && kPending.count(name)) pending.push_back(name);
    if (reported && kPending.count(name)) no_longer_pending.push_back(name);
  }
  // Catches a pending entry whose row was renamed or removed, which the loop over the table cannot
  // see.
  for (const std::string &name : kPending)
    EXPECT_TRUE(table().count(name)) << name << " is listed as pending but is not in the table";
  EXPECT_TRUE(unreported.empty()) << "codes in the table that nothing reports:\n"
                                  << lines(unreported);
  std::cout << "[ codes    ] " << r.sites << " report sites checked; " << pending.size()
            << " codes not reported yet (pending):\n"
            << lines(pending);
  if (!no_longer_pending.empty())
    std::cout << "[ codes    ] reported now, so no longer pending:\n" << lines(no_longer_pending);
}

// The scanner on small sources: each fault found, with its line, and nothing else.
TEST(Codes, ScanFindsEveryFormAndFault) {
  // problems is the full expected list in order; an empty one means the source must scan clean.
  struct Case {
    const char *what;
    const char *source;
    std::vector<std::string> problems;
  };
  // The expected texts quote parameter types from the real table, NOT_FOUND with "s" for instance,
  // so a change to such a row has to be carried over here. Line numbers follow the "\n" in each
  // source. The FIELD_NOT_FOUND line tests splitting: a quoted bracket, an index with a comma and
  // a string with a comma must still leave three values.
  const Case cases[] = {
      {"sites that match, in both forms and as direct calls",
       "QB_REPORT(NO_MEMORY, QB_SRC_ATTR, \"f\");\n"
       "QB_REPORT_P(NOT_FOUND_ID, QB_SRC_PUB, func, 1, a);\n"
       "QB_REPORT(\"E_QUARB_NO_MEMORY\", QB_SRC_ATTR, kInit);\n"
       "QB_REPORT_P(\"E_QUARB_FIELD_NOT_FOUND\", s, \"f(, )\", 3, g(a, ')'), x[1, 2], \"b,\");\n"
       "if (err_push(\"E_QUARB_NOT_FOUND_ID\", __LINE__, s, f) != 0) err_push_parm(1, id);\n"
       "if (!err_push(\"E_QUARB_OPEN_4_RD\", 1, s, f)) return 0;\n"
       "err_push_parm(2, p,\n  q);\n"
       "(void)err_push(qb_codes::NO_MEMORY.text, __LINE__, s, f);\n"
       "if (err_push(QB_CODE_PREFIX \"UNDO_FRAME_LOST\", line, \"host\\\\undo\", f) != 0)\n"
       "  err_push_parm(1, code);\n"
       "qb_report_p<qb_codes::BAD_TOKEN, 2>(__LINE__, s, f, a, b);\n",
       {}},
      {"parameter counts against the table and against the parameters passed",
       "QB_REPORT_P(NOT_FOUND, QB_SRC_PUB, f, 2, a, b);\n"
       "\n"
       "QB_REPORT_P(\"E_QUARB_BASE_NOT_FOUND\", s, f,\n"
       "            2, a);\n"
       "QB_REPORT_P(NOT_FOUND, s, f, n, a);\n"
       "if (err_push(\"E_QUARB_DATA_INCONSISTANT\", 1, s, f)) { err_push_parm(3, 1, 2, 3); }\n"
       "qb_report_p<qb_codes::NO_TOKENS, 1>(__LINE__, s, f);\n",
       {"t.cpp:1: NOT_FOUND: reported with 2 parameters, but it takes 1 (\"s\") in the table",
        "t.cpp:3: BASE_NOT_FOUND: count 2 given but 1 passed",
        "t.cpp:5: NOT_FOUND: parameter count 'n' is not a number",
        "t.cpp:6: DATA_INCONSISTANT: reported with 3 parameters, but it takes 2 (\"ii\") in "
        "the table",
        "t.cpp:7: NO_TOKENS: count 1 given but 0 passed"}},
      {"codes with parameters reported without them, unknown and unnamed codes",
       "QB_REPORT(NOT_FOUND, QB_SRC_PUB, f);\n"
       "err_push(\"E_QUARB_NOT_FOUND_IN\", __LINE__, s, f);\n"
       "QB_REPORT_P(NO_SUCH, s, f, 1, a);\n"
       "const char *c = \"E_QUARB_TYPO\"; const char *d = \"see E_QUARB_NOT_FOUND\";\n"
       "err_push_parm(1, x);\n"
       "err_push(code, __LINE__, s, f);\n"
       "auto &q = qb_codes::MISSING; const char *t = QB_CODE_PREFIX \"LOST\";\n",
       {"t.cpp:1: NOT_FOUND: reported without parameters, but it takes 1 (\"s\") in the table",
        "t.cpp:2: NOT_FOUND_IN: reported without parameters, but it takes 1 (\"s\") in the table",
        "t.cpp:3: NO_SUCH: not in the codes table",
        "t.cpp:4: TYPO: names no row of the codes table",
        "t.cpp:5: ?: err_push_parm without an err_push in this or the previous statement, so its "
        "code is not known",
        "t.cpp:6: code: the code is not a table name or an \"E_QUARB_...\" literal, so the site "
        "cannot be checked",
        "t.cpp:7: MISSING: names no row of the codes table",
        "t.cpp:7: LOST: names no row of the codes table"}},
      {"comments, declarations and the macros' own definitions are no sites",
       "// QB_REPORT_P(NO_SUCH, s, f, 9, a);\n"
       "/* err_push(\"E_QUARB_NO_SUCH\", 1, s, f);\n   QB_REPORT(NO_SUCH, s, f); */\n"
       "int err_push(const char *code, int32_t line, const char *file, const char *func);\n"
       "extern \"C\" void err_push_parm(int32_t count, ...) {}\n"
       "#define QB_REPORT(code, src, func) qb_report<qb_codes::code>(__LINE__, src, func)\n"
       "#define QB_REPORT_P(code, src, func, n, ...) \\\n"
       "  qb_report_p<qb_codes::code, n>(__LINE__, src, func, __VA_ARGS__)\n"
       "#define OLD_P(code, src, func, ...) \\\n"
       "  do { if (err_push(code, __LINE__, src, func) != 0) err_push_parm(__VA_ARGS__); \\\n"
       "  } while (0)\n"
       "template <const qb_code &C> inline void qb_report(int32_t line) {\n"
       "  (void)err_push(C.text, line, src, func); }\n"
       "const char *s = R\"x(QB_REPORT(NO_SUCH, a, b) )\" )x\"; char q = '\"';\n",
       {}},
      {"a macro that wraps a site with a fixed code is checked",
       "#define NOMEM(f) QB_REPORT(NOT_FOUND, QB_SRC_ATTR, f)\n"
       "#define NAMED(n) QB_REPORT_P(NOT_FOUND, QB_SRC_ATTR, \"g\", 1, n)\n"
       "#define FIXED QB_REPORT_P(NOT_FOUND_ID, QB_SRC_ATTR, \"g\", 1, a, b)\n",
       {"t.cpp:1: NOT_FOUND: reported without parameters, but it takes 1 (\"s\") in the table",
        "t.cpp:3: NOT_FOUND_ID: count 1 given but 2 passed"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScanResult r;
    scan_text("t.cpp", c.source, r);
    // Compares whole vectors, so a missing, extra, reworded or misplaced problem fails the case.
    EXPECT_EQ(r.problems, c.problems) << lines(r.problems);
  }
}

// A direct err_push outside the file that defines the report macros must name its code.
TEST(Codes, ScanChecksPushesOutsideTheMacrosFile) {
  ScanResult r;
  // The source defines no report macro, so the variable code is not excused. The same C.text push
  // passes in the case above whose source defines QB_REPORT.
  scan_text("a.cpp", "void f() { (void)err_push(C.text, line, src, func); }\n", r);
  ASSERT_EQ(r.problems.size(), 1u) << lines(r.problems);
  EXPECT_NE(r.problems[0].find("a.cpp:1: C.text: the code is not"), std::string::npos)
      << r.problems[0];
}

} // namespace
