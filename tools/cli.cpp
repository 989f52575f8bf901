// The subcommands' command lines on CLI11: the shared help layout and the answers to
// -h/--help and to usage errors.
#include "cli.h"

#include <string.h>

#include <vector>

namespace {

// Help lines stay within this width; option descriptions start at kColumn.
constexpr size_t kWidth = 80;
constexpr size_t kColumn = 22;

// text wrapped to width - indent columns, every line indented by indent blanks but the
// first (which continues where the caller's text ends); an explicit newline starts a line.
std::string wrap(const std::string &text, size_t indent) {
  std::string out, line;
  auto flush = [&](bool last) {
    out += line;
    if (!last) out += "\n" + std::string(indent, ' ');
    line.clear();
  };
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string para = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    size_t w = 0;
    while (w < para.size()) {
      size_t end = para.find(' ', w);
      if (end == std::string::npos) end = para.size();
      std::string word = para.substr(w, end - w);
      if (!line.empty() && indent + line.size() + 1 + word.size() > kWidth) flush(false);
      if (!line.empty()) line += ' ';
      line += word;
      w = end + 1;
    }
    if (nl == std::string::npos) break;
    flush(false);
    at = nl + 1;
  }
  flush(true);
  return out;
}

// How an option is named in the help: "-d NAME=BASE[:DIM]", "-h, --help", "FILE".
std::string display_name(const CLI::Option *o) {
  if (o->get_positional()) return o->get_name();
  std::string s;
  for (const std::string &n : o->get_snames())
    s += (s.empty() ? "-" : ", -") + n;
  for (const std::string &n : o->get_lnames())
    s += (s.empty() ? "--" : ", --") + n;
  if (o->get_type_size() != 0) s += " " + o->get_type_name();
  return s;
}

void option_rows(std::string &out, const std::vector<const CLI::Option *> &opts) {
  for (const CLI::Option *o : opts) {
    std::string name = "  " + display_name(o);
    if (name.size() + 2 > kColumn)
      name += "\n" + std::string(kColumn, ' ');
    else
      name.resize(kColumn, ' ');
    out += name + wrap(o->get_description(), kColumn) + "\n";
  }
}

} // namespace

std::string cli_usage_lines(const char *name, const char *synopsis) {
  std::string out;
  const char *line = synopsis;
  for (bool first = true;; first = false) {
    const char *nl = strchr(line, '\n');
    std::string args(line, nl != nullptr ? size_t(nl - line) : strlen(line));
    out += std::string(first ? "usage: " : "       ") + "quarb " + name;
    if (!args.empty()) out += " " + args;
    out += "\n";
    if (nl == nullptr) break;
    line = nl + 1;
  }
  return out;
}

cli_command::cli_command(const cli_text &text)
    : text_(text), app_(text.summary, std::string("quarb ") + text.name) {
  app_.set_help_flag("-h,--help", "show this help and exit");
  // An argument beginning with '/' is a path, on Windows too (not an option /x).
  app_.allow_windows_style_options(false);
}

CLI::Option *cli_command::value(const std::string &names, std::string &into, const char *value_name,
                                const char *description) {
  return app_.add_option(names, into, description)->type_name(value_name);
}

CLI::Option *cli_command::flag(const std::string &names, bool &into, const char *description) {
  return app_.add_flag(names, into, description)->disable_flag_override();
}

CLI::Option *cli_command::positional(const char *name, std::string &into, const char *description) {
  return app_.add_option(name, into, description);
}

CLI::Option *cli_command::positionals(const char *name, std::vector<std::string> &into,
                                      const char *description) {
  return app_.add_option(name, into, description);
}

std::string cli_command::help() const {
  std::string out = cli_usage_lines(text_.name, text_.synopsis);
  out += "\n" + std::string(text_.summary) + ".\n";
  if (text_.about != nullptr) out += "\n" + std::string(text_.about);
  std::vector<const CLI::Option *> args, opts;
  for (const CLI::Option *o : app_.get_options())
    if (o->get_positional())
      args.push_back(o);
    else if (o != app_.get_help_ptr())
      opts.push_back(o);
  opts.push_back(app_.get_help_ptr()); // the help option last
  if (!args.empty()) {
    out += "\narguments:\n";
    option_rows(out, args);
  }
  out += "\noptions:\n";
  option_rows(out, opts);
  if (text_.closing != nullptr) out += "\n" + std::string(text_.closing);
  return out;
}

int cli_command::usage_error(FILE *err, const std::string &what) const {
  fprintf(err, "quarb %s: %s\n%s(quarb help %s shows more)\n", text_.name, what.c_str(),
          cli_usage_lines(text_.name, text_.synopsis).c_str(), text_.name);
  return 2;
}

int cli_command::parse(FILE *out, FILE *err, int argc, char **argv) {
  try {
    app_.parse(argc, argv);
    return -1;
  } catch (const CLI::Success &) { // -h or --help
    fputs(help().c_str(), out);
    return 0;
  } catch (const CLI::ExtrasError &) {
    // What was left over: an option of another name, or one argument too many.
    const std::vector<std::string> extra = app_.remaining();
    const std::string first = extra.empty() ? std::string() : extra.front();
    if (first.size() > 1 && first[0] == '-')
      return usage_error(err, "unknown option '" + first +
                                  "' (use -- before an argument beginning with -)");
    return usage_error(err, "unexpected argument '" + first + "'");
  } catch (const CLI::ParseError &e) {
    return usage_error(err, e.what());
  }
}
