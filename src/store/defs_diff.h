// Comparison of stored definitions with today's, by the casting rules.
#ifndef QUARB_STORE_DEFS_DIFF_H
#define QUARB_STORE_DEFS_DIFF_H
#endif
