// Parse mode of the value walker and the tokenizer it shares with token counting, and the
// strict reading of a value's text. The text is outside input: every token is read within
// the text; numbers out of their kind's range and malformed bytes are refused with a
// report. Numbers are read with the decimal point '.' whatever the process's locale.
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
// which it cuts in place. 0, or -1 after a report with buf zeroed again. The lenient
// reading: each token's leading part, missing tokens zero, further tokens unread.
int32_t tt_parse_attr_value(void *buf, char *text, qb_proto *p, int32_t *counts, uint32_t kind);

// What the strict reading of a text gives: a single value (buf), one entry (buf and its
// count vector), or, for a text that gives the keys of its entries, a table of entries in
// the library's key order (allocated as entry tables are, see att_free_table).
struct parse_result {
  void *buf = nullptr;
  int32_t *counts = nullptr;
  qb_entry *table = nullptr;
  int32_t n_entries = 0;
};

// The strict reading of text as a value of p (of a kind with a text form): the printed
// form of every kind read back. Each level's braces may be left out, separators are blanks,
// tabs and newlines with at most one ',' or ';' between two items (strings: one per line,
// each but a level's last losing one trailing ','), every token must scan whole as an
// element (a tBool 0 or 1), and no token may be missing or extra. counts: for a
// multi-entry p, the entry's count vector with its keys (slot 0 is filled here), or null
// for a keyed p whose text gives each entry's keys ("[k]... =" before it). counts is taken
// over. 0 with *out filled, or -1 after a report (E_QUARB_BAD_TOKEN and
// E_QUARB_TOKEN_POSITION, E_QUARB_NO_TOKENS, E_QUARB_NO_TEXT_FORM, E_QUARB_NO_MEMORY; a
// count over a bound from the call is refused without one) with nothing allocated.
int32_t parse_strict_value(qb_proto *p, const char *text, int32_t *counts, const char *func,
                           parse_result *out);

#endif
