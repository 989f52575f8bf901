// Definitions text files: one prototype per line, read in pieces of at most QB_PIECE_MAX
// bytes, each piece parsed as a line of its own. A line ends at LF, CR LF or a lone CR.
// A faulty line is reported and skipped; it never stops the file.
//   NAME TYPE[N] ID [CLASS]                      a prototype over a base
//   NAME { FIELD TYPE[N] ... } ID [CLASS]        a record type
// CLASS is p or t (either case), alone or with a '#' remark glued on; any other word
// there is reported (BAD_CLASS) and the type is registered without a class.
#ifndef QUARB_TEXT_DEFS_TEXT_H
#define QUARB_TEXT_DEFS_TEXT_H

#include <stdint.h>

#include "types.h"

// A definitions file is read in pieces of at most this many bytes (the newline
// included); a longer line yields several pieces, each parsed as a line of its own.
constexpr int32_t QB_PIECE_MAX = 198;

// Called after each piece of a definitions file has been parsed: the 1-based number
// of the line it came from and its 1-based number within that line.
using defs_piece_cb = void (*)(int32_t line, int32_t piece, void *arg);
// Reads a definitions file and registers every well-formed line; 0 when the file was
// read to its end, -1 for a null path or a file that cannot be opened or read. A file
// that cannot be opened for lack of memory is reported as NO_MEMORY.
int32_t tt_load_file(const char *path);
// As tt_load_file, calling cb (when not null) after each piece.
int32_t defs_load_file_cb(const char *path, defs_piece_cb cb, void *arg);
// Parses one line (NUL-terminated, changed while parsed) and registers its prototype;
// every fault is reported (a lack of memory as NO_MEMORY).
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

#endif
