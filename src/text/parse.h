// Parse mode of the value walker and the tokenizer it shares with token counting. The
// text is outside input: every token is read within the text; numbers out of their kind's
// range and malformed bytes are refused with a report. Numbers are read with the decimal
// point '.' whatever the process's locale.
#ifndef QUARB_TEXT_PARSE_H
#define QUARB_TEXT_PARSE_H

#include <stdint.h>

#include "types.h"

// Separators of value texts: the newline alone for the string kind, so that a string may
// hold blanks, commas and semicolons; blank, comma, semicolon, tab and newline otherwise.
constexpr bool parse_is_separator(char c, uint32_t kind) {
  if (kind == QB_K_STRING) return c == '\n';
  return c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n';
}

// Finds the next token from *pos: skips separators, and returns the token's start, or null
// at the end of the text (its zero). The first separator after the token is overwritten
// by a zero and *pos moves past it (*cut set); when the token ends at the text's zero,
// *pos stays on it (*cut clear) and the token is the last. Never reads past that zero.
char *parse_next_token(char **pos, uint32_t kind, bool *cut);

// Fills the zeroed buffer buf (a value, or one entry with counts) from the tokens of text,
// which it cuts in place. 0, or -1 after a report with buf zeroed again.
int32_t tt_parse_attr_value(void *buf, char *text, qb_proto *p, int32_t *counts, uint32_t kind);

#endif
