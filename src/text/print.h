// Print mode of the value walker: the text form of an attribute's value, written for
// people. One element per line, arrays in nested braces indented with tabs, the keys of
// keyed list entries in brackets. Texts grow with a capacity of their own and are cut
// back to their exact length when a print ends. Reals are written with the decimal point
// '.' whatever the process's locale, as the parser reads them.
#ifndef QUARB_TEXT_PRINT_H
#define QUARB_TEXT_PRINT_H

#include <stdint.h>

#include "types.h"

// Appends the text of record rec to the heap text *text; 0, or -1 when the text could not
// be grown (it then holds what was appended before).
int32_t tt_print_attr_value(qb_attr *rec, char **text, qb_proto *p, int32_t *counts, uint32_t kind);
// Appends the elements of n_levels levels of dims, starting at *cursor, to the heap text
// *text, and moves *cursor past them. extent, when given, is the extent of every level
// (the element count of a list entry). 0, or -1 as above.
int32_t tt_print_attr_level(const char **cursor, char **text, uint32_t kind, const int32_t *dims,
                            int32_t n_levels, const int32_t *extent);
// Appends the text of the element at *cursor and moves *cursor on by the element size
// (a record-kind element appends nothing and does not move). 0, or -1 as above.
int32_t tt_print_attr_elem(const char **cursor, char **text, uint32_t kind);

#endif
