// The subcommands' command lines, parsed by CLI11. Every subcommand answers alike:
// -h or --help prints its help to the output stream (status 0); a usage error prints the
// reason, the usage line and a pointer to the help to the error stream (status 2). The
// help has one layout: usage lines, the summary, the description, the arguments and the
// options (from the parser's own list, so none is left out), then closing paragraphs.
#ifndef QUARB_TOOLS_CLI_H
#define QUARB_TOOLS_CLI_H

#include <stdio.h>

#include <string>

#include <CLI/CLI.hpp>

// What a subcommand's help says beside its arguments and options.
struct cli_text {
  const char *name;     // the subcommand
  const char *synopsis; // its arguments; a further usage line after each '\n'
  const char *summary;  // one line, without the closing full stop
  const char *about;    // paragraphs between the summary and the arguments, or null
  const char *closing;  // paragraphs after the options (forms, examples, exit status), or null
};

// Registers a subcommand whose run function parses its own command line with a
// cli_command (see quarb_cmd.h).
// id is an identifier for the entry; the subcommand's name is text.name.
#define QUARB_COMMAND_CLI(id, text, fn)                                                            \
  static quarb_command quarb_cmd_entry_##id{text.name, text.synopsis, text.summary, fn,            \
                                            nullptr,   nullptr,       true};                       \
  static quarb_command_reg quarb_cmd_reg_##id(&quarb_cmd_entry_##id)

class cli_command {
public:
  explicit cli_command(const cli_text &text);
  cli_command(const cli_command &) = delete;
  cli_command &operator=(const cli_command &) = delete;

  CLI::App &app() { return app_; }
  // A value option "-x" or "--xx" (names as CLI11 takes them) shown as "-x VALUE".
  CLI::Option *value(const std::string &names, std::string &into, const char *value_name,
                     const char *description);
  CLI::Option *flag(const std::string &names, bool &into, const char *description);
  // One positional argument (empty when not given).
  CLI::Option *positional(const char *name, std::string &into, const char *description);
  // Positional arguments, any number of them (the subcommand checks how many it got).
  CLI::Option *positionals(const char *name, std::vector<std::string> &into,
                           const char *description);

  // Parses argv[1..] (argv[0] is the subcommand's name). -1: go on; 0: the help went to
  // out; 2: a usage error went to err.
  int parse(FILE *out, FILE *err, int argc, char **argv);
  // Reports a usage error the subcommand found itself; 2.
  int usage_error(FILE *err, const std::string &what) const;
  std::string help() const;

private:
  const cli_text &text_;
  CLI::App app_;
};

// "usage: quarb NAME SYNOPSIS", one line for each line of the synopsis.
std::string cli_usage_lines(const char *name, const char *synopsis);

#endif
