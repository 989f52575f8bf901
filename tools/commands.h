// Subcommands of the quarb command. Each takes its own name as argv[0] and its arguments
// after it, and returns the process exit status (0 success, 1 failure, 2 usage error).
#ifndef QUARB_TOOLS_COMMANDS_H
#define QUARB_TOOLS_COMMANDS_H

#include <stdio.h>

// quarb object: sets attributes of a sample object from text and prints the object's
// attribute list.
int quarb_cmd_object(int argc, char **argv);
// The same, writing the attribute list and the help to out and its messages to err
// (the error stack's reports still go to the standard error stream). Throws nothing: out
// of memory is reported to err and gives status 1, with the sample object freed.
int quarb_cmd_object_to(FILE *out, FILE *err, int argc, char **argv);

#endif
