// Text forms of attribute values: the printer's levels and elements, the tokenizer that
// token counting and parsing share, and token counting.
#ifndef QUARB_TEXT_FORMS_H
#define QUARB_TEXT_FORMS_H

#include <stdint.h>

#include "core.h"

// Appends the elements of n_levels levels of dims, starting at *cursor, to the heap text
// *text, and moves *cursor past them. extent, when given, is the extent of every level
// (the element count of a list entry). 0, or -1 when the text could not be grown (it then
// holds what was appended before).
int32_t tt_print_attr_level(const char **cursor, char **text, uint32_t kind, const int32_t *dims,
                            int32_t n_levels, const int32_t *extent);
// Appends the text of the element at *cursor and moves *cursor on by the element size
// (a record-kind element appends nothing and does not move). 0, or -1 as above.
int32_t tt_print_attr_elem(const char **cursor, char **text, uint32_t kind);

// Separators of value texts: the newline alone for the string kind, so that a string may
// hold blanks, commas and semicolons; blank, comma, semicolon, tab and newline otherwise.
inline bool tt_is_attr_separator(char c, uint32_t kind) {
  if (kind == QB_K_STRING) return c == '\n';
  return c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n';
}

// Finds the next token from *pos: skips separators, and returns the token's start, or null
// at the end of the text (its zero). The first separator after the token is overwritten
// by a zero and *pos moves past it (*cut set); when the token ends at the text's zero,
// *pos stays on it (*cut clear) and the token is the last. Never reads past that zero.
char *tt_next_attr_token(char **pos, uint32_t kind, bool *cut);

// Number of tokens of text by the separators of p's kind; cuts the text in place (each
// token's first following separator becomes a zero). A null text has no tokens.
int32_t tt_count_attr_tokens(qb_proto *p, char *text);

#endif
