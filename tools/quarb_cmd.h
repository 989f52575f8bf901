// Subcommands of the quarb command. A source file in tools/ adds one with one line:
//   QUARB_COMMAND(dump, "FILE", "print the definitions section of a data file", run_dump);
// where run_dump(argc, argv) gets the subcommand's own arguments (argv[0] is its name)
// and returns the exit status: 0 success, 1 failure, 2 usage error. An exception that
// leaves run_dump ends the command with status 1 ("quarb: out of memory" for
// std::bad_alloc); a subcommand that others call directly catches its own.
// QUARB_COMMAND_HELP adds paragraphs to its help; the quarb command answers -h and
// --help for such a subcommand. One that parses its command line with a cli_command
// (cli.h) registers with QUARB_COMMAND_CLI and answers them itself.
#ifndef QUARB_CMD_H
#define QUARB_CMD_H

#include <stdint.h>
#include <stdio.h>

struct quarb_command {
  const char *name;
  const char *args;    // synopsis of the arguments, for the help text
  const char *summary; // one line, for the help text
  int (*run)(int argc, char **argv);
  const char *help = nullptr; // further paragraphs of its help text, or null
  quarb_command *next = nullptr;
  bool own_help = false; // run answers -h/--help and reports its usage errors itself
};

// Adds c to the table of subcommands, kept in name order (at static initialisation;
// links c in place, allocating nothing).
struct quarb_command_reg {
  explicit quarb_command_reg(quarb_command *c) noexcept;
};

#define QUARB_COMMAND(id, args, summary, fn) QUARB_COMMAND_HELP(id, args, summary, fn, nullptr)
#define QUARB_COMMAND_HELP(id, args, summary, fn, help)                                            \
  static quarb_command quarb_cmd_entry_##id{#id, args, summary, fn, help};                         \
  static quarb_command_reg quarb_cmd_reg_##id(&quarb_cmd_entry_##id)

// The subcommands in name order, linked through next.
const quarb_command *quarb_commands();
// The subcommand of that name, or null.
const quarb_command *quarb_find_command(const char *name);
// Prints the help of a subcommand registered with QUARB_COMMAND or QUARB_COMMAND_HELP.
void quarb_command_help(FILE *out, const quarb_command *c);

// The quarb command: argv[1] names the subcommand, or asks for help (help [COMMAND],
// -h, --help). The exit status; an exception a subcommand throws passes through.
int quarb_main(int argc, char **argv);

// Ends the command's output: flushes and closes out (the standard output), and when
// anything written to it was lost (a full disk, a file-size limit, a closed pipe) says so
// on err. The exit status: status, or 1 when it was 0 and the output failed.
int quarb_finish_output(FILE *out, FILE *err, int status);

// After an incomplete start-up: for each definitions file that cannot be read, says on
// err which setting named it, how its name became a path, and what to set to change it.
// Forgets what the environment service reports on the way when the error stack was empty.
void quarb_explain_settings(FILE *err);

// Helpers for subcommands.
// Prints a usage error for the subcommand and returns 2.
int quarb_usage_error(const char *cmd, const char *what);
// True when argv[1..] asks for help (-h or --help); the subcommand's help is printed.
bool quarb_wants_help(int argc, char **argv);
// Prints the error-stack reports from index first on, each as "PREFIX: CODE: message"
// (just "CODE: message" for a null prefix); the number printed.
int32_t quarb_print_reports(FILE *out, int32_t first, const char *prefix);

#endif
