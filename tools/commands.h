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
// attribute list section's attributes as text.
int quarb_cmd_dump(int argc, char **argv);
// The same, writing the listing and the help to out and the reports, the byte at which
// reading stopped and the other messages to err. Silences the error stack's own printing
// (qh_err_set_quiet(1)) and clears its reports as it prints them.
int quarb_cmd_dump_to(FILE *out, FILE *err, int argc, char **argv);
// The paragraphs of quarb dump's help after its synopsis and summary.
extern const char quarb_cmd_dump_help[];

// quarb upgrade: reads a data file of any layout and writes it again in the current
// layout under today's types (with --dry-run only reports), reporting every change a
// stored value went through.
int quarb_cmd_upgrade(int argc, char **argv);
// The same, writing the report and the help to out and the read and write failures to
// err. Silences the error stack's own printing (qh_err_set_quiet(1)) and clears its
// reports as it prints them. Throws nothing.
int quarb_cmd_upgrade_to(FILE *out, FILE *err, int argc, char **argv);
// The paragraphs of quarb upgrade's help after its synopsis and summary.
extern const char quarb_cmd_upgrade_help[];

#endif
