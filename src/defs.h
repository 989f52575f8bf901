// Definitions text files, start-up and the old definitions.
#ifndef QUARB_DEFS_H
#define QUARB_DEFS_H

#include <stdint.h>

#include "core.h"

// A definitions file is read in pieces of at most this many bytes (the newline
// included); a longer line yields several pieces, each parsed as a line of its own.
constexpr int32_t QB_PIECE_MAX = 198;

// ---- definitions text ----
// Called after each piece of a definitions file has been parsed: the 1-based number
// of the line it came from and its 1-based number within that line.
using tt_piece_cb = void (*)(int32_t line, int32_t piece, void *arg);
// Reads a definitions file and registers every well-formed line; 0 when the file was
// read to its end, -1 for a null path or a file that cannot be opened or read.
int32_t tt_load_file(const char *path);
// As tt_load_file, calling cb (when not null) after each piece.
int32_t tt_load_file_cb(const char *path, tt_piece_cb cb, void *arg);
// Parses one line (NUL-terminated, changed while parsed) and registers its prototype.
void tt_parse_attr_proto(char *line);
// Parses the record body at the start of rest into tmpl's fields, then removes it from
// rest up to its '}'. 0; -110 for a list or opaque field type; -1 for any other fault.
int32_t tt_parse_attr_struct(const char *name, char *rest, qb_proto *tmpl);
// Removes the bracket group ending token and returns its number (1 without a group);
// -1 on failure. flags, when not null, is set to the fixed-array or list flag.
int32_t tt_parse_attr_dim(const char *name, char *token, uint32_t *flags);
// The prototype a type reference (without bracket group) names, or null.
qb_proto *tt_try_fetch_attr_proto(const char *ref);
// The rest of the line after token and a bracket group that follows it directly; null
// for a null or empty token or one that does not come next in rest.
char *tt_skip_token(char *rest, const char *token);

// ---- start-up and the old definitions ----
// Non-zero once t_init_attr has begun.
extern int32_t g_init_done;
// The prototypes of the old definitions file (built-in types and the user file's too),
// sorted by ascending id; owned by the library.
extern qb_proto *g_old_defs;
extern int32_t g_n_old_defs;
// Moves every prototype of table into the old definitions and empties its slots.
void tt_build_old_defs(qb_proto **table, int32_t n_slots);
// Frees the registry and the old definitions and clears the init flag, so that
// t_init_attr runs again (tests and tools).
void tt_reset_library();

#endif
