// quarb dump --json: a data file as one JSON document (docs/commands.md gives its form).
#ifndef QUARB_TOOLS_DUMP_JSON_H
#define QUARB_TOOLS_DUMP_JSON_H

#include <stdio.h>

// Reads the data file at path as a host loads it, under today's types (the library
// brought up as far as it would come; complete false when start-up was incomplete, its
// reports still on the error stack), and writes the document to out: also when the file
// cannot be opened or read to its end, the document then holding what was read and an
// error object. The exit status: 0 when the whole file was read and every stored value
// loaded, 1 otherwise (a failed write of the document is reported to err). Throws
// std::bad_alloc when out of memory, having written nothing; the lists and the stored
// definitions read are released on every path.
int dump_json(FILE *out, FILE *err, const char *path, bool complete);

#endif
