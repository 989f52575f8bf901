// The proof of an upgraded file: it is read back as a host loads it and every attribute
// list section is compared with the list it was written from, record by record and byte
// by byte, before the file takes the place of the old one.
#ifndef QUARB_TOOLS_UPGRADE_PROOF_H
#define QUARB_TOOLS_UPGRADE_PROOF_H

#include <stdint.h>
#include <stdio.h>

#include "quarb.h"

// Whether the writer puts a record into the file (the lists hold records it leaves out).
using upgrade_saved_fn = bool (*)(const qb_attr *rec);

// Reads the data file f from its start (its definitions section, then exactly n attribute
// list sections up to its end) and compares section i with lists[i], of which only the
// records saved() takes count: the same records in the same order, each of the same type
// with the same value (the same entries and count vectors; numbers, chars and bytes bit
// for bit, strings by their text). Every difference goes to err, by section and
// attribute, each line led by cmd; so do the reports of a section that differs. The
// error stack is emptied. True when the file gives every list back as it was meant.
bool upgrade_prove(FILE *err, const char *cmd, FILE *f, qb_attr *const *lists, int32_t n,
                   upgrade_saved_fn saved);

#endif
