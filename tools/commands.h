// Subcommands of the quarb command. Each takes its own name as argv[0] and its arguments
// after it, and returns the process exit status (0 success, 1 failure, 2 usage error).
#ifndef QUARB_TOOLS_COMMANDS_H
#define QUARB_TOOLS_COMMANDS_H

#include <stdio.h>

// quarb object: sets attributes of a sample object from text and prints the object's
// attribute list; with -o FILE also saves it as a data file (a definitions section and
// one attribute list section).
int quarb_cmd_object(int argc, char **argv);
// The same, writing the attribute list and the help to out and its messages to err
// (the error stack's reports still go to the standard error stream). Throws nothing: out
// of memory is reported to err and gives status 1, with the sample object freed.
int quarb_cmd_object_to(FILE *out, FILE *err, int argc, char **argv);

// quarb dump: reads a data file and prints its layout, its stored definitions and each
// attribute list section's attributes as text, or with --json all of it as one JSON
// document.
int quarb_cmd_dump(int argc, char **argv);
// The same, writing the listing (or the document) and the help to out and the reports,
// the byte at which reading stopped and the other messages to err. Silences the error
// stack's own printing (qh_err_set_quiet(1)) and clears its reports as it prints them.
// Throws nothing.
int quarb_cmd_dump_to(FILE *out, FILE *err, int argc, char **argv);

// quarb upgrade: reads a data file of any layout and writes it again in the current
// layout under today's types (with --dry-run only reports), reporting every change a
// stored value went through.
int quarb_cmd_upgrade(int argc, char **argv);
// The same, writing the report and the help to out and the read and write failures to
// err. Silences the error stack's own printing (qh_err_set_quiet(1)) and clears its
// reports as it prints them. Throws nothing.
int quarb_cmd_upgrade_to(FILE *out, FILE *err, int argc, char **argv);

// quarb call: makes one call of the attribute package over the module bus (cmd_call.cpp).
int quarb_cmd_call(int argc, char **argv);
int quarb_cmd_call_to(FILE *out, FILE *err, int argc, char **argv);

// quarb diff-defs: compares two sets of definitions, or a data file's stored definitions
// with today's, by the rules that cast stored values, and says for every type what its
// stored values go through.
int quarb_cmd_diff_defs(int argc, char **argv);
// The same, writing the verdicts and the help to out and the reports and other
// messages to err. Silences the error stack's own printing (qh_err_set_quiet(1)) and
// clears its reports as it prints them. Throws nothing.
int quarb_cmd_diff_defs_to(FILE *out, FILE *err, int argc, char **argv);

#endif
