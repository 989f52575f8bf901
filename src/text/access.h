// Text access: one attribute read and set as text (t_get_attr, t_set_attr), all
// attributes of an object as a list of name and text pairs, and that list written to a
// stream; token counting for the element count of list texts.
#ifndef QUARB_TEXT_ACCESS_H
#define QUARB_TEXT_ACCESS_H

#include <stdint.h>

#include "types.h"

// Number of tokens of text by the separators of p's kind; cuts the text in place (each
// token's first following separator becomes a zero). A null text has no tokens.
int32_t tt_count_attr_tokens(qb_proto *p, char *text);

#endif
